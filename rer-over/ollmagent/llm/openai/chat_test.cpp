// The OpenAI-compatible chat model over a real event-stream server on 127.0.0.1: the request it
// sends, its failures, the live-stream gauge and the span of each request, and the after-finish
// hook's one second request.
#include "rer-over/ollmagent/llm/openai/chat.h"

#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/openai/adapter_testing.h"
#include "rer-over/ollmagent/llm/request_bytes_testing.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::openai {
namespace {

using adaptertesting::Data;
using adaptertesting::EventServer;
using adaptertesting::PlainSender;
using adaptertesting::RecordingTracer;
using adaptertesting::SpanRecorder;

ModelConfig openaiChatConfig(std::string name, bool multimodal = false) {
  return NewChatModelConfigFromOptions(
      {.Provider = "acme", .Name = std::move(name), .SupportMultimodal = multimodal});
}

class OpenAIChatTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> client(std::string token = "sk-1", std::string endpoint = "") {
    auto c =
        NewClient("acme", endpoint.empty() ? server.URL("/v1") : endpoint, std::move(token), PlainSender());
    c->SetTracer(tracer);
    return c;
  }
  llm::ChatModelPtr model(std::string token = "sk-1") {
    return client(std::move(token))->ChatModel(openaiChatConfig("m1"));
  }

  EventServer server{"/v1/chat/completions"};
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>();
  SpanRecorder spans;
  base::Context ctx = base::Context::Background();
};

// drain reads a stream to its end and closes it: the messages' texts and the end.
std::pair<std::string, base::Error> openaiDrain(llm::ChatStreamPtr s) {
  std::string text;
  base::Error end;
  for (;;) {
    Piece p = s->Delta();
    if (p.Err) {
      end = p.Err;
      break;
    }
    text += p.Message.Text();
  }
  EXPECT_OK(s->Close());
  return {text, end};
}

TEST_F(OpenAIChatTest, TheRequestBody) {
  server.Push({.Events = {Data("[DONE]")}});
  Parameters p;
  p.MaxTokens = 100;
  p.Stop = {"END"};
  p.ToolChoice = " auto ";
  p.ParallelToolCalls = false;
  p.ExtendedArguments["model"] = "m-override";
  p.ExtendedArguments["resource_type"] = "doc";
  (void)openaiDrain(model()->Generate(ctx, {UserMessage("hi")}, p));
  p.Thinking = "disabled";
  p.ReasoningEffort = "high";
  (void)openaiDrain(model()->Generate(ctx, {UserMessage("hi")}, p));
  p.Thinking = "enabled";
  (void)openaiDrain(model()->Generate(ctx, {UserMessage("hi")}, p));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Body,
            R"({"max_tokens":100,"messages":[{"role":"user","content":"hi"}],"model":"m-override",)"
            R"("parallel_tool_calls":false,"resource_type":"doc","stop":["END"],"stream":true,)"
            R"("stream_options":{"include_usage":true},"thinking":{"type":""},"tool_choice":"auto"})");
  EXPECT_NE(seen[1].Body.find(R"("thinking":{"type":"disabled"})"), std::string::npos) << seen[1].Body;
  EXPECT_EQ(seen[1].Body.find("reasoning_effort"), std::string::npos) << "only with thinking enabled";
  EXPECT_NE(seen[2].Body.find(R"("reasoning_effort":"high")"), std::string::npos) << seen[2].Body;
  EXPECT_EQ(seen[0].Headers["authorization"], "Bearer sk-1");
  EXPECT_EQ(seen[0].Headers["content-type"], "application/json");
}

TEST_F(OpenAIChatTest, ToolsAndExtendedArgumentsAreSentExactly) {
  server.Push({.Events = {Data("[DONE]")}});
  Parameters p;
  p.Tools = {testing::declaredTool()};
  p.ExtendedArguments = testing::freeArguments();
  (void)openaiDrain(model()->Generate(ctx, {UserMessage("hi")}, p));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body,
            R"({"aa_first":{"k2":1,"k1":[1.5,-9223372036854775808,18446744073709551615,true,null]},)"
            R"("messages":[{"role":"user","content":"hi"}],"mm":-3,"model":"m1","stream":true,)"
            R"("stream_options":{"include_usage":true},"thinking":{"type":""},"tools":[)" +
                std::string(testing::kSentTool) + R"(],"zz_last":"é\u003c\u003e\u0026\u2028\""})");
}

