#include "rer-over/observability/observer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "rer-over/ollmagent/llm/llm_testing.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"

namespace rer_over::observability {
namespace {

const base::ContextKey<std::string> observerTag("observer-tag");

// recordingObserver tags the context it returns from OnLLMStart and keeps what the model calls report.
struct recordingObserver : NoopObserver {
  std::mutex mu;
  std::vector<std::string> startTexts;
  std::vector<LLMCallResult> results;
  std::vector<base::Error> errors;
  std::vector<bool> endSawTag;

  base::Context OnLLMStart(const base::Context& ctx, const LLMCallInfo&, const std::vector<ollmagent::llm::Message>& msgs) override {
    std::lock_guard l(mu);
    for (const auto& m : msgs) startTexts.push_back(m.Text());
    return base::WithValue(ctx, observerTag, std::string("observed"));
  }
  void OnLLMEnd(const base::Context& ctx, const LLMCallResult& r, const base::Error& err) override {
    std::lock_guard l(mu);
    results.push_back(r);
    errors.push_back(err);
    endSawTag.push_back(ctx.Value(observerTag) != nullptr);
  }
  size_t ends() {
    std::lock_guard l(mu);
    return results.size();
  }
};

// scriptedModel hands out the next stream it was given and notes whether its context came from
// the observer.
struct scriptedModel : ollmagent::llm::ChatModel {
  ollmagent::llm::ChatStreamPtr next;
  bool sawTag = false;
  ollmagent::llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<ollmagent::llm::Message>&,
                              const ollmagent::llm::Parameters&) override {
    sawTag = ctx.Value(observerTag) != nullptr;
    return std::move(next);
  }
  ollmagent::llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return nullptr; }
  int64_t MaxContextTokens() const override { return 0; }
  int64_t MaxNewTokens() const override { return 0; }
  std::string Name() const override { return "m1"; }
  ollmagent::llm::ReasoningContentMode ReasoningContentMode() const override { return ""; }
  bool SupportMultimodal() const override { return false; }
  bool SupportReasoningInHistory() const override { return false; }
  std::string Vender() const override { return "p1"; }
};

// asGiven returns the fragments as the merged calls, so that nameless calls stay in the list.
struct asGiven : ollmagent::llm::ToolCallsProcessor {
  std::vector<ollmagent::llm::ToolCall> Process(const base::Context&, const std::vector<ollmagent::llm::ToolCall>& f) const override {
    return f;
  }
};

ollmagent::llm::Piece reasoning(std::string text) {
  ollmagent::llm::Message m;
  m.ReasoningContent = std::move(text);
  return ollmagent::llm::Piece{.Message = std::move(m), .Err = {}};
}

ollmagent::llm::Piece toolCall(std::string name, std::string args) {
  ollmagent::llm::Message m;
  m.ToolCalls = {ollmagent::llm::testing::Fragment(0, "c", std::move(name), std::move(args))};
  return ollmagent::llm::Piece{.Message = std::move(m), .Err = {}};
}

base::Error marker(std::optional<ollmagent::llm::CacheTokens> cache) {
  ollmagent::llm::FinishError f;
  f.SetReason("stop");
  f.ExternalID = "resp-9";
  f.Usage.PromptTokens = 7;
  f.Usage.CompletionTokens = 2;
  f.Usage.TotalTokens = 9;
  f.Usage.CacheTokens = cache;
  return ollmagent::llm::NewFinishError(std::move(f));
}

class ObservingChatModelTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  std::shared_ptr<recordingObserver> observer = std::make_shared<recordingObserver>();
  std::shared_ptr<scriptedModel> inner = std::make_shared<scriptedModel>();

  // observe runs the script through the observing model: reads `reads` pieces (all when -1),
  // advancing the clock a second before each, then closes when asked.
  void observe(std::vector<ollmagent::llm::Piece> script, int reads = -1, bool close = true, ollmagent::llm::Parameters params = {}) {
    inner->next = std::make_unique<ollmagent::llm::testing::ScriptedStream>(std::move(script));
    ObservingChatModel model(inner, observer, std::make_shared<asGiven>(), &clock);
    auto stream = model.Generate(base::Context::Background(), {ollmagent::llm::UserMessage("sent")}, params);
    for (int i = 0; reads < 0 || i < reads; ++i) {
      clock.Advance(std::chrono::seconds(1));
      if (stream->Delta().Err) break;
    }
    if (close) {
      EXPECT_OK(stream->Close());
    }
  }
};

TEST_F(ObservingChatModelTest, MarkerEndReportsOnceWithTheCallsFigures) {
  ollmagent::llm::Parameters params;
  params.ProductName = "prod";
  params.ObserveMessages = {ollmagent::llm::UserMessage("undecorated")};
  observe({ollmagent::llm::testing::TextPiece("hel"), reasoning("r1"), ollmagent::llm::testing::TextPiece("lo"),
           ollmagent::llm::testing::ErrPiece(marker(ollmagent::llm::CacheTokens{.CreateCacheTokens = 1, .CachedTokens = 5}))},
          -1, true, params);
  ASSERT_EQ(observer->ends(), 1u);
  const LLMCallResult& r = observer->results[0];
  EXPECT_FALSE(observer->errors[0]);
  EXPECT_TRUE(observer->endSawTag[0]);
  EXPECT_TRUE(inner->sawTag);
  EXPECT_EQ(observer->startTexts, std::vector<std::string>{"undecorated"});
  EXPECT_EQ(r.Completion, "hello");
  EXPECT_EQ(r.TTFB, std::chrono::seconds(1));
  EXPECT_EQ(r.Duration, std::chrono::seconds(4));
  EXPECT_EQ(r.FinishReason, "stop");
  EXPECT_EQ(r.ResponseID, "resp-9");
  EXPECT_EQ(r.InputTokens, 7);
  EXPECT_EQ(r.OutputTokens, 2);
  EXPECT_EQ(r.TotalTokens, 9);
  EXPECT_EQ(r.CacheReadInputTokens, 5);
  EXPECT_EQ(r.CacheCreationInputTokens, 1);
  EXPECT_EQ(r.Model, "m1");
  EXPECT_EQ(r.Provider, "p1");
  EXPECT_EQ(r.ProductName, "prod");
  EXPECT_EQ(r.OutputType, "text");
}

