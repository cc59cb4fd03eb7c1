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

TEST(SafeWriteRoot, RefusesSystemAndHomeDirectories) {
  struct tc {
    const char* root;
    bool safe;
  } cases[] = {
      {"/", false},           {"/usr", false},       {"/bin", false},           {"/etc", false},
      {"/home", false},       {"/home/u", false},    {"/opt/tools", true},      {"/home/u/.cache/quillo", true},
      {"/usr/local/x", true}, {"relative", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeWriteRoot(c.root, "/home/u"), c.safe) << c.root;
  EXPECT_TRUE(SafeWriteRoot("/home/u/tools", ""));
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

TEST_F(SandboxRuntimeConfigTest, ComputesRootsAndSecretsFromTheSandboxSection) {
  Config cfg;
  cfg.Sandbox.BashExecutablePath = "  " + tmp.Join("tools/BIN/bash") + " ";
  cfg.Sandbox.PythonRuntimeRoot = tmp.Join("py");  // no executable: not a root
  cfg.Sandbox.NodePath = "node/bin";                // relative: not a root
  auto got = SandboxRuntimeConfigFor(&cfg, tmp.Join("data/"));
  EXPECT_EQ(got.SandboxDataDir, tmp.Join("data/sandbox-runtime"));
  EXPECT_TRUE(got.ReadRoots.empty());
  EXPECT_EQ(got.WriteRoots, (std::vector<std::string>{tmp.Join("tools"), ffmpeg()}));
  EXPECT_EQ(got.WarmWriteRoots, std::vector<std::string>{ffmpeg()});
  EXPECT_EQ(got.ManagedReadRootBlacklist, std::vector<std::string>{tmp.Join("data/sandbox-runtime/.sandbox-secrets")});
  EXPECT_TRUE(base::fs::Exists(ffmpeg()));

  cfg.Sandbox.PythonExecutablePath = "/x/python3";
  cfg.Sandbox.NodePath = tmp.Join("tools");  // same as the bash root: listed once
  got = SandboxRuntimeConfigFor(&cfg, tmp.Join("data"));
  EXPECT_EQ(got.WriteRoots, (std::vector<std::string>{tmp.Join("tools"), tmp.Join("py"), ffmpeg()}));
}

TEST_F(SandboxRuntimeConfigTest, BlankDataDirIsTheDefaultAndNoConfigurationNoToolRoots) {
  auto got = SandboxRuntimeConfigFor(nullptr, "  ");
  EXPECT_EQ(got.SandboxDataDir, base::fs::Join({DefaultDataDir(), "sandbox-runtime"}));
  EXPECT_TRUE(got.WriteRoots.empty());
  EXPECT_EQ(got.WarmWriteRoots, std::vector<std::string>{ffmpeg()});
}

TEST_F(SandboxRuntimeConfigTest, NeverMakesSystemOrHomeDirectoriesWritable) {
  struct tc {
    const char* name;
    std::string bash, pythonRoot, node;
  } cases[] = {
      {"bash in /usr/bin", "/usr/bin/bash", "", ""},
      {"bash in /bin", "/bin/bash", "", ""},
      {"python root at home", "", home, ""},
      {"node at an ancestor of home", "", "", tmp.path()},
  };
  ASSERT_OK(base::fs::MkdirAll(home));
  for (const auto& c : cases) {
    Config cfg;
    cfg.Sandbox.BashExecutablePath = c.bash;
    cfg.Sandbox.PythonExecutablePath = c.pythonRoot.empty() ? "" : "/x/python3";
    cfg.Sandbox.PythonRuntimeRoot = c.pythonRoot;
    cfg.Sandbox.NodePath = c.node;
    EXPECT_EQ(SandboxRuntimeConfigFor(&cfg, tmp.Join("data")).WriteRoots, std::vector<std::string>{ffmpeg()})
        << c.name;
    EXPECT_EQ(ToolRuntimeWriteRoots(&cfg), std::vector<std::string>{ffmpeg()}) << c.name;
  }
}

TEST_F(SandboxRuntimeConfigTest, ToolWriteRootsKeepOnlyExistingDirectories) {
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("tools/bin")));
  Config cfg;
  cfg.Sandbox.BashExecutablePath = tmp.Join("tools/bin/bash");
  cfg.Sandbox.PythonExecutablePath = "/x/python3";
  cfg.Sandbox.PythonRuntimeRoot = tmp.Join("missing");
  EXPECT_EQ(ToolRuntimeWriteRoots(&cfg), (std::vector<std::string>{tmp.Join("tools"), ffmpeg()}));
  EXPECT_TRUE(ToolRuntimeWriteRoots(nullptr).empty());
}

}  // namespace
}  // namespace quillo::core::runs
