#include "rer-over/ollmagent/llm/aigateway/chat_v3.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "rer-over/ollmagent/llm/aigateway/chat_v2_reader.h"
#include "rer-over/ollmagent/llm/aigateway/gateway_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

nlohmann::json chatV3JSON(std::string_view text) {
  auto doc = base::json::Parse(text);
  EXPECT_OK(doc);
  return doc.value_or(nlohmann::json());
}

nlohmann::json chatV3RequestDoc(const llm::ModelConfigFields& e, const std::vector<llm::Message>& messages,
                                const llm::Parameters& params = {}) {
  return chatV3JSON(internal::buildRequestV3(llm::ModelConfig(e), messages, params));
}

llm::Message chatV3Message(llm::Role role, llm::ContentPtr content, std::string reasoning = {}) {
  llm::Message m;
  m.Role = role;
  m.Content = std::move(content);
  m.ReasoningContent = std::move(reasoning);
  return m;
}

TEST(ChatV3Request, ModelIdentifierAndBodyLayout) {
  const llm::ModelConfigFields e{.name = "m", .version = "v2", .provider = "p"};
  EXPECT_EQ(internal::chatV3ModelID(llm::ModelConfig(e), {}), "p/m/v2");
  llm::Parameters over;
  over.OverwriteRequestModelName = "x";
  EXPECT_EQ(internal::chatV3ModelID(llm::ModelConfig(e), over), "p/x/v2");
  EXPECT_EQ(internal::chatV3ModelID(llm::ModelConfig({.name = "m", .provider = "p"}), {}), "p/m");

  llm::Parameters p;
  p.MaxTokens = 64;
  p.Stop = {"END"};
  p.ToolChoice = "auto";  // no tools: not sent
  p.ParallelToolCalls = false;
  p.From = "f";
  EXPECT_EQ(
      internal::buildRequestV3(llm::ModelConfig({.name = "m", .provider = "p"}), {llm::UserMessage("q")}, p),
      R"({"model":"p/m","messages":[{"role":"user","content":"q"}],"stream":true,)"
      R"("stream_options":{"include_usage":true},"max_completion_tokens":64,"stop":["END"],)"
      R"("parallel_tool_calls":false,"enable_thinking":false,)"
      R"("sec_text":{"from":"f","scene":"","extra_text":null,"answer_flag":0}})");
}

TEST(ChatV3Request, ThinkingEffortAndArguments) {
  auto thinking = [](std::string type) {
    auto m = nlohmann::ordered_json::object();
    m["type"] = std::move(type);
    return m;
  };
  struct thinkCase {
    std::string name;
    std::string paramThinking;
    llm::ArgumentMap args;
    bool enabled;
  };
  const std::vector<thinkCase> cases = {
      {"default", "", {}, false},
      {"parameter", "enabled", {}, true},
      {"map disables", "enabled", {{"thinking", thinking("disabled")}}, false},
      {"map enables", "", {{"thinking", thinking("auto")}}, true},
      {"map without a text type", "enabled", {{"thinking", true}}, true},
  };
  for (const auto& c : cases) {
    llm::Parameters p;
    p.Thinking = c.paramThinking;
    p.LLMArguments = c.args;
    auto doc = chatV3RequestDoc({.name = "m", .provider = "p"}, {}, p);
    EXPECT_EQ(doc["enable_thinking"], c.enabled) << c.name;
    EXPECT_EQ(doc.contains("extended_llm_arguments"), !c.args.empty()) << c.name;
  }

  llm::ModelConfigFields built{.name = "m", .provider = "p"};
  built.buildParamsFunc = [](llm::ArgumentMap& args, const llm::Parameters&) {
    args["reasoning_effort"] = "high";
  };
  auto doc = chatV3RequestDoc(built, {});
  EXPECT_EQ(doc["reasoning_effort"], "high");
  EXPECT_EQ(doc["extended_llm_arguments"], chatV3JSON(R"({"reasoning_effort":"high"})"));
}

