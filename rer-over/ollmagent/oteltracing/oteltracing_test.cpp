#include "rer-over/ollmagent/oteltracing/oteltracing.h"

#include <gtest/gtest.h>

#include <mutex>

#include "rer-over/ollmagent/llm/llm_testing.h"
#include "rer-over/ollmagent/sdktracer/sdktracer.h"
#include "rer-over/ollmagent/sdktracer/sdktracer_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "unified-tracing/sdk/compress/compress.h"
#include "unified-tracing/sdk/encrypt/encrypt_testing.h"

namespace rer_over::ollmagent::oteltracing {
namespace {

using llm::testing::ErrPiece;
using llm::testing::TextPiece;

namespace utpipeline = ::unified_tracing::sdk::pipeline;
namespace utencrypt = ::unified_tracing::sdk::encrypt;

// markingSanitizer stands for the personal-data masking: it marks every text it is given.
struct markingSanitizer final : ::unified_tracing::sdk::sanitize::Sanitizer {
  std::string Sanitize(std::string_view text) const override { return "enc:" + std::string(text); }
};

utpipeline::ProcessorPtr markingProcessor(std::vector<utpipeline::Option> more = {}) {
  more.insert(more.begin(), utpipeline::WithSanitizer(std::make_shared<markingSanitizer>()));
  return utpipeline::NewProcessor(std::move(more));
}

// scriptedModel hands out one scripted stream per Generate and keeps the context and parameters.
class scriptedModel final : public llm::ChatModel {
 public:
  explicit scriptedModel(std::vector<llm::Piece> script) : script_(std::move(script)) {}
  llm::ChatStreamPtr Generate(const base::Context&, const std::vector<llm::Message>&,
                              const llm::Parameters& params) override {
    lastParams = params;
    return std::make_unique<llm::testing::ScriptedStream>(script_, &closes);
  }
  llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return nullptr; }
  int64_t MaxContextTokens() const override { return 1000; }
  int64_t MaxNewTokens() const override { return 100; }
  std::string Name() const override { return "m1"; }
  llm::ReasoningContentMode ReasoningContentMode() const override { return "keep_all"; }
  bool SupportMultimodal() const override { return true; }
  bool SupportReasoningInHistory() const override { return true; }
  std::string Vender() const override { return "vend"; }

  llm::Parameters lastParams;
  int closes = 0;

 private:
  std::vector<llm::Piece> script_;
};

using endedSpan = ::unified_tracing::sdk::otel::sdktrace::ReadOnlySpan;
namespace sdk = ::unified_tracing::sdk::tracer;

const sdktracer::AttributeValue* findAttr(const endedSpan& s, std::string_view key) { return s.Find(key); }

std::vector<std::string> reasonsOf(const endedSpan& s) {
  const auto* v = findAttr(s, "gen_ai.response.finish_reasons");
  return v ? std::get<std::vector<std::string>>(*v) : std::vector<std::string>{};
}

int64_t intAttr(const endedSpan& s, std::string_view key) {
  const auto* v = findAttr(s, key);
  return v ? std::get<int64_t>(*v) : -1;
}

std::string textAttr(const endedSpan& s, std::string_view key) {
  auto* v = findAttr(s, key);
  if (!v) return "<absent>";
  auto* t = std::get_if<std::string>(v);
  return t ? *t : "<not text>";
}

base::Error finishWith(std::string reason, llm::Usage usage = {}, base::Error cause = {}) {
  llm::FinishError f;
  f.SetReason(reason);
  f.Usage = std::move(usage);
  f.ExternalID = "resp-1";
  f.Cause = std::move(cause);
  return llm::NewFinishError(std::move(f));
}

llm::Piece toolPiece(std::vector<llm::ToolCall> calls) {
  llm::Message m;
  m.Role = llm::Role::Assistant;
  m.ToolCalls = std::move(calls);
  return llm::Piece{.Message = std::move(m), .Err = {}};
}

class OtelChatTracingTest : public ::testing::Test {
 protected:
  void SetUp() override { install(markingProcessor()); }
  void TearDown() override { slot.reset(); }
  void install(utpipeline::ProcessorPtr p) {
    slot.reset();
    slot.emplace(std::vector<sdk::TracerOption>{
        sdk::WithPipeline(std::move(p), utpipeline::StageSanitize | utpipeline::StageEncrypt), sdk::WithoutAsyncSanitize()});
  }

