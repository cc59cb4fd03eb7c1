#include "adk/runtime/desktop/agent_options.h"

#include <gtest/gtest.h>

namespace adk::runtime::desktop {
namespace {

TEST(AgentOptionsTest, OptionsApplyInOrderAndALaterOneWins) {
  std::string doc = "tools:\n  - id: tool-bash\n";
  auto opts = ApplyAgentOptions({WithAssembly(doc), WithManualCompact(true), WithFaultInjection("  E42 \n", 2),
                                 nullptr, WithAssembly("tools: []\n")});
  doc[0] = 'X';  // the option kept its own copy
  EXPECT_EQ(opts.Assembly, "tools: []\n");
  EXPECT_TRUE(opts.ManualCompact);
  EXPECT_EQ(opts.FaultErrorCode, "E42");
  EXPECT_EQ(opts.FaultMaxIntercepts, 2);
}

TEST(AgentOptionsTest, WrapAgentWrapsTheCurrentCallback) {
  agents::FunctionCallAgent agent;
  auto first = std::make_shared<agents::NopCallback>();
  agent.WithCallback(first);
  std::shared_ptr<agents::Callback> seen;
  auto wrapped = std::make_shared<agents::NopCallback>();
  AgentOptions o;
  o.CallbackWrapper = [&](std::shared_ptr<agents::Callback> cb) {
    seen = cb;
    return std::shared_ptr<agents::Callback>(wrapped);
  };
  o.WrapAgent(agent);
  EXPECT_EQ(seen, first);
  EXPECT_EQ(agent.CurrentCallback(), wrapped);
}

}  // namespace
}  // namespace adk::runtime::desktop
