#include "adk/quillo-harness/agents/quilloperch/tools/tools.h"

#include <gtest/gtest.h>

#include "adk/quillo-harness/agents/quilloperch/tools/table.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch::tools {
namespace {

namespace at = rer_over::ollmagent::agents::testing;
namespace extloader = extagent::extloader;

// boundRun is the registry of the bindings and the host a run loads it with.
struct boundRun {
  extloader::Registry reg;
  extloader::HostContext host;
};

// Register binds tools as a run does: the bindings registered in b, b's host carrying the tools.
base::Error Register(boundRun& b, const std::vector<rer_over::ollmagent::agents::ToolPtr>& tools,
                     const std::map<const rer_over::ollmagent::agents::Tool*, std::string>* madeAs = nullptr) {
  auto run = Bind(tools, madeAs);
  if (!run) return run.error();
  b.host.Extra[std::string(RunToolsKey)] = extagent::extensionmanager::ServicePtr(std::move(*run));
  return RegisterBindings(&b.reg);
}

TEST(ToolBindingsTest, AnEmptyListRegistersEveryBindingEachYieldingNoExtension) {
  boundRun b;
  ASSERT_OK(Register(b, {}));
  // One binding a row of the table, in its order.
  std::vector<std::string> rows;
  for (const ToolRow& row : ToolTable) rows.emplace_back(row.Name);
  EXPECT_EQ(BindingNames(), rows);
  auto loaded = extloader::LoadAll(&b.reg, &b.host);
  ASSERT_OK(loaded);
  ASSERT_EQ(loaded->Factories.size(), rows.size());
  for (auto& f : loaded->Factories) {
    auto exts = f();
    ASSERT_OK(exts);
    EXPECT_TRUE(exts->empty());
  }
}

TEST(ToolBindingsTest, ABoundToolBecomesTheExtensionOfItsName) {
  boundRun b;
  auto tool = at::TextTool("timer_task", "ok", false);
  ASSERT_OK(Register(b, {at::TextTool("timer_task", "earlier", false), tool}));
  auto loaded = extloader::Load("tools:\n  - id: tool-timer_task\n  - id: tool-bash\n", &b.reg, &b.host);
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
  boundRun b;
  base::Error err = Register(b, {at::TextTool("timer_task", "ok", false), at::TextTool("teleport", "x", false)});
  EXPECT_EQ(err.Text(), R"(harness: tool "teleport" has no extension binding)");
  EXPECT_TRUE(b.reg.ids().empty());
}

TEST(ToolBindingsTest, OneRegistryOfBindingsServesEachRunWithTheToolsItsHostCarries) {
  extloader::Registry reg;
  ASSERT_OK(RegisterBindings(&reg));
  auto first = at::TextTool("timer_task", "first", false);
  auto second = at::TextTool("timer_task", "second", false);
  auto hostOf = [](rer_over::ollmagent::agents::ToolPtr tool) {
    auto bound = Bind({std::move(tool)});
    EXPECT_TRUE(bound.has_value());
    return extloader::HostContext{.Workdir = "",
                                  .ModelName = "",
                                  .Extra = {{std::string(RunToolsKey),
                                             extagent::extensionmanager::ServicePtr(bound ? *bound : nullptr)}}};
  };
  // toolOf loads the timer binding under host and gives the tool its extension holds (null: none).
  auto toolOf = [&reg](const extloader::HostContext* host) -> rer_over::ollmagent::agents::ToolPtr {
    auto loaded = extloader::Load("tools:\n  - id: tool-timer_task\n", &reg, host);
    EXPECT_TRUE(loaded.has_value());
    if (!loaded || loaded->Factories.size() != 1) return nullptr;
    auto exts = loaded->Factories[0]();
    EXPECT_TRUE(exts.has_value());
    if (!exts || exts->empty()) return nullptr;
    return (*exts)[0].ToolFactories.at(0)({});
  };
  const auto firstHost = hostOf(first);
  const auto secondHost = hostOf(second);
  EXPECT_EQ(toolOf(&firstHost), first);
  EXPECT_EQ(toolOf(&secondHost), second);
  EXPECT_EQ(toolOf(&firstHost), first) << "a later run's tools do not stay in the registry";
  const extloader::HostContext bare;
  EXPECT_EQ(toolOf(&bare), nullptr);
  EXPECT_EQ(toolOf(nullptr), nullptr);
}

// unsignedTool fails the test when its signature is rendered.
class unsignedTool : public rer_over::ollmagent::agents::Tool {
 public:
  rer_over::ollmagent::agents::ToolOutput Call(rer_over::ollmagent::agents::Channel&,
                                               const rer_over::ollmagent::agents::ToolArguments&) override {
    return {};
  }
  rer_over::ollmagent::llm::Function Signature() const override {
    ADD_FAILURE() << "the signature was rendered to bind the tool";
    return {};
  }
};

TEST(ToolBindingsTest, AToolIsBoundByTheNameItWasMadeUnderElseByItsSignature) {
  auto named = std::make_shared<unsignedTool>();
  auto signed_ = at::TextTool("skill", "ok", false);
  const std::map<const rer_over::ollmagent::agents::Tool*, std::string> names = {{named.get(), "timer_task"}};
  boundRun b;
  ASSERT_OK(Register(b, {named, signed_}, &names));
  auto loaded = extloader::Load("tools:\n  - id: tool-timer_task\n  - id: tool-skill\n", &b.reg, &b.host);
  ASSERT_OK(loaded);
  ASSERT_EQ(loaded->Factories.size(), 2u);
  for (auto [i, want] : {std::pair<size_t, rer_over::ollmagent::agents::ToolPtr>{0, named}, {1, signed_}}) {
    auto exts = loaded->Factories[i]();
    ASSERT_OK(exts);
    ASSERT_EQ(exts->size(), 1u);
    ASSERT_EQ((*exts)[0].ToolFactories.size(), 1u);
    EXPECT_EQ((*exts)[0].ToolFactories[0]({}), want);
  }

  // A name outside the table is refused as a signature's would be.
  const std::map<const rer_over::ollmagent::agents::Tool*, std::string> stray = {{named.get(), "teleport"}};
  boundRun refused;
  EXPECT_EQ(Register(refused, {named}, &stray).Text(), R"(harness: tool "teleport" has no extension binding)");
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::tools
