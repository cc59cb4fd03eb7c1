#include "quillo/core/toolruntime/sandbox_config.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "quillo/core/config.h"
#include "quillo/core/toolruntime/workspace.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::runs {
namespace {

TEST(GitBashRuntimeRoot, TakesTheParentOfABinDirectoryInAnyCase) {
  struct tc {
    const char* path;
    const char* want;
  } cases[] = {
      {"/opt/tools/bin/bash", "/opt/tools"},
      {"/opt/tools/BIN/bash", "/opt/tools"},
      {"/opt/tools/git/bash", "/opt/tools/git"},
  };
  for (const auto& c : cases) EXPECT_EQ(GitBashRuntimeRoot(c.path), c.want) << c.path;
}

// sandboxEnv points the home and cache directories into a temporary directory.
class SandboxRuntimeConfigTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  std::string home = tmp.Join("home");
  std::string cache = tmp.Join("cache");
  testsupport::ScopedEnv homeEnv{"HOME", home.c_str()};
  testsupport::ScopedEnv cacheEnv{"XDG_CACHE_HOME", cache.c_str()};
  std::string ffmpeg() const { return base::fs::Join({cache, "quillo", "ffmpeg"}); }
};

TEST_F(SandboxRuntimeConfigTest, ToolRuntimesAreReadRootsAndNeverWriteRoots) {
  Config cfg;
  cfg.Sandbox.BashExecutablePath = "  " + tmp.Join("tools/BIN/bash") + " ";
  cfg.Sandbox.PythonRuntimeRoot = tmp.Join("py");  // no executable: not a root
  cfg.Sandbox.NodePath = "node/bin";                // relative: not a root
  auto got = SandboxRuntimeConfigFor(&cfg, tmp.Join("data/"));
  EXPECT_EQ(got.SandboxDataDir, tmp.Join("data/sandbox-runtime"));
  EXPECT_EQ(got.ReadRoots, (std::vector<std::string>{tmp.Join("tools"), ffmpeg()}));
  EXPECT_TRUE(got.WriteRoots.empty());
  EXPECT_TRUE(got.WarmWriteRoots.empty());
  EXPECT_EQ(got.ManagedReadRootBlacklist, std::vector<std::string>{tmp.Join("data/sandbox-runtime/.sandbox-secrets")});
  EXPECT_TRUE(base::fs::Exists(ffmpeg())) << "the folder shown read-only is there before any command";

  cfg.Sandbox.PythonExecutablePath = "/x/python3";
  cfg.Sandbox.NodePath = tmp.Join("tools");  // same as the bash root: listed once
  got = SandboxRuntimeConfigFor(&cfg, tmp.Join("data"));
  EXPECT_EQ(got.ReadRoots, (std::vector<std::string>{tmp.Join("tools"), tmp.Join("py"), ffmpeg()}));
  EXPECT_TRUE(got.WriteRoots.empty());
}

TEST_F(SandboxRuntimeConfigTest, BlankDataDirIsTheDefaultAndNoConfigurationNoToolRoots) {
  auto got = SandboxRuntimeConfigFor(nullptr, "  ");
  EXPECT_EQ(got.SandboxDataDir, base::fs::Join({DefaultDataDir(), "sandbox-runtime"}));
  EXPECT_TRUE(got.ReadRoots.empty());
  EXPECT_TRUE(got.WriteRoots.empty());
}

TEST_F(SandboxRuntimeConfigTest, ToolRootsKeepOnlyExistingDirectories) {
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("tools/bin")));
  Config cfg;
  cfg.Sandbox.BashExecutablePath = tmp.Join("tools/bin/bash");
  cfg.Sandbox.PythonExecutablePath = "/x/python3";
  cfg.Sandbox.PythonRuntimeRoot = tmp.Join("missing");
  EXPECT_EQ(ToolRuntimeRoots(&cfg), (std::vector<std::string>{tmp.Join("tools"), ffmpeg()}));
  EXPECT_TRUE(ToolRuntimeRoots(nullptr).empty());
}

TEST(ConfinedSessionDir, OneFolderASessionInTheSandboxDataDir) {
  EXPECT_EQ(ConfinedSessionDir("/d/", "0f3c-a_B.9"), "/d/sandbox-runtime/sessions/0f3c-a_B.9");
  // An id that is no plain path element never names another folder.
  const std::string hashed = ConfinedSessionDir("/d", "../x");
  EXPECT_EQ(base::fs::Dir(hashed), "/d/sandbox-runtime/sessions");
  EXPECT_EQ(base::fs::Base(hashed).size(), 64u) << hashed;
  for (const char* id : {"..", ".", "a/b", "a b", "会话"})
    EXPECT_EQ(base::fs::Dir(ConfinedSessionDir("/d", id)), "/d/sandbox-runtime/sessions") << id;
  EXPECT_NE(ConfinedSessionDir("/d", "a/b"), ConfinedSessionDir("/d", "a b"));
  EXPECT_EQ(ConfinedSessionDir(" ", "s1"), "");
  EXPECT_EQ(ConfinedSessionDir("/d", ""), "");
  // The record of what its sandbox held lies beside, outside the folder its commands may write.
  EXPECT_EQ(HeldRepositoriesRecord("/d/", "0f3c-a_B.9"), "/d/sandbox-runtime/held/0f3c-a_B.9.json");
  EXPECT_EQ(base::fs::Dir(HeldRepositoriesRecord("/d", "../x")), "/d/sandbox-runtime/held");
  EXPECT_EQ(HeldRepositoriesRecord("/d", ""), "");
}

}  // namespace
}  // namespace quillo::core::runs
