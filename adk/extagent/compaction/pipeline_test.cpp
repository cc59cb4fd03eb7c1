// Compact end to end on a scripted model (the UI component, the hooks, the failure paths), the
// interceptor and the overflow retrier, and threshold compaction inside a real agent loop.
#include <gtest/gtest.h>

#include "adk/extagent/compaction/compaction.h"
#include "adk/extagent/compaction/compaction_testing.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace adk::extagent::compaction::testing {
namespace {

const base::Context bg = base::Context::Background();

struct pipelineFixture {
  std::shared_ptr<WindowModel> model;
  RecordingChannel ch;
  FakeDispatcher hooks;
  std::shared_ptr<Pipeline> p;

  explicit pipelineFixture(std::vector<std::vector<llm::Piece>> scripts, bool withHooks = false)
      : model(std::make_shared<WindowModel>(1000, 100, std::move(scripts))) {
    p = std::make_shared<Pipeline>(Pipeline::Options{.Settings = {1000, 700, 100, 1024, 100},
                                                     .Tokenizer = llm::NewTokenizer("fake-model"),
                                                     .Dispatcher = withHooks ? &hooks : nullptr,
                                                     .ParentID = "p"});
  }
  Request request(std::vector<llm::Message> list, std::string_view reason = ReasonThreshold) {
    return Request{.Messages = std::move(list), .Channel = &ch, .Reason = std::string(reason), .Model = model};
  }
  int64_t tokens(const std::vector<llm::Message>& list) { return p->countTokens(Request{.Messages = list}); }
};

// history is a conversation of exactly `total` tokens whose older part edited b.txt.
std::vector<llm::Message> history(pipelineFixture& f, int64_t total) {
  std::vector<llm::Message> list{Sys(10), User(1), FileCall("edit", "b.txt"), ToolResult(10), Asst(300), User(50),
                                 Asst(50)};
  list[1] = User(1 + total - f.tokens(list));
  return list;
}

std::string payloadOf(const Event& e) {
  const size_t at = e.JSON.find(e.Type == "component.start" ? "\"payload\":" : "\"full_content\":");
  if (at == std::string::npos) return "";
  std::string rest = e.JSON.substr(e.JSON.find(':', at) + 1);
  return rest.substr(0, rest.rfind('}'));  // the payload is the event's last member
}

TEST(CompactionPipeline, ThresholdGate) {
  pipelineFixture f({at::Answer("S1")});
  auto list = history(f, 700);
  auto out = f.p->Compact(bg, f.request(list));
  ASSERT_OK(out);
  EXPECT_EQ(out->Messages.size(), list.size());
  EXPECT_FALSE(out->Entry);
  EXPECT_TRUE(f.ch.Events().empty());
  EXPECT_EQ(f.model->Calls(), 0u);

  list = history(f, 701);
  out = f.p->Compact(bg, f.request(list));
  ASSERT_OK(out);
  ASSERT_TRUE(out->Entry);
  EXPECT_EQ(at::Roles(out->Messages),
            at::Roles({Sys(10), internal::summaryMessage("S1\n\n<modified-files>\nb.txt\n</modified-files>"),
                       User(50), Asst(50)}));
  int64_t compacted = 0;
  for (const auto& m : out->Messages) compacted += f.tokens({m});
  auto events = f.ch.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "component.start");
  EXPECT_NE(events[0].JSON.find(R"("type":"c_compact","id":"compact_1","parent_id":"p")"), std::string::npos)
      << events[0].JSON;
  EXPECT_EQ(payloadOf(events[0]), R"({"brief":"正在回顾对话内容","token_count":701,"token_budget":700})");
  EXPECT_EQ(events[1].Type, "component.end");
  EXPECT_EQ(payloadOf(events[1]),
            R"({"executed":false,"original_tokens":701,"compacted_tokens":)" + std::to_string(compacted) +
                R"(,"summary":"S1\n\n\u003cmodified-files\u003e\nb.txt\n\u003c/modified-files\u003e","keep_recent":true,)"
                R"("first_kept_hash_id":")" +
                MessageHash(User(50)) + R"(","details":{"modifiedFiles":["b.txt"],"readFiles":null}})");
}

