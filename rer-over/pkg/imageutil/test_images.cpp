#include "rer-over/pkg/imageutil/test_images.h"

#include <vips/vips.h>

#include <array>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "rer-over/pkg/imageutil/codec.h"

namespace rer_over::pkg::imageutil::testimages {
namespace {

[[noreturn]] void fail(const char* what) {
  std::string msg = std::string(what) + ": " + vips_error_buffer();
  vips_error_clear();
  throw std::runtime_error(msg);
}

struct Owned {
  VipsImage* im = nullptr;
  ~Owned() {
    if (im) g_object_unref(im);
  }
};

void init() {
  if (initCodec()) throw std::runtime_error("image library did not start");
}

void put(Pixels& p, int x, int y, RGBA c) {
  uint8_t* q = &p.Px[(size_t(y) * p.W + x) * p.Bands];
  const std::array<uint8_t, 4> v{c.R, c.G, c.B, c.A};
  if (p.Bands <= 2) {
    q[0] = c.R;
    if (p.Bands == 2) q[1] = c.A;
    return;
  }
  for (int b = 0; b < p.Bands; ++b) q[b] = v[b];
}

Pixels blank(int w, int h, int bands) {
  return Pixels{w, h, bands, std::vector<uint8_t>(size_t(w) * h * bands)};
}

void toVips(const Pixels& p, Owned& out) {
  init();
  Owned raw;
  raw.im = vips_image_new_from_memory_copy(p.Px.data(), p.Px.size(), p.W, p.H, p.Bands, VIPS_FORMAT_UCHAR);
  if (!raw.im) fail("from memory");
  const auto interp = p.Bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (vips_copy(raw.im, &out.im, "interpretation", interp, nullptr)) fail("copy");
}

std::string take(int rc, void* buf, size_t len, const char* what) {
  if (rc) {
    g_free(buf);
    fail(what);
  }
  std::string s(static_cast<char*>(buf), len);
  g_free(buf);
  return s;
}

void appendLE16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
void appendBE16(std::string& s, uint32_t v) {
  s += char((v >> 8) & 0xFF);
  s += char(v & 0xFF);
}
void appendBE32(std::string& s, uint32_t v) {
  appendBE16(s, v >> 16);
  appendBE16(s, v & 0xFFFF);
}

}  // namespace

RGBA Pixels::At(int x, int y) const {
  const uint8_t* q = &Px[(size_t(y) * W + x) * Bands];
  switch (Bands) {
    case 1:
      return {q[0], q[0], q[0], 255};
    case 2:
      return {q[0], q[0], q[0], q[1]};
    case 3:
      return {q[0], q[1], q[2], 255};
    default:
      return {q[0], q[1], q[2], q[3]};
  }
}

Pixels Quadrants(int w, int h, RGBA tl, RGBA tr, RGBA bl, RGBA br) {
  Pixels p = blank(w, h, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool right = x >= w / 2, bottom = y >= h / 2;
      put(p, x, y, bottom ? (right ? br : bl) : (right ? tr : tl));
    }
  }
  return p;
}

Pixels Noise(int w, int h, int bands, uint32_t seed) {
  Pixels p = blank(w, h, bands);
  std::mt19937 rng(seed);
  for (auto& b : p.Px) b = static_cast<uint8_t>(rng());
  return p;
}

Pixels Solid(int w, int h, RGBA c, int bands) {
  Pixels p = blank(w, h, bands);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) put(p, x, y, c);
  }
  return p;
}

Pixels Gradient(int w, int h) {
  Pixels p = blank(w, h, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool line = (x % 97) < 2 || (y % 89) < 2;
      put(p, x, y,
          line ? RGBA{20, 20, 20, 255}
               : RGBA{uint8_t(255 * x / w), uint8_t(255 * y / h), uint8_t(128 + (x + y) % 64), 255});
    }
  }
  return p;
}

std::string Encode(const Pixels& p, std::string_view format, int q) {
  Owned im;
  toVips(p, im);
  void* buf = nullptr;
  size_t len = 0;
  int rc;
  if (format == "png") {
    rc = vips_pngsave_buffer(im.im, &buf, &len, nullptr);
  } else if (format == "jpeg") {
    rc = vips_jpegsave_buffer(im.im, &buf, &len, "Q", q, nullptr);
  } else if (format == "gif") {
    rc = vips_gifsave_buffer(im.im, &buf, &len, nullptr);
  } else if (format == "tiff") {
    rc = vips_tiffsave_buffer(im.im, &buf, &len, nullptr);
  } else if (format == "bmp") {
    rc = vips_magicksave_buffer(im.im, &buf, &len, "format", "bmp", nullptr);
  } else if (format == "webp") {
    rc = vips_webpsave_buffer(im.im, &buf, &len, "Q", q, "lossless", q == 100, nullptr);
  } else {
    throw std::runtime_error("unknown format");
  }
  return take(rc, buf, len, "encode");
}

