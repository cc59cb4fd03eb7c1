// Reading a chat-completions answer: chunks into partial messages, the finish, the error chunk,
// skipped keep-alive events, and the metrics the reader reports when it is closed; recorded answers
// of every form an endpoint streams (a refusal, several choices, tool calls in small pieces).
#include "rer-over/ollmagent/llm/openai/reader.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "rer-over/ollmagent/llm/finish.h"
#include "rer-over/ollmagent/llm/openai/adapter_testing.h"
#include "rer-over/ollmagent/llm/openai/user_endpoint.h"
#include "rer-over/pkg/httpclient/core/http.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::openai {
namespace {

using adaptertesting::Data;
using adaptertesting::RecordingTracer;

struct openaiRead {
  std::vector<Message> messages;
  base::Error end;
};

// openaiReadAll reads body to its end through a stream without a model, then closes it.
openaiRead openaiReadAll(std::string body, const std::shared_ptr<RecordingTracer>& tracer) {
  auto head = std::make_shared<std::string>();
  auto reader = NewReader(userendpoint::NewHeadRecorder(pkg::httpclient::core::StringBody(std::move(body)), head),
                          ReaderOptions{.Ctx = base::Context::Background(),
                                        .Model = "m1",
                                        .ProductName = "p",
                                        .IntentionCode = "i",
                                        .ResourceType = "",
                                        .Start = base::RealClock().Now(),
                                        .Tracer = tracer,
                                        .SceneAgent = "",
                                        .ScenePlan = "",
                                        .Clock = nullptr});
  ChatStream stream(nullptr, base::Context::Background(), {}, {}, 0, std::move(reader), nullptr, head);
  openaiRead out;
  for (;;) {
    Piece p = stream.Delta();
    if (p.Err) {
      out.end = p.Err;
      break;
    }
    out.messages.push_back(std::move(p.Message));
  }
  EXPECT_OK(stream.Close());
  return out;
}

TEST(OpenAIReaderTest, TheEndIsAStopFinishWithTheLastIdAndUsage) {
  auto tracer = std::make_shared<RecordingTracer>();
  const std::string body =
      Data(
          R"({"id":"r1","model":" m-real ","object":"chat.completion.chunk","choices":[{"delta":{"content":"hel","reasoning_content":"why"}}]})") +
      Data(
          R"({"id":"r2","object":"chat.completion.chunk","choices":[{"delta":{"content":"lo","tool_calls":[{"index":1,"id":"t1","type":"function","function":{"name":"f","arguments":"{\"a\""}}]}}]})") +
      Data(
          R"({"id":"","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":4,"total_tokens":14,)"
          R"("cached_tokens":2,"prompt_tokens_details":{"cached_tokens":7}}})") +
      Data("[DONE]") + Data(R"({"choices":[{"delta":{"content":"after the end"}}]})");
  auto got = openaiReadAll(body, tracer);
  ASSERT_EQ(got.messages.size(), 2u) << "the usage-only chunk is not handed out";
  EXPECT_EQ(got.messages[0].Text(), "hel");
  EXPECT_EQ(got.messages[0].ReasoningContent, "why");
  EXPECT_EQ(got.messages[1].Text(), "lo");
  ASSERT_EQ(got.messages[1].ToolCalls.size(), 1u);
  EXPECT_EQ(
      got.messages[1].ToolCalls[0],
      (ToolCall{
          .Type = "function", .ID = "t1", .Index = 1, .Function = {"f", "{\"a\""}, .ThoughtSignature = ""}));

  auto f = FindFinishError(got.end);
  ASSERT_TRUE(f) << got.end.Text();
  EXPECT_EQ(f->ReasonText(), "stop");
  EXPECT_EQ(f->Cause, ErrNormalStop);
  EXPECT_EQ(f->ExternalID, "r2");
  EXPECT_EQ(f->ResponseModel, "m-real");
  EXPECT_EQ(f->Usage.TotalTokens, 14);
  ASSERT_TRUE(f->Usage.CacheTokens);
  EXPECT_EQ(f->Usage.CacheTokens->CachedTokens, 7) << "prompt_tokens_details wins";

  EXPECT_EQ(tracer->Tokens("custom_model_openai/total_tokens"), 14);
  EXPECT_EQ(tracer->Tokens("custom_model_openai/cached_tokens"), 7);
  EXPECT_EQ(tracer->Requests(), 1);
  EXPECT_EQ(tracer->TTFB(), 1);
  ASSERT_EQ(tracer->Durations().size(), 1u);
  EXPECT_EQ(tracer->Durations()[0].FinishReason, "stop");
  EXPECT_EQ(tracer->Durations()[0].Err, "");
  EXPECT_EQ(tracer->Gauges(), (std::map<std::string, int>{{"m1|openai|p|i", -1}}))
      << "the reader lowers the gauge the chat model raised";
}