TEST(CompactionPipeline, OtherReasonsCompactBelowTheTrigger) {
  for (auto reason : {ReasonOverflow, ReasonThinkingBudget}) {
    pipelineFixture f({at::Answer("S1")});
    auto out = f.p->Compact(bg, f.request(history(f, 500), reason));
    ASSERT_OK(out);
    EXPECT_TRUE(out->Entry) << reason;
  }
}

TEST(CompactionPipeline, SecondCompactionUpdatesTheOneSummary) {
  pipelineFixture f({at::Answer("S1"), at::Answer("S2")});
  auto first = f.p->Compact(bg, f.request(history(f, 701)));
  ASSERT_OK(first);
  auto list = first->Messages;
  for (auto m : {User(300), Asst(300), User(20), Asst(80)}) list.push_back(m);
  auto second = f.p->Compact(bg, f.request(list));
  ASSERT_OK(second);
  ASSERT_TRUE(second->Entry);
  EXPECT_EQ(at::Roles(second->Messages),
            at::Roles({Sys(10), internal::summaryMessage("S2\n\n<modified-files>\nb.txt\n</modified-files>"),
                       User(20), Asst(80)}));
  const std::string sent = f.model->Sent(1)[1].Text();
  EXPECT_NE(sent.find("\n</conversation>\n\n<previous-summary>\nS1\n\n<modified-files>\nb.txt\n</modified-files>\n"
                      "</previous-summary>\n\n"),
            std::string::npos)
      << sent;
  auto events = f.ch.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_NE(events[2].JSON.find(R"("id":"compact_2")"), std::string::npos);
}

TEST(CompactionPipeline, SplitTurnRightAfterASummary) {
  pipelineFixture f({at::Answer("head")});
  auto out = f.p->Compact(bg, f.request({Sys(10), internal::summaryMessage("S1"), User(10), Asst(400),
                                         ToolResult(300), Asst(100)}));
  ASSERT_OK(out);
  ASSERT_TRUE(out->Entry);
  EXPECT_EQ(out->Entry->Summary, "No prior history.\n\n---\n\n**Turn Context (split turn):**\n\nhead");
  EXPECT_EQ(at::Roles(out->Messages), at::Roles({Sys(10), internal::summaryMessage(out->Entry->Summary), Asst(100)}));
  ASSERT_EQ(f.model->Calls(), 1u);
  EXPECT_NE(f.model->Sent(0)[1].Text().find("## Original Request"), std::string::npos);
}

TEST(CompactionPipeline, NothingToSummarise) {
  pipelineFixture f({});
  auto list = std::vector<llm::Message>{Sys(10), User(10), Asst(20)};
  auto out = f.p->Compact(bg, f.request(list, ReasonOverflow));
  ASSERT_OK(out);
  EXPECT_FALSE(out->Entry);
  EXPECT_EQ(out->Messages.size(), 3u);
  EXPECT_TRUE(f.ch.Events().empty());
}

