#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/media/media_testing.h"
#include "base/json.h"
#include "rer-over/pkg/imageutil/test_images.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::media {
namespace {

namespace ti = ::rer_over::pkg::imageutil::testimages;

struct loaderFixture {
  std::shared_ptr<mtest::FakeImageContext> host = std::make_shared<mtest::FakeImageContext>();
  ViewImageTool tool;
  loaderFixture() {
    tool.CtxMgr = host;
    tool.Files = host;
  }
  std::vector<LoadedImage> load(const std::vector<std::string>& refs, std::optional<imageutil::Rect> crop = {},
                                const base::Context& ctx = base::Context()) {
    auto got = internal::loadWithCrop(tool, ctx, refs, crop);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::vector<LoadedImage>{};
  }
};

// decodedSize is the width and height of the image a data URI carries.
std::pair<int, int> decodedSize(const std::string& uri) {
  const auto comma = uri.find(',');
  auto bytes = rer_over::pkg::encrypt::StdDecode(uri.substr(comma + 1));
  if (!bytes) return {0, 0};
  auto px = ti::Decode(*bytes);
  return {px.W, px.H};
}

TEST(ViewImageCrop, TheArgumentMustBeFourWholeNumbers) {
  struct row {
    const char* raw;  // nullptr: the key is absent
    std::optional<std::vector<int64_t>> want;
    std::string reason;
  };
  const std::vector<row> rows = {
      {nullptr, std::nullopt, ""},
      {"null", std::nullopt, "crop 不能为 null，省略该参数表示读取整图"},
      {R"("0,0,1,1")", std::nullopt, "crop 必须是整数数组"},
      {R"({"x":1})", std::nullopt, "crop 必须是整数数组"},
      {"[1,2,3]", std::nullopt, "需要 4 个整数，实际 3 个"},
      {"[0,0,10.0,10]", std::vector<int64_t>{0, 0, 10, 10}, ""},
      {"[-1,0,10,10]", std::vector<int64_t>{-1, 0, 10, 10}, ""},
      {"[0,0,10.5,10]", std::nullopt, "第 3 个元素必须是整数"},
      {R"(["0",0,1,1])", std::nullopt, "第 1 个元素必须是整数"},
      {"[0,3000000000.0,1,1]", std::nullopt, "第 2 个元素必须是整数"},
      {"[0,0,1,true]", std::nullopt, "第 4 个元素必须是整数"},
  };
  for (const auto& r : rows) {
    nlohmann::ordered_json v;
    if (r.raw) v = base::json::ParseOrdered(r.raw).value();
    auto [got, msg] = internal::parseCropArgument(v, r.raw != nullptr);
    EXPECT_EQ(got, r.want) << (r.raw ? r.raw : "absent");
    EXPECT_EQ(msg, r.reason.empty() ? "" : prompt::ViewImageCropInvalidResp(r.reason)) << (r.raw ? r.raw : "absent");
  }
}

TEST(ViewImageCrop, TheRectangleIsCheckedBeforeAnythingIsLoaded) {
  struct row {
    std::vector<std::string> refs;
    std::optional<std::vector<int64_t>> crop;
    std::optional<imageutil::Rect> want;
    std::string reason;
  };
  const std::vector<row> rows = {
      {{"a"}, std::nullopt, std::nullopt, ""},
      {{"a"}, std::vector<int64_t>{1, 2, 3, 4}, imageutil::Rect{1, 2, 4, 6}, ""},
      {{"a"}, std::vector<int64_t>{1, 2, 3}, std::nullopt, "需要 4 个整数，实际 3 个"},
      {{"a", "b"}, std::vector<int64_t>{0, 0, 1, 1}, std::nullopt, "crop 只支持一张图片"},
      {{"a"}, std::vector<int64_t>{-1, 0, 10, 10}, std::nullopt, "x/y 必须 ≥0，width/height 必须 >0"},
      {{"a"}, std::vector<int64_t>{0, 0, 0, 10}, std::nullopt, "x/y 必须 ≥0，width/height 必须 >0"},
      {{"a"}, std::vector<int64_t>{2147483647, 0, 1, 1}, std::nullopt, "区域超出支持的坐标范围"},
      {{"a"}, std::vector<int64_t>{0, 2147483000, 1, 1000}, std::nullopt, "区域超出支持的坐标范围"},
      {{"a"}, std::vector<int64_t>{0, 0, 3000000000, 1}, std::nullopt, "区域超出支持的坐标范围"},
  };
  for (const auto& r : rows) {
    auto [rect, msg] = internal::prepareCrop(r.refs, r.crop);
    EXPECT_EQ(rect, r.want);
    EXPECT_EQ(msg, r.reason.empty() ? "" : prompt::ViewImageCropInvalidResp(r.reason));
  }
}

TEST(ViewImageLoader, ACropOutsideTheImageFailsThatImageWithItsBounds) {
  loaderFixture f;
  f.host->Disk["a.png"] = ti::Encode(ti::Quadrants(120, 120), "png");
  auto out = f.load({"a.png"}, imageutil::Rect{100, 100, 150, 150});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Err.Text(), prompt::ViewImageCropOutOfBoundsResp("区域 (100,100)-(150,150) 超出原图 120×120"));
  EXPECT_TRUE(out[0].Image.empty());

