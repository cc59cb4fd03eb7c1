#include "rer-over/pkg/imageutil/exif.h"

#include <gtest/gtest.h>

#include "rer-over/pkg/imageutil/test_images.h"

namespace rer_over::pkg::imageutil {
namespace {

namespace ti = testimages;

const std::string kSOI("\xFF\xD8", 2);
const std::string kSOS("\xFF\xDA\x00\x02", 4);

std::string segment(uint8_t marker, std::string_view payload) {
  const size_t len = payload.size() + 2;
  return std::string{char(0xFF), char(marker), char(len >> 8), char(len & 0xFF)} + std::string(payload);
}

// The EXIF segment of the helper with its orientation entry replaced by an unrelated tag.
std::string exifWithoutOrientation() {
  std::string s = ti::ExifSegment(1, true);
  const size_t entry = s.find(std::string("\x12\x01\x03\x00", 4));  // tag 274, type SHORT
  s[entry] = 0x13;
  return s;
}

TEST(JpegOrientation, FindsTheValueInEitherByteOrder) {
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    EXPECT_EQ(jpegOrientationValue(kSOI + ti::ExifSegment(o, true) + kSOS), o);
    EXPECT_EQ(jpegOrientationValue(kSOI + ti::ExifSegment(o, false) + kSOS), o);
  }
}

TEST(JpegOrientation, WalksPastOtherSegments) {
  const std::string exif6 = ti::ExifSegment(6, false);
  struct Case {
    std::string name, data;
    int want;
  } cases[] = {
      {"after a JFIF segment", kSOI + segment(0xE0, std::string("JFIF\0\1\1", 7)) + exif6, 6},
      {"after fill bytes", kSOI + "\xFF\xFF\xFF" + exif6.substr(1), 6},
      {"after a restart marker", kSOI + "\xFF\xD3" + exif6, 6},
      {"after an APP1 that is not EXIF", kSOI + segment(0xE1, "http://ns.adobe.com/xap/1.0/") + exif6, 6},
      {"after an EXIF block without orientation", kSOI + exifWithoutOrientation() + exif6, 6},
      {"only behind the scan", kSOI + kSOS + exif6, 0},
      {"only behind the end of image", kSOI + "\xFF\xD9" + exif6, 0},
      {"after junk where a marker belongs", kSOI + std::string(2, '\0') + exif6, 0},
      {"in a segment running past the end", kSOI + exif6.substr(0, exif6.size() - 1), 0},
      {"behind a segment length below 2", kSOI + std::string("\xFF\xE0\x00\x01", 4) + exif6, 0},
      {"not a JPEG", "\xFF\xD9" + exif6, 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jpegOrientationValue(c.data), c.want);
  }
}

TEST(TiffOrientation, RefusesMalformedDirectories) {
  const std::string good = ti::ExifSegment(3, true).substr(10);  // the TIFF structure alone
  ASSERT_EQ(tiffOrientationValue(good), 3);
  auto with = [&](size_t at, std::string_view bytes) {
    std::string t = good;
    t.replace(at, bytes.size(), bytes);
    return t;
  };
  struct Case {
    std::string name, data;
  } cases[] = {
      {"unknown byte order", with(0, "XX")},
      {"not 42", with(2, std::string("\x2B\x00", 2))},
      {"directory inside the header", with(4, std::string("\x04\x00\x00\x00", 4))},
      {"directory past the end", with(4, std::string("\xFF\x00\x00\x00", 4))},
      {"orientation out of range", with(8 + 2 + 12 + 8, std::string("\x09\x00", 2))},
      {"orientation 0", with(8 + 2 + 12 + 8, std::string("\x00\x00", 2))},
      {"entry cut off", good.substr(0, 8 + 2 + 12 + 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tiffOrientationValue(c.data), 0);
  }
}

}  // namespace
}  // namespace rer_over::pkg::imageutil
