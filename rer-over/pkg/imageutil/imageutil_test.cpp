#include "rer-over/pkg/imageutil/imageutil.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/fmt.h"
#include "rer-over/pkg/imageutil/header.h"
#include "rer-over/pkg/imageutil/test_images.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::imageutil {
namespace {

namespace ti = testimages;

const Option kDeliver = WithModelDelivery(std::nullopt);

// What the returned bytes really are, read back from their header.
ImageConfig headerOf(std::string_view data) {
  auto conf = decodeConfig(data);
  EXPECT_OK(conf);
  return conf.value_or(ImageConfig{});
}

void expectEncoded(const CompressResult& r, std::string_view mime, int w, int h) {
  EXPECT_EQ(r.Mime, mime);
  EXPECT_EQ(r.Width, w);
  EXPECT_EQ(r.Height, h);
  EXPECT_EQ(r.Size, static_cast<int64_t>(r.Data.size()));
  const ImageConfig c = headerOf(r.Data);
  EXPECT_EQ(c.Format, mime);
  EXPECT_EQ(c.Width, w);
  EXPECT_EQ(c.Height, h);
}

void expectOriginal(const CompressResult& r, std::string_view input, std::string_view mime, int w, int h) {
  EXPECT_EQ(r.Data.data(), input.data()) << "the input itself is returned";
  EXPECT_EQ(r.Data.size(), input.size());
  EXPECT_EQ(r.Size, static_cast<int64_t>(input.size()));
  EXPECT_EQ(r.Mime, mime);
  EXPECT_EQ(r.OriginalMime, mime);
  EXPECT_EQ(r.Width, w);
  EXPECT_EQ(r.Height, h);
}

// The colours at the centres of the four quadrants: top-left, top-right, bottom-left, bottom-right.
std::vector<RGBA> quadrantColours(const ti::Pixels& p) {
  return {p.At(p.W / 4, p.H / 4), p.At(3 * p.W / 4, p.H / 4), p.At(p.W / 4, 3 * p.H / 4),
          p.At(3 * p.W / 4, 3 * p.H / 4)};
}

void expectQuadrants(const ti::Pixels& p, const std::vector<RGBA>& want) {
  const auto got = quadrantColours(p);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(ti::Near(got[i], want[i])) << "quadrant " << i << ": got (" << int(got[i].R) << ","
                                           << int(got[i].G) << "," << int(got[i].B) << ")";
  }
}

// ---------------------------------------------------------------- model delivery

TEST(ModelDelivery, LargeJpegBecomesLongSide2000AtQuality80) {
  const std::string in = ti::Encode(ti::Gradient(4000, 3000), "jpeg", 90);
  auto r = CompressImage(in, {kDeliver});
  ASSERT_OK(r);
  expectEncoded(*r, "jpeg", 2000, 1500);
  EXPECT_EQ(ti::JPEGQuality(r->Data), 80);
  EXPECT_EQ(r->OriginalSize, static_cast<int64_t>(in.size()));
  EXPECT_EQ(r->OriginalWidth, 4000);
  EXPECT_EQ(r->OriginalHeight, 3000);
  EXPECT_EQ(r->OriginalMime, "jpeg");
  EXPECT_FALSE(r->OrientationFixed);
  EXPECT_FALSE(r->FirstFrame);
  EXPECT_FALSE(r->Crop);
}

