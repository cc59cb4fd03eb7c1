#include "rer-over/ollmagent/sdktracer/sdktracer.h"

#include <gtest/gtest.h>

#include <thread>

#include "rer-over/ollmagent/sdktracer/recording.h"

namespace rer_over::ollmagent::sdktracer {
namespace {

// The slot is process-wide: every test leaves the default installed.
class SdkTracerSlotTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTracer(nullptr); }
};

void expectNotRecording(const GenAITracerPtr& t) {
  auto ctx = base::Context::Background();
  auto [c1, plain] = t->Start(ctx, "x", {WithAttributes({StringAttribute("k", "v")})});
  auto [c2, invoke] = t->StartInvokeAgent(ctx, {.Name = "a"});
  auto [c3, create] = t->StartCreateAgent(ctx, {}, {.Name = "a"});
  auto [c4, chat] = t->StartChat(ctx, {}, {.Model = "m"});
  auto [c5, tool] = t->StartExecuteTool(ctx, {.Name = "t"});
  for (const SpanPtr& s : std::vector<SpanPtr>{plain, invoke, create, chat, tool}) {
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->IsRecording());
    EXPECT_FALSE(s->SpanContext().IsValid());
  }
  // Every operation is safe on a span that does not record.
  chat->SetTTFT(1);
  chat->SetStreamComplete("done");
  chat->Complete({WithError(base::New("boom"))}, ChatResult{.InputTokens = 3});
  tool->Complete({.OutputJSON = "{}"}, {});
  invoke->Complete({WithError(base::New("boom"), {"failed"})});
  create->Complete();
  plain->RecordError(base::New("boom"));
  plain->End();
}

TEST_F(SdkTracerSlotTest, DefaultIsNoopWithoutPipeline) {
  expectNotRecording(Tracer());
  PipelineInfo p = Pipeline();
  EXPECT_EQ(p.Pipeline, nullptr);
  EXPECT_EQ(p.Stages, 0u);
}

TEST_F(SdkTracerSlotTest, SetTracerInstallsAndNullRestoresDefault) {
  auto pipeline = ::unified_tracing::sdk::pipeline::NewProcessor();
  auto rec = std::make_shared<RecordingTracer>(PipelineInfo{pipeline, StageSanitize | StageEncrypt});
  SetTracer(rec);
  EXPECT_EQ(Tracer(), rec);
  PipelineInfo p = Pipeline();
  EXPECT_EQ(p.Pipeline, pipeline);
  EXPECT_EQ(p.Stages, StageSanitize | StageEncrypt);

  auto other = std::make_shared<RecordingTracer>();
  SetTracer(other);
  EXPECT_EQ(Tracer(), other);
  EXPECT_EQ(Pipeline().Pipeline, nullptr);

  SetTracer(nullptr);
  EXPECT_NE(Tracer(), other);
  expectNotRecording(Tracer());
  EXPECT_EQ(Pipeline().Pipeline, nullptr);
  EXPECT_TRUE(rec->Spans().empty() && other->Spans().empty());
}

// Readers racing a writer see one of the stored tracers, whole (the sanitizer build checks the race).
TEST_F(SdkTracerSlotTest, ConcurrentSetAndRead) {
  auto a = std::make_shared<RecordingTracer>();
  auto b = std::make_shared<RecordingTracer>();
  constexpr int kRounds = 2000;
  {
    std::jthread writer([&] {
      for (int i = 0; i < kRounds; ++i) SetTracer(i % 3 == 0 ? a : i % 3 == 1 ? b : nullptr);
    });
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto [ctx, span] = Tracer()->StartChat(base::Context::Background(), {}, {.Model = "m"});
          span->Complete({}, {});
          (void)Pipeline();
        }
      });
    }
  }
  std::vector<RecordedSpan> all = a->Spans();
  for (const auto& s : b->Spans()) all.push_back(s);
  for (const auto& s : all) {
    EXPECT_EQ(s.Name, "chat m");
    EXPECT_TRUE(s.Ended);
  }
}

