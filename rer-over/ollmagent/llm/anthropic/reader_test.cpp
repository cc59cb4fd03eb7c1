// Reading an Anthropic Messages answer: events into partial messages, tool blocks numbered in
// order of arrival, the finish with its usage, and the metrics reported when the reader closes.
#include "rer-over/ollmagent/llm/anthropic/reader.h"

#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/finish.h"
#include "rer-over/ollmagent/llm/openai/adapter_testing.h"
#include "rer-over/pkg/httpclient/core/http.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::anthropic {
namespace {

using adaptertesting::Data;
using adaptertesting::RecordingTracer;

struct antRead {
  std::vector<Message> messages;
  base::Error end;
};

antRead antReadAll(std::string body, const std::shared_ptr<RecordingTracer>& tracer = nullptr) {
  ChatStream stream(NewReader(pkg::httpclient::core::StringBody(std::move(body)),
                              ReaderOptions{.Ctx = base::Context::Background(),
                                            .Model = "claude-x",
                                            .ProductName = "p",
                                            .IntentionCode = "i",
                                            .ResourceType = "",
                                            .Start = base::RealClock().Now(),
                                            .Tracer = tracer,
                                            .SceneAgent = "",
                                            .ScenePlan = "",
                                            .Clock = nullptr}),
                    nullptr);
  antRead out;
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

TEST(AnthropicReaderTest, UsageAddsTheCachedTokensToThePrompt) {
  auto tracer = std::make_shared<RecordingTracer>();
  auto got = antReadAll(
      Data(
          R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":100,"output_tokens":1}}})") +
          Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})") +
          Data(
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":12,"output_tokens":42}})") +
          Data(R"({"type":"message_stop"})") +
          Data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"never"}})"),
      tracer);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].Text(), "hi");
  auto f = FindFinishError(got.end);
  ASSERT_TRUE(f) << got.end.Text();
  EXPECT_EQ(f->ReasonText(), "stop");
  EXPECT_EQ(f->Cause, ErrNormalStop);
  EXPECT_EQ(f->Usage.PromptTokens, 12 + 5 + 100) << "a later input count replaces the first";
  EXPECT_EQ(f->Usage.CompletionTokens, 42);
  EXPECT_EQ(f->Usage.TotalTokens, 159);
  EXPECT_EQ(f->Usage.CacheTokens->CachedTokens, 100);
  EXPECT_EQ(f->Usage.CacheTokens->CreateCacheTokens, 5);
  // The metrics take input counts from message_start only.
  EXPECT_EQ(tracer->Tokens("custom_model_anthropic/prompt_tokens"), 115);
  EXPECT_EQ(tracer->Tokens("custom_model_anthropic/completion_tokens"), 42);
  EXPECT_EQ(tracer->Tokens("custom_model_anthropic/total_tokens"), 157);
  EXPECT_EQ(tracer->Tokens("custom_model_anthropic/cached_tokens"), 100);
  EXPECT_EQ(tracer->Durations()[0].FinishReason, "end_turn");
  EXPECT_EQ(tracer->Gauges(), (std::map<std::string, int>{{"claude-x|anthropic|p|i", -1}}));
}

TEST(AnthropicReaderTest, ToolBlocksAreNumberedInOrderOfArrival) {
  auto got = antReadAll(
      Data(
          R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"a","input":{}}})") +
      Data(
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"x\":"}})") +
      Data(
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"lost"}})") +
      Data(
          R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t2","name":"b","input":{"k":1}}})") +
      Data(
          R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"1}"}})") +
      Data(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"));
  ASSERT_EQ(got.messages.size(), 4u);
  EXPECT_EQ(
      got.messages[0].ToolCalls[0],
      (ToolCall{.Type = "function", .ID = "t1", .Index = 0, .Function = {"a", ""}, .ThoughtSignature = ""}));
  EXPECT_EQ(
      got.messages[1].ToolCalls[0],
      (ToolCall{.Type = "", .ID = "", .Index = 0, .Function = {"", "{\"x\":"}, .ThoughtSignature = ""}));
  EXPECT_EQ(got.messages[2].ToolCalls[0], (ToolCall{.Type = "function",
                                                    .ID = "t2",
                                                    .Index = 1,
                                                    .Function = {"b", R"({"k":1})"},
                                                    .ThoughtSignature = ""}));
  EXPECT_EQ(got.messages[3].ToolCalls[0].Index, 1);
  EXPECT_EQ(got.end.Text(), "finish reason: tool_calls")
      << "no usage, no message_stop: the finish of what came";
}

TEST(AnthropicReaderTest, ReasoningSignaturesAndIgnoredEvents) {
  auto got = antReadAll(
      "event: ping\n\n" + Data(R"({"type":"ping"})") + Data(R"({"type":"mystery"})") +
      Data(
          R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"opaque"}})") +
      Data(R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking"}})") +
      Data(R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"hmm"}})") +
      Data(
          R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"sig"}})") +
      Data(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":""}})") +
      Data(R"({"type":"content_block_stop","index":1})") + Data(R"({"type":"message_stop"})"));
  ASSERT_EQ(got.messages.size(), 3u);
  EXPECT_EQ(got.messages[0].EncryptedContent, "opaque");
  EXPECT_EQ(got.messages[1].ReasoningContent, "hmm");
  EXPECT_EQ(got.messages[2].EncryptedContent, "sig");
  EXPECT_EQ(got.end, ErrNormalStop) << "a stop without usage is the normal stop itself";
}

// A body that ends after part of an answer, before the answer's stop, was cut off: the stream
// fails instead of finishing, so that the part is taken for no answer. One that ends after its
// stop reason, or before anything was said, ends as it always did.
TEST(AnthropicReaderTest, ABodyCutBeforeTheStopFailsTheStream) {
  const std::string text =
      Data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})") +
      Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"half"}})");
  auto cut = antReadAll(text);
  ASSERT_EQ(cut.messages.size(), 1u);
  const auto* e = base::As<Error>(cut.end);
  ASSERT_NE(e, nullptr) << cut.end.Text();
  EXPECT_EQ(e->Code, "GatewayError");
  EXPECT_EQ(e->Message, "stream closed before finish_reason");
  EXPECT_FALSE(IsFinishError(cut.end));

  auto stopped = antReadAll(text + Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"));
  EXPECT_TRUE(IsFinishError(stopped.end)) << stopped.end.Text();
  EXPECT_EQ(antReadAll(Data(R"({"type":"ping"})")).end, ErrNormalStop);
}

TEST(AnthropicReaderTest, StopReasons) {
  struct Case {
    const char* stop;
    const char* finish;
  } cases[] = {{"end_turn", "stop"},          {"tool_use", "tool_calls"},
               {"max_tokens", "length"},      {"stop_sequence", "stop_sequence"},
               {"refusal", "content_filter"}, {"model_context_window_exceeded", "context"},
               {"pause_turn", "stop"}};
  for (const auto& c : cases) EXPECT_EQ(FinishReasonOf(c.stop), c.finish) << c.stop;
}

TEST(AnthropicReaderTest, AnErrorEventFailsWithItsData) {
  auto tracer = std::make_shared<RecordingTracer>();
  const std::string err = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  auto got = antReadAll(Data(err) + Data(R"({"type":"message_stop"})"), tracer);
  EXPECT_TRUE(got.messages.empty());
  EXPECT_EQ(got.end.Text(), "code:AnthropicError message:" + err + " taskid: requestid:");
  EXPECT_EQ(tracer->Requests(), 1);
  EXPECT_NE(tracer->Durations()[0].Err, "");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::anthropic