TEST(ModelDelivery, SmallImagesPassThroughUnchanged) {
  struct Case {
    std::string format, file;
    int w, h;
  } cases[] = {
      {"png", ti::Encode(ti::Noise(1000, 800, 3), "png"), 1000, 800},
      {"jpeg", ti::Encode(ti::Gradient(640, 480), "jpeg"), 640, 480},
      {"bmp", ti::Encode(ti::Gradient(64, 48), "bmp"), 64, 48},
      {"webp", ti::Encode(ti::Gradient(64, 48), "webp", 80), 64, 48},
      {"jpeg with orientation 1", ti::WithExifOrientation(ti::Encode(ti::Gradient(64, 48), "jpeg"), 1), 64,
       48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto r = CompressImage(c.file, {kDeliver});
    ASSERT_OK(r);
    expectOriginal(*r, c.file, headerOf(c.file).Format, c.w, c.h);
    EXPECT_EQ(r->OriginalWidth, c.w);
    EXPECT_EQ(r->OriginalHeight, c.h);
    EXPECT_FALSE(r->OrientationFixed);
  }
}

TEST(ModelDelivery, LongSideIsCutTo2000KeepingTheAspect) {
  struct Case {
    int w, h, wantW, wantH;
  } cases[] = {
      {3000, 100, 2000, 66},
      {100, 3000, 66, 2000},
      {2100, 2100, 2000, 2000},
      {4001, 1, 2000, 1},  // the short side never drops to 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%dx%d", c.w, c.h));
    auto r = CompressImage(ti::Encode(ti::Gradient(c.w, c.h), "png"), {kDeliver});
    ASSERT_OK(r);
    expectEncoded(*r, "png", c.wantW, c.wantH);
  }
}

TEST(ModelDelivery, ExifOrientationIsUndone) {
  // A 64x32 picture of four colours, stored sideways in each of the eight ways.
  const std::string plain = ti::Encode(ti::Quadrants(64, 32), "jpeg", 95);
  const RGBA A = ti::kRed, B = ti::kGreen, C = ti::kBlue, D = ti::kYellow;
  struct Case {
    int orientation, w, h;
    std::vector<RGBA> quadrants;
  } cases[] = {
      {1, 64, 32, {A, B, C, D}}, {2, 64, 32, {B, A, D, C}}, {3, 64, 32, {D, C, B, A}},
      {4, 64, 32, {C, D, A, B}}, {5, 32, 64, {A, C, B, D}}, {6, 32, 64, {C, A, D, B}},
      {7, 32, 64, {D, B, C, A}}, {8, 32, 64, {B, D, A, C}},
  };
  for (const auto& c : cases) {
    for (bool le : {true, false}) {
      SCOPED_TRACE(base::Sprintf("orientation %d, little-endian %t", c.orientation, le));
      const std::string in = ti::WithExifOrientation(plain, c.orientation, le);
      auto r = CompressImage(in, {kDeliver});
      ASSERT_OK(r);
      EXPECT_EQ(r->OrientationFixed, c.orientation != 1);
      EXPECT_EQ(r->OriginalWidth, c.w);
      EXPECT_EQ(r->OriginalHeight, c.h);
      EXPECT_EQ(r->Mime, "jpeg");
      const ti::Pixels out = ti::Decode(r->Data);
      ASSERT_EQ(out.W, c.w);
      ASSERT_EQ(out.H, c.h);
      expectQuadrants(out, c.quadrants);
    }
  }
}

TEST(ModelDelivery, RotatedPhotoIsReencodedUpright) {
  const std::string in = ti::WithExifOrientation(ti::Encode(ti::Gradient(600, 800), "jpeg"), 6);
  auto r = CompressImage(in, {kDeliver});
  ASSERT_OK(r);
  expectEncoded(*r, "jpeg", 800, 600);
  EXPECT_TRUE(r->OrientationFixed);
  EXPECT_NE(r->Data.data(), in.data());
  EXPECT_EQ(ti::JPEGQuality(r->Data), 80);
  // The orientation is not written again, or viewers would turn the picture a second time.
  EXPECT_EQ(r->Data.find("Exif"), std::string_view::npos);
}

TEST(ModelDelivery, CropCutsTheUprightImage) {
  const std::string in = ti::Encode(ti::Quadrants(200, 100), "png");
  auto r = CompressImage(in, {WithModelDelivery(Rect{100, 0, 200, 50})});
  ASSERT_OK(r);
  expectEncoded(*r, "png", 100, 50);
  EXPECT_EQ(r->Crop, (Rect{100, 0, 200, 50}));
  EXPECT_EQ(r->OriginalWidth, 200);
  const ti::Pixels out = ti::Decode(r->Data);
  expectQuadrants(out, {ti::kGreen, ti::kGreen, ti::kGreen, ti::kGreen});

  // Coordinates are those of the image after its orientation is undone (64x32 stored, 32x64 shown).
  const std::string turned = ti::WithExifOrientation(ti::Encode(ti::Quadrants(64, 32), "jpeg", 95), 6);
  auto top = CompressImage(turned, {WithModelDelivery(Rect{0, 0, 32, 32})});
  ASSERT_OK(top);
  expectEncoded(*top, "jpeg", 32, 32);
  expectQuadrants(ti::Decode(top->Data), {ti::kBlue, ti::kRed, ti::kBlue, ti::kRed});
  auto wide = CompressImage(turned, {WithModelDelivery(Rect{0, 0, 64, 32})});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Text(), "imageutil: crop (0,0)-(64,32) out of image bounds 32x64");
}