TEST(ChatV3Request, MessagesMultimodalPartsAndReasoning) {
  const std::vector<llm::Message> messages = {
      chatV3Message(
          llm::Role::User,
          llm::MakeContent<llm::MultimodalContent>(std::vector<llm::ContentPtr>{
              llm::MakeContent<llm::TextContent>(" "), llm::MakeContent<llm::ImageContent>(""),
              llm::MakeContent<llm::DocumentContent>("a", "alpha"),
              llm::MakeContent<llm::DocumentContent>("b", "beta")})),
      chatV3Message(llm::Role::User,
                    llm::MakeContent<llm::ImageDetailContent>("https://x/i.png", "low")),
      chatV3Message(llm::Role::Assistant, llm::MakeContent<llm::TextContent>("plain")),
      chatV3Message(llm::Role::Assistant, llm::MakeContent<llm::TextContent>("thought"), "why"),
      chatV3Message(llm::Role::Tool, nullptr),
  };
  auto doc = chatV3RequestDoc({.name = "m",
                               .provider = "p",
                               .supportMultimodal = true,
                               .reasoningContentMode = "discard_previous_turns"},
                              messages);
  const std::string docs =
      "<documents>\n<document index=\"1\">\n\t<source>a</source>\n\t<document_content>\nalpha\n\t"
      "</document_content>\n</document>\n<document "
      "index=\"2\">\n\t<source>b</source>\n\t<document_content>\nbeta\n\t"
      "</document_content>\n</document>\n\n</documents>\n";
  nlohmann::json want = chatV3JSON(R"([
    {"role":"user","content":[{"type":"text","text":"DOCS"}]},
    {"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/i.png","detail":"low"}}]},
    {"role":"assistant","content":"plain","reasoning_content":""},
    {"role":"assistant","content":"thought","reasoning_content":"why"},
    {"role":"tool"}])");
  want[0]["content"][0]["text"] = docs;
  EXPECT_EQ(doc["messages"], want);

  auto discarding = chatV3RequestDoc({.name = "m", .provider = "p"}, messages);
  EXPECT_FALSE(discarding["messages"][2].contains("reasoning_content"));
  EXPECT_EQ(discarding["messages"][3]["reasoning_content"], "why");
  EXPECT_EQ(discarding["messages"][1]["content"], "https://x/i.png");
}

// A chunk is read leniently: members of another kind are left empty, object members that are no
// object are absent, a content that is no text is no content; data that is no object fails.
TEST(ChatV3Chunk, MembersOfAnotherKindAreLeftEmpty) {
  auto got = internal::decodeChatResponseV3(
      R"({"id":"c1","task_id":5,"choices":[)"
      R"({"index":1,"finish_reason":"stop","delta":{"content":["x"],"reasoning_content":"r",)"
      R"("tool_calls":[{"id":"t1","index":2,"function":{"name":"f","arguments":"{}"}},7]}},)"
      R"({"delta":"no object"}],)"
      R"("usage":{"prompt_tokens":3,"credits":"x","prompt_tokens_details":{"cached_tokens":2},)"
      R"("completion_tokens_details":[]},"error":{"code":"E","message":"m"}})");
  ASSERT_OK(got);
  const auto& [r, err] = *got;
  EXPECT_EQ(r.ID, "c1");
  EXPECT_EQ(r.TaskID, "");
  ASSERT_EQ(r.Choices.size(), 2u);
  EXPECT_EQ(r.Choices[0].Index, 1);
  EXPECT_EQ(r.Choices[0].FinishReason, "stop");
  ASSERT_TRUE(r.Choices[0].Delta);
  EXPECT_FALSE(r.Choices[0].Delta->Content);
  EXPECT_EQ(r.Choices[0].Delta->ReasoningContent, "r");
  ASSERT_EQ(r.Choices[0].Delta->ToolCalls.size(), 2u);
  EXPECT_EQ(r.Choices[0].Delta->ToolCalls[0],
            (llm::ToolCall{.Type = "", .ID = "t1", .Index = 2, .Function = {"f", "{}"}, .ThoughtSignature = ""}));
  EXPECT_EQ(r.Choices[0].Delta->ToolCalls[1], llm::ToolCall{});
  EXPECT_FALSE(r.Choices[1].Delta);
  ASSERT_TRUE(r.Usage);
  EXPECT_EQ(r.Usage->PromptTokens, 3);
  EXPECT_EQ(r.Usage->Credits, 0);
  EXPECT_EQ(r.Usage->CachedTokens, 2);
  EXPECT_EQ(r.Usage->ReasoningTokens, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "E");
  EXPECT_EQ(err->Message, "m");

  const std::pair<std::string_view, std::string_view> refused[] = {
      {"[1]", "decode chatResponseV3: want an object, got an array"},
      {"data: x", "invalid character 'd' looking for beginning of value"},
  };
  for (const auto& [data, want] : refused) {
    auto bad = internal::decodeChatResponseV3(data);
    ASSERT_FALSE(bad) << data;
    EXPECT_EQ(bad.error().Text(), want) << data;
  }
}