TEST(OpenAIThinkingTest, MiniMaxModelsThinkAdaptively) {
  struct Case {
    const char* model;
    const char* asked;
    const char* sent;
  } cases[] = {{"MiniMax-M3.1", "disabled", "adaptive"}, {"minimax-m3-1-pro", "", "adaptive"},
               {"MiniMax-M3", "enabled", "adaptive"},    {"MiniMax-M3", "disabled", "disabled"},
               {"gpt-x", "enabled", "enabled"},          {"gpt-x", "", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(ResolveThinkingType(c.model, c.asked), c.sent) << c.model << " " << c.asked;
}

TEST_F(OpenAIChatTest, HeadersEndpointAndToken) {
  server.Push({.Events = {Data("[DONE]")}});
  auto c = client("", server.URL("/v1//"));
  http::Header extra;
  extra.Set("Content-Type", "application/json; charset=utf-8");
  extra.Set("Authorization", "Bearer from-header");
  extra.Set("X-Team", "blue");
  c->WithHeaders(extra);
  (void)openaiDrain(c->ChatModel(openaiChatConfig("m1"))->Generate(ctx, {UserMessage("hi")}, {}));
  c->WithHeaders(std::nullopt);
  auto withToken = client("sk-2", server.URL("/v1//"));
  withToken->WithHeaders(extra);
  (void)openaiDrain(withToken->ChatModel(openaiChatConfig("m1"))->Generate(ctx, {UserMessage("hi")}, {}));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Path, "/v1/chat/completions") << "every trailing slash goes";
  EXPECT_EQ(seen[0].Headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(seen[0].Headers["authorization"], "Bearer from-header")
      << "no token: nothing of ours replaces it";
  EXPECT_EQ(seen[0].Headers["x-team"], "blue");
  EXPECT_EQ(seen[1].Headers["authorization"], "Bearer sk-2")
      << "extra headers cannot replace the bearer token";
}

TEST_F(OpenAIChatTest, NoTokenNoAuthorization) {
  server.Push({.Events = {Data("[DONE]")}});
  (void)openaiDrain(model("")->Generate(ctx, {UserMessage("hi")}, {}));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Headers.count("authorization"), 0u);
}

// A status other than 200 fails with a JSON body as its message; a JSON document that is no answer
// cannot be read, and says so.
TEST_F(OpenAIChatTest, AnswersThatAreNotEventStreamsFail) {
  struct Case {
    int status;
    const char* type;
    std::map<std::string, std::string> headers;
    int64_t retryAfterMs;
    std::string message;
    bool final;
  } cases[] = {{200, "application/json", {}, 0,
                R"(read answer: decode ChatResponse.error: want an object, got a string; the answer began: {"error":"busy"})", true},
               {429, "application/json", {{"Retry-After", "7"}}, 7000, R"({"error":"busy"})", false}};
  for (const auto& c : cases) {
    server.Push(
        {.Status = c.status, .ContentType = c.type, .Events = {R"({"error":"busy"})"}, .Headers = c.headers});
    auto [text, end] = openaiDrain(model()->Generate(ctx, {UserMessage("hi")}, {}));
    const auto* e = base::As<llm::Error>(end);
    ASSERT_TRUE(e) << end.Text();
    EXPECT_EQ(e->Code, "OpenAIError");
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->HTTPCode, 0) << "the status is not filled in";
    EXPECT_EQ(e->RetryAfterMs, c.retryAfterMs);
    EXPECT_EQ(base::Is(end, ErrNotWorthRepeating), c.final);
  }
  EXPECT_TRUE(tracer->GaugesAtZero());
  auto ended = spans.Ended();
  ASSERT_EQ(ended.size(), 2u);
  for (const auto& s : ended) EXPECT_EQ(s.Name, "LLMGenerate");
  // The JSON document that is no answer was read as a whole answer; the error status failed at once.
  EXPECT_TRUE(ended[1].Error);
}

