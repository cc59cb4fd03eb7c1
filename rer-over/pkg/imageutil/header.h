// Reading an image's format and dimensions from its first bytes, without decoding any pixels,
// so that oversized images can be refused before a decoder allocates anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rer_over::pkg::imageutil {

// ImageConfig is what a file header tells: the format name ("png", "jpeg", "gif", "bmp", "webp",
// "tiff") and the size in pixels. A size may be 0 when the header says so; callers decide.
struct ImageConfig {
  std::string Format;
  int Width = 0;
  int Height = 0;
};

// decodeConfig sniffs the format from its signature and reads the size from the header. Sizes
// above 2^31-1 are refused so that width × height always fits a signed 64-bit integer.
base::Result<ImageConfig> decodeConfig(std::string_view data);

}  // namespace rer_over::pkg::imageutil
