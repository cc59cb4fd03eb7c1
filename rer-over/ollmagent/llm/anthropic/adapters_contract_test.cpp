// What every user-endpoint adapter keeps, run against each of them: the live-stream gauge is back
// at zero once a stream is closed or a request failed, each request's "LLMGenerate" span ends once,
// and with request dumping on the API key never reaches the log.
#include <gtest/gtest.h>

#include <functional>

#include "rer-over/ollmagent/llm/anthropic/chat.h"
#include "rer-over/ollmagent/llm/openai/adapter_testing.h"
#include "rer-over/ollmagent/llm/openai/chat.h"
#include "rer-over/ollmagent/llm/openrouter/chat.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::ollmagent::llm {
namespace {

using adaptertesting::Data;
using adaptertesting::EventServer;
using adaptertesting::RecordingTracer;
using adaptertesting::SpanRecorder;

constexpr std::string_view kContractKey = "sk-contract-secret-4711";

struct contractAdapter {
  const char* name;
  const char* path;
  std::function<modelkit::ClientPtr(const std::string& url, const openai::Options& opts)> client;
  std::vector<std::string> answer;  // a whole streamed answer
};

std::vector<contractAdapter> contractAdapters() {
  const std::string key(kContractKey);
  return {
      {"openai",
       "/v1/chat/completions",
       [key](const std::string& url, const openai::Options& o) {
         return openai::NewClient("acme", url + "/v1", key, o);
       },
       {Data(
            R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}],"usage":{"total_tokens":3}})"),
        Data("[DONE]")}},
      {"openrouter",
       "/api/v1/chat/completions",
       [key](const std::string& url, const openai::Options& o) { return openrouter::NewClient(url, key, o); },
       {Data(
           R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}],"usage":{"total_tokens":3}})")}},
      {"anthropic",
       "/v1/messages",
       [key](const std::string& url, const openai::Options& o) {
         return anthropic::NewClient("acme", url, key, o);
       },
       {Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})"),
        Data(R"({"type":"message_stop"})")}},
  };
}

base::Error contractDrain(llm::ChatStreamPtr s) {
  base::Error end;
  while (!(end = s->Delta().Err)) {
  }
  EXPECT_OK(s->Close());
  return end;
}

TEST(UserEndpointContractTest, GaugesReturnToZeroAndEachSpanEndsOnce) {
  for (const auto& a : contractAdapters()) {
    EventServer server(a.path);
    server.Push({.Events = a.answer});
    server.Push({.Status = 500, .ContentType = "text/plain", .Events = {"down"}});
    auto tracer = std::make_shared<RecordingTracer>();
    SpanRecorder spans;
    auto client = a.client(server.URL(""), adaptertesting::PlainSender());
    client->SetTracer(tracer);
    auto model = client->ChatModel(NewChatModelConfigFromOptions({.Provider = "acme", .Name = "m"}));
    base::Error ok = contractDrain(model->Generate(base::Context::Background(), {UserMessage("hi")}, {}));
    EXPECT_TRUE(IsFinishError(ok)) << a.name << ": " << ok.Text();
    EXPECT_TRUE(tracer->GaugesAtZero()) << a.name;
    ASSERT_EQ(spans.Ended().size(), 1u) << a.name;

    base::Error failed = contractDrain(model->Generate(base::Context::Background(), {UserMessage("hi")}, {}));
    // The body's text is the message, after its status where the adapter names it.
    EXPECT_TRUE(base::As<llm::Error>(failed)->Message.ends_with("down")) << a.name;
    EXPECT_TRUE(tracer->GaugesAtZero()) << a.name;
    auto ended = spans.Ended();
    ASSERT_EQ(ended.size(), 2u) << a.name << ": every span ended once";
    EXPECT_FALSE(ended[0].Error) << a.name;
    EXPECT_TRUE(ended[1].Error) << a.name;
    EXPECT_EQ(ended[1].Name, "LLMGenerate");
  }
}

// invalidText is the message of an invalid model's coded failure.
std::string invalidText(const base::Error& err) {
  const auto* e = base::As<llm::Error>(err);
  if (!e) return "not an llm error: " + err.Text();
  EXPECT_EQ(e->Code, "InvalidModel");
  return e->Message;
}