// A media type is matched as HTTP compares it: in any letter case, with parameters.
TEST_F(OpenAIChatTest, MediaTypesAreMatchedAsHTTPComparesThem) {
  const std::vector<std::string> stream = {
      Data(R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"streamed"},"finish_reason":"stop"}]})"),
      Data("[DONE]")};
  const std::vector<std::string> whole = {
      R"({"object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"whole"},"finish_reason":"stop"}]})"};
  struct Case {
    std::string contentType;
    std::vector<std::string> events;
    std::string text, refused;  // the text read, or the start of the error
  } cases[] = {
      {"Text/Event-Stream; charset=UTF-8", stream, "streamed", ""},
      {"TEXT/EVENT-STREAM", stream, "streamed", ""},
      {"Application/Json", whole, "whole", ""},
      {"application/x-ndjson", whole, "", "read answer: want an event stream, got application/x-ndjson"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    server.Push({.ContentType = c.contentType, .Events = c.events});
    auto [text, end] = openaiDrain(model()->Generate(ctx, {UserMessage("hi")}, {}));
    EXPECT_EQ(text, c.text);
    if (c.refused.empty()) {
      EXPECT_TRUE(FindFinishError(end)) << end.Text();
    } else {
      const auto* e = base::As<llm::Error>(end);
      ASSERT_TRUE(e) << end.Text();
      EXPECT_TRUE(e->Message.starts_with(c.refused)) << e->Message;
    }
  }
}

// An answer given whole as application/json is read as the one answer it is: its text, reasoning,
// numbered calls, finish and usage.
TEST_F(OpenAIChatTest, AWholeJSONAnswerIsReadAsOneAnswer) {
  server.Push({.ContentType = "application/json; charset=utf-8",
               .Events = {"{\n  \"id\": \"chatcmpl-1\",\n  \"object\": \"chat.completion\",\n  \"model\": \"m-real\",\n"
                          "  \"choices\": [{\"index\": 0, \"message\": {\"role\": \"assistant\", \"content\": \"Let me look\","
                          " \"reasoning_content\": \"plan\", \"tool_calls\": ["
                          "{\"id\": \"call_1\", \"type\": \"function\", \"function\": {\"name\": \"look\", \"arguments\": \"{\\\"q\\\":1}\"}},"
                          "{\"id\": \"call_2\", \"type\": \"function\", \"function\": {\"name\": \"find\", \"arguments\": \"{}\"}}]},"
                          " \"logprobs\": null, \"finish_reason\": \"tool_calls\"}],\n"
                          "  \"usage\": {\"prompt_tokens\": 9, \"completion_tokens\": 3, \"total_tokens\": 12}\n}\n"}});
  auto stream = model()->Generate(ctx, {UserMessage("hi")}, {});
  std::vector<Message> got;
  base::Error end;
  for (;;) {
    Piece p = stream->Delta();
    if (p.Err) {
      end = p.Err;
      break;
    }
    got.push_back(std::move(p.Message));
  }
  EXPECT_OK(stream->Close());
  ASSERT_EQ(got.size(), 1u) << end.Text();
  EXPECT_EQ(got[0].Text(), "Let me look");
  EXPECT_EQ(got[0].ReasoningContent, "plan");
  ASSERT_EQ(got[0].ToolCalls.size(), 2u);
  EXPECT_EQ(got[0].ToolCalls[0],
            (ToolCall{.Type = "function", .ID = "call_1", .Index = 0, .Function = {"look", R"({"q":1})"}, .ThoughtSignature = ""}));
  EXPECT_EQ(got[0].ToolCalls[1].Index, 1);
  auto f = FindFinishError(end);
  ASSERT_TRUE(f) << end.Text();
  EXPECT_EQ(f->ReasonText(), "tool_calls");
  EXPECT_EQ(f->ExternalID, "chatcmpl-1");
  EXPECT_EQ(f->Usage.TotalTokens, 12);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(tracer->GaugesAtZero());
}