  out = f.load({"a.png"}, imageutil::Rect{0, 0, 120, 120});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_FALSE(out[0].Err) << out[0].Err.Text();
  EXPECT_NE(out[0].Description.find("裁剪：[0,0,120,120]"), std::string::npos) << out[0].Description;
  EXPECT_NE(out[0].Description.find("未缩放"), std::string::npos) << out[0].Description;
}

TEST(ViewImageLoader, AnOrientedJPEGIsMeasuredTurned) {
  loaderFixture f;
  // 80×40 stored, turned a quarter by its tag: 40×80 as seen.
  f.host->Disk["r.jpg"] = ti::WithExifOrientation(ti::Encode(ti::Quadrants(80, 40), "jpeg"), 6);
  auto out = f.load({"r.jpg"});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_FALSE(out[0].Err) << out[0].Err.Text();
  EXPECT_NE(out[0].Description.find("原图：40×80"), std::string::npos) << out[0].Description;
  EXPECT_NE(out[0].Description.find("（尺寸为方向校正后坐标）"), std::string::npos) << out[0].Description;
  EXPECT_EQ(decodedSize(out[0].Image), std::pair(40, 80));

  EXPECT_FALSE(f.load({"r.jpg"}, imageutil::Rect{0, 0, 40, 80})[0].Err);
  EXPECT_EQ(f.load({"r.jpg"}, imageutil::Rect{0, 0, 80, 40})[0].Err.Text(),
            prompt::ViewImageCropOutOfBoundsResp("区域 (0,0)-(80,40) 超出原图 40×80"));
}

TEST(ViewImageLoader, LargeImagesAreScaledAndSmallOnesPassAsTheyAre) {
  loaderFixture f;
  f.host->Disk["wide.png"] = ti::Encode(ti::Quadrants(4000, 1000), "png");
  const std::string small = ti::Encode(ti::Gradient(800, 600), "jpeg", 85);
  f.host->Disk["small.jpg"] = small;
  auto out = f.load({"wide.png", "small.jpg"});
  ASSERT_EQ(out.size(), 2u);

  ASSERT_FALSE(out[0].Err) << out[0].Err.Text();
  EXPECT_TRUE(out[0].Image.starts_with("data:image/png;base64,")) << out[0].Image.substr(0, 40);
  EXPECT_EQ(decodedSize(out[0].Image), std::pair(2000, 500));
  EXPECT_NE(out[0].Description.find("来源：/ws/wide.png"), std::string::npos) << out[0].Description;
  EXPECT_NE(out[0].Description.find("交付：2000×500"), std::string::npos) << out[0].Description;
  EXPECT_NE(out[0].Description.find("已按默认规则缩放"), std::string::npos) << out[0].Description;

  ASSERT_FALSE(out[1].Err) << out[1].Err.Text();
  EXPECT_EQ(out[1].Image, "data:image/jpeg;base64," + rer_over::pkg::encrypt::StdEncode(small));
  EXPECT_NE(out[1].Description.find("未缩放"), std::string::npos) << out[1].Description;
}

TEST(ViewImageLoader, AnAnimatedGIFIsItsFirstFrameAsPNG) {
  loaderFixture f;
  const std::vector<rer_over::pkg::imageutil::RGBA> table = {ti::kRed, ti::kGreen, ti::kBlue, ti::kYellow};
  f.host->Disk["a.gif"] = ti::HandGIF(4, 4, table, 0,
                                      {{.W = 4, .H = 4, .Indices = std::vector<uint8_t>(16, 1)},
                                       {.W = 4, .H = 4, .Indices = std::vector<uint8_t>(16, 2)}});
  auto out = f.load({"a.gif"});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_FALSE(out[0].Err) << out[0].Err.Text();
  EXPECT_TRUE(out[0].Image.starts_with("data:image/png;base64,"));
  const auto comma = out[0].Image.find(',');
  auto px = ti::Decode(rer_over::pkg::encrypt::StdDecode(out[0].Image.substr(comma + 1)).value());
  EXPECT_TRUE(ti::Near(px.At(1, 1), ti::kGreen));
  EXPECT_NE(out[0].Description.find("GIF 仅首帧"), std::string::npos) << out[0].Description;
}

TEST(ViewImageLoader, AMissingFileFailsAloneAndTheSplitKeepsTheOthers) {
  loaderFixture f;
  f.host->Disk["a.png"] = ti::Encode(ti::Quadrants(20, 20), "png");
  f.host->Disk["c.png"] = ti::Encode(ti::Quadrants(30, 30), "png");
  auto split = internal::splitLoaded(f.load({"a.png", "b.png", "c.png"}));
  ASSERT_EQ(split.Images.size(), 2u);
  ASSERT_EQ(split.Notes.size(), 2u);
  EXPECT_NE(split.Notes[1].find("/ws/c.png"), std::string::npos);
  EXPECT_EQ(split.Failures, std::vector<std::string>{"b.png: open /ws/b.png: no such file or directory"});
}

