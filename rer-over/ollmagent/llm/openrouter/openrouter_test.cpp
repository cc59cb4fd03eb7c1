// The OpenRouter adapter over a real event-stream server on 127.0.0.1: its request, its message
// conversion, its stream's finish rules and errors, and the gauge it raises and lowers.
#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/finish.h"
#include "rer-over/ollmagent/llm/openai/adapter_testing.h"
#include "rer-over/ollmagent/llm/openrouter/chat.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::openrouter {
namespace {

using adaptertesting::Data;
using adaptertesting::EventServer;
using adaptertesting::PlainSender;
using adaptertesting::RecordingTracer;
using adaptertesting::SpanRecorder;

ContentPtr orText(std::string t) { return MakeContent<TextContent>(std::move(t)); }
ContentPtr orImage(std::string url) { return MakeContent<ImageContent>(std::move(url)); }

Message orMsg(Role role, ContentPtr content) {
  Message m;
  m.Role = role;
  m.Content = std::move(content);
  return m;
}

std::string orWire(const std::vector<Message>& ms, bool multimodal) {
  auto out = base::record::Marshal(ConvertMessages(ms, multimodal));
  EXPECT_OK(out);
  return out.value_or("");
}

TEST(OpenRouterConvertTest, ToolImagesFollowInAUserMessageWithoutLabels) {
  Message tool = orMsg(Role::Tool, orImage("https://img.test/1.png"));
  tool.ToolCallID = "c1";
  Message call = orMsg(Role::Assistant, orText(""));
  call.ReasoningContent = "think";
  call.EncryptedContent = "never sent";
  call.ToolCalls = {ToolCall{
      .Type = "function", .ID = "c1", .Index = 2, .Function = {"shot", "{}"}, .ThoughtSignature = ""}};
  const std::vector<Message> ms = {orMsg(Role::User, orText("look")), call, tool,
                                   orMsg(Role::User, orText("and now")), orMsg(Role::Assistant, nullptr)};
  EXPECT_EQ(
      orWire(ms, true),
      R"([{"role":"user","content":[{"type":"text","text":"look"}]},)"
      R"({"role":"assistant","content":"","reasoning":"think","tool_calls":[{"type":"function","id":"c1","index":2,)"
      R"("function":{"name":"shot","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"","tool_call_id":"c1"},)"
      R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"https://img.test/1.png"}}]},)"
      R"({"role":"user","content":[{"type":"text","text":"and now"}]},)"
      R"({"role":"assistant","content":null}])");
  EXPECT_EQ(orWire({tool}, false), R"([{"role":"tool","content":"","tool_call_id":"c1"}])")
      << "without image support the image is dropped";
}

class OpenRouterTest : public ::testing::Test {
 protected:
  llm::ChatModelPtr model(std::string token = "sk-or") {
    auto c = NewClient(server.URL("/"), std::move(token), PlainSender());
    c->SetTracer(tracer);
    return c->ChatModel(NewChatModelConfigFromOptions({.Provider = "or", .Name = "m"}));
  }
  std::pair<std::vector<Message>, base::Error> drain(const Parameters& p = {}) {
    auto s = model()->Generate(ctx, {UserMessage("hi")}, p);
    std::vector<Message> got;
    base::Error end;
    for (;;) {
      Piece piece = s->Delta();
      if (piece.Err) {
        end = piece.Err;
        break;
      }
      got.push_back(std::move(piece.Message));
    }
    EXPECT_OK(s->Close());
    return {got, end};
  }

  EventServer server{"/api/v1/chat/completions"};
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>();
  SpanRecorder spans;
  base::Context ctx = base::Context::Background();
};

TEST_F(OpenRouterTest, TheRequest) {
  server.Push({.Events = {Data("[DONE]")}});
  Parameters p;
  p.Thinking = "enabled";
  p.Tools = {FunctionTool{.Type = "mine",
                          .Function = {.Name = "echo", .Description = "", .Parameters = {}},
                          .CacheEnabled = true}};
  (void)drain(p);
  p.Tools.clear();
  p.ReasoningEffort = "high";
  p.Stop = {"x"};
  p.TopK = 3;
  (void)drain(p);
  p.Thinking = "";
  (void)drain(p);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(
      seen[0].Body,
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stop":null,"stream":true,)"
      R"("tools":[{"type":"function","function":{"name":"echo","parameters":{"type":"object","properties":null,"required":null}}}],)"
      R"("reasoning":{"effort":"minimal"}})");
  EXPECT_EQ(
      seen[1].Body,
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stop":["x"],"stream":true,"top_k":3,"reasoning":{"effort":"high"}})");
  EXPECT_NE(seen[2].Body.find(R"("reasoning":{"effort":"none"})"), std::string::npos) << seen[2].Body;
  EXPECT_EQ(seen[0].Headers["authorization"], "Bearer sk-or");
}

