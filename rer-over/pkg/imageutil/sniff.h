// Content-type sniffing of raw bytes by the WHATWG MIME Sniffing rules for a resource of unknown
// type (scriptable types included, as a browser does for a top-level load): the media type an
// image's bytes say they are, whatever a file name or a header claimed.
#pragma once

#include <string>
#include <string_view>

namespace rer_over::pkg::imageutil {

// DetectContentType looks at up to the first 512 bytes of data. Images give "image/png",
// "image/jpeg", "image/gif", "image/webp", "image/bmp" or "image/x-icon"; other recognised kinds
// their type ("application/pdf", "text/html; charset=utf-8", ...); text without binary bytes
// "text/plain; charset=utf-8"; anything else "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace rer_over::pkg::imageutil