TEST(ViewImageLoader, WhatTheHostGivesBackDecidesEachFailureText) {
  const std::string png = ti::Encode(ti::Quadrants(8, 8), "png");
  struct row {
    const char* name;
    std::function<void(loaderFixture&)> set;
    std::string want;
  };
  const std::vector<row> rows = {
      {"no host", [](loaderFixture& f) { f.tool.Files = nullptr; }, "image context is not available"},
      {"no raw reads", [](loaderFixture& f) { f.host->Raw = false; }, prompt::ViewImageRawUnsupportedResp("a.png")},
      {"truncated", [](loaderFixture& f) { f.host->Truncated = true; }, prompt::ViewImageContentEmptyResp("a.png")},
      {"not Base64", [](loaderFixture& f) { f.host->Content["a.png"] = "@@@@"; }, prompt::ViewImageContentEmptyResp("a.png")},
      {"empty", [](loaderFixture& f) { f.host->Content["a.png"] = "  "; }, prompt::ViewImageContentEmptyResp("a.png")},
      {"not an image", [](loaderFixture& f) { f.host->Content["a.png"] = rer_over::pkg::encrypt::StdEncode("hello there"); },
       ""},
  };
  for (const auto& r : rows) {
    loaderFixture f;
    f.host->Disk["a.png"] = png;
    r.set(f);
    auto out = f.load({"a.png"});
    ASSERT_EQ(out.size(), 1u) << r.name;
    ASSERT_TRUE(out[0].Err) << r.name;
    if (r.want.empty()) {
      EXPECT_TRUE(out[0].Err.Text().starts_with("imageutil: ")) << r.name << ": " << out[0].Err.Text();
    } else {
      EXPECT_EQ(out[0].Err.Text(), r.want) << r.name;
    }
  }
}

TEST(ViewImageLoader, CancellationEndsTheListAtTheImageItHit) {
  loaderFixture f;
  for (const char* p : {"a.png", "b.png", "c.png"}) f.host->Disk[p] = ti::Encode(ti::Quadrants(10, 10), "png");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  f.host->OnRead = [&](const std::string& path) {
    if (path == "b.png") cancel();
  };
  auto out = f.load({"a.png", "b.png", "c.png"}, std::nullopt, ctx);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].Err);
  EXPECT_EQ(out[1].Ref, "b.png");
  EXPECT_TRUE(base::Is(out[1].Err, base::Canceled)) << out[1].Err.Text();
  EXPECT_EQ(f.host->Reads().size(), 2u);
}

class fixedLoader final : public ImageLoader {
 public:
  base::Result<std::vector<LoadedImage>> Load(const base::Context&, const std::vector<std::string>& refs) override {
    std::vector<LoadedImage> out;
    for (const auto& r : refs) out.push_back({.Ref = r, .Image = "data:image/png;base64,AAAA", .Description = "n"});
    return out;
  }
};

TEST(ViewImageLoader, OnlyTheBuiltInLoaderCrops) {
  loaderFixture f;
  f.host->Disk["a.png"] = ti::Encode(ti::Quadrants(20, 20), "png");
  f.tool.Loader = std::make_shared<fixedLoader>();
  auto refused = internal::loadWithCrop(f.tool, base::Context(), {"a.png"}, imageutil::Rect{0, 0, 5, 5});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "crop is only supported by the builtin image loader");
  auto plain = internal::loadWithCrop(f.tool, base::Context(), {"a.png"}, std::nullopt);
  ASSERT_OK(plain);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].Image, "data:image/png;base64,AAAA");

  f.tool.Loader = std::make_shared<quilloImageLoader>(&f.tool);
  auto cropped = internal::loadWithCrop(f.tool, base::Context(), {"a.png"}, imageutil::Rect{0, 0, 5, 5});
  ASSERT_OK(cropped);
  EXPECT_EQ(decodedSize((*cropped)[0].Image), std::pair(5, 5));
}

TEST(ViewImageLoader, TheSplitNamesEveryImageThatGaveNothing) {
  auto split = internal::splitLoaded({{.Ref = "a", .Err = base::New("boom")},
                                      {.Ref = "b", .Image = "data:image/png;base64,AA"},
                                      {.Ref = "c"}});
  EXPECT_EQ(split.Images, std::vector<std::string>{"data:image/png;base64,AA"});
  EXPECT_EQ(split.Notes, std::vector<std::string>{""});
  EXPECT_EQ(split.Failures, (std::vector<std::string>{"a: boom", "c: content empty"}));
}

}  // namespace
}  // namespace adk::extagent::toolpack::media
