// Reading a chat-completions answer: chunks into partial messages, the finish, the error chunk,
// skipped keep-alive events, and the metrics the reader reports when it is closed.
#include "rer-over/ollmagent/llm/openai/reader.h"

#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/finish.h"
#include "rer-over/ollmagent/llm/openai/adapter_testing.h"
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
  auto reader = NewReader(pkg::httpclient::core::StringBody(std::move(body)),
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
  ChatStream stream(nullptr, base::Context::Background(), {}, {}, 0, std::move(reader), nullptr);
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
  EXPECT_EQ(f->Reason, "stop");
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
  EXPECT_EQ(got.messages[1].FinishReason, "length");
  auto f = FindFinishError(got.end);
  ASSERT_TRUE(f) << got.end.Text();
  EXPECT_EQ(f->Reason, "length");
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
  EXPECT_EQ(FindFinishError(got.end)->Reason, "tool_calls");
  EXPECT_EQ(FindFinishError(got.end)->Usage.TotalTokens, 3);
  EXPECT_EQ(tracer->TTFB(), 0);
  EXPECT_EQ(tracer->Tokens("custom_model_openai/total_tokens"), 0);
  EXPECT_EQ(tracer->Durations()[0].FinishReason, "stop") << "the metrics' reason is the reader's own";
}

TEST(OpenAIReaderTest, AnUndecodableChunkEndsTheStream) {
  auto tracer = std::make_shared<RecordingTracer>();
  auto got = openaiReadAll(Data(R"({"choices":"many"})") + Data(R"({"choices":[{"delta":{"content":"x"}}]})"),
                           tracer);
  EXPECT_TRUE(got.messages.empty());
  EXPECT_EQ(
      got.end.Text(),
      "decode ChatResponse.choices: want an array, got a string");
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
