#include "unified-tracing/sdk/tracer/genai.h"

#include <gtest/gtest.h>

#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/wait.h"
#include "unified-tracing/sdk/log/log_testing.h"
#include "unified-tracing/sdk/otel/sdktrace/sdktrace.h"

namespace unified_tracing::sdk::tracer {
namespace {

namespace gsdk = ::unified_tracing::sdk::otel::sdktrace;
namespace gcv = ::unified_tracing::sdk::conventions;
namespace gm = ::nex::fulllink::internal::metrics;

// typedFixture: a tracer over a recording provider, with a recorder in a registry of its own.
struct typedFixture {
  std::shared_ptr<gsdk::SpanRecorder> rec = std::make_shared<gsdk::SpanRecorder>();
  std::shared_ptr<gsdk::TracerProvider> provider = gsdk::NewTracerProvider({.Processors = {rec}});
  gm::Registry registry;
  meter::RecorderPtr recorder = *meter::NewRecorder(registry);
  base::Context ctx = base::Context::Background();

  Tracer make(std::vector<TracerOption> opts = {}) const {
    opts.insert(opts.begin(), WithRecorder(recorder, {.Service = "svc"}));
    return NewTracer(provider, std::move(opts));
  }
  std::vector<gsdk::ReadOnlySpan> ended() const { return rec->Ended(); }
  gsdk::ReadOnlySpan only() const {
    auto e = ended();
    EXPECT_EQ(e.size(), 1u);
    return e.empty() ? gsdk::ReadOnlySpan{} : e[0];
  }
  std::string metrics() const { return registry.WriteText(); }
  int64_t active() const {
    const std::string text = metrics();
    const size_t at = text.find("\ngen_ai_client_active_requests{");
    if (at == std::string::npos) return 0;
    const size_t sp = text.find("} ", at);
    return std::stoll(text.substr(sp + 2, text.find('\n', sp) - sp - 2));
  }
};

std::string textOf(const gsdk::ReadOnlySpan& s, std::string_view key) {
  const otel::AttributeValue* v = s.Find(key);
  if (!v) return "<absent>";
  if (const auto* t = std::get_if<std::string>(v)) return *t;
  return "<not text>";
}

gcv::ChatMessage typedMsg(const std::string& role, const std::string& text, const std::string& id = "") {
  return {.ID = id, .Role = role, .Parts = std::vector<gcv::Part>{gcv::TextPart{.Content = text}}};
}

// markSanitizer marks what it masks.
struct markSanitizer final : sanitize::Sanitizer {
  std::string Sanitize(std::string_view text) const override { return "M(" + std::string(text) + ")"; }
};

TEST(ChatSpanTest, StartTakesTheParentsRecordAndNamesTheSpan) {
  typedFixture f;
  Tracer t = f.make();
  auto [c0, bare] = t.StartChat(f.ctx, {});
  ASSERT_NE(bare, nullptr);
  EXPECT_TRUE(SpanContextFromContext(c0).Empty());
  bare->End();
  const auto first = f.only();
  EXPECT_EQ(first.Name, "chat");
  EXPECT_EQ(first.Attributes, (std::vector<otel::Attribute>{otel::StringAttribute("gen_ai.operation.name", "chat")}));
  EXPECT_EQ(first.Kind, otel::SpanKind::Internal);
  f.rec->Reset();

  const base::Context parent = ContextWithSpanContext(f.ctx, {.Model = "m1", .ConversationID = "c1"});
  auto [c1, chat] = t.StartChat(parent, {.Operation = "text_completion", .UserID = "u1", .RequestID = "r1"});
  EXPECT_EQ(SpanContextFromContext(c1), (SpanContext{.Model = "m1", .UserID = "u1", .ConversationID = "c1"}));
  chat->Complete({.ResponseModel = "m1-2024", .InputTokens = 3, .Cost = 0.5, .FinishReasons = {"stop"}});
  const auto s = f.only();
  EXPECT_EQ(s.Name, "chat m1");
  EXPECT_EQ(textOf(s, "gen_ai.operation.name"), "text_completion");
  EXPECT_EQ(textOf(s, "gen_ai.request.model"), "m1");
  EXPECT_EQ(textOf(s, "metadata.user_id"), "u1");
  EXPECT_EQ(textOf(s, "gen_ai.request.id"), "r1");
  EXPECT_EQ(s.Find("gen_ai.usage.cost_currency"), nullptr);
  EXPECT_EQ(*s.Find("gen_ai.usage.cost"), otel::AttributeValue(0.5));
  EXPECT_EQ(*s.Find("gen_ai.response.finish_reasons"), otel::AttributeValue(std::vector<std::string>{"stop"}));
  EXPECT_EQ(s.Status.Code, otel::StatusCode::Ok);
  // The response model stands for the model in the metrics.
  EXPECT_NE(f.metrics().find(R"(gen_ai_client_token_usage_total{model="m1-2024",agent="",service="svc",environment="",token_type="input"} 3)"),
            std::string::npos);
}

TEST(ChatSpanTest, ARefusedRegistryInputStartsNothing) {
  testsupport::ScopedEnv trim("ZEB_MESSAGE_TRIM", "on");
  log::testing::ScopedBusinessLog logs;
  typedFixture f;
  Tracer t = f.make({WithPipeline(pipeline::NewProcessor(), 0), WithoutAsyncSanitize()});
  const base::Context caller = ContextWithSpanContext(f.ctx, {.ConversationID = "fresh"});
  auto [c, chat] = t.StartChat(caller, {.InputMessages = {typedMsg("assistant", "unaligned")}});
  EXPECT_EQ(chat, nullptr);
  EXPECT_EQ(SpanContextFromContext(c), SpanContextFromContext(caller));
  EXPECT_FALSE(otel::SpanFromContext(c)->SpanContext().IsValid());  // no span was made current
  EXPECT_EQ(f.active(), 0);
  EXPECT_TRUE(f.rec->Started().empty());
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{
                                 "StartChat: registry encode failed (B11a), span not started: pipeline: assistant message at "
                                 "index 0 has no id and cannot align from previous output"});
}

TEST(ChatSpanTest, CompactionMarkerIsConsumedByTheFirstChat) {
  typedFixture f;
  Tracer t = f.make();
  for (int64_t rounds : {0, 3}) {
    f.rec->Reset();
    auto [c, chat] = t.StartChat(ContextWithPendingCompaction(f.ctx, rounds), {});
    auto [c2, below] = chat->StartChat(c, {});
    below->End();
    chat->End();
    const auto e = f.ended();
    ASSERT_EQ(e.size(), 2u);
    if (rounds == 0) {
      EXPECT_EQ(e[1].Find("gen_ai.conversation.compacted"), nullptr);
      continue;
    }
    EXPECT_EQ(*e[1].Find("gen_ai.conversation.compacted"), otel::AttributeValue(true));
    EXPECT_EQ(*e[1].Find("gen_ai.conversation.rounds_before_compact"), otel::AttributeValue(int64_t{3}));
    EXPECT_EQ(e[0].Find("gen_ai.conversation.compacted"), nullptr);  // the chat below sees no marker
    EXPECT_EQ(e[0].Parent.spanID, e[1].SpanContext.spanID);
  }
}

TEST(ChatSpanTest, StreamTimingsGaugeAndRounds) {
  typedFixture f;
  auto rounds = std::make_shared<meter::ChatRoundTracker>();
  Tracer t = f.make({WithChatRoundTracker(rounds)});
  auto [c, a] = t.StartChat(f.ctx, {.Model = "m"});
  EXPECT_EQ(f.active(), 1);
  a->SetTTFT(1.0);
  a->SetStreamComplete("completed");
  a->Complete({.OutputTokens = 5, .DurationSeconds = 3.0});
  a->End();
  EXPECT_EQ(f.active(), 0);
  // Time per token from the duration less the first token: (3 - 1) / (5 - 1).
  EXPECT_NE(f.metrics().find("gen_ai_agent_tpot_seconds_sum{model=\"m\",agent=\"\",service=\"svc\",environment=\"\"} 0.5\n"),
            std::string::npos);
  const auto s = f.only();
  EXPECT_EQ(*s.Find("gen_ai.client.time_to_first_token"), otel::AttributeValue(1.0));
  EXPECT_EQ(textOf(s, "gen_ai.stream.status"), "completed");
  EXPECT_EQ(rounds->RoundsSinceLastCompact(), 1);

  // A time given only with the stream's end does not feed that fallback; End then Complete lowers
  // the gauge once too.
  auto [c2, b] = t.StartChat(f.ctx, {.Model = "n"});
  b->SetStreamInfo("completed", 1.0);
  b->End();
  b->Complete({.OutputTokens = 5, .DurationSeconds = 3.0});
  EXPECT_EQ(f.active(), 0);
  EXPECT_EQ(f.metrics().find("gen_ai_agent_tpot_seconds_sum{model=\"n\""), std::string::npos);
  auto [c3, none] = t.StartChat(f.ctx, {.Model = "q"});
  none->SetStreamInfo("", 0);
  none->End();
  EXPECT_EQ(f.ended().back().Find("gen_ai.stream.status"), nullptr);
}

TEST(ChatSpanTest, ContentGoesThroughTheProcessorOrPlain) {
  typedFixture f;
  Tracer t = f.make({WithPipeline(pipeline::NewProcessor({pipeline::WithSanitizer(std::make_shared<markSanitizer>())}), 3),
                     WithoutAsyncSanitize()});
  const StartChatOpts opts{.InputMessages = {typedMsg("user", "hi")},
                           .SystemInstructions = {gcv::TextPart{.Content = "be brief"}},
                           .ToolDefinitions = {{.Type = "function", .Name = "lookup"}}};
  auto [c, chat] = t.StartChat(f.ctx, opts);
  chat->Complete({.OutputMessages = {{.Role = "assistant", .Parts = std::vector<gcv::Part>{gcv::TextPart{.Content = "ok"}},
                                      .FinishReason = "stop"}}});
  auto s = f.only();
  // Instructions and tool definitions are masked only by key; the messages part by part.
  EXPECT_EQ(textOf(s, "gen_ai.system_instructions"), R"([{"type":"text","content":"be brief"}])");
  EXPECT_EQ(textOf(s, "gen_ai.tool.definitions"), R"([{"type":"function","name":"lookup"}])");
  EXPECT_EQ(textOf(s, "gen_ai.input.messages"), R"j([{"role":"user","parts":[{"type":"text","content":"M(hi)"}]}])j");
  EXPECT_EQ(textOf(s, "gen_ai.output.messages"),
            R"j([{"role":"assistant","parts":[{"type":"text","content":"M(ok)"}],"finish_reason":"stop"}])j");

  testsupport::ScopedEnv off("ZEB_SDK_PROCESSOR_ENABLED", "off");
  f.rec->Reset();
  auto [c2, plain] = t.StartChat(f.ctx, opts);
  plain->Complete({});
  EXPECT_EQ(textOf(f.only(), "gen_ai.input.messages"), R"([{"role":"user","parts":[{"type":"text","content":"hi"}]}])");
}

TEST(ChatSpanTest, TrimmingNotesTheOutputAndItsAssistantIDs) {
  testsupport::ScopedEnv trim("ZEB_MESSAGE_TRIM", "on");
  typedFixture f;
  pipeline::ProcessorPtr p = pipeline::NewProcessor();
  Tracer t = f.make({WithPipeline(p, 0), WithoutAsyncSanitize()});
  auto [c, chat] = t.StartChat(f.ctx, {.ConversationID = "conv", .InputMessages = {typedMsg("user", "hi")}});
  auto part = [](std::string text) { return std::vector<gcv::Part>{gcv::TextPart{.Content = std::move(text)}}; };
  chat->Complete({.OutputMessages = {{.ID = "a1", .Role = "assistant", .Parts = part("one"), .FinishReason = "stop"},
                                     {.Role = "assistant", .Parts = part("two"), .FinishReason = "stop"},
                                     {.ID = "t1", .Role = "tool", .Parts = part("three"), .FinishReason = "stop"}}});
  EXPECT_EQ(pipeline::RegistrySatisfiedViaOutputTotal(p.get()), 1u);
  // The whole output was remembered: the next turn's assistant message aligns with a1.
  auto prepared = pipeline::prepareRegistryMessages(p.get(), {typedMsg("assistant", "one")},
                                                    {.Operation = "chat", .ConversationID = "conv"});
  ASSERT_OK(prepared);
  EXPECT_EQ((*prepared)[0].ID, "a1");
  EXPECT_EQ(textOf(f.only(), "gen_ai.storage.message_codec"), "seq_v1");
}

// gatedSanitizer holds the worker that masks until the test opens the gate.
struct gatedSanitizer final : sanitize::Sanitizer {
  std::string Sanitize(std::string_view text) const override {
    if (text == "hi") {  // the input, masked on a worker
      entered.Open();
      (void)gate.Wait();
    }
    return std::string(text);
  }
  mutable testsupport::Gate entered, gate;
};

TEST(ChatSpanTest, WithAQueueTheSpanEndsAfterItsLastTask) {
  testsupport::ScopedEnv env("ZEB_SDK_PROCESSOR_ENABLED", "OFF");  // only exactly "off" switches it off
  typedFixture f;
  auto s = std::make_shared<gatedSanitizer>();
  Tracer t = f.make({WithPipeline(pipeline::NewProcessor({pipeline::WithSanitizer(s)}), 3)});
  ASSERT_NE(t.AsyncQueue(), nullptr);
  auto [c, chat] = t.StartChat(f.ctx, {.InputMessages = {typedMsg("user", "hi")}});
  chat->Complete({.OutputMessages = {{.Role = "assistant", .Parts = std::vector<gcv::Part>{gcv::TextPart{.Content = "ok"}}}}});
  ASSERT_TRUE(s->entered.Wait());
  EXPECT_TRUE(f.ended().empty());  // a task is still being encoded
  s->gate.Open();
  ASSERT_TRUE(f.rec->WaitForEnded(1, testsupport::kWaitBound));
  const auto span = f.only();
  EXPECT_EQ(textOf(span, "gen_ai.input.messages"), R"([{"role":"user","parts":[{"type":"text","content":"hi"}]}])");
  EXPECT_NE(span.Find("gen_ai.output.messages"), nullptr);
  EXPECT_OK(t.AsyncQueue()->Shutdown(f.ctx));

  for (const char* v : std::initializer_list<const char*>{"off", nullptr}) {
    testsupport::ScopedEnv e("ZEB_SDK_PROCESSOR_ENABLED", v);
    const bool want = v == nullptr;
    EXPECT_EQ(NewTracer(nullptr, {WithPipeline(pipeline::NewProcessor())}).AsyncQueue() != nullptr, want);
  }
  EXPECT_EQ(NewTracer(nullptr, {WithPipeline(pipeline::NewProcessor()), WithoutAsyncSanitize()}).AsyncQueue(), nullptr);
}

TEST(ExecuteToolSpanTest, InputOutputEstimateAndMetrics) {
  typedFixture f;
  auto tagged = std::make_shared<markSanitizer>();
  pipeline::ProcessorPtr p = pipeline::NewProcessor({pipeline::WithSanitizer(tagged), pipeline::WithExemptPiiTools({"calc"})});
  Tracer t = f.make({WithPipeline(p, 3), WithoutAsyncSanitize()});

  auto [c, unnamed] = t.StartExecuteTool(f.ctx, {.InputJSON = "{}", .Model = "m", .InputNonPII = true});
  unnamed->Complete({.OutputJSON = "x", .OutputEstimateTokensSet = true});
  auto s = f.only();
  EXPECT_EQ(s.Name, "execute_tool");
  EXPECT_EQ(s.Find("gen_ai.tool.name"), nullptr);
  EXPECT_EQ(s.Find("gen_ai.request.model"), nullptr);
  EXPECT_EQ(*s.Find("gen_ai.tool.output_estimate_tokens"), otel::AttributeValue(int64_t{0}));
  EXPECT_EQ(textOf(s, "gen_ai.tool.input"), "{}");  // not masked: it holds no personal data
  EXPECT_EQ(textOf(s, "gen_ai.tool.output"), "M(x)");
  // Duration 0: no operation or duration metric, but the estimate and the result.
  const std::string m = f.metrics();
  EXPECT_EQ(m.find("gen_ai_agent_tool_duration_seconds_count{"), std::string::npos);
  EXPECT_EQ(m.find("operation=\"execute_tool\""), std::string::npos);
  EXPECT_NE(m.find(R"(gen_ai_agent_tool_result_total{model="m",agent="",service="svc",environment="",tool_name="",status="success"} 1)"),
            std::string::npos);
  EXPECT_NE(m.find("gen_ai_agent_tool_output_estimate_tokens_count{model=\"m\""), std::string::npos);

  // An exempt tool's output goes unmasked, its input does not; the estimate follows the text.
  f.rec->Reset();
  auto [c2, calc] = t.StartExecuteTool(f.ctx, {.Name = "calc", .CallID = "k1", .InputJSON = "in"});
  calc->Complete({.OutputJSON = "out", .DurationSeconds = 0.25}, {WithError(base::New("bad"), {"tool_error"})});
  s = f.only();
  EXPECT_EQ(s.Name, "execute_tool calc");
  EXPECT_EQ(textOf(s, "gen_ai.tool.call.id"), "k1");
  EXPECT_EQ(textOf(s, "gen_ai.tool.input"), "M(in)");
  EXPECT_EQ(textOf(s, "gen_ai.tool.output"), "out");
  EXPECT_GT(std::get<int64_t>(*s.Find("gen_ai.tool.output_estimate_tokens")), 0);
  EXPECT_EQ(textOf(s, "error.type"), "tool_error");
  EXPECT_NE(f.metrics().find("gen_ai_agent_tool_duration_seconds_count{model=\"\",agent=\"\",service=\"svc\",environment=\"\","
                             "tool_name=\"calc\",status=\"error\"} 1"),
            std::string::npos);
}

TEST(ExecuteToolSpanTest, TheResultMessageIsDefinedAndNoted) {
  testsupport::ScopedEnv trim("ZEB_MESSAGE_TRIM", "on");
  typedFixture f;
  pipeline::ProcessorPtr p = pipeline::NewProcessor();
  Tracer t = f.make({WithPipeline(p, 0), WithoutAsyncSanitize()});
  const gcv::ChatMessage result{.Role = "tool",
                                .Parts = std::vector<gcv::Part>{gcv::ToolCallResponsePart{.ID = "k1", .Response = std::string("r")}}};
  auto [c, tool] = t.StartExecuteTool(f.ctx, {.Name = "lookup", .ConversationID = "conv"});
  tool->Complete({.ResultMessage = result});
  EXPECT_EQ(textOf(f.only(), "gen_ai.tool.result_message_id"), "tool:k1");
  EXPECT_EQ(pipeline::RegistrySatisfiedViaToolResultTotal(p.get()), 1u);
  // An empty role asks for nothing.
  auto [c2, other] = t.StartExecuteTool(f.ctx, {.Name = "lookup", .ConversationID = "conv"});
  other->Complete({.ResultMessage = {.ID = "x"}});
  EXPECT_EQ(f.ended().back().Find("gen_ai.tool.result_message_id"), nullptr);
  EXPECT_EQ(pipeline::RegistrySatisfiedViaToolResultTotal(p.get()), 1u);
}

TEST(LightSpanTest, RecordsForTheChildrenAndResults) {
  typedFixture f;
  Tracer t = f.make();
  const base::Context c1 = ContextWithSpanContext(f.ctx, {.AgentName = "parent", .ConversationID = "c1"});
  auto [rc, retrieval] = t.StartRetrieval(c1, {.DataSourceID = "kb", .ConversationID = "c2"});
  auto [cc, chat] = t.StartChat(rc, {});
  chat->End();
  retrieval->CompleteWithResult({.Documents = {{.ID = "d1", .Score = 0.5}}});
  auto e = f.ended();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].Name, "retrieval kb");
  EXPECT_EQ(textOf(e[1], "gen_ai.conversation.id"), "c2");
  EXPECT_EQ(textOf(e[1], "gen_ai.retrieval.documents"), R"([{"id":"d1","score":0.5}])");
  EXPECT_EQ(textOf(e[0], "gen_ai.conversation.id"), "c1");  // the chat below sees the caller's record

  f.rec->Reset();
  auto [ic, invoke] = t.StartInvokeAgent(c1, {.Role = "planner", .Model = "m", .Topology = {.Iteration = 0}});
  EXPECT_EQ(SpanContextFromContext(ic).AgentName, "");
  EXPECT_EQ(SpanContextFromContext(ic).Model, "m");
  invoke->Complete({WithError(base::New("failed"))});
  auto s = f.only();
  EXPECT_EQ(s.Name, "invoke_agent");
  EXPECT_EQ(s.Find("gen_ai.agent.name"), nullptr);
  EXPECT_EQ(*s.Find("gen_ai.agent.iteration"), otel::AttributeValue(int64_t{0}));
  EXPECT_EQ(s.Status, (otel::Status{otel::StatusCode::Error, "failed"}));

  f.rec->Reset();
  auto [cac, create] = t.StartCreateAgent(ContextWithSpanContext(f.ctx, {.Model = "m", .ConversationID = "c"}), {.Name = "w"});
  EXPECT_EQ(SpanContextFromContext(cac), (SpanContext{.Model = "m", .AgentName = "w", .ConversationID = "c"}));
  create->Complete();
  EXPECT_EQ(f.only().Find("gen_ai.conversation.id"), nullptr);

  f.rec->Reset();
  auto [ec, emb] = t.StartEmbeddings(f.ctx, {});
  emb->Complete({});
  EXPECT_EQ(f.only().Name, "embeddings");
  EXPECT_EQ(f.only().Attributes.size(), 1u);
}

