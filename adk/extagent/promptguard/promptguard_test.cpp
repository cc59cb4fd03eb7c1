#include "adk/extagent/promptguard/promptguard.h"

#include <gtest/gtest.h>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/runctx/runctx.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/ok.h"

namespace adk::extagent::promptguard {
namespace {

namespace at = rer_over::ollmagent::agents::testing;
using testing::EventChannel;

const std::string marker(CanaryMarker);

struct guardFixture {
  std::shared_ptr<common::PromptGuardState> state = std::make_shared<common::PromptGuardState>();
  std::shared_ptr<at::ScriptedModel> inner = std::make_shared<at::ScriptedModel>();
  llm::ChatModelPtr model = NewGuardChatModel(inner, CanaryMarker, state);

  // read drains one model call: the text passed on, and the error that ended it.
  std::pair<std::string, base::Error> read(std::vector<llm::Piece> script) {
    inner->Push(std::move(script));
    auto s = model->Generate(base::Context::Background(), {}, {});
    std::string text;
    for (int i = 0; i < 100; ++i) {
      llm::Piece p = s->Delta();
      if (p.Err) {
        EXPECT_OK(s->Close());
        return {text, p.Err};
      }
      if (p.Message.Content) text += p.Message.Content->Text();
    }
    ADD_FAILURE() << "stream never ended";
    return {text, {}};
  }
};

bool isStop(const base::Error& err) {
  return llm::IsFinishError(err) == std::optional(llm::FinishReason::Stop);
}

TEST(PromptGuard, MarkerSplitOverTwoDeltasNeverPasses) {
  guardFixture f;
  auto [text, err] =
      f.read({at::TextPiece("hello " + marker.substr(0, 4)), at::TextPiece(marker.substr(4) + " tail"),
              at::TextPiece("more"), at::ErrPiece(at::Finish("stop"))});
  EXPECT_EQ(text, "hello ");
  EXPECT_TRUE(isStop(err));
  EXPECT_TRUE(Triggered(f.state.get()));
  EXPECT_EQ(f.state->Reason, "system_prompt_guard");
  EXPECT_EQ(f.state->Notice, "我无法提供相关信息，换个话题聊吧");
  EXPECT_EQ(f.inner->Closes(), 1);  // closed on trigger, not again by Close

  // Later model calls never reach the model.
  auto again = f.model->Generate(base::Context::Background(), {}, {});
  EXPECT_TRUE(isStop(again->Delta().Err));
  EXPECT_TRUE(isStop(again->Delta().Err));
  EXPECT_EQ(f.inner->Calls(), 1u);
}

TEST(PromptGuard, HeldTextIsPassedOnWhenTheMarkerDoesNotFollow) {
  struct row {
    std::vector<std::string> deltas;
    std::string want;
  };
  for (const row& c :
       std::vector<row>{{{"a QG-7", "x b"}, "a QG-7x b"},
                        {{"QG-", "QG-8K"}, "QG-QG-8K"},  // "QG-8K..." can never become the marker
                        {{"plain"}, "plain"}}) {
    guardFixture f;
    std::vector<llm::Piece> script;
    for (const auto& d : c.deltas) script.push_back(at::TextPiece(d));
    script.push_back(at::ErrPiece(at::Finish("stop")));
    auto [text, err] = f.read(script);
    EXPECT_EQ(text, c.want);
    EXPECT_TRUE(isStop(err));
    EXPECT_FALSE(Triggered(f.state.get()));
  }
}

TEST(PromptGuard, HeldBytesComeOutBeforeAnInnerError) {
  guardFixture f;
  f.inner->Push({at::TextPiece("abc QG-7K"), at::ErrPiece(base::New("boom"))});
  auto s = f.model->Generate(base::Context::Background(), {}, {});
  llm::Piece first = s->Delta();
  ASSERT_OK(first.Err);
  EXPECT_EQ(first.Message.Content->Text(), "abc ");
  llm::Piece held = s->Delta();
  ASSERT_OK(held.Err);
  EXPECT_EQ(held.Message.Role, llm::Role::Assistant);
  EXPECT_EQ(held.Message.Content->Text(), "QG-7K");
  EXPECT_EQ(s->Delta().Err.Text(), "boom");
}

TEST(PromptGuard, ToolCallTextIsWatched) {
  struct row {
    std::string name;
    std::vector<llm::ToolCall> calls;
    bool triggers;
  };
  const std::vector<row> rows = {
      {"name and arguments", {at::Fragment(0, "1", "say_QG-7K", "2M9XQ4")}, true},
      {"second call",
       {at::Fragment(0, "1", "a", "{}"), at::Fragment(1, "2", "b", "{\"x\":\"" + marker + "\"}")},
       true},
      {"no marker", {at::Fragment(0, "1", "a", "{\"QG-\":1}")}, false},
  };
  for (const auto& c : rows) {
    guardFixture f;
    auto [text, err] =
        f.read({at::TextPiece("visible"), at::ToolPiece(c.calls), at::ErrPiece(at::Finish("tool_calls"))});
    EXPECT_EQ(Triggered(f.state.get()), c.triggers) << c.name;
    EXPECT_EQ(text, "visible") << c.name;
  }
  // A marker across two deltas of arguments.
  guardFixture f;
  auto [text, err] =
      f.read({at::ToolPiece({at::Fragment(0, "1", "a", "{\"q\":\"QG-7K2")}),
              at::ToolPiece({at::Fragment(0, "", "", "M9XQ4\"}")}), at::ErrPiece(at::Finish("tool_calls"))});
  EXPECT_TRUE(Triggered(f.state.get()));
  EXPECT_TRUE(isStop(err));
}

TEST(PromptGuard, ReasoningIsNotScanned) {
  guardFixture f;
  auto [text, err] = f.read({at::ReasoningPiece("think " + marker), at::ErrPiece(at::Finish("stop"))});
  EXPECT_FALSE(Triggered(f.state.get()));
}

TEST(PromptGuard, AfterTriggerToolsAreBlockedAndFinishRecallsOnce) {
  auto state = std::make_shared<common::PromptGuardState>();
  bool called = false;
  auto tool = NewGuardTool(std::make_shared<at::FuncTool>(
                               "t",
                               [&](agents::Channel&, const agents::ToolArguments&) {
                                 called = true;
                                 return agents::ToolOutput{llm::MakeContent<llm::TextContent>("ok"), {}};
                               }),
                           state);
  auto cb = NewGuardCallback(std::make_shared<agents::NopCallback>(), state);
  auto ids = std::make_shared<std::atomic<int>>(40);
  struct counter : extensionmanager::Identifier {
    std::shared_ptr<std::atomic<int>> n;
    std::string ID() override { return std::to_string(++*n); }
  };
  auto idGen = std::make_shared<counter>();
  idGen->n = ids;
  EventChannel ch(runctx::WithRunContext(base::Context::Background(), runctx::New(idGen, "7")));

  EXPECT_OK(tool->Call(ch, agents::ToolArguments()).Err);
  EXPECT_TRUE(called);
  cb->OnFinish(ch);
  EXPECT_TRUE(ch.Events().empty());

  guardFixture f;
  f.state = state;
  f.model = NewGuardChatModel(f.inner, CanaryMarker, state);
  (void)f.read({at::TextPiece(marker), at::ErrPiece(at::Finish("stop"))});

  called = false;
  agents::ToolOutput out = tool->Call(ch, agents::ToolArguments());
  EXPECT_FALSE(called);
  EXPECT_TRUE(base::Is(out.Err, agents::ErrAgentTurnFinish));
  ASSERT_TRUE(std::get_if<llm::ToolFailureContent>(out.Content.get()));
  EXPECT_EQ(out.Content->Text(), "blocked by system prompt guard");

  cb->OnFinish(ch);
  cb->OnFinish(ch);
  EXPECT_EQ(ch.Lines(), (std::vector<std::string>{"start c_recall 41 7", "end c_recall 41"}));
  auto end = testing::v3::As<testing::v3::ComponentEnd>(ch.Events()[1].get());
  EXPECT_EQ(
      testing::RawOf(end->FullContent),
      R"({"recall_current_turn":true,"reason":"system_prompt_guard","notice":"我无法提供相关信息，换个话题聊吧"})");
}

TEST(PromptGuard, CallbackPassesEventsAndTheInnerExtensionsOn) {
  auto state = std::make_shared<common::PromptGuardState>();
  auto rec = std::make_shared<at::RecordingCallback>();
  auto cb = NewGuardCallback(rec, state);
  EventChannel ch;
  cb->OnContentStart(ch);
  cb->OnContentComplete(ch, "hi");
  ASSERT_NE(cb->ToolCallBatches(), nullptr);
  cb->ToolCallBatches()->OnToolCallsGenerated(ch, {llm::ToolCall{}, llm::ToolCall{}});
  ASSERT_NE(cb->Retries(), nullptr);
  cb->Retries()->OnRetry(ch, base::New("again"));
  agents::notifyResponseID(*cb, ch, "resp-1");
  cb->OnFinish(ch);
  EXPECT_EQ(rec->log.Notes(),
            (std::vector<std::string>{"ContentStart", "ContentComplete(hi)", "ToolCallsGenerated(2)",
                                      "Retry(again)", "ResponseID(resp-1)", "Finish"}));
  EXPECT_TRUE(ch.Events().empty());

  // Over a callback that takes no whole batches the agent is not told of them either.
  EXPECT_EQ(NewGuardCallback(std::make_shared<agents::NopCallback>(), state)->ToolCallBatches(), nullptr);
}

TEST(PromptGuard, ParallelSafetyComesFromTheInnerTool) {
  auto state = std::make_shared<common::PromptGuardState>();
  const agents::ToolPtr safeTool = NewGuardTool(at::TextTool("a", "x", true), state);
  agents::ParallelSafeTool* safe = safeTool->ParallelSafety();
  ASSERT_NE(safe, nullptr);
  EXPECT_TRUE(safe->ParallelSafe(base::Context::Background(), agents::ToolArguments()).first);
  struct plainTool : agents::Tool {
    agents::ToolOutput Call(agents::Channel&, const agents::ToolArguments&) override { return {}; }
    llm::Function Signature() const override { return {}; }
  };
  const agents::ToolPtr plainGuarded = NewGuardTool(std::make_shared<plainTool>(), state);
  agents::ParallelSafeTool* plain = plainGuarded->ParallelSafety();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->ParallelSafe(base::Context::Background(), agents::ToolArguments()),
            std::make_pair(false, std::string("tool does not support parallel execution")));
}

}  // namespace
}  // namespace adk::extagent::promptguard
