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
  struct plainSession final : core::runs::SessionContextManager, core::runs::PythonWorkerSupervised {
    plainSession() { OfferParts({.Python = this}); }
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
}

}  // namespace
}  // namespace quillo::business
