#include "rer-over/ollmagent/llm/aigateway/chat_v2_reader.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "rer-over/pkg/logs/logs.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

namespace http = ::rer_over::pkg::httpclient::core;

// chatMetrics keeps one line per metric call: the operation and its text arguments.
class chatMetrics final : public Tracer {
 public:
  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  std::vector<std::string> Errors() const {
    std::lock_guard g(mu_);
    return errors_;
  }
  void CollectAIGatewayDuration(std::string_view model, std::string_view provider, std::string_view product,
                                std::string_view intention, double, std::string_view rt, std::string_view finish,
                                const base::Error& err, std::string_view api) const override {
    add(base::Sprintf("Duration %s %s %s %s %s %s %s", model, provider, product, intention, rt, finish, api));
    std::lock_guard g(mu_);
    errors_.push_back(err ? err.Text() : "none");
  }
  void CollectAIGatewayErrorMapping(std::string_view model, std::string_view, std::string_view, std::string_view,
                                    const base::Error&) const override {
    add(base::Sprintf("ErrorMapping %s", model));
  }
  void CollectLLMRequestCount(std::string_view model, std::string_view provider, std::string_view, std::string_view,
                              std::string_view, std::string_view agent, std::string_view api,
                              std::string_view plan) const override {
    add(base::Sprintf("RequestCount %s %s %s %s %s", model, provider, agent, api, plan));
  }
  void CollectLLMTokenUsed(int64_t count, std::string_view, std::string_view, std::string_view, std::string_view,
                           std::string_view kind, std::string_view, std::string_view, std::string_view api,
                           std::string_view) const override {
    add(base::Sprintf("TokenUsed %s %d %s", kind, count, api));
  }
  void CollectLiveSSRDecrement(std::string_view model, std::string_view category, std::string_view,
                               std::string_view) const override {
    add(base::Sprintf("LiveSSRDecrement %s %s", model, category));
  }
  void CollectLiveSSRIncrement(std::string_view, std::string_view, std::string_view, std::string_view) const override {}
  void CollectMCPToolsDuration(std::string_view, std::string_view, std::string_view, const base::Error&,
                               double) const override {}
  void CollectSSEInterval(std::string_view, std::string_view, std::string_view, std::string_view, double,
                          std::string_view, std::string_view api) const override {
    add(base::Sprintf("SSEInterval %s", api));
  }
  void CollectTPOT(std::string_view, std::string_view, std::string_view, std::string_view, double, std::string_view,
                   std::string_view api) const override {
    add(base::Sprintf("TPOT %s", api));
  }
  void CollectTTFB(std::string_view, std::string_view provider, std::string_view, std::string_view, double,
                   std::string_view, std::string_view api) const override {
    add(base::Sprintf("TTFB %s %s", provider, api));
  }
  void CollectToolArgsRepair(std::string_view, std::string_view) const override {}

