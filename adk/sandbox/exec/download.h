// The steps of a download into the workspace (FileOps::DownloadFile*) that are worth reaching on
// their own: how a response's media type is read, how the stored file's extension is chosen, and
// the time limit of one download.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::sandbox::exec {

// DownloadTimeLimit bounds one download unless the caller's deadline is nearer.
inline constexpr base::Duration DownloadTimeLimit = std::chrono::seconds(120);

namespace internal {

// MediaType is a parsed Content-Type value: the type in lower case and its parameters (names in
// lower case; RFC 2231 continuations and charset-encoded values joined and decoded).
struct MediaType {
  std::string Type;
  std::map<std::string, std::string> Params;
};

// ParseMediaTypeParams parses a media type with parameters by RFC 2045 and RFC 2231. A
// malformed type or parameter is an error ("mime: ..."); a trailing ";" is allowed.
base::Result<MediaType> ParseMediaTypeParams(std::string_view value);

// parseMediaType is the lower-cased media type of a value, or, when it does not parse (an empty
// value included), the text before the first ";" trimmed and lower-cased.
std::string parseMediaType(std::string_view value);

// downloadExtension chooses the stored file's extension from the first bytes of the body (by
// content sniffing), the response's Content-Type and the URL; ".bin" when none of them tells.
std::string downloadExtension(std::string_view peeked, std::string_view contentType, std::string_view url);

// detailedDownloadContext keeps ctx when its deadline is at most limit away, else derives one that
// ends after limit; the release function must be called when the download ends.
std::pair<base::Context, base::CancelFunc> detailedDownloadContext(const base::Context& ctx, base::Duration limit,
                                                                   const base::Clock& clock = base::RealClock());

}  // namespace internal
}  // namespace adk::sandbox::exec