  // drain runs one traced call to the stream's first error, then closes it.
  std::vector<llm::Piece> drain(std::vector<llm::Piece> script, llm::Parameters params = {}) {
    model = std::make_shared<scriptedModel>(std::move(script));
    auto traced = NewChatModelMiddleware({.Clock = &clock})(model);
    auto stream = traced->Generate(base::Context::Background(), {llm::UserMessage("hi")}, params);
    std::vector<llm::Piece> got;
    for (;;) {
      got.push_back(stream->Delta());
      if (got.back().Err) break;
    }
    EXPECT_OK(stream->Close());
    return got;
  }

  endedSpan onlySpan() {
    auto spans = slot->Ended();
    EXPECT_EQ(spans.size(), 1u);
    return spans.empty() ? endedSpan{} : spans[0];
  }

  base::FakeClock clock;
  std::optional<sdktracer::testing::RecordingSlot> slot;
  std::shared_ptr<scriptedModel> model;
};

struct finishCase {
  std::string name;
  std::vector<llm::Piece> script;
  std::string outputMessages;  // "<absent>" when none
  std::string outputType;
  std::vector<std::string> finishReasons;
  std::string streamStatus;
};

TEST_F(OtelChatTracingTest, EndOfStreamGivesOutputTypeMessagesAndFinishReasons) {
  const std::vector<finishCase> cases = {
      {"tool_calls without deltas",
       {ErrPiece(finishWith("tool_calls"))},
       "<absent>",
       "tool_calls",
       {"tool_call"},
       "completed"},
      {"length with no output",
       {ErrPiece(finishWith("length"))},
       "<absent>",
       "text",
       {"length"},
       "completed"},
      {"sensitive",
       {TextPiece("a"), ErrPiece(finishWith("sensitive"))},
       R"(enc:[{"role":"assistant","parts":[{"type":"text","content":"a"}],"finish_reason":"content_filter"}])",
       "text",
       {"content_filter"},
       "completed"},
      {"unmapped reason",
       {TextPiece("a"), TextPiece("b"), ErrPiece(finishWith("odd"))},
       R"(enc:[{"role":"assistant","parts":[{"type":"text","content":"ab"}],"finish_reason":"stop"}])",
       "text",
       {},
       "completed"},
      {"end of input without finish",
       {TextPiece("a")},
       R"(enc:[{"role":"assistant","parts":[{"type":"text","content":"a"}],"finish_reason":"stop"}])",
       "text",
       {},
       "cancelled"},
      {"failure", {ErrPiece(base::New("boom"))}, "<absent>", "text", {}, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    drain(c.script, {});
    auto span = onlySpan();
    EXPECT_EQ(textAttr(span, "gen_ai.output.messages"), c.outputMessages);
    EXPECT_EQ(textAttr(span, "gen_ai.output.type"), c.outputType);
    EXPECT_EQ(reasonsOf(span), c.finishReasons);
    EXPECT_EQ(textAttr(span, "gen_ai.stream.status"), c.streamStatus);
    TearDown();
  }
}

TEST_F(OtelChatTracingTest, FinishCauseBecomesEndErrorAndUsageIsRecorded) {
  auto cause = base::New("output token exceed limit");
  llm::Usage usage{.CompletionTokens = 7, .PromptTokens = 5, .TotalTokens = 12, .ReasoningTokens = 3};
  usage.CacheTokens = llm::CacheTokens{.CreateCacheTokens = 2, .CachedTokens = 4};
  auto got = drain({TextPiece("x"), ErrPiece(finishWith("length", usage, cause))});
  ASSERT_EQ(got.size(), 2u);
  auto span = onlySpan();
  EXPECT_EQ(span.Status, (::unified_tracing::sdk::otel::Status{sdktracer::StatusCode::Error, cause.Text()}));
  EXPECT_EQ(textAttr(span, "gen_ai.stream.status"), "error");
  EXPECT_EQ(intAttr(span, "gen_ai.usage.total_tokens"), 12);
  EXPECT_EQ(intAttr(span, "gen_ai.usage.reasoning.output_tokens"), 3);
  EXPECT_EQ(textAttr(span, "gen_ai.response.id"), "resp-1");
  EXPECT_EQ(intAttr(span, "gen_ai.usage.input_tokens"), 5);
  EXPECT_EQ(intAttr(span, "gen_ai.usage.output_tokens"), 7);
  EXPECT_EQ(intAttr(span, "gen_ai.usage.cache_creation.input_tokens"), 2);
  EXPECT_EQ(intAttr(span, "gen_ai.usage.cache_read.input_tokens"), 4);
}

TEST_F(OtelChatTracingTest, ToolCallArgumentsObjectTextOrAbsent) {
  drain({toolPiece({llm::testing::Fragment(0, "c1", "obj", R"({"a": 1})"),
                    llm::testing::Fragment(1, "c2", "txt", "not json"),
                    llm::testing::Fragment(2, "", "none", "")}),
         ErrPiece(finishWith("tool_calls"))});
  auto span = onlySpan();
  EXPECT_EQ(
      textAttr(span, "gen_ai.output.messages"),
      R"(enc:[{"role":"assistant","parts":[{"type":"tool_call","id":"c1","name":"obj","arguments":{"a":1}},)"
      R"({"type":"tool_call","id":"c2","name":"txt","arguments":"not json"},)"
      R"({"type":"tool_call","name":"none"}],"finish_reason":"tool_call"}])");
  EXPECT_EQ(textAttr(span, "gen_ai.output.type"), "tool_calls");
}

TEST_F(OtelChatTracingTest, CloseBeforeAnyDeltaCancelsAndCloseAfterFinishAddsNothing) {
  model =
      std::make_shared<scriptedModel>(std::vector<llm::Piece>{TextPiece("a"), ErrPiece(finishWith("stop"))});
  auto traced = NewChatModelMiddleware({.Clock = &clock})(model);
  auto early = traced->Generate(base::Context::Background(), {}, {});
  EXPECT_OK(early->Close());
  auto late = traced->Generate(base::Context::Background(), {}, {});
  (void)late->Delta();
  (void)late->Delta();
  EXPECT_OK(late->Close());
  auto spans = slot->Ended();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(textAttr(spans[0], "gen_ai.stream.status"), "cancelled");
  EXPECT_EQ(textAttr(spans[0], "gen_ai.output.type"), "text");
  EXPECT_EQ(textAttr(spans[1], "gen_ai.stream.status"), "completed");
  EXPECT_EQ(reasonsOf(spans[1]), std::vector<std::string>{"stop"});
  EXPECT_EQ(model->closes, 2);
}

TEST_F(OtelChatTracingTest, SpanCarriesCallIdentityInputAndFirstTokenTime) {
  llm::Parameters p;
  p.UserID = "u1";
  p.SessionID = "s1";
  p.ProductName = "prod";
  p.IntentionCode = "int";
  p.Scene = "sc";
  p.Language = "en";
  p.Thinking = "enabled";
  p.AgentType = "type-agent";
  model = std::make_shared<scriptedModel>(std::vector<llm::Piece>{ErrPiece({}), TextPiece("a")});
  auto traced = NewChatModelMiddleware({.Clock = &clock})(model);
  llm::Message img = llm::UserMessage("look");
  img.AddImageURL("https://x.test/a.png");
  auto stream = traced->Generate(base::Context::Background(), {img}, p);
  clock.Advance(std::chrono::milliseconds(1500));
  (void)stream->Delta();  // no content: no first token yet
  clock.Advance(std::chrono::milliseconds(500));
  (void)stream->Delta();
  EXPECT_OK(stream->Close());

  auto span = onlySpan();
  EXPECT_EQ(span.Name, "chat m1");
  EXPECT_EQ(textAttr(span, "gen_ai.request.model"), "m1");
  EXPECT_EQ(textAttr(span, "gen_ai.provider.name"), "vend");
  EXPECT_EQ(textAttr(span, "metadata.user_id"), "u1");
  EXPECT_EQ(textAttr(span, "gen_ai.agent.name"), "type-agent");
  EXPECT_EQ(textAttr(span, "gen_ai.conversation.id"), "s1");
  EXPECT_EQ(textAttr(span, "quillo.product_name"), "prod");
  EXPECT_EQ(textAttr(span, "quillo.ui_position"), "");
  EXPECT_EQ(textAttr(span, "gen_ai.request.reasoning"), "enabled");
  EXPECT_EQ(textAttr(span, "gen_ai.input.messages"), R"(enc:[{"role":"user","content":"look[image]"}])");
  ASSERT_NE(findAttr(span, "gen_ai.client.time_to_first_token"), nullptr);
  EXPECT_DOUBLE_EQ(std::get<double>(*findAttr(span, "gen_ai.client.time_to_first_token")), 2.0);

  p.Agent = "scene-agent";
  SetUp();
  drain({ErrPiece(finishWith("stop"))}, p);
  EXPECT_EQ(textAttr(onlySpan(), "gen_ai.agent.name"), "scene-agent");
}

TEST_F(OtelChatTracingTest, EmptyUserIDDropsEncryptStage) {
  utencrypt::testing::ScopedCipher cipher;
  auto keys = std::make_shared<utencrypt::testing::FixedKeyProvider>();
  const auto sealing = markingProcessor({utpipeline::WithEncryptor(utencrypt::NewEncryptor(keys, "svc", "1"))});
  install(sealing);
  auto keysOf = [](const endedSpan& span) {
    std::vector<std::string> out;
    for (const auto& a : span.Attributes) {
      if (a.Key.starts_with("gen_ai.input.messages") || a.Key.starts_with("gen_ai.output.messages")) out.push_back(a.Key);
    }
    return out;
  };
  llm::Parameters p;
  p.UserID = "u1";
  drain({TextPiece("a"), ErrPiece(finishWith("stop"))}, p);
  EXPECT_EQ(keysOf(onlySpan()), (std::vector<std::string>{"gen_ai.input.messages.s", "gen_ai.output.messages.s"}));
  install(sealing);
  // Without a user id the salt would be random: the content goes out masked but not sealed.
  drain({TextPiece("a"), ErrPiece(finishWith("stop"))}, {});
  EXPECT_EQ(keysOf(onlySpan()), (std::vector<std::string>{"gen_ai.input.messages", "gen_ai.output.messages"}));
  EXPECT_TRUE(textAttr(onlySpan(), "gen_ai.input.messages").starts_with("enc:["));
}

// Without a content pipeline, or with one but no stage, content is compressed from 256 bytes on.
TEST(OtelEncodeWithoutPipeline, CompressesFrom256BytesUnderDotZ) {
  struct Case {
    std::string name;
    std::vector<sdk::TracerOption> opts;
  };
  for (const auto& c : std::vector<Case>{{"no pipeline", {}},
                                         {"pipeline without stages", {sdk::WithPipeline(markingProcessor(), 0)}}}) {
    SCOPED_TRACE(c.name);
    sdktracer::testing::RecordingSlot slot(c.opts);
    const base::Time now = base::FromUnixMilli(1'700'000'000'000);
    const std::string big(300, 'a'), small(255, 'b');
    sdktracer::Attribute z = internal::encodeGenAIAttr("gen_ai.input.messages", big, "u1", now);
    EXPECT_EQ(z.Key, "gen_ai.input.messages.z");
    auto back = ::unified_tracing::sdk::compress::Decompress(std::get<std::string>(z.Value));
    ASSERT_OK(back);
    EXPECT_EQ(*back, big);
    EXPECT_EQ(internal::encodeGenAIAttr("gen_ai.output.messages", small, "u1", now),
              sdktracer::StringAttribute("gen_ai.output.messages", small));
  }
}

TEST(OtelEmptyUserIDWarning, AtMostOncePerMinute) {
  // Far from any time other tests use, since the last warning time is process-wide.
  const base::Time t0 = base::FromUnixMilli(4'000'000'000'000);
  std::vector<bool> logged;
  auto out = testsupport::CaptureLog([&] {
    logged.push_back(internal::warnEmptyUserID("gen_ai.input.messages", t0));
    logged.push_back(internal::warnEmptyUserID("gen_ai.output.messages", t0 + std::chrono::seconds(59)));
    logged.push_back(internal::warnEmptyUserID("gen_ai.input.messages", t0 + std::chrono::seconds(60)));
  });
  EXPECT_EQ(logged, (std::vector<bool>{true, false, true}));
  EXPECT_NE(out.find(R"(attribute \"gen_ai.input.messages\" encrypted skipped: empty userID)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("gen_ai.output.messages"), std::string::npos) << out;
}

TEST(OtelDefaultTracer, DeltasPassUnchangedAndNothingRecords) {
  sdktracer::SetTracer({});
  auto model = std::make_shared<scriptedModel>(
      std::vector<llm::Piece>{TextPiece("a"), toolPiece({llm::testing::Fragment(0, "c", "f", "{}")}),
                              ErrPiece(finishWith("tool_calls"))});
  auto traced = NewChatModelMiddleware()(model);
  EXPECT_EQ(traced->Name(), "m1");
  EXPECT_EQ(traced->MaxNewTokens(), 100);
  auto stream = traced->Generate(base::Context::Background(), {llm::UserMessage("q")}, {});
  EXPECT_EQ(stream->Delta().Message.Text(), "a");
  auto second = stream->Delta();
  ASSERT_EQ(second.Message.ToolCalls.size(), 1u);
  EXPECT_EQ(second.Message.ToolCalls[0].ID, "c");
  auto last = stream->Delta();
  EXPECT_EQ(llm::IsFinishError(last.Err), llm::FinishReason::ToolCalls);
  EXPECT_OK(stream->Close());
  EXPECT_EQ(model->closes, 1);
}

class fakeImageModel final : public llm::ImageModel {
 public:
  explicit fakeImageModel(base::Error fail) : fail_(std::move(fail)) {}
  base::Result<std::vector<std::shared_ptr<const llm::Image>>> Text2Image(
      const base::Context&, const llm::ImageParameters&) override {
    if (fail_) return std::unexpected(fail_);
    return std::vector<std::shared_ptr<const llm::Image>>{
        std::make_shared<const llm::Image>(llm::Image{"u", 1})};
  }
  base::Result<std::vector<std::shared_ptr<const llm::Image>>> Image2Image(
      const base::Context& ctx, const llm::ImageParameters& p) override {
    return Text2Image(ctx, p);
  }
  std::string Name() const override { return "img-1"; }

 private:
  base::Error fail_;
};

TEST_F(OtelChatTracingTest, ImageCallsMarkSpanOkOrFailed) {
  auto boom = base::New("quota");
  auto wrap = NewImageModelMiddleware();
  llm::ImageParameters p;
  p.Prompt = "a cat";
  p.UserID = "u1";
  p.ProductName = "prod";
  auto ok = wrap(std::make_shared<fakeImageModel>(base::Error{}))->Text2Image(base::Context::Background(), p);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->size(), 1u);
  auto bad = wrap(std::make_shared<fakeImageModel>(boom))->Image2Image(base::Context::Background(), p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), boom);

  auto spans = slot->Ended();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].Name, "llm_generate_image");
  EXPECT_EQ(textAttr(spans[0], "gen_ai.request.model"), "img-1");
  EXPECT_EQ(textAttr(spans[0], "gen_ai.provider.name"), "quillo");
  EXPECT_EQ(textAttr(spans[0], "quillo.product_name"), "prod");
  EXPECT_EQ(textAttr(spans[0], "gen_ai.input.messages"), "enc:a cat");
  EXPECT_EQ(spans[0].Status.Code, sdktracer::StatusCode::Ok);
  EXPECT_EQ(spans[1].Status, (::unified_tracing::sdk::otel::Status{sdktracer::StatusCode::Error, "quota"}));
  ASSERT_EQ(spans[1].Events.size(), 1u);
  EXPECT_EQ(spans[1].Events[0].Name, "exception");
}

