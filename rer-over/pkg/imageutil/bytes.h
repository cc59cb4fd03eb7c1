// Small readers of fixed-width integers from raw bytes. Callers check bounds first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rer_over::pkg::imageutil {

inline uint8_t byteAt(std::string_view d, size_t i) { return static_cast<uint8_t>(d[i]); }
inline uint32_t be16(std::string_view d, size_t i) { return uint32_t{byteAt(d, i)} << 8 | byteAt(d, i + 1); }
inline uint32_t le16(std::string_view d, size_t i) { return uint32_t{byteAt(d, i + 1)} << 8 | byteAt(d, i); }
inline uint32_t be32(std::string_view d, size_t i) { return be16(d, i) << 16 | be16(d, i + 2); }
inline uint32_t le32(std::string_view d, size_t i) { return le16(d, i + 2) << 16 | le16(d, i); }
inline uint32_t le24(std::string_view d, size_t i) { return uint32_t{byteAt(d, i + 2)} << 16 | le16(d, i); }

}  // namespace rer_over::pkg::imageutil
