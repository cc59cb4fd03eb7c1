#include "adk/extagent/runctx/runctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"

namespace adk::extagent::runctx {
namespace {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;

// sequenceIDs hands out "id1", "id2", ...; safe under concurrent calls.
struct sequenceIDs : extensionmanager::Identifier {
  std::atomic<int> n{0};
  std::string ID() override { return "id" + std::to_string(++n); }
};

TEST(RunContext, NothingWithoutARunContext) {
  const base::Context bare;
  EXPECT_EQ(NextID(bare), "");
  EXPECT_EQ(ParentID(bare), "");
  SetParentID(bare, "x");
  BindToolParent(bare, "t1", "c1");
  UnbindToolParent(bare, "t1");
  NotifyToolOutput(bare, "await_process", "out", true);
  EXPECT_FALSE(Get(bare, ToolRawOutputKey));
  EXPECT_EQ(ParentID(bare), "");
  EXPECT_EQ(ChannelFromContext(bare), nullptr);
}

TEST(RunContext, RunWideParentAndIDs) {
  auto rc = New(std::make_shared<sequenceIDs>(), "p0");
  const base::Context ctx = WithRunContext(base::Context(), rc);
  EXPECT_EQ(ParentID(ctx), "p0");
  SetParentID(ctx, "c1");
  EXPECT_EQ(ParentID(ctx), "c1");
  EXPECT_EQ(NextID(ctx), "id1");
  EXPECT_EQ(NextID(ctx), "id2");

  BindToolParent(ctx, "t9", "");
  BindToolParent(ctx, "", "c9");
  EXPECT_FALSE(rc->ToolParent("t9")) << "an empty parent id leaves no binding";

  EXPECT_EQ(NextID(WithRunContext(base::Context(), New(nullptr, ""))), "") << "no generator, no id";
}

// In a real run the agent loop puts each tool call's id into the context its tool gets: a bound
// call moves its own binding, an unbound one the run-wide parent.
TEST(RunContext, ToolCallsWorkOnTheirBinding) {
  auto rc = New(std::make_shared<sequenceIDs>(), "p0");
  const base::Context runCtx = WithRunContext(base::Context(), rc);
  BindToolParent(runCtx, "t1", "c5");

  std::vector<std::string> seen;
  auto bound = std::make_shared<agents::testing::FuncTool>(
      "bound", [&](agents::Channel& ch, const agents::ToolArguments&) {
        const base::Context ctx = ch.Context();
        seen.push_back("bound sees " + ParentID(ctx));
        SetParentID(ctx, "c6");
        seen.push_back("bound then sees " + ParentID(ctx) + ", run-wide " + ParentID(runCtx));
        UnbindToolParent(ctx, agents::ToolCallIDFromContext(ctx));
        seen.push_back("unbound sees " + ParentID(ctx));
        return agents::ToolOutput{llm::MakeContent<llm::TextContent>("ok"), {}};
      });
  auto free = std::make_shared<agents::testing::FuncTool>(
      "free", [&](agents::Channel& ch, const agents::ToolArguments&) {
        SetParentID(ch.Context(), "c7");
        seen.push_back("free moved the run-wide parent to " + ParentID(runCtx));
        return agents::ToolOutput{llm::MakeContent<llm::TextContent>("ok"), {}};
      });
  auto model = std::make_shared<agents::testing::ScriptedModel>(std::vector<std::vector<llm::Piece>>{
      agents::testing::Calls({{"t1", "bound", "{}"}, {"t2", "free", "{}"}}),
      agents::testing::Answer("done")});
  auto agent = agents::NewFunctionCallAgent();
  agent->WithModel(model).WithTools({bound, free}).WithUserMessage("go");
  agents::testing::TestChannel ch(runCtx);
  ASSERT_OK(agent->Run(ch));
  EXPECT_EQ(seen, (std::vector<std::string>{"bound sees c5", "bound then sees c6, run-wide p0",
                                            "unbound sees p0", "free moved the run-wide parent to c7"}));
  EXPECT_FALSE(rc->ToolParent("t1"));
}

TEST(RunContext, StoreAndToolOutputObserver) {
  auto rc = New(nullptr, "");
  const base::Context ctx = WithRunContext(base::Context(), rc);
  NotifyToolOutput(ctx, "await_process", "nothing stored", true);  // no observer: nothing happens

  std::vector<std::string> notes;
  rc->Store().Put(ToolRawOutputKey, ToolOutputObserver([&](const base::Context& c, const ToolOutput& out) {
                    EXPECT_EQ(FromContext(c), rc);
                    notes.push_back(out.Tool + ":" + out.Output + ":" + (out.Success ? "ok" : "failed"));
                  }));
  NotifyToolOutput(ctx, "await_process", "line", false);
  EXPECT_EQ(notes, (std::vector<std::string>{"await_process:line:failed"}));

  rc->Store().Put(Key<std::string>{"tool-raw-output"}, std::string("same name, other type"));
  EXPECT_EQ(Get(ctx, Key<std::string>{"tool-raw-output"}), "same name, other type");
  EXPECT_TRUE(Get(ctx, ToolRawOutputKey)) << "keys are told apart by type and name";
  EXPECT_FALSE(Get(ctx, Key<int>{"tool-raw-output"}));
}

TEST(RunContext, ParallelToolCallsKeepTheirOwnBindings) {
  constexpr int kCalls = 8;
  auto ids = std::make_shared<sequenceIDs>();
  auto rc = New(ids, "root");
  const base::Context ctx = WithRunContext(base::Context(), rc);
  testsupport::Gate start;
  std::atomic<int> wrong{0};
  std::vector<std::string> made[kCalls];
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        const std::string call = "t" + std::to_string(i);
        ASSERT_TRUE(start.Wait());
        for (int round = 0; round < 50; ++round) {
          BindToolParent(ctx, call, "c-" + call);
          rc->ReplaceToolParent(call, "d-" + call);
          if (rc->ToolParent(call) != "d-" + call) wrong.fetch_add(1);
          made[i].push_back(NextID(ctx));
          rc->SetParentID("p-" + call);
          UnbindToolParent(ctx, call);
        }
      });
    }
    start.Open();
  }
  EXPECT_EQ(wrong.load(), 0);
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), size_t(kCalls * 50)) << "every component id is distinct";
  EXPECT_EQ(rc->ParentID().substr(0, 3), "p-t");
}

}  // namespace
}  // namespace adk::extagent::runctx