TEST_F(OtelChatTracingTest, AgentSpanCarriesRunInputAndCompletion) {
  auto [ctx, span] = StartAgentSpan(base::Context::Background(), "conv-1", "u1", "writer", "pc", "draft it",
                                    {{"quillo.mode", "expert"}});
  span->Finish("done", {});
  auto [ctx2, failed] = StartAgentSpan(base::Context::Background(), "conv-2", "u1", "", "pc", "", {});
  auto boom = base::New("run failed");
  failed->Finish("", boom);

  auto spans = slot->Ended();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].Name, "create_agent writer");
  EXPECT_EQ(textAttr(spans[0], "metadata.user_id"), "u1");
  EXPECT_EQ(textAttr(spans[0], "gen_ai.conversation.id"), "conv-1");
  EXPECT_EQ(textAttr(spans[0], "quillo.client_type"), "pc");
  EXPECT_EQ(textAttr(spans[0], "quillo.mode"), "expert");
  EXPECT_EQ(textAttr(spans[0], "gen_ai.input.messages"), "enc:draft it");
  EXPECT_EQ(textAttr(spans[0], "gen_ai.output.messages"), "enc:done");
  EXPECT_EQ(spans[1].Name, "create_agent");
  EXPECT_EQ(textAttr(spans[1], "gen_ai.output.messages"), "<absent>");
  EXPECT_EQ(spans[1].Status.Description, boom.Text());
}