TEST(OpenAIReaderTest, AKeepAliveEventDoesNotEndTheAnswer) {
  auto tracer = std::make_shared<RecordingTracer>();
  const std::string body =
      Data(R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"one"}}]})") +
      "event: ping\n\n" + ": comment\n\n" + "data: \n\n" +
      Data(
          R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"two"},"finish_reason":"length"}]})");
  auto got = openaiReadAll(body, tracer);
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_EQ(got.messages[1].Text(), "two");
  EXPECT_EQ(got.messages[1].FinishReasonText(), "length");
  auto f = FindFinishError(got.end);
  ASSERT_TRUE(f) << got.end.Text();
  EXPECT_EQ(f->ReasonText(), "length");
  EXPECT_FALSE(f->Cause) << "only a stop has the normal stop as cause";
  EXPECT_EQ(tracer->Durations()[0].FinishReason, "length");
}

TEST(OpenAIReaderTest, AnErrorChunkFailsWithItsData) {
  auto tracer = std::make_shared<RecordingTracer>();
  const std::string chunk = R"({"error":{"message":"overloaded","type":"server_error","code":"busy"}})";
  openaiRead got;
  const std::string log = testsupport::CaptureLog([&] {
    got = openaiReadAll(
        Data(R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"x"}}]})") + Data(chunk),
        tracer);
  });
  ASSERT_EQ(got.messages.size(), 1u);
  const auto* e = base::As<llm::Error>(got.end);
  ASSERT_TRUE(e) << got.end.Text();
  EXPECT_EQ(e->Code, "OpenAIError");
  EXPECT_EQ(e->Message, chunk);
  EXPECT_NE(log.find("OpenAIStreamError"), std::string::npos) << log;
  EXPECT_NE(log.find("AIGCFailed"), std::string::npos) << log;
  EXPECT_NE(tracer->Durations()[0].Err, "");
}

TEST(OpenAIReaderTest, OnlyCompletionChunksFeedTheMetrics) {
  auto tracer = std::make_shared<RecordingTracer>();
  auto got = openaiReadAll(
      Data(
          R"({"object":"other","choices":[{"delta":{"content":"x"},"finish_reason":"tool_calls"}],"usage":{"total_tokens":3}})"),
      tracer);
  ASSERT_EQ(got.messages.size(), 1u) << "the chunk still reaches the stream";
  EXPECT_EQ(FindFinishError(got.end)->ReasonText(), "tool_calls");
  EXPECT_EQ(FindFinishError(got.end)->Usage.TotalTokens, 3);
  EXPECT_EQ(tracer->TTFB(), 0);
  EXPECT_EQ(tracer->Tokens("custom_model_openai/total_tokens"), 0);
  EXPECT_EQ(tracer->Durations()[0].FinishReason, "stop") << "the metrics' reason is the reader's own";
}

// A chunk that is not one of the form cannot be read, now or when asked again; the message says
// why and quotes the chunk's start.
TEST(OpenAIReaderTest, AnUndecodableChunkEndsTheStream) {
  auto tracer = std::make_shared<RecordingTracer>();
  auto got = openaiReadAll(Data(R"({"choices":"many"})") + Data(R"({"choices":[{"delta":{"content":"x"}}]})"),
                           tracer);
  EXPECT_TRUE(got.messages.empty());
  const auto* e = base::As<llm::Error>(got.end);
  ASSERT_TRUE(e) << got.end.Text();
  EXPECT_EQ(e->Code, "OpenAIError");
  EXPECT_EQ(e->Message,
            R"(read answer: decode ChatResponse.choices: want an array, got a string; the answer began: {"choices":"many"})");
  EXPECT_TRUE(base::Is(got.end, ErrNotWorthRepeating));
}

