#include "adk/extagent/common/os_path.h"

#include <gtest/gtest.h>

namespace adk::extagent::common {
namespace {

TEST(OSName, WindowsAndMacRecognition) {
  struct Case {
    std::string name;
    bool windows, mac;
  };
  const Case cases[] = {
      {"windows", true, false},   {"Windows 11", true, false},   {"WINDOWS/amd64", true, false},
      {" windows", false, false}, {"win32", false, false},       {"darwin/arm64", false, true},
      {"  Darwin", false, true},  {"mac OS 14.2", false, true},  {"MacOS", false, true},
      {"mac", false, false},      {"linux/amd64", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWindows(c.name), c.windows) << c.name;
    EXPECT_EQ(IsMac(c.name), c.mac) << c.name;
  }
}

TEST(OSName, SeparatorAndPromptPaths) {
  EXPECT_EQ(PathSep("windows"), "\\\\");
  EXPECT_EQ(PathSep("darwin"), "/");
  EXPECT_EQ(NormalizePath("C:\\Users\\a", "windows 10"), "C:\\\\Users\\\\a");
  EXPECT_EQ(NormalizePath("C:\\Users\\a", "linux"), "C:\\Users\\a");
}

TEST(OSName, ToURIPath) {
  EXPECT_EQ(ToURIPath("C:\\Users\\a\\b"), "C:/Users/a/b");
  EXPECT_EQ(ToURIPath("a///b"), "a//b");
  EXPECT_EQ(ToURIPath("\\\\server\\share"), "/server/share");
  EXPECT_EQ(ToURIPath(""), "");
}

TEST(OSName, GitBashPathsBecomeDrivePathsOnWindowsOnly) {
  struct Case {
    std::string path, os, want;
  };
  const Case cases[] = {
      {"/c/Users/me/file.txt", "windows", "C:\\Users\\me\\file.txt"},
      {"/d", "windows", "D:\\"},
      {"/d/", "windows", "D:\\"},
      {"/Z/x", "Windows 11", "Z:\\x"},
      {"/cc/x", "windows", "/cc/x"},
      {"/1/x", "windows", "/1/x"},
      {"C:\\x", "windows", "C:\\x"},
      {"relative/x", "windows", "relative/x"},
      {"/c/Users", "darwin", "/c/Users"},
      {"/", "windows", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeGitBashPath(c.path, c.os), c.want) << c.path << " " << c.os;
}

}  // namespace
}  // namespace adk::extagent::common