TEST(ModelDelivery, CropCoveringTheWholeImageIsAccepted) {
  const std::string in = ti::Encode(ti::Gradient(120, 80), "png");
  auto r = CompressImage(in, {WithModelDelivery(Rect{0, 0, 120, 80})});
  ASSERT_OK(r);
  EXPECT_EQ(r->Crop, (Rect{0, 0, 120, 80}));
  EXPECT_NE(r->Data.data(), in.data()) << "a cropped image is always re-encoded";
  expectEncoded(*r, "png", 120, 80);
}

TEST(ModelDelivery, CropOutsideTheImageIsRefused) {
  const std::string in = ti::Encode(ti::Gradient(120, 80), "png");
  const Rect cases[] = {
      {0, 0, 121, 80},  // one past the width
      {0, 0, 120, 81},  // one past the height
      {-1, 0, 10, 10},  // negative x0
      {0, -1, 10, 10},  // negative y0
      {10, 0, 10, 10},  // empty: x0 == x1
      {0, 10, 10, 5},   // reversed: y0 > y1
  };
  for (const Rect& rect : cases) {
    SCOPED_TRACE(rect.String());
    auto r = CompressImage(in, {WithModelDelivery(rect)});
    ASSERT_FALSE(r);
    const auto* ce = base::As<CropError>(r.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Crop, rect);
    EXPECT_EQ(ce->OriginalWidth, 120);
    EXPECT_EQ(ce->OriginalHeight, 80);
    EXPECT_EQ(r.error().Text(), base::Sprintf("imageutil: crop (%d,%d)-(%d,%d) out of image bounds 120x80",
                                              rect.X0, rect.Y0, rect.X1, rect.Y1));
  }
}

TEST(ModelDelivery, GifGivesItsFirstFrameAsPng) {
  const std::string in = ti::Encode(ti::Quadrants(40, 20), "gif");
  auto r = CompressImage(in, {kDeliver});
  ASSERT_OK(r);
  expectEncoded(*r, "png", 40, 20);
  EXPECT_TRUE(r->FirstFrame);
  EXPECT_EQ(r->OriginalMime, "gif");
  expectQuadrants(ti::Decode(r->Data), {ti::kRed, ti::kGreen, ti::kBlue, ti::kYellow});
}

TEST(ModelDelivery, AnimatedGifFirstFrameIsDrawnOnTheLogicalScreen) {
  const RGBA white{255, 255, 255, 255};
  const std::vector<RGBA> table = {ti::kRed, ti::kGreen, ti::kBlue, white};
  // Screen 4x3 with a blue background; the first frame covers (1,1)-(3,3) with one transparent
  // pixel; the second frame paints everything white and must not show.
  const std::string in =
      ti::HandGIF(4, 3, table, 2, {{1, 1, 2, 2, {0, 1, 3, 1}, 3}, {0, 0, 4, 3, std::vector<uint8_t>(12, 3)}});
  auto r = CompressImage(in, {kDeliver});
  ASSERT_OK(r);
  expectEncoded(*r, "png", 4, 3);
  EXPECT_TRUE(r->FirstFrame);
  const ti::Pixels out = ti::Decode(r->Data);
  const RGBA bg{30, 30, 230, 255}, clear{0, 0, 0, 0};
  const std::vector<std::vector<RGBA>> want = {
      {bg, bg, bg, bg},
      {bg, ti::kRed, ti::kGreen, bg},
      {bg, clear, ti::kGreen, bg},
  };
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE(base::Sprintf("pixel %d,%d", x, y));
      EXPECT_EQ(out.At(x, y), want[y][x]);
    }
  }
}

