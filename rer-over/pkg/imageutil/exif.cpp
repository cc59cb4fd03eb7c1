#include "rer-over/pkg/imageutil/exif.h"

#include <cstdint>

#include "rer-over/pkg/imageutil/bytes.h"

namespace rer_over::pkg::imageutil {

int jpegOrientationValue(std::string_view d) {
  if (d.size() < 4 || byteAt(d, 0) != 0xFF || byteAt(d, 1) != 0xD8) return 0;
  size_t off = 2;
  while (off + 4 <= d.size()) {
    if (byteAt(d, off) != 0xFF) return 0;
    const uint8_t m = byteAt(d, off + 1);
    if (m == 0xFF) {  // fill byte
      ++off;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      off += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return 0;
    const size_t len = be16(d, off + 2);
    if (len < 2 || off + 2 + len > d.size()) return 0;
    if (m == 0xE1 && len >= 8) {
      const std::string_view payload = d.substr(off + 4, len - 2);
      if (payload.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
        if (const int v = tiffOrientationValue(payload.substr(6)); v > 0) return v;
      }
    }
    off += 2 + len;
  }
  return 0;
}

int tiffOrientationValue(std::string_view t) {
  if (t.size() < 8) return 0;
  bool le;
  if (t.substr(0, 2) == "II") {
    le = true;
  } else if (t.substr(0, 2) == "MM") {
    le = false;
  } else {
    return 0;
  }
  auto u16 = [&](size_t i) { return le ? le16(t, i) : be16(t, i); };
  if (u16(2) != 42) return 0;
  const uint64_t ifd = le ? le32(t, 4) : be32(t, 4);
  if (ifd < 8 || ifd + 2 > t.size()) return 0;
  const uint64_t count = u16(ifd);
  for (uint64_t n = 0; n < count; ++n) {
    const uint64_t e = ifd + 2 + n * 12;
    if (e + 12 > t.size()) return 0;
    if (u16(e) != 274) continue;
    const uint32_t v = u16(e + 8);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 0;
  }
  return 0;
}

}  // namespace rer_over::pkg::imageutil
