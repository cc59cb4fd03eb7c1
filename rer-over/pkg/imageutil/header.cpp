#include "rer-over/pkg/imageutil/header.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "base/fmt.h"
#include "rer-over/pkg/imageutil/bytes.h"

namespace rer_over::pkg::imageutil {
namespace {

constexpr uint64_t kMaxSide = std::numeric_limits<int32_t>::max();

base::Error invalid(std::string_view format, std::string_view why) {
  return base::New(base::Sprintf("%s: invalid format: %s", format, why));
}

base::Result<ImageConfig> sized(std::string format, uint64_t w, uint64_t h) {
  if (w > kMaxSide || h > kMaxSide) {
    return std::unexpected(base::New(base::Sprintf("%s: unsupported image size %dx%d", format, w, h)));
  }
  return ImageConfig{std::move(format), static_cast<int>(w), static_cast<int>(h)};
}

bool hasPrefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

base::Result<ImageConfig> pngConfig(std::string_view d) {
  // Signature, then the IHDR chunk: length, type, width, height.
  if (d.size() < 8 + 8 + 8) return std::unexpected(base::ErrUnexpectedEOF);
  if (d.substr(12, 4) != "IHDR") return std::unexpected(invalid("png", "chunk out of order"));
  if (be32(d, 8) != 13) return std::unexpected(invalid("png", "bad IHDR length"));
  const uint32_t w = be32(d, 16), h = be32(d, 20);
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) {
    return std::unexpected(invalid("png", "non-positive dimension"));
  }
  return sized("png", w, h);
}

bool isSOF(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

base::Result<ImageConfig> jpegConfig(std::string_view d) {
  size_t i = 2;
  for (;;) {
    // Like common decoders, tolerate junk between segments: find the next marker prefix.
    while (i < d.size() && byteAt(d, i) != 0xFF) ++i;
    while (i < d.size() && byteAt(d, i) == 0xFF) ++i;
    if (i >= d.size()) return std::unexpected(base::ErrUnexpectedEOF);
    const uint8_t m = byteAt(d, i++);
    if (m == 0x00 || m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) continue;
    if (m == 0xD9 || m == 0xDA) return std::unexpected(invalid("jpeg", "missing SOF marker"));
    if (i + 2 > d.size()) return std::unexpected(base::ErrUnexpectedEOF);
    const size_t len = be16(d, i);
    if (len < 2) return std::unexpected(invalid("jpeg", "short segment length"));
    if (isSOF(m)) {
      // Length, precision, height, width, component count.
      if (len < 8) return std::unexpected(invalid("jpeg", "short SOF segment"));
      if (i + 7 > d.size()) return std::unexpected(base::ErrUnexpectedEOF);
      return sized("jpeg", be16(d, i + 5), be16(d, i + 3));
    }
    if (i + len > d.size()) return std::unexpected(base::ErrUnexpectedEOF);
    i += len;
  }
}

base::Result<ImageConfig> gifConfig(std::string_view d) {
  if (d.size() < 10) return std::unexpected(base::ErrUnexpectedEOF);
  return sized("gif", le16(d, 6), le16(d, 8));
}

base::Result<ImageConfig> bmpConfig(std::string_view d) {
  if (d.size() < 18) return std::unexpected(base::ErrUnexpectedEOF);
  const uint32_t header = le32(d, 14);
  if (header == 12) {  // the old OS/2 header holds 16-bit sizes
    if (d.size() < 22) return std::unexpected(base::ErrUnexpectedEOF);
    return sized("bmp", le16(d, 18), le16(d, 20));
  }
  if (header < 40) return std::unexpected(base::New("bmp: unsupported BMP image"));
  if (d.size() < 26) return std::unexpected(base::ErrUnexpectedEOF);
  const auto w = static_cast<int32_t>(le32(d, 18));
  const auto h = static_cast<int32_t>(le32(d, 22));
  // A negative height means rows are stored top-down.
  if (w < 0 || h == std::numeric_limits<int32_t>::min()) {
    return std::unexpected(base::New("bmp: unsupported BMP image"));
  }
  return sized("bmp", static_cast<uint32_t>(w), static_cast<uint32_t>(h < 0 ? -h : h));
}

base::Result<ImageConfig> webpConfig(std::string_view d) {
  if (d.size() < 20) return std::unexpected(base::ErrUnexpectedEOF);
  const std::string_view chunk = d.substr(12, 4);
  const size_t p = 20;  // start of the first chunk's payload
  if (chunk == "VP8 ") {
    // Frame tag (3 bytes), start code 9D 01 2A, then 14-bit width and height.
    if (d.size() < p + 10) return std::unexpected(base::ErrUnexpectedEOF);
    if (byteAt(d, p + 3) != 0x9D || byteAt(d, p + 4) != 0x01 || byteAt(d, p + 5) != 0x2A) {
      return std::unexpected(invalid("webp", "bad VP8 start code"));
    }
    return sized("webp", le16(d, p + 6) & 0x3FFF, le16(d, p + 8) & 0x3FFF);
  }
  if (chunk == "VP8L") {
    // Signature 0x2F, then width-1 and height-1 in 14 bits each.
    if (d.size() < p + 5) return std::unexpected(base::ErrUnexpectedEOF);
    if (byteAt(d, p) != 0x2F) return std::unexpected(invalid("webp", "bad VP8L signature"));
    const uint32_t bits = le32(d, p + 1);
    return sized("webp", (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8X") {
    // Flags and reserved bytes, then the canvas width-1 and height-1 in 24 bits each.
    if (d.size() < p + 10) return std::unexpected(base::ErrUnexpectedEOF);
    return sized("webp", uint64_t{le24(d, p + 4)} + 1, uint64_t{le24(d, p + 7)} + 1);
  }
  return std::unexpected(invalid("webp", "unknown chunk"));
}

base::Result<ImageConfig> tiffConfig(std::string_view d) {
  const bool le = byteAt(d, 0) == 'I';
  auto u16 = [&](size_t i) { return le ? le16(d, i) : be16(d, i); };
  auto u32 = [&](size_t i) { return le ? le32(d, i) : be32(d, i); };
  if (d.size() < 8) return std::unexpected(base::ErrUnexpectedEOF);
  const uint64_t ifd = u32(4);
  if (ifd < 8 || ifd + 2 > d.size()) return std::unexpected(invalid("tiff", "bad IFD offset"));
  const uint64_t count = u16(ifd);
  std::optional<uint64_t> w, h;
  for (uint64_t n = 0; n < count && !(w && h); ++n) {
    const uint64_t e = ifd + 2 + n * 12;
    if (e + 12 > d.size()) return std::unexpected(base::ErrUnexpectedEOF);
    const uint32_t tag = u16(e), type = u16(e + 2);
    if (tag != 256 && tag != 257) continue;
    uint64_t v;
    if (type == 3) {
      v = u16(e + 8);
    } else if (type == 4) {
      v = u32(e + 8);
    } else {
      return std::unexpected(invalid("tiff", "bad dimension type"));
    }
    (tag == 256 ? w : h) = v;
  }
  if (!w || !h) return std::unexpected(invalid("tiff", "missing dimensions"));
  return sized("tiff", *w, *h);
}

}  // namespace

base::Result<ImageConfig> decodeConfig(std::string_view d) {
  if (hasPrefix(d, "\x89PNG\r\n\x1a\n")) return pngConfig(d);
  if (hasPrefix(d, "\xFF\xD8")) return jpegConfig(d);
  if ((hasPrefix(d, "GIF87a") || hasPrefix(d, "GIF89a"))) return gifConfig(d);
  if (d.size() >= 10 && hasPrefix(d, "BM") && d.substr(6, 4) == std::string_view("\0\0\0\0", 4)) {
    return bmpConfig(d);
  }
  if (d.size() >= 15 && hasPrefix(d, "RIFF") && d.substr(8, 7) == "WEBPVP8") return webpConfig(d);
  if (hasPrefix(d, std::string_view("II*\0", 4)) || hasPrefix(d, std::string_view("MM\0*", 4))) {
    return tiffConfig(d);
  }
  return std::unexpected(base::New("image: unknown format"));
}

}  // namespace rer_over::pkg::imageutil
