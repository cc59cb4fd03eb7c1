#include "adk/extagent/images/image_mark.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "adk/extagent/hostops/test_fakes.h"
#include "adk/sandbox/errs/errs.h"
#include "rer-over/pkg/imageutil/header.h"
#include "testsupport/ok.h"

namespace adk::extagent::common {
namespace {

rer_over::pkg::imageutil::RGBA8 markedPixels(std::string_view data) {
  auto conf = rer_over::pkg::imageutil::decodeConfig(data);
  if (!conf) return {};
  const rer_over::pkg::imageutil::SizeCheck any = [](int, int) { return base::Error{}; };
  auto img = conf->Format == "gif" ? rer_over::pkg::imageutil::decodeGIFFirstFrame(data, any)
                                   : rer_over::pkg::imageutil::decodeImage(data, conf->Format, any);
  if (!img) return {};
  auto px = rer_over::pkg::imageutil::toRGBA8(*img);
  return px ? *px : rer_over::pkg::imageutil::RGBA8{};
}

const uint8_t* pixelAt(const rer_over::pkg::imageutil::RGBA8& px, int x, int y) {
  return &px.Pix[(size_t(y) * px.Width + x) * 4];
}

struct pngChunk {
  std::string type;
  std::string data;
  bool crcOK = false;
};

std::vector<pngChunk> pngChunks(std::string_view png) {
  std::vector<pngChunk> out;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
                         uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
    const std::string_view typed = png.substr(at + 4, 4 + len);
    const std::string_view crc = png.substr(at + 8 + len, 4);
    const uint32_t want = uint32_t(uint8_t(crc[0])) << 24 | uint32_t(uint8_t(crc[1])) << 16 |
                          uint32_t(uint8_t(crc[2])) << 8 | uint8_t(crc[3]);
    const uint32_t got = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()));
    out.push_back({std::string(typed.substr(0, 4)), std::string(typed.substr(4)), got == want});
    at += 12 + len;
  }
  return out;
}

std::string itxtData(std::string_view fileID) {
  return std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + internal::buildAIGCXmp(fileID);
}

// handGIF is a w×h GIF whose pixels are palette indices (0 red, 1 transparent), kept uncompressed
// by clearing the code table before every pixel.
std::string handGIF(int w, int h, const std::function<int(int, int)>& index) {
  std::string g = "GIF89a";
  g += {char(w), 0, char(h), 0, char(0x80), 0, 0};
  g += {char(0xFF), 0, 0, 0, 0, 0};
  g += {0x21, char(0xF9), 4, 1, 0, 0, 1, 0};
  g += {0x2C, 0, 0, 0, 0, char(w), 0, char(h), 0, 0};
  g += char(2);
  std::string bits;
  uint32_t acc = 0;
  int n = 0;
  auto put = [&](uint32_t code) {
    acc |= code << n;
    n += 3;
    while (n >= 8) {
      bits.push_back(char(acc & 0xFF));
      acc >>= 8;
      n -= 8;
    }
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      put(4);
      put(uint32_t(index(x, y)));
    }
  }
  put(5);
  if (n > 0) bits.push_back(char(acc & 0xFF));
  for (size_t i = 0; i < bits.size(); i += 255) {
    const std::string_view block = std::string_view(bits).substr(i, 255);
    g += char(block.size());
    g += block;
  }
  g += char(0);
  g += char(0x3B);
  return g;
}