// An answer that ends with no text, call, refusal or reasoning is no answer: an error not worth
// repeating, which quotes the body's start when nothing in it was of the form. One cut by a filter
// before it said anything says so instead, and one whose body ends after a chunk of the form, with
// neither a finish nor "[DONE]", was cut off.
TEST(OpenAIReaderTest, AnAnswerWithNothingInItIsAnError) {
  const std::string role = Data(R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})");
  auto finish = [](const std::string& reason) {
    return Data(R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":")" + reason + R"("}]})");
  };
  struct Case {
    const char* name;
    std::string body;
    std::string message;  // the error's message; empty: a finish of reason
    std::string reason;
  } cases[] = {
      {"an empty body", "", "the model returned an empty answer", ""},
      {"only the end marker", Data("[DONE]"), "the model returned an empty answer", ""},
      {"a role, then a stop", role + finish("stop") + Data("[DONE]"), "the model returned an empty answer", ""},
      {"calls announced, none made", role + finish("tool_calls") + Data("[DONE]"), "the model returned an empty answer", ""},
      {"usage alone", Data(R"({"object":"chat.completion.chunk","choices":[],"usage":{"total_tokens":3}})") + Data("[DONE]"),
       "the model returned an empty answer", ""},
      {"records of no kind the form has", Data(R"({"result":"ok"})") + Data(R"({"result":"more"})"),
       R"(the model returned an empty answer; the answer began: data: {"result":"ok"} data: {"result":"more"})", ""},
      {"a body that is no event stream", "Hello,\n  world", "the model returned an empty answer; the answer began: Hello, world", ""},
      {"filtered before it said anything", role + finish("content_filter") + Data("[DONE]"), "", "content_filter"},
      {"cut at the limit before it said anything", role + finish("length"), "", "length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = openaiReadAll(c.body, std::make_shared<RecordingTracer>());
    if (!c.reason.empty()) {
      auto f = FindFinishError(got.end);
      ASSERT_TRUE(f) << got.end.Text();
      EXPECT_EQ(f->ReasonText(), c.reason);
      continue;
    }
    const auto* e = base::As<llm::Error>(got.end);
    ASSERT_TRUE(e) << got.end.Text();
    EXPECT_EQ(e->Code, "OpenAIError");
    EXPECT_EQ(e->Message, c.message);
    EXPECT_TRUE(base::Is(got.end, ErrNotWorthRepeating));
    EXPECT_FALSE(IsFinishError(got.end));
  }
  auto cut = openaiReadAll(role, std::make_shared<RecordingTracer>());
  const auto* e = base::As<llm::Error>(cut.end);
  ASSERT_TRUE(e) << cut.end.Text();
  EXPECT_EQ(e->Code, "GatewayError") << "a body that ends after the role, unfinished, was cut off";
  EXPECT_FALSE(base::Is(cut.end, ErrNotWorthRepeating));
}

// An error object that refuses the key or its permission names the model and is not asked again.
TEST(OpenAIReaderTest, AnErrorChunkThatRefusesTheKeyNamesTheModel) {
  struct Case {
    std::string chunk;
    Refusal refused;
  } cases[] = {
      {R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})",
       Refusal::Key},
      {R"({"error":{"message":"invalid x-api-key","type":"authentication_error"}})", Refusal::Key},
      {R"({"error":{"message":"no access to the model","type":"permission_error"}})", Refusal::Permission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    auto got = openaiReadAll(Data(c.chunk), std::make_shared<RecordingTracer>());
    const auto* r = base::As<RefusedError>(got.end);
    ASSERT_TRUE(r) << got.end.Text();
    EXPECT_EQ(r->Refused, c.refused);
    EXPECT_EQ(r->Model, "m1");
    EXPECT_EQ(r->Message, c.chunk);
    EXPECT_TRUE(base::Is(got.end, ErrNotWorthRepeating));
  }
}

TEST(OpenAIReaderTest, ALeadingByteOrderMarkKeepsTheFirstChunk) {
  auto got = openaiReadAll("\xEF\xBB\xBF" +
                               Data(R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"Hello "}}]})") +
                               Data(R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"there"},"finish_reason":"stop"}]})") +
                               Data("[DONE]"),
                           std::make_shared<RecordingTracer>());
  std::string text;
  for (const auto& m : got.messages) text += m.Text();
  EXPECT_EQ(text, "Hello there");
  auto f = FindFinishError(got.end);
  ASSERT_TRUE(f) << got.end.Text();
  EXPECT_EQ(f->ReasonText(), "stop");
}