// With a content queue the content is encoded when the span ends, on the queue's workers, and the
// spans still carry it: the chat's input and output, and the agent span's as well.
TEST_F(OtelChatTracingTest, AQueuedTracerEncodesTheContentWhenTheSpanEnds) {
  auto proc = markingProcessor();
  auto queue = utpipeline::NewAsyncQueue(proc, utpipeline::DefaultAsyncSanitizeConfig());
  slot.reset();
  slot.emplace(std::vector<sdk::TracerOption>{
      sdk::WithPipeline(proc, utpipeline::StageSanitize | utpipeline::StageEncrypt), sdk::WithAsyncQueue(queue)});
  llm::Parameters p;
  p.UserID = "u1";
  drain({TextPiece("ok"), ErrPiece(finishWith("stop"))}, p);
  auto [ctx, agent] = StartAgentSpan(base::Context::Background(), "conv-1", "u1", "writer", "pc", "draft it", {});
  agent->Finish("done", {});
  ASSERT_OK(queue->Drain(base::Context::Background()));
  auto spans = slot->Ended();
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& span : spans) {
    SCOPED_TRACE(span.Name);
    if (span.Name == "chat m1") {
      EXPECT_EQ(textAttr(span, "gen_ai.input.messages"), R"(enc:[{"role":"user","content":"hi"}])");
      EXPECT_TRUE(textAttr(span, "gen_ai.output.messages").starts_with("enc:")) << textAttr(span, "gen_ai.output.messages");
      EXPECT_EQ(textAttr(span, "gen_ai.output.type"), "text");
    } else {
      EXPECT_EQ(span.Name, "create_agent writer");
      EXPECT_EQ(textAttr(span, "gen_ai.input.messages"), "enc:draft it");
      EXPECT_EQ(textAttr(span, "gen_ai.output.messages"), "enc:done");
    }
  }
  EXPECT_OK(queue->Shutdown(base::Context::Background()));
}

}  // namespace
}  // namespace rer_over::ollmagent::oteltracing