std::string Encode16(const Pixels& p, std::string_view format) {
  Owned im, scaled, wide, tagged;
  toVips(p, im);
  if (vips_linear1(im.im, &scaled.im, 257.0, 0.0, nullptr)) fail("linear");
  if (vips_cast(scaled.im, &wide.im, VIPS_FORMAT_USHORT, nullptr)) fail("cast");
  const auto interp = p.Bands < 3 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16;
  if (vips_copy(wide.im, &tagged.im, "interpretation", interp, nullptr)) fail("copy");
  void* buf = nullptr;
  size_t len = 0;
  const int rc = format == "png" ? vips_pngsave_buffer(tagged.im, &buf, &len, "bitdepth", 16, nullptr)
                                 : vips_tiffsave_buffer(tagged.im, &buf, &len, nullptr);
  return take(rc, buf, len, "encode 16-bit");
}

std::string CMYKJPEG(int w, int h, uint8_t c, uint8_t m, uint8_t y, uint8_t k) {
  init();
  Pixels p = blank(w, h, 4);
  for (size_t i = 0; i < p.Px.size(); i += 4) {
    p.Px[i] = c, p.Px[i + 1] = m, p.Px[i + 2] = y, p.Px[i + 3] = k;
  }
  Owned raw, cmyk;
  raw.im = vips_image_new_from_memory_copy(p.Px.data(), p.Px.size(), w, h, 4, VIPS_FORMAT_UCHAR);
  if (!raw.im) fail("from memory");
  if (vips_copy(raw.im, &cmyk.im, "interpretation", VIPS_INTERPRETATION_CMYK, nullptr)) fail("copy");
  void* buf = nullptr;
  size_t len = 0;
  const int rc = vips_jpegsave_buffer(cmyk.im, &buf, &len, "Q", 90, nullptr);
  return take(rc, buf, len, "cmyk jpeg");
}

int JPEGComponents(std::string_view j) {
  for (size_t i = 2; i + 10 <= j.size();) {
    if (uint8_t(j[i]) != 0xFF) return -1;
    const uint8_t m = uint8_t(j[i + 1]);
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) return uint8_t(j[i + 9]);
    i += 2 + ((size_t(uint8_t(j[i + 2])) << 8) | uint8_t(j[i + 3]));
  }
  return -1;
}

Pixels Decode(std::string_view file) {
  init();
  Owned in, rgb, rgba, u8;
  in.im = vips_image_new_from_buffer(file.data(), file.size(), "", nullptr);
  if (!in.im) fail("decode");
  if (vips_colourspace(in.im, &rgb.im, VIPS_INTERPRETATION_sRGB, nullptr)) fail("colourspace");
  if (vips_image_get_bands(rgb.im) == 3) {
    if (vips_bandjoin_const1(rgb.im, &rgba.im, 255, nullptr)) fail("bandjoin");
  } else {
    g_object_ref(rgb.im);
    rgba.im = rgb.im;
  }
  if (vips_cast(rgba.im, &u8.im, VIPS_FORMAT_UCHAR, nullptr)) fail("cast");
  size_t n = 0;
  void* mem = vips_image_write_to_memory(u8.im, &n);
  if (!mem) fail("write");
  Pixels p{vips_image_get_width(u8.im), vips_image_get_height(u8.im), 4,
           std::vector<uint8_t>(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + n)};
  g_free(mem);
  return p;
}

std::string ExifSegment(int orientation, bool le) {
  std::string tiff = le ? std::string("II*\0", 4) : std::string("MM\0*", 4);
  auto u16 = [&](uint32_t v) { le ? appendLE16(tiff, v) : appendBE16(tiff, v); };
  auto u32 = [&](uint32_t v) {
    if (le) {
      appendLE16(tiff, v & 0xFFFF);
      appendLE16(tiff, v >> 16);
    } else {
      appendBE32(tiff, v);
    }
  };
  u32(8);  // first directory right after the header
  u16(2);  // two entries: a resolution unit first, then the orientation
  u16(296), u16(3), u32(1), u16(2), u16(0);
  u16(274), u16(3), u32(1), u16(uint32_t(orientation)), u16(0);
  u32(0);
  std::string seg("\xFF\xE1", 2);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  appendBE16(seg, uint32_t(payload.size() + 2));
  return seg + payload;
}

