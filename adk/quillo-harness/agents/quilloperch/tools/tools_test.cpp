#include "adk/quillo-harness/agents/quilloperch/tools/tools.h"

#include <gtest/gtest.h>

#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch::tools {
namespace {

namespace at = rer_over::ollmagent::agents::testing;
namespace extloader = extagent::extloader;

TEST(ToolBindingsTest, AnEmptyListRegistersEveryBindingEachYieldingNoExtension) {
  extloader::Registry reg;
  ASSERT_OK(Register(&reg, {}));
  EXPECT_EQ(BindingNames().size(), 29u);
  auto loaded = extloader::LoadAll(&reg, nullptr);
  ASSERT_OK(loaded);
  ASSERT_EQ(loaded->Factories.size(), 29u);
  for (auto& f : loaded->Factories) {
    auto exts = f();
    ASSERT_OK(exts);
    EXPECT_TRUE(exts->empty());
  }
}

TEST(ToolBindingsTest, ABoundToolBecomesTheExtensionOfItsName) {
  extloader::Registry reg;
  auto tool = at::TextTool("timer_task", "ok", false);
  ASSERT_OK(Register(&reg, {at::TextTool("timer_task", "earlier", false), tool}));
  auto loaded = extloader::Load("tools:\n  - id: tool-timer_task\n  - id: tool-bash\n", &reg, nullptr);
  ASSERT_OK(loaded);
  ASSERT_EQ(loaded->Factories.size(), 2u);
  auto exts = loaded->Factories[0]();
  ASSERT_OK(exts);
  ASSERT_EQ(exts->size(), 1u);
  EXPECT_EQ((*exts)[0].Name, "tool-timer_task");
  ASSERT_EQ((*exts)[0].ToolFactories.size(), 1u);
  EXPECT_EQ((*exts)[0].ToolFactories[0]({}), tool) << "a later tool of the same name replaces the earlier";
  auto none = loaded->Factories[1]();
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST(ToolBindingsTest, AToolWithoutBindingIsRefusedAndNothingRegistered) {
  extloader::Registry reg;
  base::Error err = Register(&reg, {at::TextTool("timer_task", "ok", false), at::TextTool("teleport", "x", false)});
  EXPECT_EQ(err.Text(), R"(harness: tool "teleport" has no extension binding)");
  EXPECT_TRUE(reg.ids().empty());
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::tools