// Failures as the endpoint reports them: the endpoint's own error object is the message, and a
// request it refuses as invalid or too large, or an answer over the bound of one event, is marked
// not worth repeating; a rate limit or a server error is not.
TEST_F(OpenAIChatTest, FailuresCarryTheEndpointsWordsAndSayWhetherToAskAgain) {
  const std::string chunk = Data(R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"x"}}]})");
  struct Case {
    const char* name;
    adaptertesting::EventServer::Answer answer;
    std::string message;  // the model error's message, or a text it contains
    bool final;
    int64_t retryAfterMs;
  } cases[] = {
      {"an invalid request",
       {.Status = 400, .ContentType = "application/json",
        .Events = {R"({"error":{"message":"bad role","type":"invalid_request_error","param":"messages","code":null}})"}},
       R"({"error":{"message":"bad role","type":"invalid_request_error","param":"messages","code":null}})", true, 0},
      {"a request too large", {.Status = 413, .ContentType = "text/plain", .Events = {"too large"}},
       "413 Request Entity Too Large: too large", true, 0},
      {"a refused key",
       {.Status = 401, .ContentType = "application/json",
        .Events = {R"({"error":{"message":"Incorrect API key provided: sk-e2e***","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})"}},
       R"({"error":{"message":"Incorrect API key provided: sk-e2e***","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
       true, 0},
      {"a refused permission", {.Status = 403, .ContentType = "text/plain", .Events = {"Forbidden"}}, "403 Forbidden: Forbidden",
       true, 0},
      {"a proxy's page",
       {.Status = 502, .ContentType = "text/html",
        .Events = {"<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>"
                   "<script>var x = '<b>';</script><p>Try&nbsp;again &amp; again</p></body>\r\n</html>"}},
       "502 Bad Gateway: 502 Bad Gateway 502 Bad Gateway Try again & again", false, 0},
      {"an error status with nothing in it", {.Status = 503, .ContentType = "text/plain", .Events = {""}},
       "503 Service Unavailable", false, 0},
      {"a rate limit", {.Status = 429, .ContentType = "application/json", .Events = {R"({"error":{"type":"rate_limit_error"}})"}, .Headers = {{"Retry-After", "2"}}},
       R"({"error":{"type":"rate_limit_error"}})", false, 2000},
      {"a server error", {.Status = 500, .ContentType = "text/plain", .Events = {"boom"}}, "500 Internal Server Error: boom",
       false, 0},
      {"an error object in the stream, too large an input",
       {.Events = {chunk, Data(R"({"error":{"message":"maximum context length is 8192 tokens","type":"invalid_request_error","code":"context_length_exceeded"}})")}},
       R"({"error":{"message":"maximum context length is 8192 tokens","type":"invalid_request_error","code":"context_length_exceeded"}})",
       true, 0},
      {"an error object in the stream, a null code",
       {.Events = {chunk, Data(R"({"error":{"message":"overloaded","type":"server_error","code":null}})")}},
       R"({"error":{"message":"overloaded","type":"server_error","code":null}})", false, 0},
      {"an error object in the stream, a numeric code",
       {.Events = {Data(R"({"error":{"message":"busy","code":503}})")}}, R"({"error":{"message":"busy","code":503}})", false, 0},
      {"an event over the bound", {.Events = {chunk, "data: \"" + std::string(pkg::sse::kMaxMessageSize, 'a') + "\"\n\n"}},
       "event longer than 4194304 bytes", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Push(c.answer);
    auto [text, end] = openaiDrain(model()->Generate(ctx, {UserMessage("hi")}, {}));
    const auto* e = base::As<llm::Error>(end);
    ASSERT_TRUE(e) << end.Text();
    EXPECT_EQ(e->Code, "OpenAIError");
    EXPECT_NE(e->Message.find(c.message), std::string::npos) << e->Message;
    if (c.answer.Status != 200 && c.answer.ContentType != "application/json") {
      EXPECT_EQ(e->Message, c.message) << "a body that is not JSON is its status and a plain excerpt";
    }
    EXPECT_EQ(base::Is(end, ErrNotWorthRepeating), c.final);
    EXPECT_EQ(e->RetryAfterMs, c.retryAfterMs);
    if (c.answer.Status == 401 || c.answer.Status == 403) {
      const auto* refused = base::As<RefusedError>(end);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->Refused, c.answer.Status == 401 ? Refusal::Key : Refusal::Permission);
      EXPECT_EQ(refused->Model, "m1");
    }
  }
  EXPECT_TRUE(tracer->GaugesAtZero());
}