// openaiAnswer is what a consumer makes of a whole answer: the texts joined, the tool calls joined
// by index ("id name args" each), the finish reason and the usage's total.
struct openaiAnswer {
  std::string text;
  std::string reasoning;
  std::vector<std::string> calls;
  std::string finish;
  int64_t total = 0;
};
openaiAnswer openaiAnswerOf(const openaiRead& got) {
  openaiAnswer a;
  std::vector<ToolCall> fragments;
  for (const auto& m : got.messages) {
    a.text += m.Text();
    a.reasoning += m.ReasoningContent;
    fragments.insert(fragments.end(), m.ToolCalls.begin(), m.ToolCalls.end());
  }
  for (const auto& c : IndexBasedToolCallsProcessor()->Process(base::Context::Background(), fragments))
    a.calls.push_back(c.ID + " " + c.Function.Name + " " + c.Function.Arguments);
  if (auto f = FindFinishError(got.end)) {
    a.finish = f->ReasonText();
    a.total = f->Usage.TotalTokens;
  }
  return a;
}

// Answers as a chat-completions endpoint streams them, chunk by chunk in the published form
// (nulls, logprobs, fields this reader does not know), and what the user is shown of each.
TEST(OpenAIReaderTest, RecordedAnswersReadAsTheModelMeantThem) {
  const std::string head = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
                           R"("model":"gpt-x","system_fingerprint":"fp_1","service_tier":"default",)";
  auto chunk = [&](const std::string& choices, const std::string& usage = "null") {
    return Data(head + R"("choices":)" + choices + R"(,"usage":)" + usage + "}");
  };
  auto delta = [](const std::string& d, const std::string& finish = "null", int index = 0) {
    return R"({"index":)" + std::to_string(index) + R"(,"delta":)" + d +
           R"(,"logprobs":null,"finish_reason":)" + finish + "}";
  };
  // argsDelta is a delta of nothing but a piece of one call's arguments.
  auto argsDelta = [](int index, const std::string& args) {
    return R"({"role":null,"content":null,"tool_calls":[{"index":)" + std::to_string(index) +
           R"(,"function":{"arguments":)" + base::json::Quote(args) + "}}]}";
  };
  const std::string usage = R"({"prompt_tokens":9,"completion_tokens":5,"total_tokens":14,)"
                            R"("prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},)"
                            R"("completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0}})";
  const std::string usageOnly = chunk("[]", usage);
  const std::string stop = chunk("[" + delta("{}", R"("stop")") + "]");

  // callStart is the chunk that names a call, its arguments still empty.
  auto callStart = [&](int index, const std::string& id, const std::string& name) {
    return chunk("[" +
                 delta(R"({"role":"assistant","content":null,"tool_calls":[{"index":)" +
                       std::to_string(index) + R"(,"id":")" + id +
                       R"(","type":"function","function":{"name":")" + name + R"(","arguments":""}}]})") +
                 "]");
  };

  std::string oneCharArgs = callStart(0, "call_a", "look");
  for (char c : std::string(R"({"q":"ab"})"))
    oneCharArgs += chunk("[" + delta(argsDelta(0, std::string(1, c))) + "]");
  oneCharArgs += chunk("[" + delta("{}", R"("tool_calls")") + "]") + usageOnly + Data("[DONE]");

  std::string interleaved = callStart(0, "call_a", "look") + callStart(1, "call_b", "find");
  for (const auto& [i, part] : std::vector<std::pair<int, std::string>>{
           {0, R"({"q":)"}, {1, R"({"p":)"}, {0, R"("x"})"}, {1, R"(2})"}})
    interleaved += chunk("[" + delta(argsDelta(i, part)) + "]");
  interleaved += chunk("[" + delta("{}", R"("tool_calls")") + "]") + Data("[DONE]");

  struct Case {
    const char* name;
    std::string body;
    openaiAnswer want;
  } cases[] = {
      {"a refusal alone is the answer's text",
       chunk("[" + delta(R"({"role":"assistant","content":null,"refusal":""})") + "]") +
           chunk("[" + delta(R"({"refusal":"I'm sorry, "})") + "]") +
           chunk(
               R"([{"index":0,"delta":{"refusal":"I can't help with that."},)"
               R"("logprobs":{"content":null,"refusal":[{"token":"I","logprob":-0.1,"bytes":[73],"top_logprobs":[]}]},)"
               R"("finish_reason":null}])") +
           stop + usageOnly + Data("[DONE]"),
       {.text = "I'm sorry, I can't help with that.",
        .reasoning = "",
        .calls = {},
        .finish = "stop",
        .total = 14}},
      {"text and a refusal keep their order",
       chunk("[" + delta(R"({"content":"Let me see. "})") + "]") +
           chunk("[" + delta(R"({"content":null,"refusal":"No."})") + "]") + stop + Data("[DONE]"),
       {.text = "Let me see. No.", .reasoning = "", .calls = {}, .finish = "stop", .total = 0}},
      {"only choice 0, whatever the order and subset of choices",
       chunk("[" + delta(R"({"role":"assistant","content":"Hello"})") + "," +
             delta(R"({"role":"assistant","content":"CHOICE"})", "null", 1) + "]") +
           chunk("[" + delta(R"({"content":"CHOICE"})", "null", 1) + "]") +
           chunk(
               "[" +
               delta(
                   R"({"tool_calls":[{"index":0,"id":"x","type":"function","function":{"name":"f","arguments":"{}"}}]})",
                   R"("length")", 1) +
               "," + delta(R"({"content":" OK"})") + "]") +
           chunk("[" + delta("{}", R"("length")", 1) + "," + delta("{}", R"("stop")") + "]") + usageOnly +
           Data("[DONE]"),
       {.text = "Hello OK", .reasoning = "", .calls = {}, .finish = "stop", .total = 14}},
      {"usage null, logprobs and unknown fields on every chunk",
       chunk(
           "[" +
           delta(
               R"({"role":"assistant","content":"","refusal":null,"reasoning_content":"hm","audio":null})") +
           "]") +
           chunk(
               R"([{"index":0,"delta":{"content":"fine"},"logprobs":{"content":[{"token":"fine","logprob":-0.2,)"
               R"("bytes":[102,105,110,101],"top_logprobs":[]}],"refusal":null},"finish_reason":null,"extra":{"a":[1]}}])") +
           chunk("[" + delta("{}", R"("stop")") + "]", usage) + Data("[DONE]"),
       {.text = "fine", .reasoning = "hm", .calls = {}, .finish = "stop", .total = 14}},
      {"keep-alive comments and CRLF framing",
       ": keep-alive\r\n\r\n" + std::string("data: ") + head + R"("choices":[)" +
           delta(R"({"content":"a"})") + "]}\r\n\r\n" + ": processing\r\n\r\n" + "data: " + head +
           R"("choices":[)" + delta(R"({"content":"b"})", R"("stop")") + "]}\r\n\r\ndata: [DONE]\r\n\r\n",
       {.text = "ab", .reasoning = "", .calls = {}, .finish = "stop", .total = 0}},
      {"tool-call arguments one character a chunk",
       oneCharArgs,
       {.text = "",
        .reasoning = "",
        .calls = {R"(call_a look {"q":"ab"})"},
        .finish = "tool_calls",
        .total = 14}},
      {"two interleaved calls",
       interleaved,
       {.text = "",
        .reasoning = "",
        .calls = {R"(call_a look {"q":"x"})", R"(call_b find {"p":2})"},
        .finish = "tool_calls",
        .total = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracer = std::make_shared<RecordingTracer>();
    openaiAnswer got = openaiAnswerOf(openaiReadAll(c.body, tracer));
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.reasoning, c.want.reasoning);
    EXPECT_EQ(got.calls, c.want.calls);
    EXPECT_EQ(got.finish, c.want.finish);
    EXPECT_EQ(got.total, c.want.total);
    ASSERT_EQ(tracer->Durations().size(), 1u);
    EXPECT_EQ(tracer->Durations()[0].FinishReason, c.want.finish) << "the metrics' reason is choice 0's";
  }
}

// A chunk's call needs only its index: the call is handed out as a function with an id made for
// it, which its result names when it goes back. The deprecated function_call delta is a call too.
TEST(OpenAIReaderTest, ACallStreamedByItsIndexAloneIsAFunctionWithAnID) {
  auto chunk = [](const std::string& delta, const std::string& finish = "null") {
    return Data(R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta +
                R"(,"finish_reason":)" + finish + "}]}");
  };
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"tool_calls with their index alone",
       chunk(R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"function":{"name":"look","arguments":""}}]})") +
           chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]})") +
           chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})") + chunk("{}", R"("tool_calls")") +
           Data("[DONE]")},
      {"the deprecated function_call",
       chunk(R"({"role":"assistant","content":null,"function_call":{"name":"look","arguments":""}})") +
           chunk(R"({"function_call":{"arguments":"{\"q\":"}})") + chunk(R"({"function_call":{"arguments":"1}"}})") +
           chunk("{}", R"("function_call")") + Data("[DONE]")},
      {"the deprecated function_call of a whole answer",
       Data(R"({"object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":null,)"
            R"("function_call":{"name":"look","arguments":"{\"q\":1}"}},"finish_reason":"function_call"}]})") +
           Data("[DONE]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = openaiReadAll(c.body, std::make_shared<RecordingTracer>());
    std::vector<ToolCall> fragments;
    for (const auto& m : got.messages) fragments.insert(fragments.end(), m.ToolCalls.begin(), m.ToolCalls.end());
    auto calls = IndexBasedToolCallsProcessor()->Process(base::Context::Background(), fragments);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Type, "function");
    EXPECT_TRUE(calls[0].ID.starts_with("call_") && calls[0].ID.size() == 29) << calls[0].ID;
    EXPECT_EQ(calls[0].Function.Name, "look");
    EXPECT_EQ(calls[0].Function.Arguments, R"({"q":1})");
    auto f = FindFinishError(got.end);
    ASSERT_TRUE(f) << got.end.Text();
    EXPECT_EQ(f->ReasonText(), "tool_calls");
  }
}

