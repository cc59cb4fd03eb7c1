#include "helpers/defaultapp-helper/linux/icons.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "testsupport/bytes.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace helpers::defaultapp_helper::linux {
namespace {

// A PNG of 2 x 1 pixels, and the Base64 that every PNG of 64 x 64 pixels starts with.
const std::string kTinyPng = testsupport::Unhex(
    "89504e470d0a1a0a0000000d4948445200000002000000010806000000f4227f8a0000000e49444154789c63f8cfc000420d"
    "000f7a037e77e97f970000000049454e44ae426082");
constexpr std::string_view kPng64Prefix = "iVBORw0KGgoAAAANSUhEUgAAAEAAAABA";

void putIcon(const std::string& path) {
  ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(path)));
  ASSERT_OK(base::fs::WriteFile(path, kTinyPng));
}

TEST(LinuxIcons, PrefersTheSmallestThemeSizeAtOrAboveSixtyFour) {
  const struct {
    std::vector<std::string> sizes;
    std::string want;
  } cases[] = {
      {{"48x48", "64x64", "128x128"}, "64x64"},
      {{"32x32", "256x256", "128x128"}, "128x128"},
      {{"16x16", "48x48", "22x22"}, "48x48"},
      {{"48x48", "64x64@2", "scalable"}, "48x48"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir("icons-");
    for (const auto& size : c.sizes) putIcon(dir.Join("icons/hicolor/" + size + "/apps/editor.png"));
    const IconDirs dirs{.themes = {dir.Join("icons")}};
    EXPECT_EQ(FindIcon("editor", dirs), dir.Join("icons/hicolor/" + c.want + "/apps/editor.png"))
        << ::testing::PrintToString(c.sizes);
  }
}

TEST(LinuxIcons, NamesPathsAndPixmaps) {
  testsupport::TempDir dir("icons-");
  putIcon(dir.Join("user/hicolor/48x48/apps/editor.png"));
  putIcon(dir.Join("system/hicolor/48x48/apps/editor.png"));
  putIcon(dir.Join("pixmaps/viewer.png"));
  const IconDirs dirs{.themes = {dir.Join("user"), dir.Join("system")}, .pixmaps = {dir.Join("pixmaps")}};
  // The first folder wins between icons of one size; a name may carry its file extension.
  EXPECT_EQ(FindIcon("editor", dirs), dir.Join("user/hicolor/48x48/apps/editor.png"));
  EXPECT_EQ(FindIcon("editor.png", dirs), dir.Join("user/hicolor/48x48/apps/editor.png"));
  EXPECT_EQ(FindIcon("viewer", dirs), dir.Join("pixmaps/viewer.png"));
  EXPECT_EQ(FindIcon("/opt/app/icon.png", dirs), "/opt/app/icon.png");
  EXPECT_EQ(FindIcon("missing", dirs), std::nullopt);
  EXPECT_EQ(FindIcon("", dirs), std::nullopt);
  EXPECT_EQ(FindIcon("../pixmaps/viewer", dirs), std::nullopt);
  EXPECT_EQ(FindIcon("hicolor/48x48/apps/editor", dirs), std::nullopt);
}

TEST(LinuxIcons, RendersAnImageAsA64PixelPng) {
  testsupport::TempDir dir("icons-");
  putIcon(dir.Join("tiny.png"));
  auto png = RenderPngBase64(dir.Join("tiny.png"));
  ASSERT_TRUE(png.has_value());
  EXPECT_TRUE(png->starts_with(kPng64Prefix)) << *png;
  EXPECT_EQ(png->find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(png->size() % 4, 0u);

  ASSERT_OK(base::fs::WriteFile(dir.Join("broken.png"), "not an image"));
  EXPECT_EQ(RenderPngBase64(dir.Join("broken.png")), std::nullopt);
  EXPECT_EQ(RenderPngBase64(dir.Join("missing.png")), std::nullopt);
  EXPECT_EQ(RenderPngBase64(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace helpers::defaultapp_helper::linux
