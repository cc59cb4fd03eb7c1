// Test images made on the fly: pixels built in memory, encoded by the image library, and a few
// files written byte by byte where the tests need exact control (headers, EXIF, GIF frames).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rer-over/pkg/imageutil/gif.h"

namespace rer_over::pkg::imageutil::testimages {

// Pixels: 8-bit, 1 to 4 bands (grey, grey+alpha, RGB, RGBA), rows top to bottom.
struct Pixels {
  int W = 0, H = 0, Bands = 3;
  std::vector<uint8_t> Px;
  RGBA At(int x, int y) const;
};

inline constexpr RGBA kRed{230, 30, 30, 255}, kGreen{30, 230, 30, 255}, kBlue{30, 30, 230, 255},
    kYellow{230, 230, 30, 255};

// Quadrants: top-left, top-right, bottom-left, bottom-right in solid colours.
Pixels Quadrants(int w, int h, RGBA tl = kRed, RGBA tr = kGreen, RGBA bl = kBlue, RGBA br = kYellow);
// Noise of the given bands; the same seed gives the same pixels.
Pixels Noise(int w, int h, int bands, uint32_t seed = 1);
// Solid fills every pixel with one colour (bands 3 or 4).
Pixels Solid(int w, int h, RGBA c, int bands = 3);
// Gradient is smooth colour change with a few sharp lines: a photo-like, compressible picture.
Pixels Gradient(int w, int h);

// Encode writes the pixels as "png", "jpeg" (quality q), "gif", "bmp", "webp" (lossless when q is
// 100, else lossy at q) or "tiff".
std::string Encode(const Pixels& p, std::string_view format, int q = 90);

// Encode16 writes the pixels with 16 bits a sample (each 8-bit value v as v * 257): "png" or "tiff".
std::string Encode16(const Pixels& p, std::string_view format);

// CMYKJPEG is a JPEG stored as CMYK, every pixel the given ink values.
std::string CMYKJPEG(int w, int h, uint8_t c, uint8_t m, uint8_t y, uint8_t k);
// JPEGComponents is the number of colour components in a JPEG's frame header, or -1.
int JPEGComponents(std::string_view jpeg);

// Decode reads any image file into 8-bit RGBA pixels (Bands = 4).
Pixels Decode(std::string_view file);

// WithExifOrientation puts an EXIF block holding the orientation right after a JPEG's SOI.
std::string ExifSegment(int orientation, bool littleEndian);
std::string WithExifOrientation(std::string_view jpeg, int orientation, bool littleEndian = true);

// JPEGQuality finds the quality (1 to 100) whose standard luminance table the file carries, or -1.
int JPEGQuality(std::string_view jpeg);

// PNGHeader is a PNG signature and IHDR chunk with no image data: enough for header readers.
std::string PNGHeader(uint32_t w, uint32_t h);

// A GIF written by hand: a 4-entry global table, frames of palette indices with an optional
// transparent index, kept uncompressed by clearing the code table often.
struct GIFFrame {
  int Left = 0, Top = 0, W = 0, H = 0;
  std::vector<uint8_t> Indices;
  int Transparent = -1;
};
std::string HandGIF(int screenW, int screenH, const std::vector<RGBA>& table, int background,
                    const std::vector<GIFFrame>& frames);

// Near reports whether two colours differ by at most tol in every channel.
bool Near(RGBA a, RGBA b, int tol = 28);

}  // namespace rer_over::pkg::imageutil::testimages