TEST(UserEndpointContractTest, KindsNotServedAnswerInvalidModelsAndTheTracerIsNeverNull) {
  const auto ctx = base::Context::Background();
  const auto cfg = NewChatModelConfigFromOptions({.Provider = "acme", .Name = "x"});
  for (const auto& a : contractAdapters()) {
    auto client = a.client("http://127.0.0.1:1", adaptertesting::PlainSender());
    EXPECT_EQ(invalidText(client->ImageModel(cfg)->Text2Image(ctx, {}).error()), "invalid image model:x") << a.name;
    EXPECT_EQ(invalidText(client->ImageEditModel(cfg)->EditImage(ctx, {}).error()), "invalid image edit model:x")
        << a.name;
    EXPECT_EQ(invalidText(client->SearchModel(cfg)->SearchReferences(ctx, {}, {}).error()), "invalid search model: x")
        << a.name;
    EXPECT_EQ(invalidText(client->ImageSearchModel(cfg)->SearchImages(ctx, {}, {}).error()),
              "invalid image search model: x")
        << a.name;
    EXPECT_EQ(invalidText(client->VideoModel(cfg)->GetTask(ctx, "t", {}).error()), "invalid video model: x") << a.name;
    EXPECT_EQ(invalidText(client->ASRFileModel(cfg)->CreateTask(ctx, {}).error()), "invalid asr file model: x")
        << a.name;
    EXPECT_EQ(invalidText(client->EmbeddingModel(cfg)->Embed(ctx, {}).error()), "invalid embedding model:x") << a.name;
    EXPECT_EQ(invalidText(client->ASRModel(cfg)->RecognizeStream(ctx, {}).error()), "invalid model") << a.name;
    EXPECT_EQ(invalidText(client->TTSModel(cfg)->Generate(ctx, "hi", {}).error()), "invalid tts model:x") << a.name;

    ASSERT_NE(client->GetTracer(), nullptr) << a.name << ": a no-op tracer before any is set";
    auto tracer = std::make_shared<RecordingTracer>();
    client->SetTracer(tracer);
    EXPECT_EQ(client->GetTracer(), tracer) << a.name;
    client->SetTracer(nullptr);
    ASSERT_NE(client->GetTracer(), nullptr) << a.name << ": a null tracer stores the no-op one";
    EXPECT_NE(client->GetTracer(), tracer) << a.name;
  }
}

TEST(UserEndpointContractTest, AChatModelAnswersFromItsConfiguration) {
  const auto cfg = NewChatModelConfigFromOptions({.Provider = "acme",
                                                  .Name = "m-conf",
                                                  .SupportMultimodal = true,
                                                  .SupportReasoningInHistory = true,
                                                  .MaxContextTokens = 4000,
                                                  .MaxNewTokens = 700});
  const auto plain = NewChatModelConfigFromOptions({.Provider = "acme", .Name = "m-plain"});
  for (const auto& a : contractAdapters()) {
    auto client = a.client("http://127.0.0.1:1", adaptertesting::PlainSender());
    auto model = client->ChatModel(cfg);
    EXPECT_EQ(model->Name(), "m-conf") << a.name;
    EXPECT_EQ(model->MaxContextTokens(), 4000) << a.name;
    EXPECT_EQ(model->MaxNewTokens(), 700) << a.name;
    EXPECT_TRUE(model->SupportMultimodal()) << a.name;
    EXPECT_TRUE(model->SupportReasoningInHistory()) << a.name;
    EXPECT_EQ(model->ReasoningContentMode(), "discard_previous_turns") << a.name;

    auto other = client->ChatModel(plain);
    EXPECT_EQ(other->Name(), "m-plain") << a.name;
    EXPECT_EQ(other->MaxContextTokens(), DefaultMaxContextTokens) << a.name;
    EXPECT_EQ(other->MaxNewTokens(), DefaultMaxNewTokens) << a.name;
    EXPECT_FALSE(other->SupportMultimodal()) << a.name;
    EXPECT_EQ(other->ReasoningContentMode(), "discard_all") << a.name;
    EXPECT_FALSE(other->SupportReasoningInHistory()) << a.name;
  }
}

TEST(UserEndpointContractTest, DumpedRequestsShowNoKey) {
  testsupport::ScopedEnv dump("DUMP_HTTP_REQUESTS", "1");
  for (const auto& a : contractAdapters()) {
    EventServer server(a.path);
    server.Push({.Status = 401, .ContentType = "application/json", .Events = {R"({"error":"bad key"})"}});
    auto model = a.client(server.URL(""), adaptertesting::PlainSender())
                     ->ChatModel(NewChatModelConfigFromOptions({.Provider = "acme", .Name = "m"}));
    const std::string log = testsupport::CaptureLog(
        [&] { (void)contractDrain(model->Generate(base::Context::Background(), {UserMessage("hi")}, {})); });
    EXPECT_NE(log.find(a.path), std::string::npos) << a.name << ": the exchange is dumped\n" << log;
    EXPECT_EQ(log.find(kContractKey), std::string::npos) << a.name << "\n" << log;
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_NE(
        server.Requests()[0].Headers[a.name == std::string("anthropic") ? "x-api-key" : "authorization"].find(
            kContractKey),
        std::string::npos)
        << a.name << ": the key is sent";
  }
}

}  // namespace
}  // namespace rer_over::ollmagent::llm