TEST_F(OpenAIChatTest, TheGaugeIsUpWhileTheAnswerStreams) {
  server.Push({.Events = {Data(R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"a"}}]})"),
                          Data(R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"b"}}]})"),
                          Data("[DONE]")},
               .PauseBefore = 1});
  auto stream = model()->Generate(ctx, {UserMessage("hi")}, {});
  Piece first = stream->Delta();
  ASSERT_OK(first.Err);
  EXPECT_EQ(first.Message.Text(), "a");
  EXPECT_EQ(tracer->Gauges(), (std::map<std::string, int>{{"m1|openai||", 1}}));
  EXPECT_TRUE(spans.Ended().empty());
  server.Resume();
  auto [rest, end] = openaiDrain(std::move(stream));
  EXPECT_EQ(rest, "b");
  EXPECT_TRUE(IsFinishError(end));
  EXPECT_TRUE(tracer->GaugesAtZero());
  ASSERT_EQ(spans.Ended().size(), 1u);
  EXPECT_EQ(tracing::GetString(&spans.Ended()[0].Attributes, "llm.provider"), "openai");
  EXPECT_EQ(tracing::GetString(&spans.Ended()[0].Attributes, "llm.model"), "m1");
}

TEST_F(OpenAIChatTest, TheUserEndpointGuardRefusesLinkLocal) {
  auto c = NewClient("acme", "http://169.254.169.254/v1", "sk-1");  // the shipped sender
  c->SetTracer(tracer);
  auto [text, end] =
      openaiDrain(c->ChatModel(openaiChatConfig("m1"))->Generate(ctx, {UserMessage("hi")}, {}));
  const auto* e = base::As<llm::Error>(end);
  ASSERT_TRUE(e) << end.Text();
  EXPECT_EQ(e->Code, "OpenAIError");
  EXPECT_EQ(e->Message, "endpoint resolved to a private IP address, request blocked");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(tracer->GaugesAtZero());
  ASSERT_EQ(spans.Ended().size(), 1u);
}

TEST_F(OpenAIChatTest, ModelsOfOtherKindsAreInvalid) {
  auto c = client();
  auto cfg = llm::ModelConfig(llm::ModelConfigFields{.kind = "image", .name = "pic"});
  auto [text, end] = openaiDrain(c->ChatModel(cfg)->Generate(ctx, {UserMessage("hi")}, {}));
  EXPECT_EQ(end.Text(), "invalid model: pic");
  EXPECT_EQ(c->VideoModel(cfg)->Name(), "pic");
  EXPECT_TRUE(server.Requests().empty());
}

// ---- the after-finish hook

class OpenAIHookTest : public OpenAIChatTest {
 protected:
  llm::ChatModelPtr hooked(std::optional<AfterFinishRetry> retry, base::Error fail = {}) {
    auto c = client();
    c->WithAfterFinish(
        [this, retry, fail](const base::Context&,
                            const AfterFinish& in) -> base::Result<std::optional<AfterFinishRetry>> {
          seen.push_back(in);
          if (fail) return std::unexpected(fail);
          return retry;
        });
    return c->ChatModel(openaiChatConfig("m1"));
  }
  std::vector<AfterFinish> seen;
};

TEST_F(OpenAIHookTest, AnEmptyAnswerIsAskedAgainOnceAndTheFirstRequestIsClosed) {
  server.Push(
      {.Events = {
           Data(R"({"object":"chat.completion.chunk","choices":[{"delta":{},"finish_reason":"stop"}]})"),
           Data("[DONE]")}});
  server.Push(
      {.Events =
           {Data(
                R"({"id":"second","object":"chat.completion.chunk","choices":[{"delta":{"content":"again"}}]})"),
            Data("[DONE]")},
       .PauseBefore = 1});
  AfterFinishRetry retry{.Messages = {UserMessage("say something")}, .Params = {}};
  auto stream = hooked(retry)->Generate(ctx, {UserMessage("hi")}, {});
  Piece p = stream->Delta();
  ASSERT_OK(p.Err);
  EXPECT_EQ(p.Message.Text(), "") << "the first answer's finish chunk, with nothing in it";
  p = stream->Delta();
  ASSERT_OK(p.Err);
  EXPECT_EQ(p.Message.Text(), "again");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Finish, FinishReason::Stop);
  EXPECT_EQ(seen[0].Messages.size(), 1u);
  EXPECT_TRUE(seen[0].Text.empty());
  // The first request is over: its gauge and span are back while the second streams.
  EXPECT_EQ(tracer->Gauges(), (std::map<std::string, int>{{"m1|openai||", 1}}));
  EXPECT_EQ(spans.Ended().size(), 1u);
  EXPECT_EQ(tracer->Requests(), 1);
  server.Resume();
  auto [rest, end] = openaiDrain(std::move(stream));
  auto f = FindFinishError(end);
  ASSERT_TRUE(f) << end.Text();
  EXPECT_EQ(f->ExternalID, "second");
  EXPECT_EQ(seen.size(), 1u) << "the second answer is never asked again";
  EXPECT_TRUE(tracer->GaugesAtZero());
  EXPECT_EQ(spans.Ended().size(), 2u);
  EXPECT_EQ(tracer->Requests(), 2);
  auto bodies = server.Requests();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].Body.find("say something"), std::string::npos);
}