TEST(ChatV3Errors, HTTPErrorAnswers) {
  struct errCase {
    std::string name;
    Header header;
    std::string body;
    std::string code, message, taskID;
    int64_t retryAfterMs;
  };
  const std::vector<errCase> cases = {
      {"error object",
       {{"Aigc-Gateway-Taskid", "h"}},
       R"({"task_id":"t9","error":{"code":"Busy","message":"later"}})",
       "Busy",
       "later",
       "t9",
       0},
      {"no error object", {{"Retry-After", "2"}}, R"({"id":"x"})", "GatewayError", R"({"id":"x"})", "", 2000},
      {"not json", {{"Aigc-Gateway-Taskid", "h"}}, "bad gateway", "GatewayError", "bad gateway", "h", 0},
  };
  for (const auto& c : cases) {
    const base::Error err = internal::parseV3HTTPError(c.header, 503, c.body);
    const auto* e = base::As<llm::Error>(err);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->Message, c.message) << c.name;
    EXPECT_EQ(e->TaskID, c.taskID) << c.name;
    EXPECT_EQ(e->HTTPCode, 503) << c.name;
    EXPECT_EQ(e->RetryAfterMs, c.retryAfterMs) << c.name;
  }
}

std::string chatV3Events(const std::vector<std::string>& data) {
  std::string out;
  for (const auto& d : data) out += "data: " + d + "\n\n";
  return out;
}

class ChatV3GenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.extraHeaders = {
        {"Aigc-Gateway-Api-Provider", "prov"}, {"Aigc-Gateway-Taskid", "t1"}, {"X-Request-Id", "r1"}};
    cli = std::make_shared<Client>(ClientOptions{.Endpoint = gw.Endpoint(), .Token = "tok", .Tracer = sink});
    model = cli->ChatModel(llm::ModelConfig(llm::ModelConfigFields{
        .kind = "chat", .name = "m", .version = "v2", .provider = "p", .apiVersion = "chat_api_v3"}));
  }
  // run drains a call and returns the pieces' messages and the error that ended it.
  std::pair<std::vector<llm::Message>, base::Error> run(const std::vector<std::string>& data) {
    gw.body = chatV3Events(data);
    auto stream = model->Generate(base::Context::Background(), {llm::UserMessage("q")}, {});
    std::vector<llm::Message> seen;
    for (int i = 0; i < 20; ++i) {
      auto piece = stream->Delta();
      if (piece.Err) {
        (void)stream->Close();  // the outcome is what Delta returned
        return {seen, piece.Err};
      }
      seen.push_back(piece.Message);
    }
    ADD_FAILURE() << "the stream did not end";
    return {seen, {}};
  }

  testing::RecordingGateway gw;
  std::shared_ptr<testing::RecordingMetricsSink> sink = std::make_shared<testing::RecordingMetricsSink>();
  std::shared_ptr<Client> cli;
  llm::ChatModelPtr model;
};

TEST_F(ChatV3GenerateTest, StreamsDeltasAndFinishesWithUsage) {
  auto [seen, err] = run({
      R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"hm"}}]})",
      R"({"id":"c1","choices":[{"index":0,"delta":{"content":"hi","tool_calls":[{"index":0,"id":"k","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})",
      R"({"id":"c1","choices":[{"index":0,"delta":{"content":"!"},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6,"prompt_tokens_details":{"cached_tokens":1}}})",
      "[DONE]",
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].ReasoningContent, "hm");
  EXPECT_EQ(seen[1].Text(), "hi");
  ASSERT_EQ(seen[1].ToolCalls.size(), 1u);
  EXPECT_EQ(seen[1].ToolCalls[0].Function.Name, "f");
  EXPECT_EQ(seen[2].FinishReasonText(), "tool_calls");
  auto finish = llm::FindFinishError(err);
  ASSERT_NE(finish, nullptr) << err.Text();
  EXPECT_EQ(finish->ReasonText(), "tool_calls");
  EXPECT_FALSE(finish->Cause);
  EXPECT_EQ(finish->ExternalID, "c1");
  EXPECT_EQ(finish->Usage.TotalTokens, 6);
  ASSERT_TRUE(finish->Usage.CacheTokens);
  EXPECT_EQ(finish->Usage.CacheTokens->CachedTokens, 1);
  EXPECT_EQ(gw.LastPath(), "/api/v3/chat/completions");
  EXPECT_EQ(chatV3JSON(gw.LastBody())["model"], "p/m/v2");
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                               "live+ m_v2 ai_gateway",
                               "ttfb prov",
                               "interval",
                               "interval",
                               "interval",
                               "tokens total_tokens 6",
                               "tokens completion_tokens 2",
                               "tokens prompt_tokens 4",
                               "tokens reasoning_tokens 0",
                               "tokens cached_tokens 1",
                               "tokens create_cache_tokens 0",
                               "requests prov  chat_api_v3 ",
                               "duration m_v2 prov tool_calls ok chat_api_v3",
                               "errormapping prov ok",
                               "live- m_v2 ai_gateway",
                           }));
}

