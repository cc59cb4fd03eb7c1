#include "quillo/core/toolruntime/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "quillo/core/config.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::runs {
namespace {

class WorkspaceDirTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  // blocked is a path below a regular file: it can never be created.
  std::string blocked(std::string_view name) {
    EXPECT_OK(base::fs::WriteFile(tmp.Join("file"), "x"));
    return base::fs::Join({tmp.Join("file"), name});
  }
};

TEST_F(WorkspaceDirTest, EmptyWorkdirIsTheDataDirWorkspace) {
  auto got = ResolveWorkspaceDir("", tmp.Join("data"), "");
  ASSERT_OK(got);
  EXPECT_EQ(*got, tmp.Join("data/workspace"));
  EXPECT_TRUE(base::fs::Exists(*got));
}

TEST_F(WorkspaceDirTest, CreatesTheConfiguredWorkdirAtItsRealPath) {
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("real")));
  ASSERT_OK(base::fs::Symlink(tmp.Join("real"), tmp.Join("link")));
  auto got = ResolveWorkspaceDir(tmp.Join("link/proj"), tmp.Join("data"), "");
  ASSERT_OK(got);
  EXPECT_EQ(*got, tmp.Join("real/proj"));
}

TEST_F(WorkspaceDirTest, UncreatableWorkdirFallsBackIntoTheTaskOutputFolder) {
  auto got = ResolveWorkspaceDir(blocked("proj"), tmp.Join("data"), tmp.Join("out"));
  ASSERT_OK(got);
  EXPECT_EQ(*got, tmp.Join("out/proj"));
  EXPECT_TRUE(base::fs::Exists(tmp.Join("out/proj")));
}

TEST_F(WorkspaceDirTest, FallbackFailuresAreJoinedToTheCreateError) {
  std::string proj = blocked("proj");
  struct tc {
    const char* name;
    std::string workdir, folder, last;
  } cases[] = {
      {"relative folder", proj, "out", "task output folder must be an absolute path for workspace fallback"},
      {"empty folder", proj, "", "task output folder must be an absolute path for workspace fallback"},
      {"fallback fails", proj, blocked("out"), "task output workspace fallback failed: create workspace "},
  };
  for (const auto& c : cases) {
    auto got = ResolveWorkspaceDir(c.workdir, tmp.Join("data"), c.folder);
    ASSERT_FALSE(got) << c.name;
    std::string text = got.error().Text();
    EXPECT_TRUE(text.starts_with("create workspace " + base::fs::Clean(c.workdir) + ": ")) << c.name << ": " << text;
    EXPECT_NE(text.find("\n" + c.last), std::string::npos) << c.name << ": " << text;
  }
}

TEST(WorkspaceFolder, ProviderOverConfigAndAbsoluteOnly) {
  testsupport::ScopedEnv home("HOME", "/home/u");
  Config cfg;
  cfg.Sandbox.WorkspaceFolder = " /cfg/out ";
  EXPECT_EQ(WorkspaceFolderOf(nullptr, &cfg), "/cfg/out");
  EXPECT_EQ(WorkspaceFolderOf([] { return std::string(" /p/out "); }, &cfg), "/p/out");
  // A blank provider does not fall back to the configured folder.
  EXPECT_EQ(WorkspaceFolderOf([] { return std::string(" "); }, &cfg), "/home/u/Documents/quillo-perch");
  cfg.Sandbox.WorkspaceFolder = "relative";
  EXPECT_EQ(WorkspaceFolderOf(nullptr, &cfg), "/home/u/Documents/quillo-perch");
  EXPECT_EQ(DefaultWorkspaceFolder(), "/home/u/Documents/quillo-perch");
}

TEST(SessionRuntimeConfigEqual, OrderOfRootsCounts) {
  sessionRuntimeConfig a{.workdir = "/w", .workspaceFolder = "/o", .workspaceRoots = {"/a", "/b"}};
  sessionRuntimeConfig b = a;
  EXPECT_TRUE(a.equal(b));
  b.workspaceRoots = {"/b", "/a"};
  EXPECT_FALSE(a.equal(b));
  b = a;
  b.toolRoots = {"/t"};
  EXPECT_FALSE(a.equal(b));
}

TEST(SessionRunConfigWithWorkdir, PointsTheProjectAtTheWorkdir) {
  using W = sessions::SessionWorkspace;
  struct tc {
    const char* name;
    std::vector<W> in, want;
  } cases[] = {
      {"cwd entry replaced, duplicate dropped", {{"/a", false}, {"/w/", false}, {"/b", true}}, {{"/a", false}, {"/w", true}}},
      {"no cwd entry appends one", {{"/a", false}}, {{"/a", false}, {"/w", true}}},
      {"empty project", {}, {{"/w", true}}},
  };
  for (const auto& c : cases) {
    sessions::SessionRunConfig rc;
    rc.WorkSpaceDir = "/old";
    rc.Project = sessions::SessionProject{.Workspaces = c.in};
    auto got = SessionRunConfigWithWorkdir(rc, "/w");
    EXPECT_EQ(got.WorkSpaceDir, "/w") << c.name;
    ASSERT_TRUE(got.Project) << c.name;
    EXPECT_EQ(got.Project->Workspaces, c.want) << c.name;
    EXPECT_EQ(rc.Project->Workspaces, c.in) << c.name;  // the input is not changed
  }
  sessions::SessionRunConfig plain;
  auto got = SessionRunConfigWithWorkdir(plain, "/w");
  EXPECT_EQ(got.WorkSpaceDir, "/w");
  EXPECT_FALSE(got.Project);
}

}  // namespace
}  // namespace quillo::core::runs