TEST_F(OpenRouterTest, AnEmptyTokenStillSendsTheBearer) {
  server.Push({.Events = {Data("[DONE]")}});
  auto s = model("")->Generate(ctx, {UserMessage("hi")}, {});
  while (!s->Delta().Err) {
  }
  ASSERT_OK(s->Close());
  ASSERT_EQ(server.Requests().size(), 1u);
  // The server drops the blank after the scheme; the header is there, with no token.
  EXPECT_EQ(server.Requests()[0].Headers["authorization"], "Bearer");
}

TEST_F(OpenRouterTest, AStopWithoutUsageWaitsForTheUsageChunk) {
  server.Push(
      {.Events = {
           Data(R"({"choices":[{"delta":{"role":"assistant","content":"hi","reasoning":"r"}}]})"),
           "event: ping\n\n", Data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"),
           Data(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"),
           Data(R"({"choices":[{"delta":{"content":"never read"}}]})")}});
  auto [got, end] = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, "assistant");
  EXPECT_EQ(got[0].ReasoningContent, "r");
  EXPECT_EQ(got[1].FinishReasonText(), "stop");
  auto f = FindFinishError(end);
  ASSERT_TRUE(f) << end.Text();
  EXPECT_EQ(f->ReasonText(), "stop");
  EXPECT_EQ(f->Usage.TotalTokens, 5);
  EXPECT_EQ(f->Usage.PromptTokens, 3);
  EXPECT_FALSE(f->Cause);
  EXPECT_EQ(tracer->Tokens("openrouter/total_tokens"), 0) << "a usage-only chunk is not the metrics' usage";
  // The gauge is raised and lowered under the same labels.
  EXPECT_EQ(tracer->Gauges(), (std::map<std::string, int>{{"m|openai||", 0}}));
  ASSERT_EQ(spans.Ended().size(), 1u);
  EXPECT_FALSE(spans.Ended()[0].Error);
  EXPECT_EQ(tracing::GetString(&spans.Ended()[0].Attributes, "llm.provider"), "openrouter");
}

TEST_F(OpenRouterTest, FinishReasonsAndTheirEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string end;  // the end's text
    size_t messages;
  } cases[] = {
      {"stop with usage",
       {Data(
           R"({"choices":[{"delta":{"content":"a"},"finish_reason":"tool_calls"}],"usage":{"total_tokens":4,"completion_tokens":1}})")},
       "finish reason: tool_calls",
       1},
      {"done before usage",
       {Data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"), Data("[DONE]")},
       "EOF",
       1},
      {"length",
       {Data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})")},
       "output token exceed limit",
       1},
      {"context",
       {Data(R"({"choices":[{"delta":{},"finish_reason":"context"}]})")},
       "prompt token exceed limit",
       1},
      {"unknown",
       {Data(R"({"choices":[{"delta":{},"finish_reason":"weird"}]})")},
       "AIGateway returns unknown finish reason: weird",
       1},
      {"not a text",
       {Data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":7}]})"), Data("[DONE]")},
       "EOF",
       1},
      {"usage before any finish", {Data(R"({"choices":[],"usage":{"total_tokens":4}})")}, "empty choices", 0},
      {"nothing at all", {Data(R"({"id":"x"})")}, "empty choices", 0},
      {"error chunk 429",
       {Data(R"({"error":{"code":429,"message":"slow down"}})")},
       "code:ModelLimitError message:slow down taskid: requestid:",
       0},
      {"error chunk",
       {Data(R"({"error":{"code":502,"message":"upstream"}})")},
       "code:OpenRouterError message:upstream taskid: requestid:",
       0},
  };
  for (const auto& c : cases) {
    server.Push({.Events = c.events});
    auto [got, end] = drain();
    EXPECT_EQ(end.Text(), c.end) << c.name;
    EXPECT_EQ(got.size(), c.messages) << c.name;
  }
  EXPECT_TRUE(tracer->GaugesAtZero());
  EXPECT_EQ(spans.Ended().size(), std::size(cases));
}

