// The Anthropic Messages chat model over a real event-stream server on 127.0.0.1: the address,
// the body (thinking, tools, sampling), the headers and the failures.
#include "rer-over/ollmagent/llm/anthropic/chat.h"

#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/openai/adapter_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::anthropic {
namespace {

using adaptertesting::Data;
using adaptertesting::EventServer;
using adaptertesting::PlainSender;
using adaptertesting::RecordingTracer;
using adaptertesting::SpanRecorder;

TEST(AnthropicURLTest, MessagesURL) {
  struct Case {
    const char* endpoint;
    const char* url;
  } cases[] = {{"https://a.test/", "https://a.test/v1/messages"},
               {"https://a.test/v1/", "https://a.test/v1/messages"},
               {"https://a.test/v1/messages//", "https://a.test/v1/messages"},
               {"https://a.test/proxy", "https://a.test/proxy/v1/messages"}};
  for (const auto& c : cases) EXPECT_EQ(MessagesURL(c.endpoint), c.url) << c.endpoint;
}

TEST(AnthropicURLTest, LegacyBudgetModels) {
  struct Case {
    const char* model;
    bool legacy;
  } cases[] = {{"claude-sonnet-4-5", true},  {"Claude-3-7-Sonnet", true}, {"claude-opus-4-1", true},
               {"claude-sonnet-4-6", false}, {"claude-opus-4.6", false},  {"claude-5-haiku", false},
               {"gpt-claude-3", true},       {"sonnet-4-5", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLegacyBudgetModel(c.model), c.legacy) << c.model;
}

ModelConfig antConfig(std::string name, bool reasoning = true) {
  return NewChatModelConfigFromOptions(
      {.Provider = "acme", .Name = std::move(name), .SupportReasoningInHistory = reasoning});
}

class AnthropicChatTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChatCompletion> model(const std::string& name, bool reasoning = true) {
    return NewChatCompletion(server.URL("/v1/"), antConfig(name, reasoning), "sk-ant", "acme", tracer,
                             PlainSender());
  }
  std::string body(const std::shared_ptr<ChatCompletion>& m, const Parameters& p) {
    auto b = m->BuildChatBody(ctx, {UserMessage("hi")}, p);
    EXPECT_OK(b);
    return b ? base::record::Marshal(*b).value_or("?") : "";
  }

  EventServer server{"/v1/messages"};
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>();
  SpanRecorder spans;
  base::Context ctx = base::Context::Background();
};

TEST_F(AnthropicChatTest, ThinkingBudgets) {
  Parameters p;
  p.Thinking = "enabled";
  p.Temperature = 0.5;
  p.TopK = 4;
  struct Case {
    const char* model;
    int maxTokens;
    const char* thinking;  // the "thinking" member, "" for none
  } cases[] = {{"claude-sonnet-4-5", 1024, ""},
               {"claude-sonnet-4-5", 1025, R"({"type":"enabled","budget_tokens":1024})"},
               {"claude-sonnet-4-5", 4096, R"({"type":"enabled","budget_tokens":2048})"},
               {"claude-sonnet-4-6", 1024, R"({"type":"adaptive"})"}};
  for (const auto& c : cases) {
    p.MaxTokens = c.maxTokens;
    std::string got;
    const std::string log = testsupport::CaptureLog([&] { got = body(model(c.model), p); });
    if (!*c.thinking) {
      EXPECT_EQ(got.find("thinking"), std::string::npos) << got;
      EXPECT_NE(got.find(R"("temperature":0.5,"top_k":4)"), std::string::npos)
          << "sampling is kept without thinking";
      EXPECT_NE(log.find("anthropic thinking disabled: legacy model requires budget_tokens"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("but max_tokens is 1024"), std::string::npos) << log;
    } else {
      EXPECT_NE(got.find(std::string(R"("thinking":)") + c.thinking), std::string::npos) << got;
      EXPECT_EQ(got.find("temperature"), std::string::npos) << got;
      EXPECT_EQ(got.find("top_k"), std::string::npos) << got;
    }
  }
}

TEST_F(AnthropicChatTest, TheBody) {
  Parameters p;
  p.Thinking = "enabled";
  p.ReasoningEffort = "high";
  p.TopP = 0.9;
  p.Stop = {"END"};
  p.ToolChoice = " Required ";
  p.Tools = {FunctionTool{.Type = "function",
                          .Function = {.Name = "f", .Description = "", .Parameters = {}},
                          .CacheEnabled = false}};
  EXPECT_EQ(
      body(model("claude-sonnet-4-6"), p),
      R"({"model":"claude-sonnet-4-6","stream":true,"max_tokens":32768,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
      R"("tools":[{"name":"f","input_schema":{"type":"object","properties":null,"required":null}}],"tool_choice":{"type":"any"},)"
      R"("thinking":{"type":"adaptive"},"output_config":{"effort":"high"},"stop_sequences":["END"]})");
  p.ToolChoice = "none";
  EXPECT_EQ(body(model("claude-sonnet-4-6"), p).find("tools"), std::string::npos);
  // Without reasoning in history nothing thinks, and the sampling members are sent.
  p.ToolChoice = "";
  EXPECT_EQ(
      body(model("claude-sonnet-4-6", false), p),
      R"({"model":"claude-sonnet-4-6","stream":true,"max_tokens":32768,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
      R"("tools":[{"name":"f","input_schema":{"type":"object","properties":null,"required":null}}],"top_p":0.9,"stop_sequences":["END"]})");
}

TEST_F(AnthropicChatTest, StreamsWithItsHeadersAndGauge) {
  server.Push(
      {.Events =
           {Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hel"}})"),
            Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"),
            Data(R"({"type":"message_stop"})")},
       .PauseBefore = 1});
  auto stream = model("claude-x")->Generate(ctx, {UserMessage("hi")}, {});
  Piece first = stream->Delta();
  ASSERT_OK(first.Err);
  EXPECT_EQ(first.Message.Text(), "hel");
  EXPECT_EQ(tracer->Gauges(), (std::map<std::string, int>{{"claude-x|anthropic||", 1}}));
  server.Resume();
  std::string rest;
  base::Error end;
  for (Piece p = stream->Delta(); !(end = p.Err); p = stream->Delta()) rest += p.Message.Text();
  EXPECT_EQ(rest, "lo");
  EXPECT_TRUE(IsFinishError(end));
  EXPECT_TRUE(spans.Ended().empty()) << "the span ends when the stream is closed";
  ASSERT_OK(stream->Close());
  EXPECT_TRUE(tracer->GaugesAtZero());
  ASSERT_EQ(spans.Ended().size(), 1u);
  EXPECT_EQ(tracing::GetString(&spans.Ended()[0].Attributes, "llm.provider"), "anthropic");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Headers["x-api-key"], "sk-ant");
  EXPECT_EQ(seen[0].Headers["anthropic-version"], "2023-06-01");
  EXPECT_EQ(seen[0].Headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].Headers.count("authorization"), 0u);
}