 private:
  void add(std::string line) const {
    std::lock_guard g(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
  mutable std::vector<std::string> errors_;
};

std::string event(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

std::string textRecord(std::string_view text) {
  return event(base::Sprintf(R"({"code":"Success","choices":[{"index":0,"text":%q}]})", text));
}

class ChatV2ReaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Stream> open(std::string body, base::Context ctx = base::Context::Background()) {
    resp.StatusCode = 200;
    resp.Headers.Set("Aigc-Gateway-Taskid", "task-9");
    resp.Headers.Set("X-Request-Id", "req-7");
    resp.Body = http::StringBody(std::move(body));
    return NewStream(NewReader({.Response = &resp,
                                .Ctx = ctx,
                                .Model = "pro",
                                .ProductName = "prod",
                                .IntentionCode = "intent",
                                .ResourceType = "rt",
                                .Start = base::RealClock().Now(),
                                .Tracer = &metrics,
                                .SceneAgent = "agent",
                                .ScenePlan = "plan"}));
  }

  http::Response resp;
  chatMetrics metrics;
};

TEST_F(ChatV2ReaderTest, TextRecordsThenStopFinishWithTheLastRecordsUsage) {
  auto stream = open(textRecord("Hel") + textRecord("lo") +
                     event(R"({"code":"Success","external_id":"ext-1","choices":[{"text":"","finish_reason":"stop"}],)"
                           R"("usage":{"completion_tokens":5,"prompt_tokens":7,"total_tokens":12,"credits":1.5,)"
                           R"("task_id":"t-1","create_cache_tokens":2,"cached_tokens":3}})"));
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    auto p = stream->Delta();
    ASSERT_OK(p.Err);
    EXPECT_EQ(p.Message.Role, Role::Assistant);
    texts.push_back(p.Message.Text());
    if (i == 2) {
      EXPECT_EQ(p.Message.FinishReasonText(), "stop");
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "lo", ""}));
  auto end = stream->Delta();
  auto finish = FindFinishError(end.Err);
  ASSERT_NE(finish, nullptr) << end.Err.Text();
  EXPECT_EQ(finish->ReasonText(), "stop");
  EXPECT_FALSE(finish->Cause);
  EXPECT_EQ(finish->ExternalID, "ext-1");
  EXPECT_EQ(finish->Usage.CompletionTokens, 5);
  EXPECT_EQ(finish->Usage.PromptTokens, 7);
  EXPECT_EQ(finish->Usage.TotalTokens, 12);
  EXPECT_EQ(finish->Usage.Credits, 1.5);
  EXPECT_EQ(finish->Usage.TaskID, "t-1");
  ASSERT_TRUE(finish->Usage.CacheTokens);
  EXPECT_EQ(finish->Usage.CacheTokens->CreateCacheTokens, 2);
  EXPECT_EQ(finish->Usage.CacheTokens->CachedTokens, 3);
  // Once stored, the finish stays the answer.
  EXPECT_EQ(stream->Delta().Err, end.Err);

  std::string log = testsupport::CaptureLog([&] { EXPECT_OK(stream->Close()); });
  EXPECT_EQ(log.find("AIGCFailed"), std::string::npos) << log;
  EXPECT_EQ(metrics.Lines(), (std::vector<std::string>{
                                 "TTFB default chat_api",
                                 "SSEInterval chat_api",
                                 "SSEInterval chat_api",
                                 "SSEInterval chat_api",
                                 "TokenUsed total_tokens 12 chat_api",
                                 "TokenUsed completion_tokens 5 chat_api",
                                 "TokenUsed prompt_tokens 7 chat_api",
                                 "TokenUsed create_cache_tokens 2 chat_api",
                                 "TokenUsed cached_tokens 3 chat_api",
                                 "RequestCount pro default agent chat_api plan",
                                 "TPOT chat_api",
                                 "Duration pro default prod intent rt stop chat_api",
                                 "ErrorMapping pro",
                                 "LiveSSRDecrement pro ai_gateway",
                             }));
  EXPECT_EQ(metrics.Errors(), (std::vector<std::string>{"none"}));
}

TEST_F(ChatV2ReaderTest, UsageOfRecordsWithoutFinishReasonIsNotCounted) {
  resp.Headers.Set("Aigc-Gateway-Api-Provider", "vendor-x");
  auto stream = open(event(R"({"code":"Success","choices":[{"text":"a"}],"usage":{"total_tokens":100}})") +
                     event(R"({"code":"Success","choices":[{"finish_reason":"tool_calls"}],"usage":{"total_tokens":4}})"));
  while (!stream->Delta().Err) {
  }
  (void)testsupport::CaptureLog([&] { EXPECT_OK(stream->Close()); });
  auto lines = metrics.Lines();
  EXPECT_EQ(lines.front(), "TTFB vendor-x chat_api");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TokenUsed total_tokens 4 chat_api"), lines.end());
  // No completion tokens: no time per output token.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "TPOT chat_api"), lines.end());
}