TEST_F(ChatV3GenerateTest, EndingsAndFailures) {
  struct endCase {
    std::string name;
    std::vector<std::string> data;
    size_t messages;
    std::string reason;  // of the FinishError; empty when the stream failed
    std::string errText;
  };
  const std::vector<endCase> cases = {
      {"done before any finish",
       {R"({"choices":[{"delta":{"content":"a"}}]})", "[DONE]"},
       1,
       "",
       "code:GatewayError message:stream closed before finish_reason taskid:t1 requestid:r1"},
      {"end of input before any finish",
       {R"({"choices":[{"delta":{"content":"a"}}]})"},
       1,
       "",
       "code:GatewayError message:stream closed before finish_reason taskid:t1 requestid:r1"},
      {"length",
       {R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})"},
       1,
       "length",
       "finish reason: length: output token exceed limit"},
      {"content filter",
       {R"({"choices":[{"delta":{},"finish_reason":"content_filter"}]})"},
       1,
       "content_filter",
       "finish reason: content_filter: audit failed"},
      {"unknown reason",
       {R"({"choices":[{"finish_reason":"odd"}]})"},
       1,
       "odd",
       "finish reason: odd: AIGateway V3 returns unknown finish reason: odd"},
      {"usage only, then finish",
       {R"({"choices":[],"usage":{"total_tokens":9}})", R"({"choices":[{"finish_reason":"stop_sequence"}]})"},
       2,
       "stop_sequence",
       "finish reason: stop_sequence"},
      {"error chunk",
       {R"({"task_id":"tx","error":{"code":"Busy","message":"later"}})"},
       0,
       "",
       "code:Busy message:later taskid:tx requestid:r1"},
  };
  for (const auto& c : cases) {
    auto [seen, err] = run(c.data);
    EXPECT_EQ(seen.size(), c.messages) << c.name;
    EXPECT_EQ(err.Text(), c.errText) << c.name;
    auto finish = llm::FindFinishError(err);
    EXPECT_EQ(finish ? finish->ReasonText() : "", c.reason) << c.name;
    if (c.reason == "length") {
      EXPECT_TRUE(finish && base::Is(finish->Cause, ErrOutputTokenExceedLimit))
          << "the model layer's cause itself";
    }
  }
  auto [seen, err] = run({"{not json"});
  EXPECT_TRUE(err.Text().starts_with("unmarshal v3 response: ")) << err.Text();
  EXPECT_TRUE(seen.empty());
  // The chunk with only usage was an empty assistant message, and its usage was counted.
  const auto lines = sink->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "tokens total_tokens 9"), lines.end());
}

TEST_F(ChatV3GenerateTest, PrematureEndIsLoggedAndCounted) {
  std::pair<std::vector<llm::Message>, base::Error> result;
  const std::string log = testsupport::CaptureLog([&] {
    result = run({R"({"choices":[{"delta":{"content":"a"}}]})", "[DONE]"});
  });
  EXPECT_NE(log.find("AIGCV3Failed"), std::string::npos) << log;
  const auto lines = sink->Lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "duration m_v2 prov  " + result.second.Text() + " chat_api_v3"),
      lines.end());
}

TEST_F(ChatV3GenerateTest, FailedPostIsTheFirstDelta) {
  gw.status = 429;
  gw.contentType = "application/json";
  gw.body = R"({"error":{"code":"Throttled","message":"slow down"}})";
  auto piece = model->Generate(base::Context::Background(), {llm::UserMessage("q")}, {})->Delta();
  const auto* e = base::As<llm::Error>(piece.Err);
  ASSERT_NE(e, nullptr) << piece.Err.Text();
  EXPECT_EQ(e->Code, "Throttled");
  EXPECT_EQ(e->HTTPCode, 429);
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{"live+ m_v2 ai_gateway",
                                      "duration m_v2 unknown  " + piece.Err.Text() + " chat_api_v3",
                                      "errormapping unknown " + piece.Err.Text(), "live- m_v2 ai_gateway"}));
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