TEST(SdkTracerRecordingTest, TypedStartsNameAndKeepOptions) {
  struct Case {
    std::string want;
    std::string operation;
    std::function<SpanPtr(const RecordingTracer&)> start;
  };
  auto bg = base::Context::Background();
  std::vector<Case> cases = {
      {"plain", "", [&](const RecordingTracer& t) { return t.Start(bg, "plain").second; }},
      {"invoke_agent", "invoke_agent",
       [&](const RecordingTracer& t) { return t.StartInvokeAgent(bg, {}).second; }},
      {"invoke_agent writer", "invoke_agent",
       [&](const RecordingTracer& t) {
         return t.StartInvokeAgent(bg, {.Name = "writer", .UserID = "u1"}).second;
       }},
      {"create_agent", "create_agent",
       [&](const RecordingTracer& t) { return t.StartCreateAgent(bg, {}, {.AgentID = "id"}).second; }},
      {"create_agent writer", "create_agent",
       [&](const RecordingTracer& t) { return t.StartCreateAgent(bg, {}, {.Name = "writer"}).second; }},
      {"chat", "chat",
       [&](const RecordingTracer& t) { return t.StartChat(bg, {}, {.Provider = "p"}).second; }},
      {"chat m1", "chat",
       [&](const RecordingTracer& t) { return t.StartChat(bg, {}, {.Model = "m1"}).second; }},
      {"execute_tool", "execute_tool",
       [&](const RecordingTracer& t) { return t.StartExecuteTool(bg, {}).second; }},
      {"execute_tool search", "execute_tool",
       [&](const RecordingTracer& t) {
         return t.StartExecuteTool(bg, {.Name = "search", .CallID = "c1"}).second;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    RecordingTracer rec;
    SpanPtr span = c.start(rec);
    EXPECT_TRUE(span->IsRecording());
    auto spans = rec.Spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].Name, c.want);
    EXPECT_EQ(spans[0].Operation, c.operation);
    EXPECT_FALSE(spans[0].Ended);
  }

  RecordingTracer rec;
  (void)rec.StartInvokeAgent(bg, {.Name = "writer", .ConversationID = "conv"});
  (void)rec.StartExecuteTool(bg, {.Name = "search", .InputJSON = R"({"q":1})", .InputNonPII = true});
  auto spans = rec.Spans();
  ASSERT_EQ(spans.size(), 2u);
  auto* invoke = std::get_if<InvokeAgentOptions>(&spans[0].Options);
  ASSERT_NE(invoke, nullptr);
  EXPECT_EQ(invoke->ConversationID, "conv");
  auto* tool = std::get_if<ExecuteToolOptions>(&spans[1].Options);
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->InputJSON, R"({"q":1})");
  EXPECT_TRUE(tool->InputNonPII);
}

TEST(SdkTracerRecordingTest, ContextCarriesParent) {
  RecordingTracer rec;
  auto [runCtx, run] = rec.StartInvokeAgent(base::Context::Background(), {.Name = "a"});
  auto [chatCtx, chat] = rec.StartChat(runCtx, {}, {.Model = "m"});
  auto [toolCtx, tool] = rec.StartExecuteTool(runCtx, {.Name = "t"});
  auto [otherCtx, other] = rec.Start(base::Context::Background(), "second root");
  // A span of another tracer in the context is no parent of this one's spans.
  RecordingTracer foreign;
  auto [foreignCtx, foreignSpan] = foreign.Start(base::Context::Background(), "foreign");
  auto [underForeign, orphan] = rec.Start(foreignCtx, "orphan");

  auto spans = rec.Spans();
  ASSERT_EQ(spans.size(), 5u);
  const auto& root = spans[0].SpanContext;
  EXPECT_TRUE(root.IsValid());
  EXPECT_EQ(root.traceID.String().size(), 32u);
  EXPECT_EQ(root.spanID.String().size(), 16u);
  EXPECT_FALSE(spans[0].Parent.IsValid());
  for (int i : {1, 2}) {
    EXPECT_EQ(spans[i].Parent, root);
    EXPECT_EQ(spans[i].SpanContext.traceID, root.traceID);
    EXPECT_NE(spans[i].SpanContext.spanID, root.spanID);
  }
  EXPECT_NE(spans[1].SpanContext.spanID, spans[2].SpanContext.spanID);
  EXPECT_EQ(chat->SpanContext(), spans[1].SpanContext);
  EXPECT_FALSE(spans[3].Parent.IsValid());
  EXPECT_NE(spans[3].SpanContext.traceID, root.traceID);
  EXPECT_FALSE(spans[4].Parent.IsValid());
}