TEST_F(OpenAIHookTest, TheHookIsNotAskedAfterOutputAndItsErrorEndsTheStream) {
  server.Push({.Events = {Data(R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"x"}}]})"),
                          Data("[DONE]")}});
  auto [text, end] = openaiDrain(hooked(AfterFinishRetry{})->Generate(ctx, {UserMessage("hi")}, {}));
  EXPECT_EQ(text, "x");
  EXPECT_TRUE(IsFinishError(end));
  EXPECT_TRUE(seen.empty());

  // The same answer with its body cut before "[DONE]" and before any finish reason: the stream
  // fails, so that the part said is taken for no answer.
  server.Push(
      {.Events = {Data(R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"x"}}]})")}});
  auto [cutText, cut] = openaiDrain(hooked(AfterFinishRetry{})->Generate(ctx, {UserMessage("hi")}, {}));
  EXPECT_EQ(cutText, "x");
  const auto* e = base::As<Error>(cut);
  ASSERT_NE(e, nullptr) << cut.Text();
  EXPECT_EQ(e->Code, "GatewayError");
  EXPECT_EQ(e->Message, "stream closed before finish_reason");
  EXPECT_TRUE(seen.empty());

  server.Push({.Events = {Data("[DONE]")}});
  auto [none, failed] =
      openaiDrain(hooked(std::nullopt, base::New("hook says no"))->Generate(ctx, {UserMessage("hi")}, {}));
  EXPECT_EQ(failed.Text(), "hook says no");
  ASSERT_EQ(seen.size(), 1u);

  seen.clear();
  auto [nothing, finished] = openaiDrain(hooked(std::nullopt)->Generate(ctx, {UserMessage("hi")}, {}));
  const auto* empty = base::As<Error>(finished);
  ASSERT_NE(empty, nullptr) << finished.Text();
  EXPECT_EQ(empty->Message, "the model returned an empty answer") << "no retry: the answer ends empty as it was";
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(tracer->GaugesAtZero());
  EXPECT_EQ(spans.Ended().size(), 4u);
}

TEST_F(OpenAIHookTest, ARefusalIsAnAnswerAndIsNeverAskedAgain) {
  server.Push(
      {.Events = {
           Data(R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant",)"
                R"("content":null,"refusal":"I can't help with that."},"finish_reason":null}]})"),
           Data(
               R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
           Data("[DONE]")}});
  auto [text, end] = openaiDrain(hooked(AfterFinishRetry{.Messages = {UserMessage("again")}, .Params = {}})
                                     ->Generate(ctx, {UserMessage("hi")}, {}));
  EXPECT_EQ(text, "I can't help with that.");
  auto f = FindFinishError(end);
  ASSERT_TRUE(f) << end.Text();
  EXPECT_EQ(f->ReasonText(), "stop");
  EXPECT_TRUE(seen.empty()) << "the refusal is output, not an empty answer";
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(OpenAIHookTest, AFailedSecondRequestEndsTheStreamWithItsError) {
  server.Push({.Events = {Data("[DONE]")}});
  server.Push({.Status = 503, .ContentType = "text/plain", .Events = {"down"}});
  auto [text, end] = openaiDrain(hooked(AfterFinishRetry{.Messages = {UserMessage("again")}, .Params = {}})
                                     ->Generate(ctx, {UserMessage("hi")}, {}));
  const auto* e = base::As<llm::Error>(end);
  ASSERT_TRUE(e) << end.Text();
  EXPECT_EQ(e->Message, "503 Service Unavailable: down");
  EXPECT_TRUE(tracer->GaugesAtZero());
  EXPECT_EQ(spans.Ended().size(), 2u);
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::openai