TEST_F(ChatV2ReaderTest, EndBeforeFinishReasonFailsAndIsLogged) {
  auto stream = open(textRecord("partial"));
  ASSERT_OK(stream->Delta().Err);
  auto p = stream->Delta();
  auto* e = base::As<Error>(p.Err);
  ASSERT_NE(e, nullptr) << p.Err.Text();
  EXPECT_EQ(e->Code, "GatewayError");
  EXPECT_EQ(e->Message, "stream closed before finish_reason");
  EXPECT_EQ(e->TaskID, "task-9");
  EXPECT_EQ(e->RequestID, "req-7");
  std::string log = testsupport::CaptureLog([&] { EXPECT_OK(stream->Close()); });
  EXPECT_NE(log.find("\"AIGCFailed\""), std::string::npos) << log;
  EXPECT_NE(log.find("stream closed before finish_reason"), std::string::npos) << log;
  EXPECT_NE(log.find("\"task_id\":\"task-9\""), std::string::npos) << log;
}

TEST_F(ChatV2ReaderTest, ConsumerClosingBeforeAnyFinishIsCountedAsPrematureEnd) {
  auto stream = open(textRecord("one") + textRecord("two"));
  ASSERT_OK(stream->Delta().Err);
  (void)testsupport::CaptureLog([&] { EXPECT_OK(stream->Close()); });
  EXPECT_EQ(metrics.Errors(), (std::vector<std::string>{
                                  "code:GatewayError message:stream closed before finish_reason taskid:task-9 "
                                  "requestid:req-7"}));
}