TEST(SdkTracerRecordingTest, CompleteWithErrorEndsOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> errorTypes;
    std::string wantErrorType;
  };
  for (const auto& c : std::vector<Case>{{"no error type", {}, ""},
                                         {"error type", {"timeout"}, "timeout"},
                                         {"empty first error type", {"", "timeout"}, ""}}) {
    SCOPED_TRACE(c.name);
    RecordingTracer rec;
    auto [ctx, span] = rec.StartInvokeAgent(base::Context::Background(), {.Name = "a"});
    base::Error err = base::New("boom");
    span->Complete({WithError(err, c.errorTypes)});
    EXPECT_FALSE(span->IsRecording());
    // Nothing reaches an ended span, not even the options of a second ending.
    span->Complete({WithError(base::New("later"))});
    span->End();
    span->SetAttributes({StringAttribute("late", "x")});
    span->RecordError(base::New("late"));
    span->SetStatus(StatusCode::Ok, "");

    auto s = rec.Spans().at(0);
    EXPECT_TRUE(s.Ended);
    EXPECT_EQ(s.EndError, err);
    EXPECT_EQ(s.Status, StatusCode::Error);
    EXPECT_EQ(s.StatusDescription, "boom");
    EXPECT_EQ(s.ErrorType, c.wantErrorType);
    ASSERT_EQ(s.Errors.size(), 1u);
    EXPECT_EQ(s.Errors[0].Text(), "boom");
    EXPECT_TRUE(s.Attributes.empty());
  }

  RecordingTracer rec;
  auto [ctx, span] = rec.StartCreateAgent(base::Context::Background(), {}, {.Name = "a"});
  span->Complete();
  auto s = rec.Spans().at(0);
  EXPECT_TRUE(s.Ended);
  EXPECT_FALSE(s.EndError);
  EXPECT_EQ(s.Status, StatusCode::Unset);
  EXPECT_TRUE(s.Errors.empty());
}

TEST(SdkTracerRecordingTest, ChatAndToolSpansKeepWhatTheyAreGiven) {
  RecordingTracer rec;
  auto bg = base::Context::Background();
  auto [chatCtx, chat] = rec.StartChat(
      bg, {WithAttributes({StringAttribute("quillo.scene", "run"), Int64Attribute("quillo.turn", 2)})},
      {.Model = "m"});
  chat->SetAttributes({Float64Attribute("quillo.ratio", 0.5), BoolAttribute("quillo.retry", true)});
  chat->SetTTFT(0);
  chat->SetTTFT(-1);
  chat->SetStreamComplete("");
  chat->SetTTFT(0.25);
  chat->SetStreamComplete("completed");
  chat->SetStreamComplete("");
  ChatResult result{.ResponseID = "r1",
                    .OutputMessages = {{.Role = "assistant",
                                        .Parts = {{.Type = "tool_call", .ID = "c1", .Name = "search"}},
                                        .FinishReason = "tool_call"}},
                    .InputTokens = 10,
                    .FinishReasons = {"tool_call"}};
  chat->Complete({}, result);

  auto [toolCtx, tool] = rec.StartExecuteTool(chatCtx, {.Name = "search"});
  tool->Complete({.ResultMessage = "no results", .OutputEstimateTokens = 4, .OutputEstimateTokensSet = true},
                 {WithError(base::New("search: timeout"))});

  auto spans = rec.Spans();
  ASSERT_EQ(spans.size(), 2u);
  const auto& c = spans[0];
  EXPECT_EQ(c.Attributes, (std::vector<Attribute>{
                              StringAttribute("quillo.scene", "run"), Int64Attribute("quillo.turn", 2),
                              Float64Attribute("quillo.ratio", 0.5), BoolAttribute("quillo.retry", true)}));
  EXPECT_EQ(c.TTFT, 0.25);
  EXPECT_EQ(c.StreamStatus, "completed");
  ASSERT_TRUE(c.ChatResult.has_value());
  EXPECT_EQ(c.ChatResult->ResponseID, "r1");
  EXPECT_EQ(c.ChatResult->OutputMessages, result.OutputMessages);
  EXPECT_EQ(c.Status, StatusCode::Unset);

  const auto& t = spans[1];
  EXPECT_EQ(t.Parent, c.SpanContext);
  ASSERT_TRUE(t.ToolResult.has_value());
  EXPECT_EQ(t.ToolResult->ResultMessage, "no results");
  EXPECT_EQ(t.ToolResult->OutputEstimateTokens, 4);
  EXPECT_EQ(t.Status, StatusCode::Error);
  EXPECT_EQ(t.StatusDescription, "search: timeout");
  EXPECT_EQ(t.EndError.Text(), "search: timeout");
}

TEST(SdkTracerRecordingTest, EndOptionsApplyInOrder) {
  base::Error first = base::New("first");
  base::Error second = base::New("second");
  EndConfig c = ApplyEndOptions({WithError(first, {"typed"}), nullptr, WithError(second)});
  EXPECT_EQ(c.err, second);
  EXPECT_EQ(c.errorType, "typed");  // no error type leaves the earlier one
  EXPECT_FALSE(ApplyEndOptions({}).err);
}

}  // namespace
}  // namespace rer_over::ollmagent::sdktracer
