#include "quillo/core/runs/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "quillo/core/runs/workspace.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::runs {
namespace {

class SessionProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"work", "ws", "skills", "tool", "tmp", "home", "trash"})
      ASSERT_OK(base::fs::MkdirAll(tmp.Join(d)));
  }
  testsupport::TempDir tmp;
  testsupport::ScopedEnv home{"HOME", tmp.Join("home").c_str()};
  testsupport::ScopedEnv tmpdir{"TMPDIR", tmp.Join("tmp").c_str()};
};

TEST_F(SessionProfileTest, WritesTheWorkspaceAndTrashAndDefersTheToolRoots) {
  sessionRuntimeConfig cfg{.workdir = tmp.Join("work"),
                           .workspaceFolder = "/not/used",
                           .workspaceRoots = {tmp.Join("ws"), tmp.Join("work")},
                           .readRoots = {tmp.Join("skills"), "", " "},
                           .toolRoots = {tmp.Join("tool")}};
  SessionProfile got = SessionExecutionProfile(tmp.Join("trash"), cfg);
  ASSERT_OK(got.Err);
  EXPECT_OK(got.SandboxedRunError());
  const std::vector<std::string> required = {tmp.Join("work"), tmp.Join("ws"),    tmp.Join("tmp"),
                                             "/tmp",           tmp.Join("trash"), tmp.Join("home/.Trash")};
  const std::vector<std::string> deferred = {tmp.Join("tool"), tmp.Join("tmp"), "/tmp"};
  EXPECT_EQ(got.Profile.RequiredWriteRoots, required);
  EXPECT_EQ(got.Profile.DeferredWriteRoots, deferred);
  EXPECT_EQ(got.Profile.Enforcement, "managed");
  EXPECT_EQ(got.Profile.Network, "enabled");
  std::vector<FileSystemEntry> entries = {{"/", "read"}, {tmp.Join("tmp"), "write"}, {"/tmp", "write"}};
  for (const auto& r : required) entries.push_back({r, "write"});
  for (const auto& r : deferred) entries.push_back({r, "write"});
  entries.push_back({tmp.Join("skills"), "read"});
  EXPECT_EQ(got.Profile.FileSystem, (FileSystemPolicy{.Kind = "restricted", .Entries = entries}));
}

TEST_F(SessionProfileTest, AProfileThatCannotBeBuiltRefusesSandboxedWorkInsteadOfDroppingTheSandbox) {
  const std::string odd = tmp.Join("odd\x01name");
  sessionRuntimeConfig cfg{.workdir = odd, .toolRoots = {tmp.Join("tool")}};
  SessionProfile got = SessionExecutionProfile("", cfg);
  ASSERT_TRUE(got.Err);
  const std::string why = "sandbox path \"" + tmp.Join("odd\\x01name") + "\" holds a control character";
  EXPECT_EQ(got.Err.Text(), "build session sandbox profile: " + why);
  ASSERT_TRUE(got.SandboxedRunError());
  EXPECT_EQ(got.SandboxedRunError().Text(),
            "sandboxed execution is unavailable for this session: build session sandbox profile: " + why);
  EXPECT_TRUE(base::Is(got.SandboxedRunError(), got.Err));
  // The fallback enforces a restricted file system with nothing granted: never full access.
  EXPECT_EQ(got.Profile.Enforcement, "managed");
  EXPECT_EQ(got.Profile.FileSystem, (FileSystemPolicy{.Kind = "restricted"}));
  EXPECT_EQ(got.Profile.RequiredWriteRoots, (std::vector<std::string>{odd, tmp.Join("tmp"), "/tmp"}));
  EXPECT_EQ(got.Profile.DeferredWriteRoots,
            (std::vector<std::string>{tmp.Join("tool"), tmp.Join("tmp"), "/tmp"}));
}

TEST_F(SessionProfileTest, NormalizeRootsCleansDeduplicatesAndAddsRealPaths) {
  ASSERT_EQ(::symlink(tmp.Join("work").c_str(), tmp.Join("link").c_str()), 0);
  auto relative = base::fs::Abs("ws");
  ASSERT_OK(relative);
  auto got =
      NormalizeRoots({" " + tmp.Join("work") + "/ ", "", "  ", "ws", tmp.Join("link"), tmp.Join("work")});
  EXPECT_EQ(got, (std::vector<std::string>{tmp.Join("work"), *relative, tmp.Join("link")}));
}

TEST_F(SessionProfileTest, TheTrashLivesInTheTaskOutputFolderElseInTheWorkdir) {
  EXPECT_EQ(PrepareTrashDir(tmp.Join("out") + " ", tmp.Join("work")), tmp.Join("out/.trash"));
  EXPECT_TRUE(base::fs::Stat(tmp.Join("out/.trash")));
  EXPECT_EQ(PrepareTrashDir("", tmp.Join("work")), tmp.Join("work/.trash"));
  EXPECT_TRUE(base::fs::Stat(tmp.Join("work/.trash")));
  EXPECT_EQ(PrepareTrashDir(" ", ""), "");
}

TEST(FullAccessProfile, EnforcesNothing) {
  EXPECT_EQ(FullAccessProfile(),
            (PermissionProfile{
                .Enforcement = "disabled", .FileSystem = {.Kind = "unrestricted"}, .Network = "enabled"}));
}

}  // namespace
}  // namespace quillo::core::runs
