// The bound account's memory pipeline as the host assembles it: its settings from the
// configuration file, its database in the account's folder, passes and imports through it.
#include "quillo/server/memory_pipeline.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "quillo/core/store/memory_store.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::server {
namespace {

base::Context bg() { return base::Context::Background(); }

TEST(MemorySettingsProviderTest, ReadsTheMemoriesSectionAtEveryCall) {
  testsupport::TempDir dir("memory-settings-");
  const std::string path = dir.Join("config.json");
  configMemorySettingsProvider provider(path);
  // No file: every default.
  auto s = provider.MemorySettings(bg());
  ASSERT_OK(s);
  EXPECT_EQ(*s, memory::manager::Settings{});
  ASSERT_OK(
      base::fs::WriteFile(path, R"({"memories": {"generate_memories": true, "min_rollout_idle_hours": 0}})"));
  s = provider.MemorySettings(bg());
  ASSERT_OK(s);
  memory::manager::Settings want;
  want.GenerateMemories = true;
  want.MinRolloutIdleHours = 0;
  EXPECT_EQ(*s, want);
  ASSERT_OK(base::fs::WriteFile(path, R"({"memories": {"max_unused_days": 2.5}})"));
  EXPECT_FALSE(provider.MemorySettings(bg()).has_value());
  auto [ctx, cancel] = base::WithCancel(bg());
  cancel();
  EXPECT_FALSE(provider.MemorySettings(ctx).has_value());
}

TEST(MemoryPipelineTest, OpensTheAccountDatabaseAndServesImports) {
  testsupport::TempDir dir("memory-pipeline-");
  const std::string config = dir.Join("config.json");
  ASSERT_OK(base::fs::WriteFile(config, R"({"memories": {"generate_memories": true}})"));
  auto conv = std::make_shared<core::store::InMemoryConversationStore>();
  auto rt = prepareMemoryPipeline(bg(), MemoryPipelineInputs{.ConfigPath = config,
                                                             .DataDir = dir.Join("state"),
                                                             .MemoryDataDir = dir.Join("memory"),
                                                             .AccountID = "u1",
                                                             .Store = [conv] { return conv; },
                                                             .API = nullptr,
                                                             .Recorder = nullptr});
  ASSERT_OK(rt);
  EXPECT_TRUE(base::fs::Exists(dir.Join("memory/accounts/u1/memory.db")));
  EXPECT_TRUE(base::fs::Exists(dir.Join("memory/accounts/u1/memories")));
  EXPECT_OK((*rt)->Run(bg(), "s1", "dev"));
  EXPECT_EQ((*rt)->Run(bg(), "s1", " ").Text(), "memory orchestrator: empty device id");
  // A session without messages has nothing to import yet.
  auto [status, err] = (*rt)->QueueImport(bg(), "missing", true);
  EXPECT_EQ(err.Text(), "memory import: no committed source");
  auto [task, terr] = (*rt)->ImportTaskStatus(bg(), "missing");
  ASSERT_OK(terr);
  EXPECT_EQ(task.Status, "waiting_memory");
  EXPECT_OK((*rt)->Close());
  EXPECT_EQ((*rt)->Run(bg(), "s1", "dev").Text(), "memory orchestrator: not running");
}

TEST(MemoryPipelineTest, RefusesAnAccountIDThatIsNoFolderName) {
  testsupport::TempDir dir("memory-pipeline-");
  auto rt = prepareMemoryPipeline(bg(), MemoryPipelineInputs{.ConfigPath = dir.Join("config.json"),
                                                             .DataDir = dir.Join("state"),
                                                             .MemoryDataDir = dir.Join("memory"),
                                                             .AccountID = "../u1",
                                                             .Store = nullptr,
                                                             .API = nullptr,
                                                             .Recorder = nullptr});
  EXPECT_FALSE(rt.has_value());
  EXPECT_FALSE(base::fs::Exists(dir.Join("memory/accounts")));
}

TEST(AccountMemoryPathsTest, TheAccountsWorkspaceAndTheDeviceIDsThePipelineTakes) {
  auto paths = AccountMemoryPaths("/state", "/home/u/.quillo");
  EXPECT_EQ(paths.BasePath("u1"), "/home/u/.quillo/accounts/u1/memories");
  EXPECT_EQ(paths.BasePath("../u1"), "");
  struct Case {
    std::string device;
    bool valid;
  };
  const Case cases[] = {{"dev-1", true},
                        {std::string(128, 'd'), true},
                        {std::string(129, 'd'), false},
                        {"", false},
                        {"dev 1", false},
                        {"../dev", false}};
  for (const Case& c : cases) EXPECT_EQ(paths.DeviceIDValid(c.device), c.valid) << c.device;
}

}  // namespace
}  // namespace quillo::server
