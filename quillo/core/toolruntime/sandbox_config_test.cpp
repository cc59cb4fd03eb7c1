#include "quillo/core/toolruntime/sandbox_config.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "quillo/core/config.h"
#include "quillo/core/toolruntime/workspace.h"
#include "rer-over/pkg/encrypt/crypto.h"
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

// A session's folder is named by a keyed hash of its id: one folder a session, none another's or
// outside the sessions' folder whatever the id, and no name one could tell from the id alone (the
// key, made at the first use, is the data folder's, kept in its secrets folder).
TEST(ConfinedSessionDir, OneFolderASessionNamedByAKeyedHashOfItsId) {
  testsupport::TempDir data;
  const std::string sessions = data.Join("sandbox-runtime/sessions");
  const std::string mine = ConfinedSessionDir(data.path() + "/", "1899000000000000001");
  EXPECT_EQ(base::fs::Dir(mine), sessions);
  EXPECT_EQ(base::fs::Base(mine).size(), 64u) << mine;
  EXPECT_EQ(mine.find("1899000000000000001"), std::string::npos) << mine;
  EXPECT_NE(base::fs::Base(mine), rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA256("1899000000000000001")));
  EXPECT_EQ(ConfinedSessionDir(data.path(), "1899000000000000001"), mine) << "the same id, the same folder";
  auto key = base::fs::Stat(data.Join("sandbox-runtime/.sandbox-secrets/session-folders.key"));
  ASSERT_OK(key);
  EXPECT_EQ(key->mode & 0777, 0600u);
  for (const char* id : {"..", ".", "a/b", "a b", "会话", "1899000000000000002"})
    EXPECT_EQ(base::fs::Dir(ConfinedSessionDir(data.path(), id)), sessions) << id;
  EXPECT_NE(ConfinedSessionDir(data.path(), "a/b"), ConfinedSessionDir(data.path(), "a b"));
  testsupport::TempDir other;
  EXPECT_NE(base::fs::Base(ConfinedSessionDir(other.path(), "1899000000000000001")), base::fs::Base(mine))
      << "another data folder has its own key";
  EXPECT_EQ(ConfinedSessionDir(" ", "s1"), "");
  EXPECT_EQ(ConfinedSessionDir(data.path(), ""), "");
  // The record of what its sandbox held lies beside, by the same name, outside the folder its
  // commands may write.
  EXPECT_EQ(HeldRepositoriesRecord(data.path(), "1899000000000000001"),
            data.Join("sandbox-runtime/held/" + base::fs::Base(mine) + ".json"));
  EXPECT_EQ(HeldRepositoriesRecord(data.path(), ""), "");
  // And so do the copies it shared, in a folder of their own that no sandbox sees.
  EXPECT_EQ(SharedFilesDir(data.path(), "1899000000000000001"), data.Join("sandbox-runtime/shared/" + base::fs::Base(mine)));
  EXPECT_EQ(SharedFilesDir(data.path(), ""), "");
}

}  // namespace
}  // namespace quillo::core::runs
