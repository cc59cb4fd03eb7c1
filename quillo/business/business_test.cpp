#include "quillo/business/business.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace quillo::business {
namespace {

TEST(BusinessFactoryTest, BuildGivesLiteAndQuilloperchAndResolvesEverySessionToQuilloperch) {
  for (std::string_view type : {"", "2c", "2b"}) {
    SCOPED_TRACE(type);
    auto built = Factory{}.Build("", type);
    ASSERT_OK(built);
    ASSERT_EQ(built->Registry.size(), 2u);
    EXPECT_TRUE(built->Registry.contains("lite"));
    EXPECT_TRUE(built->Registry.contains("quilloperch"));
    EXPECT_EQ(built->Resolver(""), "quilloperch");
    EXPECT_EQ(built->Resolver("tandem_timer_client"), "quilloperch");
    auto lite = built->Registry["lite"](base::Context::Background(), nullptr, nullptr, {});
    ASSERT_FALSE(lite);
    EXPECT_EQ(lite.error().Text(), "lite mode is not implemented");
  }
  auto bad = Factory{}.Build("", "2B");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(unsupported business_type "2B")");
}

TEST(BusinessFactoryTest, TheMainAgentFactoryNeedsTheKitsHostAndPassesItsAssemblyLast) {
  struct plainSession final : core::runs::SessionContextManager {
    void LoadHistory(const core::runs::ContinuationHistory&) override {}
    void SetConnectorInfos(std::vector<core::sessions::ConnectorInfo>) override {}
    base::Error CloseWithError() override { return {}; }
    core::runs::PythonWorkerSnapshot PythonWorkerSnapshotOf(core::runs::PythonChannel) override { return {}; }
    core::runs::PythonIdleReapResult ReapIdlePythonWorker(base::Time, base::Duration, core::runs::PythonChannel) override {
      return {};
    }
    void SetPythonWorkerLifecycleObserver(core::runs::PythonLifecycleObserver) override {}
    core::runs::PythonPingResult TryPingPythonWorker(const base::Context&, core::runs::PythonChannel) override {
      return {};
    }
  };
  bool called = false;
  auto factory = LocalizedPerchAgentFactoryWithAssembly(
      [&](auto&&...) -> base::Result<std::shared_ptr<rer_over::ollmagent::agents::Agent>> {
        called = true;
        return nullptr;
      },
      "tools: []\n");
  auto got = factory(base::Context::Background(), std::make_shared<plainSession>(), nullptr, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "quilloperch: context does not implement LocalPerchContextManager");
  EXPECT_FALSE(called);
  EXPECT_EQ(AssemblyDocument().size(), 706u);
  EXPECT_TRUE(AssemblyDocument().starts_with("tools:\n  - id: tool-bash\n"));
}

TEST(BusinessParamsTest, TheSessionsRunConfigurationBecomesTheRunParameters) {
  auto none = BuildLocalPerchAgentParams(nullptr);
  ASSERT_OK(none);
  EXPECT_EQ(none->ClientType, "local");
  EXPECT_EQ(none->OsType, "linux");
  EXPECT_TRUE(none->SystemInjectMessages.empty());
  EXPECT_FALSE(none->ParallelToolCalls.has_value());

  core::runs::RunExecutionConfig exec;
  auto& s = exec.Session;
  s.WorkSpaceDir = "/w";
  s.MemoryEnabled = true;
  s.MaxGenerateTimes = 7;
  s.ParallelTools = {"web"};
  s.EnvironmentContext = "<environment_context>x</environment_context>";
  for (int i = 0; i < 600; ++i)
    s.Skills.List.push_back({.Name = "s" + std::to_string(i), .Source = i == 599 ? "official" : "market"});
  auto p = BuildLocalPerchAgentParams(&exec);
  ASSERT_OK(p);
  EXPECT_EQ(p->WorkSpaceDir, "/w");
  EXPECT_TRUE(p->MemoryEnabled);
  EXPECT_EQ(p->MaxGenerateTimes, 7);
  ASSERT_TRUE(p->ParallelToolCalls.has_value());
  EXPECT_TRUE(p->ParallelToolCalls->at("web"));
  ASSERT_EQ(p->SystemInjectMessages.size(), 1u);
  EXPECT_EQ(p->SystemInjectMessages[0].Type, "envContext");
  ASSERT_EQ(p->Skills.List.size(), 512u);
  EXPECT_EQ(p->Skills.List[0].Name, "s599") << "official skills first";

  s.MemoryImport = true;
  auto imported = BuildLocalPerchAgentParams(&exec);
  ASSERT_OK(imported);
  EXPECT_FALSE(imported->MemoryEnabled);
  EXPECT_TRUE(imported->DisableTimerTool);
  EXPECT_EQ(imported->AgentProfile->BuiltinAgentID, "memory_import");

  s.EnvironmentContext = "not an envelope";
  auto bad = BuildLocalPerchAgentParams(&exec);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("build environment context system injection: ")) << bad.error().Text();
}

}  // namespace
}  // namespace quillo::business
