#include "adk/extagent/toolpack/file/policy.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::toolpack::file {
namespace {

class FileAccessPolicyTest : public ::testing::Test {
 protected:
  FileAccessPolicy memoryPolicy(std::string root) const {
    return {.Root = std::move(root), .WritePaths = {"memory_summary.md"}, .ReadExtensions = {".md"}};
  }
  testsupport::TempDir ws_;
};

TEST_F(FileAccessPolicyTest, TheMemoryAgentsLists) {
  const FileAccessPolicy p = memoryPolicy(ws_.path());
  struct Case {
    std::string action, path, err;
  };
  const std::vector<Case> cases = {
      {"read", "notes/a.md", ""},
      {"read", "Notes.MD", ""},
      {"read", "memory_summary.md", ""},
      {"write", "memory_summary.md", ""},
      {"append", ws_.Join("memory_summary.md"), ""},
      {"edit", "memory_summary.md", ""},
      {"write", "MEMORY_SUMMARY.md", "file access: write is not allowed for MEMORY_SUMMARY.md"},
      {"edit", "notes/a.md", "file access: edit is not allowed for notes/a.md"},
      {"read", ".cache/a.md", "file access: read is not allowed for .cache/a.md"},
      {"read", "notes/.old.md", "file access: read is not allowed for notes/.old.md"},
      {"read", "a.txt", "file access: read is not allowed for a.txt"},
      {"read", ws_.path(), "file access: read is not allowed for ."},
      {"write", ".", "file access: write is not allowed for ."},
      {"read", "sub/../../x.md", "file access: path outside memory workspace"},
      {"read", "/elsewhere/x.md", "file access: path outside memory workspace"},
      {"read", ws_.Join("sub/../x.md"), ""},
      {"read", "..x.md", "file access: read is not allowed for ..x.md"},  // inside, but hidden
  };
  for (const auto& c : cases) {
    const base::Error err = p.Check(c.action, c.path);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.action << " " << c.path;
  }
}

TEST_F(FileAccessPolicyTest, ListedPathsAndPrefixesOpenHiddenFolders) {
  FileAccessPolicy p{.Root = ws_.path(), .ReadPaths = {".cfg/a.json"}, .ReadPrefixes = {" ", ".wiki/"}};
  EXPECT_OK(p.Check("read", ".cfg/a.json"));
  EXPECT_OK(p.Check("read", ".wiki/x/y.txt"));
  EXPECT_EQ(p.Check("write", ".wiki/x/y.txt").Text(), "file access: write is not allowed for .wiki/x/y.txt");
  p.ReadPrefixes = {"."};
  EXPECT_OK(p.Check("read", ".anything/at/all"));
}

TEST_F(FileAccessPolicyTest, RootMustBeAbsolute) {
  EXPECT_EQ(memoryPolicy("ws").Check("read", "a.md").Text(), "file access: absolute workspace root required");
  EXPECT_EQ(memoryPolicy("").Check("read", "a.md").Text(), "file access: absolute workspace root required");
}

TEST_F(FileAccessPolicyTest, NoPathThroughASymbolicLink) {
  testsupport::TempDir other;
  ASSERT_OK(base::fs::WriteFile(other.Join("a.md"), "x"));
  ASSERT_OK(base::fs::Symlink(other.path(), ws_.Join("notes")));
  const FileAccessPolicy p = memoryPolicy(ws_.path());
  EXPECT_EQ(p.Check("read", "notes/a.md").Text(), "file access: symbolic links are not allowed");
  EXPECT_OK(p.Check("write", "memory_summary.md")) << "a file that does not exist yet may be created";
  ASSERT_OK(base::fs::Symlink(ws_.path(), other.Join("ws-link")));
  EXPECT_EQ(memoryPolicy(other.Join("ws-link")).Check("write", "memory_summary.md").Text(),
            "file access: symbolic links are not allowed");
}

}  // namespace
}  // namespace adk::extagent::toolpack::file