// The answer is choice 0, wherever a chunk carries it, and a refusal is that answer's text.
TEST_F(OpenRouterTest, TheAnswerIsChoiceZeroWithItsRefusalAsText) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string text;
  } cases[] = {
      {"two choices, the second listed first",
       {Data(R"({"choices":[{"index":1,"delta":{"content":"CHOICE"}},{"index":0,"delta":{"content":"Hello"}}]})"),
        Data(R"({"choices":[{"index":1,"delta":{"content":"TWO"}}]})"),
        Data(R"({"choices":[{"index":0,"delta":{"content":" OK"},"finish_reason":"stop"}]})"), Data("[DONE]")},
       "Hello OK"},
      {"a refusal alone",
       {Data(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null,"refusal":"I can't"}}]})"),
        Data(R"({"choices":[{"index":0,"delta":{"refusal":" help with that."},"finish_reason":"stop"}]})"),
        Data("[DONE]")},
       "I can't help with that."},
      {"text, then a refusal",
       {Data(R"({"choices":[{"index":0,"delta":{"content":"Well. ","refusal":null}}]})"),
        Data(R"({"choices":[{"index":0,"delta":{"refusal":"No."},"finish_reason":"stop"}]})"), Data("[DONE]")},
       "Well. No."},
  };
  for (const auto& c : cases) {
    server.Push({.Events = c.events});
    auto [got, end] = drain();
    EXPECT_EQ(end.Text(), "EOF") << c.name;
    std::string text;
    for (const auto& m : got) text += m.Text();
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST_F(OpenRouterTest, FailedRequests) {
  struct Case {
    int status;
    const char* type;
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      {429, "application/json", R"({"error":{"code":429,"message":"rate limited"}})", "ModelLimitError",
       "rate limited"},
      {400, "application/json", R"({"error":{"code":400,"message":"bad"}})", "OpenRouterError", "bad"},
      {500, "text/plain", "down", "OpenRouterError", "down"},
      {200, "application/json", R"({"id":"x"})", "OpenRouterError", R"({"id":"x"})"},
  };
  for (const auto& c : cases) {
    server.Push(
        {.Status = c.status, .ContentType = c.type, .Events = {c.body}, .Headers = {{"Retry-After", "2"}}});
    auto [got, end] = drain();
    const auto* e = base::As<llm::Error>(end);
    ASSERT_TRUE(e) << end.Text();
    EXPECT_EQ(e->Code, c.code) << c.body;
    EXPECT_EQ(e->Message, c.message) << c.body;
    EXPECT_EQ(e->RetryAfterMs, 2000) << c.body;
  }
  EXPECT_TRUE(tracer->GaugesAtZero());
  auto ended = spans.Ended();
  ASSERT_EQ(ended.size(), std::size(cases));
  for (const auto& s : ended) EXPECT_TRUE(s.Error);
}

TEST_F(OpenRouterTest, TheUserEndpointGuardRefusesLinkLocal) {
  auto c = NewClient("http://169.254.169.254/", "sk-or");
  c->SetTracer(tracer);
  auto s = c->ChatModel(NewChatModelConfigFromOptions({.Provider = "or", .Name = "m"}))
               ->Generate(ctx, {UserMessage("hi")}, {});
  const base::Error err = s->Delta().Err;
  const auto* e = base::As<llm::Error>(err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "OpenRouterError");
  EXPECT_EQ(e->Message, "endpoint resolved to a private IP address, request blocked");
  EXPECT_OK(s->Close());
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(tracer->GaugesAtZero());
}

TEST(OpenRouterClientTest, ServesChatOnlyUnderItsOwnName) {
  auto c = NewClient("https://openrouter.ai", "k");
  EXPECT_EQ(c->Vender(), "openrouter");
  auto chat = c->ChatModel(NewChatModelConfigFromOptions({.Provider = "or", .Name = "m"}));
  EXPECT_EQ(chat->Vender(), "openrouter");
  EXPECT_EQ(c->ImageModel(llm::ModelConfig(llm::ModelConfigFields{.kind = "image", .name = "i"}))->Name(),
            "i");
  auto invalid = c->ChatModel(llm::ModelConfig(llm::ModelConfigFields{.kind = "chat_x", .name = "n"}));
  EXPECT_EQ(invalid->Generate(base::Context::Background(), {}, {})->Delta().Err.Text(), "invalid model: n");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::openrouter