TEST_F(AnthropicChatTest, Failures) {
  struct Case {
    int status;
    const char* type;
    std::map<std::string, std::string> headers;
    int64_t retryAfterMs;
  } cases[] = {{200, "application/json", {}, 0}, {429, "application/json", {{"Retry-After", "7"}}, 7000}};
  for (const auto& c : cases) {
    server.Push({.Status = c.status, .ContentType = c.type, .Events = {"overloaded"}, .Headers = c.headers});
    auto s = model("claude-x")->Generate(ctx, {UserMessage("hi")}, {});
    const base::Error err = s->Delta().Err;
    const auto* e = base::As<llm::Error>(err);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "AnthropicError");
    EXPECT_EQ(e->Message, "overloaded");
    EXPECT_EQ(e->RetryAfterMs, c.retryAfterMs);
    ASSERT_OK(s->Close());
  }
  // A conversation the protocol refuses sends nothing.
  auto refused = model("claude-x")->Generate(ctx, {}, {});
  EXPECT_EQ(refused->Delta().Err.Text(), "anthropic protocol requires at least one non-empty message");
  ASSERT_OK(refused->Close());
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_TRUE(tracer->GaugesAtZero());
  EXPECT_EQ(spans.Ended().size(), 2u);

  auto guarded = NewChatCompletion("http://169.254.169.254/", antConfig("claude-x"), "sk-ant", "acme", tracer);
  const base::Error blocked = guarded->Generate(ctx, {UserMessage("hi")}, {})->Delta().Err;
  const auto* e = base::As<llm::Error>(blocked);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "AnthropicError");
  EXPECT_EQ(e->Message, "endpoint resolved to a private IP address, request blocked");
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_TRUE(tracer->GaugesAtZero());
}

TEST(AnthropicClientTest, ServesChatUnderTheVendor) {
  auto c = NewClient("acme", "https://a.test", "k");
  EXPECT_EQ(c->Vender(), "acme");
  EXPECT_EQ(c->ChatModel(antConfig("claude-x"))->Vender(), "acme");
  EXPECT_EQ(c->ChatModel(llm::ModelConfig(llm::ModelConfigFields{.kind = "image", .name = "i"}))
                ->Generate(base::Context::Background(), {}, {})
                ->Delta()
                .Err.Text(),
            "invalid model: i");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::anthropic
