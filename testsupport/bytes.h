// Byte helpers of tests: known-answer vectors are written in hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// Unhex decodes pairs of hexadecimal digits; a trailing odd digit is ignored.
inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace testsupport
