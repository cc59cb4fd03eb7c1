#include "rer-over/pkg/imageutil/header.h"

#include <gtest/gtest.h>

#include "rer-over/pkg/imageutil/test_images.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::imageutil {
namespace {

namespace ti = testimages;

std::string le16(uint32_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be16(uint32_t v) { return {char(v >> 8), char(v & 0xFF)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// A BMP file header and an info header of the given size with the given width and height.
std::string bmpHeader(uint32_t infoSize, int32_t w, int32_t h) {
  std::string s = "BM" + le32(0) + le32(0) + le32(54) + le32(infoSize);
  if (infoSize == 12) return s + le16(uint32_t(w)) + le16(uint32_t(h)) + le16(1) + le16(24);
  return s + le32(uint32_t(w)) + le32(uint32_t(h)) + le16(1) + le16(24) + std::string(24, '\0');
}

// A big-endian TIFF whose only directory gives the size as two LONG entries.
std::string tiffHeaderBE(uint32_t w, uint32_t h) {
  return std::string("MM\0*", 4) + be32(8) + be16(2) + be16(256) + be16(4) + be32(1) + be32(w) + be16(257) +
         be16(4) + be32(1) + be32(h) + be32(0);
}

TEST(DecodeConfig, ReadsFormatAndSizeOfEncodedFiles) {
  const auto rgb = ti::Gradient(37, 23);
  const auto rgba = ti::Noise(37, 23, 4);
  struct Case {
    std::string name, file, format;
  } cases[] = {
      {"png", ti::Encode(rgb, "png"), "png"},
      {"jpeg", ti::Encode(rgb, "jpeg"), "jpeg"},
      {"gif", ti::Encode(rgb, "gif"), "gif"},
      {"bmp", ti::Encode(rgb, "bmp"), "bmp"},
      {"webp lossy (VP8)", ti::Encode(rgb, "webp", 80), "webp"},
      {"webp lossless (VP8L)", ti::Encode(rgb, "webp", 100), "webp"},
      {"webp with alpha (VP8X)", ti::Encode(rgba, "webp", 80), "webp"},
      {"tiff", ti::Encode(rgb, "tiff"), "tiff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = decodeConfig(c.file);
    ASSERT_OK(conf);
    EXPECT_EQ(conf->Format, c.format);
    EXPECT_EQ(conf->Width, 37);
    EXPECT_EQ(conf->Height, 23);
  }
}

TEST(DecodeConfig, ReadsHandWrittenHeaders) {
  struct Case {
    std::string name, file, format;
    int w, h;
  } cases[] = {
      {"png far beyond any decoding budget", ti::PNGHeader(10, 20'000'000), "png", 10, 20'000'000},
      {"bmp stored top-down", bmpHeader(40, 300, -200), "bmp", 300, 200},
      {"bmp with the old 12-byte header", bmpHeader(12, 300, 200), "bmp", 300, 200},
      {"big-endian tiff with long sizes", tiffHeaderBE(70000, 3), "tiff", 70000, 3},
      // Fill bytes and an application segment before the frame header.
      {"jpeg with segments before SOF",
       std::string("\xFF\xD8\xFF\xFF\xE0", 5) + be16(4) + "ab" + std::string("\xFF\xC2", 2) + be16(11) +
           "\x08" + be16(480) + be16(640) + "\x01\x01\x11\x00",
       "jpeg", 640, 480},
      {"jpeg whose SOF says height 0",
       std::string("\xFF\xD8\xFF\xC0", 4) + be16(11) + "\x08" + be16(0) + be16(5), "jpeg", 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = decodeConfig(c.file);
    ASSERT_OK(conf);
    EXPECT_EQ(conf->Format, c.format);
    EXPECT_EQ(conf->Width, c.w);
    EXPECT_EQ(conf->Height, c.h);
  }
}

TEST(DecodeConfig, RefusesMalformedHeaders) {
  const std::string png = ti::PNGHeader(5, 5);
  struct Case {
    std::string name, file, text;
  } cases[] = {
      {"unknown signature", "hello, world", "image: unknown format"},
      {"png cut inside IHDR", png.substr(0, 20), "unexpected EOF"},
      {"png with zero width", ti::PNGHeader(0, 5), "png: invalid format: non-positive dimension"},
      {"png wider than 2^31-1", ti::PNGHeader(0x80000000u, 5), "png: invalid format: non-positive dimension"},
      {"png starting with another chunk", png.substr(0, 12) + "gAMA" + png.substr(16),
       "png: invalid format: chunk out of order"},
      {"jpeg scan before frame header", std::string("\xFF\xD8\xFF\xDA", 4) + be16(2),
       "jpeg: invalid format: missing SOF marker"},
      {"jpeg segment running past the end", std::string("\xFF\xD8\xFF\xE1", 4) + be16(100) + "xy",
       "unexpected EOF"},
      {"tiff wider than 2^31-1", tiffHeaderBE(0x80000000u, 10), "tiff: unsupported image size 2147483648x10"},
      {"tiff without sizes", std::string("MM\0*", 4) + be32(8) + be16(0) + be32(0),
       "tiff: invalid format: missing dimensions"},
      {"bmp with negative width", bmpHeader(40, -3, 4), "bmp: unsupported BMP image"},
      {"gif cut before its size", "GIF89a\x01", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = decodeConfig(c.file);
    ASSERT_FALSE(conf);
    EXPECT_EQ(conf.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace rer_over::pkg::imageutil
