#include "rer-over/pkg/imageutil/gif.h"

#include "rer-over/pkg/imageutil/bytes.h"

namespace rer_over::pkg::imageutil {
namespace {

constexpr size_t kScreenDescriptorEnd = 13;

size_t globalTableBytes(uint8_t packed) {
  if ((packed & 0x80) == 0) return 0;
  return 3 * (size_t{1} << ((packed & 7) + 1));
}

}  // namespace

std::optional<gifScreen> gifLogicalScreen(std::string_view d) {
  if (d.size() < kScreenDescriptorEnd || d.substr(0, 3) != "GIF") return std::nullopt;
  gifScreen s;
  s.Width = static_cast<int>(le16(d, 6));
  s.Height = static_cast<int>(le16(d, 8));
  s.Packed = byteAt(d, 10);
  s.BackgroundIndex = byteAt(d, 11);
  const size_t table = globalTableBytes(s.Packed);
  if (table > 0 && d.size() >= kScreenDescriptorEnd + table) {
    s.GlobalColorTable = d.substr(kScreenDescriptorEnd, table);
  }
  return s;
}

std::optional<RGBA> gifBackgroundColor(const gifScreen& s) {
  const size_t i = size_t{s.BackgroundIndex} * 3;
  if (i + 3 > s.GlobalColorTable.size()) return std::nullopt;
  // Table entries carry no alpha, so a background found in the table is always opaque.
  return RGBA{byteAt(s.GlobalColorTable, i), byteAt(s.GlobalColorTable, i + 1),
              byteAt(s.GlobalColorTable, i + 2), 0xFF};
}

base::Result<gifFrameBounds> gifFirstFrameBounds(std::string_view d) {
  if (d.size() < kScreenDescriptorEnd) return std::unexpected(base::ErrUnexpectedEOF);
  size_t pos = kScreenDescriptorEnd + globalTableBytes(byteAt(d, 10));
  for (;;) {
    if (pos >= d.size()) return std::unexpected(base::ErrUnexpectedEOF);
    switch (byteAt(d, pos)) {
      case 0x21:  // extension: introducer, label, then data sub-blocks up to an empty one
        pos += 2;
        for (;;) {
          if (pos >= d.size()) return std::unexpected(base::ErrUnexpectedEOF);
          const size_t n = byteAt(d, pos);
          pos += 1 + n;
          if (n == 0) break;
        }
        break;
      case 0x2C:
        if (pos + 10 > d.size()) return std::unexpected(base::ErrUnexpectedEOF);
        return gifFrameBounds{static_cast<int>(le16(d, pos + 1)), static_cast<int>(le16(d, pos + 3)),
                              static_cast<int>(le16(d, pos + 5)), static_cast<int>(le16(d, pos + 7))};
      case 0x3B:
        return std::unexpected(base::New("gif: no image"));
      default:
        return std::unexpected(base::New("gif: unknown block type"));
    }
  }
}

}  // namespace rer_over::pkg::imageutil