std::string WithExifOrientation(std::string_view jpeg, int orientation, bool le) {
  std::string out(jpeg.substr(0, 2));
  out += ExifSegment(orientation, le);
  out.append(jpeg.substr(2));
  return out;
}

int JPEGQuality(std::string_view j) {
  static constexpr std::array<int, 64> kLuminance = {
      16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
      69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
      81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
  static constexpr std::array<int, 64> kZigzag = {
      0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  size_t i = 2;
  while (i + 4 <= j.size()) {
    if (uint8_t(j[i]) != 0xFF) return -1;
    const uint8_t m = uint8_t(j[i + 1]);
    const size_t len = (size_t(uint8_t(j[i + 2])) << 8) | uint8_t(j[i + 3]);
    if (m == 0xDB) {
      if (i + 5 + 64 > j.size() || (uint8_t(j[i + 4]) >> 4) != 0) return -1;
      for (int q = 1; q <= 100; ++q) {
        const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
        bool match = true;
        for (int k = 0; k < 64 && match; ++k) {
          const int want = std::clamp((kLuminance[kZigzag[k]] * scale + 50) / 100, 1, 255);
          match = uint8_t(j[i + 5 + k]) == want;
        }
        if (match) return q;
      }
      return -1;
    }
    i += 2 + len;
  }
  return -1;
}

std::string PNGHeader(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  appendBE32(s, 13);
  s += "IHDR";
  appendBE32(s, w);
  appendBE32(s, h);
  s += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  appendBE32(s, 0);                             // checksum: header readers do not look at it
  return s;
}

std::string HandGIF(int screenW, int screenH, const std::vector<RGBA>& table, int background,
                    const std::vector<GIFFrame>& frames) {
  std::string g = "GIF89a";
  appendLE16(g, uint32_t(screenW));
  appendLE16(g, uint32_t(screenH));
  g += char(table.empty() ? 0x00 : 0x91);  // global table of 4 entries when given
  g += char(background);
  g += char(0);
  for (const RGBA& c : table) g += std::string{char(c.R), char(c.G), char(c.B)};
  if (frames.size() > 1) {  // looping animation, as encoders write it
    g += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
  }
  for (const GIFFrame& f : frames) {
    g += std::string("\x21\xF9\x04", 3);
    g += char(f.Transparent >= 0 ? 0x01 : 0x00);
    appendLE16(g, 10);
    g += char(f.Transparent >= 0 ? f.Transparent : 0);
    g += char(0);
    g += char(0x2C);
    appendLE16(g, uint32_t(f.Left));
    appendLE16(g, uint32_t(f.Top));
    appendLE16(g, uint32_t(f.W));
    appendLE16(g, uint32_t(f.H));
    g += char(0);
    // LZW with 2-bit literals: a clear code before every two literals keeps codes 3 bits wide.
    constexpr uint32_t kClear = 4, kEnd = 5, kWidth = 3;
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < f.Indices.size(); ++i) {
      if (i % 2 == 0) codes.push_back(kClear);
      codes.push_back(f.Indices[i]);
    }
    codes.push_back(kEnd);
    std::string data;
    uint32_t bits = 0, nbits = 0;
    for (uint32_t c : codes) {
      bits |= c << nbits;
      nbits += kWidth;
      while (nbits >= 8) {
        data += char(bits & 0xFF);
        bits >>= 8;
        nbits -= 8;
      }
    }
    if (nbits > 0) data += char(bits & 0xFF);
    g += char(2);
    for (size_t i = 0; i < data.size(); i += 255) {
      const std::string chunk = data.substr(i, 255);
      g += char(chunk.size());
      g += chunk;
    }
    g += char(0);
  }
  g += char(0x3B);
  return g;
}

bool Near(RGBA a, RGBA b, int tol) {
  return std::abs(a.R - b.R) <= tol && std::abs(a.G - b.G) <= tol && std::abs(a.B - b.B) <= tol &&
         std::abs(a.A - b.A) <= tol;
}

}  // namespace rer_over::pkg::imageutil::testimages