TEST_F(ChatV2ReaderTest, FinishReasonsAndBadRecords) {
  struct Case {
    std::string name;
    std::string data;
    std::string wantType;    // message Type of the finish record
    std::string wantReason;  // FinishError reason; empty: a model error instead
    std::string wantCause;   // FinishError cause text, or the model error's code
    std::string wantMessage; // the model error's message
  };
  const std::vector<Case> cases = {
      {"sensitive type replaces the reason",
       R"({"code":"Success","extended_resp_fields":{"type":"sensitive"},"choices":[{"finish_reason":"stop"}]})",
       "sensitive", "sensitive", "audit failed", ""},
      {"length", R"({"code":"Success","choices":[{"finish_reason":"length"}]})", "", "length",
       "output token exceed limit", ""},
      {"context", R"({"code":"Success","choices":[{"finish_reason":"context"}]})", "", "context",
       "prompt token exceed limit", ""},
      {"unknown", R"({"code":"Success","choices":[{"finish_reason":"weird"}]})", "", "weird",
       "AIGateway returns unknown finish reason: weird", ""},
      {"[DONE] is no record", "[DONE]", "", "", "GatewayError", ""},
      {"gateway code", R"({"code":"ModelLimitError","message":"busy","retry_after_ms":1500})", "", "",
       "ModelLimitError", "busy"},
      {"no choices", R"({"code":"Success","choices":[]})", "", "", "NoChoices", "no choices"},
      {"wrong member kind", R"({"code":"Success","choices":[{"text":5}]})", "", "", "GatewayError", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = open(textRecord("before") + event(c.data) + textRecord("never read"));
    ASSERT_OK(stream->Delta().Err);
    auto p = stream->Delta();
    if (!c.wantReason.empty()) {
      ASSERT_OK(p.Err);
      EXPECT_EQ(p.Message.Type, c.wantType);
      EXPECT_EQ(p.Message.FinishReasonText(), c.wantReason);
      auto end = stream->Delta();
      auto finish = FindFinishError(end.Err);
      ASSERT_NE(finish, nullptr) << end.Err.Text();
      EXPECT_EQ(finish->ReasonText(), c.wantReason);
      ASSERT_TRUE(finish->Cause);
      EXPECT_EQ(finish->Cause.Text(), c.wantCause);
    } else {
      auto* e = base::As<Error>(p.Err);
      ASSERT_NE(e, nullptr) << p.Err.Text();
      EXPECT_EQ(e->Code, c.wantCause);
      if (!c.wantMessage.empty()) {
        EXPECT_EQ(e->Message, c.wantMessage);
      }
      EXPECT_EQ(e->TaskID, "task-9");
      if (c.wantCause == "ModelLimitError") {
        EXPECT_EQ(e->RetryAfterMs, 1500);
      }
      EXPECT_EQ(stream->Delta().Err, p.Err);
    }
    (void)testsupport::CaptureLog([&] { EXPECT_OK(stream->Close()); });
  }
}

TEST_F(ChatV2ReaderTest, LengthFinishIsLogged) {
  auto stream = open(event(R"({"code":"Success","choices":[{"finish_reason":"length"}]})"));
  std::string log = testsupport::CaptureLog([&] {
    ASSERT_OK(stream->Delta().Err);
    EXPECT_OK(stream->Close());
  });
  EXPECT_NE(log.find("\"FinishReasonLength\""), std::string::npos) << log;
}

class maskingRedactor final : public Redactor {
 public:
  std::string Redact(const base::Context&, std::string_view text) const override {
    std::string out(text);
    for (size_t at; (at = out.find("secret-value")) != std::string::npos;) out.replace(at, 12, "***");
    return out;
  }
};

TEST_F(ChatV2ReaderTest, RawEventDebugLogIsRedacted) {
  const auto ctx = WithRedactor(base::Context::Background(), std::make_shared<maskingRedactor>());
  auto stream = open(textRecord("the key is secret-value") +
                         event(R"({"code":"Success","choices":[{"finish_reason":"stop"}]})"),
                     ctx);
  while (!stream->Delta().Err) {
  }
  const auto level = pkg::logs::GetLevel();
  std::string log;
  log = testsupport::CaptureLog([&] {
    pkg::logs::SetLevel("DEBUG");
    EXPECT_OK(stream->Close());
    pkg::logs::SetLevel(level);
  });
  EXPECT_NE(log.find("AIGatewayEventData"), std::string::npos) << log;
  EXPECT_NE(log.find("the key is ***"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-value"), std::string::npos) << log;
  EXPECT_NE(log.find("AIGatewayTokenUsage: model=pro total=0"), std::string::npos) << log;
}

TEST(ChatV2StreamEnd, OutcomeRule) {
  const base::Error premature = base::New("premature");
  const base::Error other = base::New("broken pipe");
  auto prematureFn = [&] { return premature; };
  struct Case {
    base::Error last;
    std::string finish;
    base::Error want;
  };
  const base::Error wrappedEOF = base::Errorf("read: %w", base::ErrEOF);
  const std::vector<Case> cases = {
      {base::Canceled, "", base::Canceled},  {base::Canceled, "stop", base::Canceled},
      {base::ErrEOF, "stop", {}},            {wrappedEOF, "stop", {}},
      {{}, "stop", {}},                      {other, "stop", other},
      {other, "", other},                    {base::ErrEOF, "", premature},
      {{}, "", premature},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(internal::normalizeStreamEndErr(cases[i].last, cases[i].finish, prematureFn), cases[i].want);
  }
}

// The delay is the model layer's Retry-After rule, read against the given clock; a delay already
// set is kept.
TEST(ChatV2RetryAfter, FillsOnlyAMissingDelay) {
  base::FakeClock clock(std::chrono::system_clock::from_time_t(1767225600));  // 2026-01-01T00:00:00Z
  http::Header h;
  h.Set("Retry-After", "Thu, 01 Jan 2026 00:00:05 GMT");
  Error e;
  SetRetryAfterFromHeader(&e, h, clock);
  EXPECT_EQ(e.RetryAfterMs, 5000);
  e.RetryAfterMs = 9;
  SetRetryAfterFromHeader(&e, h, clock);
  EXPECT_EQ(e.RetryAfterMs, 9);
  SetRetryAfterFromHeader(nullptr, h, clock);
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
