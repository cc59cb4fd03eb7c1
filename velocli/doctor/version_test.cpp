#include "velocli/doctor/version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace velocli::doctor {
namespace {

const base::Context versionCtx;

std::string plist(const std::string& shortVersion, const std::string& build) {
  std::string body = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n";
  if (!shortVersion.empty())
    body += "  <key>CFBundleShortVersionString</key>\n  <string>" + shortVersion + "</string>\n";
  if (!build.empty()) body += "  <key>CFBundleVersion</key>\n\t<string> " + build + " </string>\n";
  return body + "</dict></plist>\n";
}

TEST(VersionNumbers, SegmentsSplitAtDotsAndSpaces) {
  using V = std::vector<uint32_t>;
  struct segCase {
    std::string text;
    std::optional<V> want;
  };
  const segCase cases[] = {
      {"12.1.26050.26050", V{12, 1, 26050, 26050}},
      {"12. 1", V{12, 1}},
      {"12..1", V{12, 1}},
      {"+12.1.2.3", V{12, 1, 2, 3}},
      {"4294967295", V{4294967295u}},
      {"4294967296", std::nullopt},
      {"12.-1", std::nullopt},
      {"12.+", std::nullopt},
      {"12.1.x", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"", std::nullopt},
      {" . ", std::nullopt},
      {"1,2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(numeric_segments(c.text), c.want) << c.text;
}

TEST(VersionNumbers, TheMinimumLooksAtTheThirdNumberAlone) {
  EXPECT_EQ(min_version_str(), "12.1.26050.26050");
  EXPECT_TRUE(meets_minimum({12, 1, 26050, 0}));
  EXPECT_FALSE(meets_minimum({99, 0, 26049, 0}));
  EXPECT_TRUE(meets_minimum({0, 0, 30000, 0}));
  EXPECT_EQ(format_version({12, 1, 0, 26050}), "12.1.0.26050");
}

TEST(VersionPlist, AStringValueIsTheTextRightAfterItsKey) {
  const std::string text =
      "<key>A</key>\n   <string>  1.2 </string><key>B</key><integer>3</integer>"
      "<key>C</key><string>x &amp; y</string><key>D</key>";
  EXPECT_EQ(plist_string_value(text, "A"), "1.2");
  EXPECT_FALSE(plist_string_value(text, "B")) << "an integer element is no string";
  EXPECT_EQ(plist_string_value(text, "C"), "x &amp; y") << "entities stay as written";
  EXPECT_FALSE(plist_string_value(text, "D"));
  EXPECT_FALSE(plist_string_value(text, "a"));
  EXPECT_FALSE(plist_string_value("<key>E</key><string>open", "E"));
}

class VersionFileTest : public ::testing::Test {
 protected:
  // bundle makes <dir>/Velo.app/Contents/Info.plist and the executable below it.
  std::string bundle(const std::string& info, const std::string& exeRel = "Velo.app/Contents/MacOS/velo") {
    EXPECT_OK(base::fs::MkdirAll(dir_.Join("Velo.app/Contents/MacOS"), 0755));
    EXPECT_OK(base::fs::WriteFile(dir_.Join("Velo.app/Contents/Info.plist"), info));
    const std::string exe = dir_.Join(exeRel);
    EXPECT_OK(base::fs::MkdirAll(base::fs::Dir(exe), 0755));
    EXPECT_OK(base::fs::WriteFile(exe, "", 0755));
    return exe;
  }
  testsupport::TempDir dir_;
};

TEST_F(VersionFileTest, ShortVersionAndBuildMakeFourNumbers) {
  struct fileCase {
    std::string shortVersion, build;
    std::optional<Version> want;
  };
  const fileCase cases[] = {
      {"12.1", "26050", Version{12, 1, 0, 26050}},
      {"12.1", "", Version{12, 1, 0, 0}},
      {"12.1.26050", "", Version{12, 1, 26050, 26050}},
      {"12.1.26050", "1.2.3.4", Version{12, 1, 26050, 4}},
      {"12.1.26050.7", "1.2.3.4", Version{12, 1, 26050, 7}},
      {"12", "1.2.3.4", Version{1, 2, 3, 4}},
      {"12.1.x", "1.2.3.4", Version{1, 2, 3, 4}},
      {"1.2.3.4.5", "9 8 7 6", Version{9, 8, 7, 6}},
      {"12", "1.2.3", std::nullopt},
      {"12", "", std::nullopt},
      {"", "1.2.3.-4", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string exe = bundle(plist(c.shortVersion, c.build));
    EXPECT_EQ(file_version(versionCtx, exe), c.want) << c.shortVersion << " / " << c.build;
  }
}

TEST_F(VersionFileTest, ThePlistIsFoundWalkingUpFromThePathItself) {
  const std::string exe = bundle(plist("12.1.26050.1", ""));
  EXPECT_EQ(macos_info_plist(exe), dir_.Join("Velo.app/Contents/Info.plist"));
  EXPECT_EQ(macos_info_plist(dir_.Join("Velo.app")), dir_.Join("Velo.app/Contents/Info.plist"))
      << "the bundle folder itself is the first candidate";
  EXPECT_EQ(file_version(versionCtx, dir_.Join("Velo.app")), (Version{12, 1, 26050, 1}));
  const std::string deep = dir_.Join("Velo.app/a/b/c/d/e/f/g/suite");
  ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(deep), 0755));
  EXPECT_FALSE(macos_info_plist(deep)) << "eight levels at most";
  EXPECT_EQ(macos_info_plist(dir_.Join("Velo.app/a/b/c/d/e/f/suite")),
            dir_.Join("Velo.app/Contents/Info.plist"));
  EXPECT_FALSE(file_version(versionCtx, dir_.Join("Velo.app/missing")));
}

TEST_F(VersionFileTest, TheSiblingVeloExeIsReadFirst) {
  const std::string exe = bundle(plist("12.1.26050.1", ""));
  EXPECT_EQ(read_velo_file_version(versionCtx, exe), (Version{12, 1, 26050, 1}));
  // A sibling with a bundle of its own answers first.
  const std::string sibling = base::fs::Join({base::fs::Dir(exe), "velo.exe"});
  ASSERT_OK(base::fs::MkdirAll(sibling + "/Contents", 0755));
  ASSERT_OK(base::fs::WriteFile(sibling + "/Contents/Info.plist", plist("13.0.30000.2", "")));
  EXPECT_EQ(read_velo_file_version(versionCtx, exe), (Version{13, 0, 30000, 2}));
  EXPECT_FALSE(read_velo_file_version(versionCtx, "/"));
}

TEST_F(VersionFileTest, BinaryPlistsGoThroughTheConverter) {
  const std::string exe = bundle("bplist00\x01\x02 binary");
  const std::string converter = dir_.Join("plutil");
  ASSERT_OK(base::fs::WriteFile(converter,
                                "#!/bin/sh\n[ \"$1 $2 $3 $4\" = \"-convert xml1 -o -\" ] || exit 9\n"
                                "echo '<key>CFBundleShortVersionString</key><string>12.2.26060</string>'\n",
                                0755));
  EXPECT_EQ(internal::FileVersion(versionCtx, exe, converter), (Version{12, 2, 26060, 26060}));
  ASSERT_OK(base::fs::WriteFile(converter, "#!/bin/sh\nexit 1\n", 0755));
  EXPECT_FALSE(internal::FileVersion(versionCtx, exe, converter));
  EXPECT_FALSE(internal::FileVersion(versionCtx, exe, dir_.Join("no-converter")));
  EXPECT_EQ(macos_version_read_hint(exe), "Info.plist 是二进制 bplist00，plutil 转换失败");
}

TEST_F(VersionFileTest, TheHintSaysWhyNoVersionWasRead) {
  EXPECT_EQ(macos_version_read_hint(dir_.Join("nowhere/suite")), "未找到 Contents/Info.plist");
  const std::string exe = bundle("<dict></dict>");
  EXPECT_EQ(macos_version_read_hint(exe), "Info.plist 缺少 CFBundleShortVersionString / CFBundleVersion");
  bundle(plist("twelve", ""));
  EXPECT_EQ(macos_version_read_hint(exe), "版本字段格式无法解析");
  bundle(plist("12.1.26050.1", "") + "\xff");
  EXPECT_FALSE(file_version(versionCtx, exe)) << "the plist text must be UTF-8";
  EXPECT_EQ(macos_version_read_hint(exe), "版本字段格式无法解析");
  ASSERT_OK(base::fs::RemoveAll(dir_.Join("Velo.app/Contents/Info.plist")));
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("Velo.app/Contents/Info.plist"), 0755));
  EXPECT_TRUE(macos_version_read_hint(exe).starts_with("读取 Info.plist 失败："))
      << macos_version_read_hint(exe);
}

}  // namespace
}  // namespace velocli::doctor