TEST(ModelDelivery, GifFrameReachingPastTheScreenIsClipped) {
  const std::vector<RGBA> table = {ti::kRed, ti::kGreen, ti::kBlue, RGBA{255, 255, 255, 255}};
  const std::string in = ti::HandGIF(3, 3, table, 9, {{2, 2, 2, 2, {0, 0, 0, 0}}});
  auto r = CompressImage(in, {kDeliver});
  ASSERT_OK(r);
  expectEncoded(*r, "png", 3, 3);
  const ti::Pixels out = ti::Decode(r->Data);
  EXPECT_EQ(out.At(2, 2), ti::kRed);
  EXPECT_EQ(out.At(0, 0), (RGBA{0, 0, 0, 0})) << "no usable background: transparent";
}

TEST(ModelDelivery, OutputFormatFollowsTransparency) {
  ti::Pixels halfClear = ti::Solid(64, 48, RGBA{10, 200, 10, 255}, 4);
  for (int x = 0; x < 64; ++x) halfClear.Px[size_t(x) * 4 + 3] = 0;  // first row transparent
  struct Case {
    std::string name, file, mime;
  } cases[] = {
      {"tiff without alpha", ti::Encode(ti::Gradient(64, 48), "tiff"), "jpeg"},
      {"tiff with opaque alpha", ti::Encode(ti::Solid(64, 48, ti::kRed, 4), "tiff"), "jpeg"},
      {"tiff with transparent pixels", ti::Encode(halfClear, "tiff"), "png"},
      {"webp with transparent pixels", ti::Encode(halfClear, "webp", 100), "png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The crop forces re-encoding for the WebP; a TIFF is always re-encoded.
    auto r = CompressImage(c.file, {WithModelDelivery(Rect{0, 0, 64, 48})});
    ASSERT_OK(r);
    expectEncoded(*r, c.mime, 64, 48);
  }
}

TEST(ModelDelivery, TooManyBytesShrinkInSteps) {
  // Random RGBA pixels do not compress: 1400x1400 needs 7.8 MB as PNG, over the 5 MiB limit
  // although the size is within bounds; one step down by 0.8, 1120x1120, needs at most 5.1 MB.
  const std::string in = ti::Encode(ti::Noise(1400, 1400, 4), "png");
  auto r = CompressImage(in, {kDeliver});
  ASSERT_OK(r);
  expectEncoded(*r, "png", 1120, 1120);
  EXPECT_LE(r->Size, 5'242'880);
}

TEST(ModelDelivery, RefusalsBeforeDecoding) {
  struct Case {
    std::string name, file, text;
  } cases[] = {
      {"empty", "", "imageutil: empty input"},
      {"unknown", "not an image at all", "imageutil: decode config: image: unknown format"},
      {"10 x 20,000,000", ti::PNGHeader(10, 20'000'000),
       "imageutil: image too large (10x20000000 exceeds 100000000 pixels)"},
      {"10,001 x 10,000", ti::PNGHeader(10'001, 10'000),
       "imageutil: image too large (10001x10000 exceeds 100000000 pixels)"},
      {"zero-width gif", ti::HandGIF(0, 5, {}, 0, {}), "imageutil: invalid image size 0x5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CompressImage(c.file, {kDeliver});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // The decoder's canvas grows to hold a frame reaching past the screen; it is held to the limit too.
  const std::vector<RGBA> table = {ti::kRed, ti::kGreen, ti::kBlue, ti::kYellow};
  auto grown =
      CompressImage(ti::HandGIF(10'000, 10'000, table, 0, {{9'999, 9'999, 2, 2, {0, 1, 2, 3}}}), {kDeliver});
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().Text(), "imageutil: image too large (10001x10001 exceeds 100000000 pixels)");
  // Exactly 100,000,000 pixels is not too many: what fails then is decoding the missing pixels.
  auto atLimit = CompressImage(ti::PNGHeader(10'000, 10'000), {kDeliver});
  ASSERT_FALSE(atLimit);
  EXPECT_TRUE(atLimit.error().Text().starts_with("imageutil: decode: ")) << atLimit.error().Text();
}

TEST(ModelDelivery, BrokenPixelDataFailsToDecode) {
  const ti::Pixels pic = ti::Noise(64, 64, 3);
  auto half = [](const std::string& s) { return s.substr(0, s.size() / 2); };
  struct Case {
    std::string name, file, prefix;
  } cases[] = {
      {"png", half(ti::Encode(pic, "png")), "imageutil: decode: "},
      {"jpeg", half(ti::Encode(pic, "jpeg")), "imageutil: decode: "},
      {"webp", half(ti::Encode(pic, "webp", 80)), "imageutil: decode: "},
      {"gif", half(ti::Encode(pic, "gif")), "imageutil: decode gif: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated: a damaged file must fail every time, never come back as a partly invented image.
    for (int i = 0; i < 25; ++i) {
      auto r = CompressImage(c.file, {kDeliver});
      ASSERT_FALSE(r) << "attempt " << i;
      EXPECT_TRUE(r.error().Text().starts_with(c.prefix)) << r.error().Text();
      EXPECT_FALSE(r.error().Unwrap().empty()) << "the decoder's error is kept as the cause";
    }
  }
}

// ---------------------------------------------------------------- general mode

TEST(General, ImagesNotWorthShrinkingAreReturnedAsTheyAre) {
  struct Case {
    std::string name, file;
    int w, h;
  } cases[] = {
      {"below the pixel budget", ti::Encode(ti::Gradient(500, 500), "png"), 500, 500},
      {"more elongated than 90:1", ti::Encode(ti::Gradient(100, 10'000), "png"), 100, 10'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CompressImage(c.file);
    ASSERT_OK(r);
    expectOriginal(*r, c.file, "png", c.w, c.h);
    EXPECT_EQ(r->OriginalWidth, c.w);
    EXPECT_EQ(r->OriginalHeight, c.h);
  }
}

TEST(General, PngIsScaledToThePixelBudget) {
  const std::string in = ti::Encode(ti::Gradient(2000, 2000), "png");
  struct Case {
    std::string name;
    std::vector<Option> opts;
    int side;
  } cases[] = {
      {"default budget 786,432", {}, 886},
      {"budget 524,288", {WithMinPixels(524'288)}, 724},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CompressImage(in, c.opts);
    ASSERT_OK(r);
    expectEncoded(*r, "png", c.side, c.side);
    EXPECT_EQ(r->OriginalWidth, 2000);
    EXPECT_EQ(r->OriginalHeight, 2000);
    EXPECT_EQ(r->OriginalMime, "png");
    EXPECT_EQ(r->OriginalSize, static_cast<int64_t>(in.size()));
  }
}

TEST(General, EveryOtherFormatBecomesJpeg) {
  const ti::Pixels pic = ti::Quadrants(1000, 1000);
  for (const std::string format : {"jpeg", "gif", "bmp", "webp", "tiff"}) {
    SCOPED_TRACE(format);
    const std::string in = ti::Encode(pic, format, 90);
    auto r = CompressImage(in);
    ASSERT_OK(r);
    expectEncoded(*r, "jpeg", 886, 886);
    EXPECT_EQ(r->OriginalMime, format);
    expectQuadrants(ti::Decode(r->Data), {ti::kRed, ti::kGreen, ti::kBlue, ti::kYellow});
  }
}

TEST(General, SixteenBitSamplesKeepTheirColours) {
  const std::string tiff = ti::Encode16(ti::Quadrants(1000, 1000), "tiff");
  auto r = CompressImage(tiff);
  ASSERT_OK(r);
  expectEncoded(*r, "jpeg", 886, 886);
  expectQuadrants(ti::Decode(r->Data), {ti::kRed, ti::kGreen, ti::kBlue, ti::kYellow});

  // With alpha, in model-delivery mode: scaled down and kept as PNG, transparency intact.
  ti::Pixels rgba = ti::Solid(2100, 600, ti::kRed, 4);
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 2100; ++x) rgba.Px[(size_t(y) * 2100 + x) * 4 + 3] = 0;
  }
  auto md = CompressImage(ti::Encode16(rgba, "png"), {kDeliver});
  ASSERT_OK(md);
  expectEncoded(*md, "png", 2000, 571);
  const ti::Pixels out = ti::Decode(md->Data);
  EXPECT_EQ(out.At(1000, 100).A, 0);
  EXPECT_TRUE(ti::Near(out.At(1000, 450), ti::kRed, 2));
}

TEST(General, CmykJpegBecomesRgb) {
  const std::string in = ti::CMYKJPEG(1000, 1000, 0, 220, 220, 0);
  ASSERT_EQ(ti::JPEGComponents(in), 4);
  auto r = CompressImage(in);
  ASSERT_OK(r);
  expectEncoded(*r, "jpeg", 886, 886);
  EXPECT_EQ(ti::JPEGComponents(r->Data), 3);
  const RGBA c = ti::Decode(r->Data).At(400, 400);
  EXPECT_GT(c.R, 180);
  EXPECT_LT(c.G, 120);
  EXPECT_LT(c.B, 120);
}

TEST(General, SmallSavingsKeepTheDecodedSize) {
  // 900x900 = 810,000 pixels: scaling to the budget would remove under 5 %, so the size stays.
  const std::string in = ti::Encode(ti::Gradient(900, 900), "png");
  auto r = CompressImage(in);
  ASSERT_OK(r);
  expectEncoded(*r, "png", 900, 900);
  EXPECT_NE(r->Data.data(), in.data()) << "re-encoded all the same";
}

TEST(General, JpegOrientationIsUndone) {
  const std::string in = ti::WithExifOrientation(ti::Encode(ti::Quadrants(1200, 1000), "jpeg"), 6);
  auto r = CompressImage(in);
  ASSERT_OK(r);
  // Upright 1000x1200, scaled by sqrt(786432 / 1,200,000).
  expectEncoded(*r, "jpeg", 809, 971);
  EXPECT_EQ(r->OriginalWidth, 1000);
  EXPECT_EQ(r->OriginalHeight, 1200);
  EXPECT_FALSE(r->OrientationFixed) << "reported in model-delivery mode only";
  expectQuadrants(ti::Decode(r->Data), {ti::kBlue, ti::kRed, ti::kYellow, ti::kGreen});
}

TEST(General, QualityLadderStopsWhenSavingsStop) {
  struct Case {
    std::string name;
    ti::Pixels pic;
    int quality;
  } cases[] = {
      // Noise loses much at every step down to 51; the last step, to 50, saves too little.
      {"noise", ti::Noise(1000, 1000, 3), 51},
      // A flat picture barely shrinks: the first encoding is kept.
      {"flat", ti::Solid(1000, 1000, ti::kBlue), 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CompressImage(ti::Encode(c.pic, "jpeg", 95));
    ASSERT_OK(r);
    expectEncoded(*r, "jpeg", 886, 886);
    EXPECT_EQ(ti::JPEGQuality(r->Data), c.quality);
  }
}

TEST(General, Refusals) {
  std::string bigElongated = ti::PNGHeader(100, 10'000);
  bigElongated.resize(11'000'000, '\0');
  struct Case {
    std::string name, file, text;
  } cases[] = {
      {"empty", "", "imageutil: empty input"},
      {"unknown", "GIF", "imageutil: decode config: image: unknown format"},
      {"elongated and too many pixels", ti::PNGHeader(10, 20'000'000),
       "original pixels 200000000 exceeds limit 36000000"},
      {"elongated and too many bytes", bigElongated, "original size 11000000 exceeds limit"},
      {"above the safe decoding threshold", ti::PNGHeader(10'001, 10'000),
       "imageutil: image too large (10001x10000 = 100010000 pixels, threshold 100000000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CompressImage(c.file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(General, ConcurrentCallsDoNotInterfere) {
  const std::string in = ti::Encode(ti::Gradient(1300, 900), "jpeg");
  const std::string png = ti::Encode(ti::Gradient(1300, 900), "png");
  std::vector<base::Result<CompressResult>> results(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back(
          [&, i] { results[i] = i % 2 ? CompressImage(in) : CompressImage(png, {kDeliver}); });
    }
  }
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_OK(results[i]);
    if (i % 2) {
      expectEncoded(*results[i], "jpeg", 1065, 737);
    } else {
      expectOriginal(*results[i], png, "png", 1300, 900);
    }
  }
}

}  // namespace
}  // namespace rer_over::pkg::imageutil