TEST(SpanSettersTest, TypedSemanticAndChildStarts) {
  typedFixture f;
  Tracer sampled = f.make({WithTraceSampling([] { return std::shared_ptr<const sampling::Config>(); })});
  auto [c, span] = sampled.Start(f.ctx, "s");
  span->SetString("metadata.user_id", "u7");
  EXPECT_EQ(span->CaptureUserID(), "u7");
  span->SetUserID("");
  span->SetString("k", "");
  span->SetHTTPStatusCode(0);
  span->SetServerPort(0);
  span->SetServerPort(-1);
  span->SetCodeLineNumber(1);
  span->SetHTTPMethod("");
  span->SetDBOperation("select");
  auto [cc, child] = span->StartExecuteTool(c, {.Name = "t"});
  child->Complete({});
  span->End();
  auto e = f.ended();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Parent.spanID, e[1].SpanContext.spanID);
  EXPECT_EQ(textOf(e[1], "k"), "");
  EXPECT_EQ(*e[1].Find("http.response.status_code"), otel::AttributeValue(int64_t{0}));
  EXPECT_EQ(e[1].Find("server.port"), nullptr);
  EXPECT_EQ(*e[1].Find("code.lineno"), otel::AttributeValue(int64_t{1}));
  EXPECT_EQ(e[1].Find("http.request.method"), nullptr);
  EXPECT_EQ(textOf(e[1], "db.operation.name"), "select");

  // Without a tracer a child start records nothing, whatever it is asked.
  auto [nc, orphan] = Tracer().Start(f.ctx, "x");
  auto [oc, chat] = orphan->StartChat(nc, {.Model = "", .InputMessages = {typedMsg("user", "hi")}});
  ASSERT_NE(chat, nullptr);
  EXPECT_FALSE(chat->IsRecording());
  chat->Complete({});

  // An explicit parent wins over the span the child start is made on.
  auto [pc, other] = sampled.Start(f.ctx, "other");
  auto [xc, x] = span->Start(c, "x", {WithParent(other)});
  x->End();
  other->End();
  e = f.ended();
  EXPECT_EQ(e[e.size() - 2].Parent.spanID, e.back().SpanContext.spanID);
}

TEST(ForcedTraceIDTest, OnlyAWellFormedIDIsCarried) {
  const base::Context ctx = base::Context::Background();
  for (const std::string& bad : {std::string(31, 'a'), "A" + std::string(31, 'a'), std::string(32, '0')}) {
    auto [c, err] = WithForcedTraceID(ctx, bad);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("tracer: forced trace id: ")) << err.Text();
    EXPECT_EQ(ForcedTraceIDFromContext(c), std::nullopt);
  }
  EXPECT_EQ(WithForcedTraceID(ctx, "A" + std::string(31, 'a')).second.Text(),
            "tracer: forced trace id: trace-id can only contain [0-9a-f] characters, all lowercase");
  auto [c, err] = WithForcedTraceID(ctx, "0123456789abcdef0123456789abcdef");
  EXPECT_OK(err);
  ASSERT_TRUE(ForcedTraceIDFromContext(c).has_value());
  EXPECT_EQ(ForcedTraceIDFromContext(c)->String(), "0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace unified_tracing::sdk::tracer