TEST(ImageMark, WatermarkMetrics) {
  struct Case {
    int w, h;
    internal::watermarkMetrics want;
  };
  const Case cases[] = {
      {1000, 800, {40, 4, 3, 5, 19, 33}},   {2000, 1600, {80, 9, 6, 11, 10, 66}},
      {1200, 1100, {55, 6, 4, 7, 14, 45}},  {10, 10, {1, 1, 1, 0, 19, 1}},
      {3000, 1536, {76, 9, 6, 11, 14, 63}}, {1024, 5000, {51, 6, 4, 7, 19, 42}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal::computeWatermarkMetrics(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(ImageMark, BadgeColourFollowsCornerBrightness) {
  const auto m = internal::computeWatermarkMetrics(400, 300);
  struct Case {
    uint8_t grey;
    bool dark;
  };
  for (const auto& c : {Case{255, true}, Case{129, true}, Case{128, false}, Case{0, false}}) {
    rer_over::pkg::imageutil::RGBA8 px{400, 300, std::vector<uint8_t>(400 * 300 * 4, c.grey)};
    for (size_t i = 3; i < px.Pix.size(); i += 4) px.Pix[i] = 255;
    EXPECT_EQ(internal::pickWatermarkDark(px, m), c.dark) << int(c.grey);
  }
  // Only the corner the badge covers counts: a white image with a black corner gets the light badge.
  rer_over::pkg::imageutil::RGBA8 px{400, 300, std::vector<uint8_t>(400 * 300 * 4, 255)};
  for (int y = 300 - (m.FontSize + 2 * m.VPad + m.Margin); y < 300; ++y) {
    for (int x = 400 - (2 * m.HPad + 4 * m.FontSize + m.Margin); x < 400; ++x) {
      std::fill_n(&px.Pix[(size_t(y) * 400 + x) * 4], 3, 0);
    }
  }
  EXPECT_FALSE(internal::pickWatermarkDark(px, m));
}

TEST(ImageMark, XmpPacket) {
  EXPECT_EQ(
      internal::buildAIGCXmp("f<1>&"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      "  <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "    <rdf:Description rdf:about=\"\" xmlns:TC260=\"http://www.tc260.org.cn/ns/AIGC/1.0/\">\n"
      "      <TC260:AIGC>{&#34;Label&#34;:&#34;1&#34;,&#34;ContentProducer&#34;:&#34;" +
          std::string(AIGCContentProducer) +
          "&#34;,&#34;ProduceID&#34;:&#34;f\\u003c1\\u003e\\u0026&#34;,&#34;ReservedCode1&#34;:&#34;&#34;,"
          "&#34;ContentPropagator&#34;:&#34;" +
          std::string(AIGCContentPropagator) +
          "&#34;,&#34;PropagateID&#34;:&#34;f\\u003c1\\u003e\\u0026&#34;,&#34;ReservedCode2&#34;:&#34;&#34;}"
          "</TC260:AIGC>\n"
          "    </rdf:Description>\n"
          "  </rdf:RDF>\n"
          "</x:xmpmeta>");
  EXPECT_EQ(AIGCContentProducer.size(), 27u);
  EXPECT_EQ(AIGCContentPropagator.size(), 27u);
}

TEST(ImageMark, PNGGetsTheChunkSecondAndKeepsEarlierXmp) {
  const std::string png = testing::SolidImage(6, 4, "png", 10, 200, 30);
  auto once = AddImplicitMark(png, "old");
  ASSERT_OK(once);
  auto twice = AddImplicitMarkBytesWithOptions(*once, "f-1", true);
  ASSERT_OK(twice);
  EXPECT_EQ(twice->Ext, "png");
  const auto before = pngChunks(png);
  const auto after = pngChunks(twice->Data);
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after[0].type, "IHDR");
  EXPECT_EQ(after[1].type, "iTXt");
  EXPECT_EQ(after[1].data, itxtData("f-1"));
  EXPECT_EQ(after[2].data, itxtData("old"));
  for (size_t i = 1; i < before.size(); ++i) EXPECT_EQ(after[i + 2].data, before[i].data) << before[i].type;
  for (const auto& c : after) EXPECT_TRUE(c.crcOK) << c.type;
  const auto px = markedPixels(twice->Data);
  ASSERT_EQ(px.Width, 6);
  EXPECT_EQ(pixelAt(px, 5, 3)[1], 200);

  auto truncated = AddImplicitMark(png.substr(0, png.size() - 3), "f");
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().Text().starts_with("parse PNG data: ")) << truncated.error().Text();
}

std::string app0(uint16_t len, size_t bodyBytes) {
  std::string s = {char(0xFF), char(0xE0), char(len >> 8), char(len & 0xFF)};
  s.append(bodyBytes, 'j');
  return s;
}

TEST(ImageMark, JPEGSegmentPlacement) {
  const std::string soi = {char(0xFF), char(0xD8)};
  const std::string rest = {char(0xFF), char(0xDB), 0, 3, 7, char(0xFF), char(0xD9)};
  const std::string xmp = internal::buildAIGCXmp("f");
  std::string app1 = {char(0xFF), char(0xE1)};
  const size_t len = 29 + xmp.size() + 2;
  app1 += {char(len >> 8), char(len & 0xFF)};
  app1 += std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp;

  struct Case {
    std::string name, in, want, wantErr;
  };
  const Case cases[] = {
      {"no APP0", soi + rest, soi + app1 + rest, ""},
      {"one APP0", soi + app0(16, 14) + rest, soi + app0(16, 14) + app1 + rest, ""},
      {"two APP0", soi + app0(4, 2) + app0(2, 0) + rest, soi + app0(4, 2) + app0(2, 0) + app1 + rest, ""},
      {"earlier APP1 kept after", soi + app0(2, 0) + app1 + rest, soi + app0(2, 0) + app1 + app1 + rest, ""},
      {"APP0 length 0", soi + app0(0, 0) + rest, "", "[3] malformed jpeg: invalid APP0 segment length"},
      {"APP0 length 1", soi + app0(1, 0) + rest, "", "[3] malformed jpeg: invalid APP0 segment length"},
      {"APP0 past the end", soi + app0(40, 2), "", "[3] malformed jpeg: truncated APP0 segment"},
      {"not a jpeg", "\xFF\xD8", "", "[3] not a jpeg image"},
  };
  for (const auto& c : cases) {
    auto got = internal::addXmpToJpeg(c.in, xmp);
    if (c.wantErr.empty()) {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.wantErr) << c.name;
    }
  }
  EXPECT_OK(internal::addXmpToJpeg(soi + rest, std::string(65533 - 29, 'x')));
  auto big = internal::addXmpToJpeg(soi + rest, std::string(65534 - 29, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(adk::sandbox::errs::Is(big.error(), adk::sandbox::errs::Code::OperationFailed));
  EXPECT_EQ(big.error().Text(), "[9] xmp payload too large for a single APP1 segment");
}

TEST(ImageMark, RealJPEGKeepsItsPixels) {
  const std::string jpeg = testing::SolidImage(32, 16, "jpeg", 30, 60, 200);
  auto got = AddImplicitMarkBytesWithOptions(jpeg, "id-7", false);
  ASSERT_OK(got);
  EXPECT_EQ(got->Ext, "jpg");
  EXPECT_NE(got->Data.find("id-7"), std::string::npos);
  EXPECT_EQ(got->Data.size(), jpeg.size() + 4 + 29 + internal::buildAIGCXmp("id-7").size());
  const auto px = markedPixels(got->Data);
  ASSERT_EQ(px.Width, 32);
  EXPECT_NEAR(pixelAt(px, 10, 10)[2], 200, 4);
}

TEST(ImageMark, GIFFlattenedOnWhiteOrKeptAsPNG) {
  const std::string gif = handGIF(16, 16, [](int x, int) { return x < 8 ? 0 : 1; });
  auto flat = AddImplicitMarkBytesWithOptions(gif, "g1", true);
  ASSERT_OK(flat);
  EXPECT_EQ(flat->Ext, "jpg");
  ASSERT_GE(flat->Data.size(), 4u);
  EXPECT_NE(flat->Data.find(std::string("\xFF\xE1", 2)), std::string::npos);
  const auto px = markedPixels(flat->Data);
  ASSERT_EQ(px.Width, 16);
  EXPECT_GT(pixelAt(px, 2, 8)[0], 200);
  EXPECT_LT(pixelAt(px, 2, 8)[1], 60);
  for (int k = 0; k < 3; ++k) EXPECT_GT(pixelAt(px, 13, 8)[k], 240) << "transparent became white";

  auto png = AddImplicitMarkBytesWithOptions(gif, "g1", false);
  ASSERT_OK(png);
  EXPECT_EQ(png->Ext, "png");
  const auto chunks = pngChunks(png->Data);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].data, itxtData("g1"));
  EXPECT_EQ(pixelAt(markedPixels(png->Data), 13, 8)[3], 0) << "transparency kept";
}

TEST(ImageMark, ImplicitMarkRefusals) {
  auto noID = AddImplicitMarkBytesWithOptions("", "", false);
  ASSERT_FALSE(noID);
  EXPECT_EQ(noID.error().Text(), "[3] no file ID provided");
  EXPECT_TRUE(adk::sandbox::errs::Is(noID.error(), adk::sandbox::errs::Code::InvalidArgument));
  auto shortData = AddImplicitMarkBytesWithOptions("\x89PNG", "f", false);
  ASSERT_FALSE(shortData);
  EXPECT_EQ(shortData.error().Text(), "read image header: unexpected EOF");
  auto garbage = AddImplicitMarkBytesWithOptions("this is not an image", "f", true);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().Text().starts_with("decode image to PNG: ")) << garbage.error().Text();

  EXPECT_EQ(ImplicitMarkOutputExtForWithOptions(testing::SolidImage(2, 2, "png", 0, 0, 0), false), "png");
  EXPECT_EQ(ImplicitMarkOutputExtForWithOptions(testing::SolidImage(2, 2, "jpeg", 0, 0, 0), false), "jpg");
  EXPECT_EQ(ImplicitMarkOutputExtForWithOptions("GIF89a....", true), "jpg");
  EXPECT_EQ(ImplicitMarkOutputExtForWithOptions("GIF89a....", false), "png");
}

// badgeBox finds the rectangle of pixels that differ from the solid background.
rer_over::pkg::imageutil::Rect badgeBox(const rer_over::pkg::imageutil::RGBA8& px, uint8_t bg) {
  rer_over::pkg::imageutil::Rect r{px.Width, px.Height, -1, -1};
  for (int y = 0; y < px.Height; ++y) {
    for (int x = 0; x < px.Width; ++x) {
      const uint8_t* p = pixelAt(px, x, y);
      if (p[0] != bg || p[1] != bg || p[2] != bg) {
        r.X0 = std::min(r.X0, x);
        r.Y0 = std::min(r.Y0, y);
        r.X1 = std::max(r.X1, x);
        r.Y1 = std::max(r.Y1, y);
      }
    }
  }
  return r;
}

TEST(ImageMark, WatermarkBadge) {
  struct Case {
    uint8_t bg;
    int blended;  // the badge colour at 115/255 over the background
  };
  for (const auto& c : {Case{255, 158}, Case{0, 104}}) {
    auto got = AddWaterMarkToImageWithOptions(testing::SolidImage(1000, 800, "png", c.bg, c.bg, c.bg), true);
    ASSERT_OK(got);
    EXPECT_EQ(got->Ext, "png") << "a PNG source stays PNG";
    const auto px = markedPixels(got->Data);
    ASSERT_EQ(px.Width, 1000);
    const auto box = badgeBox(px, c.bg);
    EXPECT_EQ(box.X1, 1000 - 19 - 1);
    EXPECT_EQ(box.Y1, 800 - 19 - 1);
    const int w = box.X1 - box.X0 + 1, h = box.Y1 - box.Y0 + 1;
    EXPECT_GT(w, 80);
    EXPECT_LT(w, 4 * 40 + 8);
    EXPECT_GT(h, 25);
    EXPECT_LT(h, 50);
    int badgeColour = 0, punched = 0;
    for (int y = box.Y0; y <= box.Y1; ++y) {
      for (int x = box.X0; x <= box.X1; ++x) {
        const int v = pixelAt(px, x, y)[0];
        if (std::abs(v - c.blended) <= 1) ++badgeColour;
        if (v == c.bg) ++punched;
      }
    }
    EXPECT_GT(badgeColour, w * h / 3) << "mostly badge";
    EXPECT_GT(punched, 50) << "the text is a hole in the badge";
  }
}

TEST(ImageMark, WatermarkOutputFormats) {
  const std::string jpeg = testing::SolidImage(300, 200, "jpeg", 90, 90, 90);
  auto flat = AddWaterMarkToImageWithOptions(jpeg, true);
  ASSERT_OK(flat);
  EXPECT_EQ(flat->Ext, "jpg");
  auto kept = AddWaterMarkToImageWithOptions(jpeg, false);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->Ext, "png");

  auto both = AddWaterMarkAndImplicitMarkWithOptions(jpeg, "w1", true);
  ASSERT_OK(both);
  EXPECT_EQ(both->Ext, "jpg");
  EXPECT_NE(both->Data.find("w1"), std::string::npos);
  auto bad = AddWaterMarkAndImplicitMarkWithOptions("nope", "w1", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("add water mark: ")) << bad.error().Text();
  auto noID = AddWaterMarkAndImplicitMarkWithOptions(jpeg, "", true);
  ASSERT_FALSE(noID);
  EXPECT_EQ(noID.error().Text(), "add implicit mark: [3] no file ID provided");
}

}  // namespace
}  // namespace adk::extagent::common