TEST(OpenAIReaderTest, TheChoicesLeftOutAreCountedInADebugLine) {
  namespace logs = rer_over::pkg::logs;
  auto tracer = std::make_shared<RecordingTracer>();
  const std::string body =
      Data(
          R"({"object":"chat.completion.chunk","choices":[{"index":2,"delta":{"content":"x"}},{"index":0,"delta":{"content":"a"}},)"
          R"({"index":1,"delta":{"content":"y"}}]})") +
      Data(
          R"({"object":"chat.completion.chunk","choices":[{"index":1,"delta":{},"finish_reason":"stop"}]})") +
      Data(
          R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
      Data("[DONE]");
  openaiRead got;
  const std::string log = testsupport::CaptureLog([&] {
    logs::StandardLogger().SetLevel(logs::EntryLevel::Debug);
    got = openaiReadAll(body, tracer);
    logs::StandardLogger().SetLevel(logs::EntryLevel::Info);
  });
  EXPECT_EQ(openaiAnswerOf(got).text, "a");
  const size_t line = log.find("OpenAIStreamOtherChoicesIgnored");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.find(R"("count":3)"), std::string::npos) << log;
  EXPECT_EQ(log.find("OpenAIStreamOtherChoicesIgnored", line + 1), std::string::npos)
      << "one line a stream: " << log;

  const std::string quiet = testsupport::CaptureLog([&] {
    logs::StandardLogger().SetLevel(logs::EntryLevel::Debug);
    (void)openaiReadAll(
        Data(
            R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"),
        tracer);
    logs::StandardLogger().SetLevel(logs::EntryLevel::Info);
  });
  EXPECT_EQ(quiet.find("OpenAIStreamOtherChoicesIgnored"), std::string::npos) << quiet;
}

TEST(OpenAIUsageTest, EmptyUsageIsAbsent) {
  EXPECT_FALSE(APIUsage{}.ToLLM());
  APIUsage task;
  task.TaskID = "t";
  ASSERT_TRUE(task.ToLLM());
  APIUsage top;
  top.TotalTokens = 1;
  top.CachedTokens = 4;
  top.CreateCacheTokens = 5;
  top.CompletionDetails.ReasoningTokens = 6;
  auto u = top.ToLLM();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->CacheTokens->CachedTokens, 4) << "the top-level count when the details have none";
  EXPECT_EQ(u->CacheTokens->CreateCacheTokens, 5);
  EXPECT_EQ(u->ReasoningTokens, 6);
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::openai
