#include "rer-over/pkg/imageutil/gif.h"

#include <gtest/gtest.h>

#include "rer-over/pkg/imageutil/test_images.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::imageutil {
namespace {

namespace ti = testimages;

const std::vector<RGBA> kTable = {ti::kRed, ti::kGreen, ti::kBlue, RGBA{255, 255, 255, 255}};

TEST(GifLogicalScreen, ReadsSizeAndBackground) {
  const std::string g = ti::HandGIF(300, 200, kTable, 2, {{0, 0, 1, 1, {0}}});
  const auto s = gifLogicalScreen(g);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Width, 300);
  EXPECT_EQ(s->Height, 200);
  EXPECT_EQ(s->GlobalColorTable.size(), 12u);
  EXPECT_EQ(gifBackgroundColor(*s), (RGBA{30, 30, 230, 255}));
}

TEST(GifLogicalScreen, CanvasStaysTransparentWithoutUsableBackground) {
  const std::string withTable = ti::HandGIF(4, 4, kTable, 2, {{0, 0, 1, 1, {0}}});
  struct Case {
    std::string name, data;
  } cases[] = {
      {"index past the table", ti::HandGIF(4, 4, kTable, 7, {{0, 0, 1, 1, {0}}})},
      {"no global table", ti::HandGIF(4, 4, {}, 0, {{0, 0, 1, 1, {0}}})},
      {"table cut short", withTable.substr(0, 13 + 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = gifLogicalScreen(c.data);
    ASSERT_TRUE(s);
    EXPECT_EQ(gifBackgroundColor(*s), std::nullopt);
  }
  EXPECT_FALSE(gifLogicalScreen("GIF89a\x04\x00"));
  EXPECT_FALSE(gifLogicalScreen("PNG89a\x04\x00\x04\x00\x00\x00\x00"));
}

TEST(GifFirstFrameBounds, SkipsExtensionsToTheFirstDescriptor) {
  // Two frames, so the file also carries the looping extension before the first.
  const std::string g = ti::HandGIF(10, 8, kTable, 0, {{3, 2, 2, 1, {1, 2}, 1}, {0, 0, 1, 1, {3}}});
  auto b = gifFirstFrameBounds(g);
  ASSERT_OK(b);
  EXPECT_EQ(*b, (gifFrameBounds{3, 2, 2, 1}));
}

TEST(GifFirstFrameBounds, RefusesFilesWithoutAFrame) {
  const std::string g = ti::HandGIF(10, 8, kTable, 0, {{3, 2, 2, 1, {1, 2}}});
  const size_t descriptor = g.find('\x2C', 13 + 12);
  struct Case {
    std::string name, data, text;
  } cases[] = {
      {"trailer only", g.substr(0, 13 + 12) + "\x3B", "gif: no image"},
      {"unknown block", g.substr(0, 13 + 12) + "\x99", "gif: unknown block type"},
      {"cut inside an extension", g.substr(0, 13 + 12 + 4), "unexpected EOF"},
      {"cut inside the descriptor", g.substr(0, descriptor + 5), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = gifFirstFrameBounds(c.data);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace rer_over::pkg::imageutil