TEST_F(ObservingChatModelTest, EveryEndReportsExactlyOnce) {
  struct Case {
    std::string name;
    std::vector<ollmagent::llm::Piece> script;
    int reads;
    bool close;
    std::string wantErr;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"end of stream", {ollmagent::llm::testing::TextPiece("a")}, -1, true, ""},
      {"stream error", {ollmagent::llm::testing::ErrPiece(base::New("boom"))}, -1, true, "boom"},
      {"wrapped marker", {ollmagent::llm::testing::ErrPiece(base::Errorf("gw: %w", marker(std::nullopt)))}, -1, true, ""},
      {"closed early", {ollmagent::llm::testing::TextPiece("a"), ollmagent::llm::testing::TextPiece("b")}, 1, true, ""},
      {"dropped unclosed", {ollmagent::llm::testing::TextPiece("a"), ollmagent::llm::testing::TextPiece("b")}, 1, false, ""},
  };
  for (const auto& c : cases) {
    observer->results.clear();
    observer->errors.clear();
    observe(c.script, c.reads, c.close);
    ASSERT_EQ(observer->ends(), 1u) << c.name;
    EXPECT_EQ(observer->errors[0] ? observer->errors[0].Text() : "", c.wantErr) << c.name;
  }
}

TEST_F(ObservingChatModelTest, CollectsReasoningAndToolCalls) {
  struct Case {
    std::string name;
    std::vector<ollmagent::llm::Piece> script;
    std::vector<std::string> reasoning, names, args;
    std::string outputType;
    base::Duration ttfb;
  };
  const std::vector<Case> cases = {
      {"three reasoning deltas", {reasoning("a"), reasoning("b"), reasoning("c")}, {"a", "b", "c"}, {}, {}, "text",
       std::chrono::seconds(1)},
      {"tool calls only", {toolCall("search", "{}"), toolCall("", "{x}")}, {}, {"search"}, {"{}"}, "tool_calls",
       std::chrono::seconds(1)},
      {"nameless calls only", {toolCall("", "{}")}, {}, {}, {}, "text", std::chrono::seconds(1)},
      {"no output", {ollmagent::llm::Piece{}}, {}, {}, {}, "text", base::Duration{}},
  };
  for (const auto& c : cases) {
    observer->results.clear();
    observe(c.script);
    ASSERT_EQ(observer->ends(), 1u) << c.name;
    const auto& r = observer->results[0];
    EXPECT_EQ(r.ReasoningContent, c.reasoning) << c.name;
    EXPECT_EQ(r.ToolNames, c.names) << c.name;
    EXPECT_EQ(r.ToolArgs, c.args) << c.name;
    EXPECT_EQ(r.OutputType, c.outputType) << c.name;
    EXPECT_EQ(r.TTFB, c.ttfb) << c.name;
    EXPECT_EQ(r.Completion, "") << c.name;
  }
}

// blockingStream waits in Delta until released, then reports the cancellation it was released for.
struct blockingStream : ollmagent::llm::ChatStream {
  testsupport::Gate* entered;
  testsupport::Gate* release;
  ollmagent::llm::Piece Delta() override {
    entered->Open();
    EXPECT_TRUE(release->Wait());
    return ollmagent::llm::testing::ErrPiece(base::Canceled);
  }
  base::Error Close() override { return {}; }
};

TEST_F(ObservingChatModelTest, CancellationIsReportedWhileTheConsumerWaits) {
  testsupport::Gate entered, release;
  auto stream = std::make_unique<blockingStream>();
  stream->entered = &entered;
  stream->release = &release;
  inner->next = std::move(stream);
  ObservingChatModel model(inner, observer, nullptr, &clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto observed = model.Generate(ctx, {}, {});
  std::jthread consumer([&] { (void)observed->Delta(); });
  ASSERT_TRUE(entered.Wait());
  cancel();  // the watcher reports on this task, before the consumer returns
  ASSERT_EQ(observer->ends(), 1u);
  EXPECT_EQ(observer->errors[0], base::Canceled);
  release.Open();
  consumer.join();
  EXPECT_OK(observed->Close());
  EXPECT_EQ(observer->ends(), 1u);
}

TEST(NoopObserverTest, ReturnsTheGivenContext) {
  NoopObserver o;
  const base::Context ctx = base::WithValue(base::Context::Background(), observerTag, std::string("x"));
  for (const base::Context& got :
       {o.OnSessionStart(ctx, {}), o.OnAgentRunStart(ctx, {}), o.OnTurnStart(ctx, 1), o.OnToolStart(ctx, {}),
        o.OnLLMStart(ctx, {}, {})}) {
    EXPECT_EQ(got.node(), ctx.node());
  }
  auto shared = std::make_shared<NoopObserver>();
  EXPECT_EQ(ObserverFromContext(WithObserver(ctx, shared)), shared);
  EXPECT_EQ(ObserverFromContext(ctx), nullptr);
}

}  // namespace
}  // namespace rer_over::observability