TEST(CompactionPipeline, OversizedListIsTrimmedFirst) {
  pipelineFixture f({at::Answer("S1")});
  // 1210 tokens: over the window; the trim to 999 drops the first turn, the rest still compacts.
  auto out = f.p->Compact(bg, f.request({Sys(10), User(300), Asst(300), User(300), Asst(200), User(50), Asst(50)}));
  ASSERT_OK(out);
  ASSERT_TRUE(out->Entry);
  EXPECT_EQ(out->Entry->OriginalTokens, 1210);
  EXPECT_EQ(at::Roles(out->Messages),
            at::Roles({Sys(10), internal::summaryMessage("S1"), User(50), Asst(50)}));
  EXPECT_EQ(f.model->Sent(0)[1].Text().find(Digits(300, '2') + "\n\n[Assistant]: " + Digits(300, '3') +
                                            "\n\n[User]"),
            std::string::npos);  // the dropped turn is not summarised

  pipelineFixture g({});
  auto failed = g.p->Compact(bg, g.request({Sys(10), User(1200)}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(internal::isPromptTokenExceed(failed.error()));
  EXPECT_TRUE(g.ch.Events().empty());
}

TEST(CompactionPipeline, FailuresKeepTheList) {
  const std::string failedEnd = R"({"executed":false,"err":"回顾记录时遇到了问题，已切换回完整对话记录继续","original_tokens":701,"compacted_tokens":0})";
  struct {
    std::string name;
    std::vector<std::vector<llm::Piece>> scripts;
    Dispatcher::BeforeCompact answer;
    std::string wantNote;
  } cases[] = {
      {"cancelled", {}, {.Cancel = true}, "failed threshold aborted by extension aborted"},
      {"hook error", {}, {.Err = base::New("hook broke")}, "failed threshold hook broke"},
      {"blank extension summary",
       {},
       {.Compaction = std::make_shared<Result>(Result{.Summary = " "})},
       "failed threshold invalid extension result: compaction: extension Result.Summary must be non-empty "
       "from_extension"},
      {"hash of a tool result",
       {},
       {.Compaction = std::make_shared<Result>(Result{.Summary = "x", .FirstKeptHashID = MessageHash(ToolResult(10))})},
       "failed threshold invalid extension result: compaction: extension FirstKeptHashID does not point to a valid "
       "user/assistant message from_extension"},
      {"model error", {{at::ErrPiece(base::New("boom"))}}, {}, "failed threshold boom"},
  };
  for (auto& c : cases) {
    pipelineFixture f(c.scripts, true);
    f.hooks.Answer = c.answer;
    auto list = history(f, 701);
    auto out = f.p->Compact(bg, f.request(list));
    ASSERT_OK(out) << c.name;
    EXPECT_FALSE(out->Entry) << c.name;
    EXPECT_EQ(at::Roles(out->Messages), at::Roles(list)) << c.name;
    EXPECT_EQ(f.hooks.Notes, (std::vector<std::string>{"before threshold", c.wantNote})) << c.name;
    auto events = f.ch.Events();
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(payloadOf(events[1]), failedEnd) << c.name;

    // The same failure on an overflow is the caller's to handle.
    pipelineFixture g(c.scripts, true);
    g.hooks.Answer = c.answer;
    EXPECT_FALSE(g.p->Compact(bg, g.request(list, ReasonOverflow))) << c.name;
  }
}

TEST(CompactionPipeline, ExtensionSummaryAndMessages) {
  pipelineFixture f({}, true);
  f.hooks.Answer.Compaction = std::make_shared<Result>(
      Result{.Summary = "ext", .Details = {{"k", "1"}}});
  auto out = f.p->Compact(bg, f.request(history(f, 701)));
  ASSERT_OK(out);
  ASSERT_TRUE(out->Entry);
  EXPECT_TRUE(out->Entry->FromExtension);
  EXPECT_TRUE(out->Entry->KeepRecent);
  EXPECT_EQ(out->Entry->Details, (std::map<std::string, std::string>{{"k", "1"}}));
  EXPECT_EQ(at::Roles(out->Messages), at::Roles({Sys(10), internal::summaryMessage("ext"), User(50), Asst(50)}));
  EXPECT_EQ(f.hooks.Notes, (std::vector<std::string>{"before threshold", "compact threshold"}));
  EXPECT_EQ(f.model->Calls(), 0u);

  pipelineFixture g({}, true);
  g.hooks.Answer.Compaction = std::make_shared<Result>(Result{
      .Summary = "ext", .TokensBefore = 5, .Messages = {User(1), Asst(2)}, .EnvironmentContext = "env"});
  out = g.p->Compact(bg, g.request(history(g, 701)));
  ASSERT_OK(out);
  EXPECT_EQ(at::Roles(out->Messages), at::Roles({User(1), Asst(2)}));
  auto events = g.ch.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(payloadOf(events[1]),
            R"({"executed":false,"original_tokens":5,"compacted_tokens":3,"summary":"ext","from_extension":true,)"
            R"("environment_context":"env"})");
}

TEST(CompactionPipeline, BlankSummaryFallsBackToATrim) {
  pipelineFixture f({at::Answer("  ")}, true);
  auto list = history(f, 701);
  auto out = f.p->Compact(bg, f.request(list));
  ASSERT_OK(out);
  EXPECT_FALSE(out->Entry);
  EXPECT_TRUE(out->Trimmed);
  EXPECT_EQ(out->Messages.front().Role, llm::Role::System);
  EXPECT_LT(out->Messages.size(), list.size());
  EXPECT_LE(f.tokens(out->Messages), 700);
  EXPECT_EQ(f.hooks.Notes.back(), "failed threshold compaction: summary generation returned empty text");

  // A list that already fits comes back whole, not marked trimmed.
  pipelineFixture g({at::Answer("")});
  out = g.p->Compact(bg, g.request(history(g, 500), ReasonThinkingBudget));
  ASSERT_OK(out);
  EXPECT_FALSE(out->Trimmed);
  EXPECT_EQ(out->Messages.size(), list.size());
}

TEST(CompactionPipeline, SummaryTransformReplacesTheMessage) {
  pipelineFixture f({at::Answer("S1")});
  f.p->SetSummaryTransform([](const base::Context&, const llm::Message& m) -> base::Result<llm::Message> {
    return llm::UserMessage("<system_reminder>x</system_reminder>" + m.Text());
  });
  auto out = f.p->Compact(bg, f.request(history(f, 701)));
  ASSERT_OK(out);
  EXPECT_TRUE(out->Messages[1].Text().starts_with("<system_reminder>x</system_reminder>The conversation history"));
  EXPECT_TRUE(internal::isSummaryMessage(out->Messages[1]));
}

// ---- interceptor and retrier

struct countingRetrier : agents::Retrier {
  int retries = 0, resets = 0;
  void Reset() override { ++resets; }
  agents::RetryDecision Retry(const base::Context&, std::vector<llm::Message> messages, const base::Error&) override {
    ++retries;
    return {std::move(messages), true};
  }
};

struct loopFixture {
  std::shared_ptr<WindowModel> model;
  agents::FunctionCallAgentPtr loop = agents::NewFunctionCallAgent();
  RecordingChannel ch;
  agents::RunningAgent view{nullptr, nullptr};
  std::shared_ptr<countingRetrier> inner = std::make_shared<countingRetrier>();
  Runtime rt;

  loopFixture(int64_t window, std::vector<std::vector<llm::Piece>> scripts, int64_t keep = 0)
      : model(std::make_shared<WindowModel>(window, 100, std::move(scripts))), view(loop.get(), &ch) {
    loop->WithModel(model);
    auto built = Build({.Model = model, .Config = Config{keep}, .Retrier = inner});
    EXPECT_OK(built);
    rt = **built;
    EXPECT_OK(rt.Interceptor->BeforeAgentStart(bg, view));
  }
};

std::vector<llm::Message> bigHistory(int pairs, int64_t each) {
  std::vector<llm::Message> list{Sys(10)};
  for (int i = 0; i < pairs; ++i) {
    list.push_back(User(each));
    list.push_back(Asst(each));
  }
  return list;
}

TEST(CompactionOverflow, ShrinksThreeTimesThenGivesUp) {
  auto tooLong = [] { return std::vector<llm::Piece>{at::ErrPiece(base::Errorf("p: %w", llm::ErrPromptTokenExceedLimit))}; };
  loopFixture f(128000, {tooLong(), tooLong(), tooLong(), tooLong()});
  auto list = bigHistory(6, 10000);
  agents::RetryDecision d;
  const std::string logged = testsupport::CaptureLog(
      [&] { d = f.rt.Retrier->Retry(bg, list, base::Errorf("x: %w", llm::ErrPromptTokenExceedLimit)); });
  EXPECT_FALSE(d.Retry);
  EXPECT_EQ(d.Messages.size(), list.size());
  EXPECT_EQ(f.model->Calls(), 3u);
  for (std::string budget : {"budget=81408", "budget=73216", "budget=65024"}) {
    EXPECT_NE(logged.find(budget + ", retry summarize"), std::string::npos) << budget << "\n" << logged;
  }
  EXPECT_NE(logged.find("compaction: overflow compact still overflows after 3 attempt(s), give up"), std::string::npos);
  EXPECT_EQ(f.inner->retries, 0);
}

TEST(CompactionOverflow, SuccessRetriesOnceOtherErrorsGoInside) {
  loopFixture f(128000, {at::Answer("S")});
  auto list = bigHistory(6, 10000);
  auto d = f.rt.Retrier->Retry(bg, list, base::Errorf("x: %w", llm::ErrPromptTokenExceedLimit));
  EXPECT_TRUE(d.Retry);
  EXPECT_TRUE(internal::isSummaryMessage(d.Messages[1]));
  EXPECT_LT(d.Messages.size(), list.size());
  EXPECT_EQ(f.model->Calls(), 1u);

  d = f.rt.Retrier->Retry(bg, list, at::ModelError("RateLimit", "slow down"));
  EXPECT_TRUE(d.Retry);
  EXPECT_EQ(f.inner->retries, 1);
  f.rt.Retrier->Reset();
  EXPECT_EQ(f.inner->resets, 1);

  // After the run the retrier no longer knows the agent: no compaction, no retry.
  f.rt.Interceptor->OnAgentEnd(bg, f.view, {});
  d = f.rt.Retrier->Retry(bg, list, llm::ErrPromptTokenExceedLimit);
  EXPECT_FALSE(d.Retry);
  EXPECT_EQ(f.model->Calls(), 1u);
}

TEST(CompactionInterceptorTest, ThresholdFailSoftAndTheOversizedList) {
  loopFixture f(1000, {{at::ErrPiece(base::New("boom"))}}, 100);
  auto list = std::vector<llm::Message>{Sys(10), User(300), Asst(300), User(60), Asst(60)};
  auto r = f.rt.Interceptor->BeforeChatModel(bg, f.view, list);
  EXPECT_OK(r.Err);
  EXPECT_EQ(r.Messages.size(), list.size());

  r = f.rt.Interceptor->BeforeChatModel(bg, f.view, {Sys(10), User(1200)});
  EXPECT_TRUE(internal::isPromptTokenExceed(r.Err));
  EXPECT_TRUE(r.Messages.empty());

  agents::RunningAgent noAgent(nullptr, nullptr);
  r = f.rt.Interceptor->BeforeChatModel(bg, noAgent, list);
  EXPECT_OK(r.Err);
  EXPECT_EQ(r.Messages.size(), list.size());
}

TEST(CompactionLoop, AToolResultPastTheTriggerIsCompactedBeforeTheNextCall) {
  base::FakeClock clock;
  auto model = std::make_shared<WindowModel>(
      1000, 100,
      std::vector<std::vector<llm::Piece>>{
          {at::TextPiece(Digits(640)), at::ToolPiece({at::Fragment(0, "call-1", "lookup", "{}")}),
           at::ErrPiece(at::Finish("tool_calls"))},
          at::Answer("the summary"),
          at::Answer("done")});
  auto built = Build({.Model = model, .Config = Config{100}, .ParentID = "p", .Clock = &clock});
  ASSERT_OK(built);
  auto loop = agents::NewFunctionCallAgent();
  loop->WithClock(clock);
  loop->WithModel(model);
  loop->WithOffloader(nullptr);
  loop->WithTools({at::TextTool("lookup", Digits(60, '5'))});
  loop->WithUserMessage("go");
  loop->WithRetrier((*built)->Retrier);
  loop->WithInterceptors({(*built)->Interceptor});
  RecordingChannel ch;
  ASSERT_OK(loop->Run(ch));
  ASSERT_EQ(model->Calls(), 3u);
  // The summary request came between the tool result and the answer, and the answer saw the
  // summary in place of the turn's head.
  EXPECT_EQ(model->Sent(1).size(), 2u);
  auto last = model->Sent(2);
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(last[0].Text(),
            internal::summaryMessage("No prior history.\n\n---\n\n**Turn Context (split turn):**\n\nthe summary").Text());
  EXPECT_EQ(last[0].Role, llm::Role::User);
  std::vector<std::string> compacts;
  for (const auto& e : ch.Events()) {
    if (e.JSON.find(R"("type":"c_compact")") != std::string::npos) compacts.push_back(e.Type);
  }
  EXPECT_EQ(compacts, (std::vector<std::string>{"component.start", "component.end"}));
}

}  // namespace
}  // namespace adk::extagent::compaction::testing
