#include "rer-over/ollmagent/llm/aigateway/chat_completion.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "rer-over/ollmagent/llm/aigateway/chat_v2_reader.h"
#include "rer-over/ollmagent/llm/aigateway/gateway_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

nlohmann::json chatV2JSON(std::string_view text) {
  auto doc = base::json::Parse(text);
  EXPECT_OK(doc);
  return doc.value_or(nlohmann::json());
}

ModelConfig chatV2Config(llm::ModelConfigFields e) {
  e.kind = "chat";
  return ModelConfig{llm::ModelConfig(std::move(e)), "http://gw", "t"};
}

llm::Message chatV2Message(llm::Role role, llm::ContentPtr content) {
  llm::Message m;
  m.Role = role;
  m.Content = std::move(content);
  return m;
}

llm::ContentPtr chatV2Text(std::string s) { return llm::MakeContent<llm::TextContent>(std::move(s)); }

llm::ContentPtr chatV2Parts(std::vector<llm::ContentPtr> parts) {
  return llm::MakeContent<llm::MultimodalContent>(std::move(parts));
}

// chatV2Body builds a request and returns its URL and decoded body.
std::pair<std::string, nlohmann::json> chatV2Body(const llm::ModelConfigFields& e,
                                                  const std::vector<llm::Message>& messages,
                                                  const llm::Parameters& params = {},
                                                  internal::chatRequestOptions opts = {}) {
  auto req = internal::buildChatRequest(chatV2Config(e), messages, params, opts);
  return {req.URL, chatV2JSON(req.Body)};
}

class chatV2CacheSwitch final : public llm::CacheControl {
 public:
  chatV2CacheSwitch(int kind, nlohmann::ordered_json value) : kind_(kind), value_(std::move(value)) {}
  nlohmann::ordered_json AttachedValue() const override { return value_; }
  llm::CacheControlKind Kind() const override { return kind_; }

 private:
  int kind_;
  nlohmann::ordered_json value_;
};

TEST(ChatV2Request, PathFollowsMultimodalSupportAndTheTextOnlyModels) {
  llm::Message image =
      chatV2Message(llm::Role::User, llm::MakeContent<llm::ImageContent>("https://x/i.png"));
  llm::Message doc =
      chatV2Message(llm::Role::User, chatV2Parts({llm::MakeContent<llm::DocumentContent>("a", "b")}));
  struct pathCase {
    std::string name;
    bool multimodal;
    std::vector<llm::Message> messages;
    std::string_view path;
  };
  const std::vector<pathCase> cases = {
      {"Doubao-Seed-2.0-pro", true, {llm::UserMessage("hi")}, ChatPath},
      {"Doubao-Seed-2.0-pro", true, {llm::UserMessage("hi"), image}, MultimodalPath},
      {"Doubao-Seed-2.0-pro", true, {doc}, ChatPath},
      {"doubao-seed-2-1-pro-260628", true, {llm::UserMessage("hi")}, ChatPath},
      {"Doubao-Seed-2.0-pro-x", true, {llm::UserMessage("hi")}, MultimodalPath},
      {"other", true, {llm::UserMessage("hi")}, MultimodalPath},
      {"other", false, {image}, ChatPath},
  };
  for (const auto& c : cases) {
    auto [url, body] = chatV2Body({.name = c.name, .supportMultimodal = c.multimodal}, c.messages);
    EXPECT_EQ(url, "http://gw" + std::string(c.path)) << c.name << " messages=" << c.messages.size();
  }
}

TEST(ChatV2Request, SystemMessagesToolNamesAndReasoningModes) {
  llm::Message sys1 = chatV2Message(llm::Role::System, chatV2Text("first"));
  llm::Message sys2 = chatV2Message(llm::Role::System, chatV2Text("second"));
  llm::Message tool = chatV2Message(llm::Role::Tool, chatV2Text("42"));
  tool.ToolCallID = "c1";
  llm::Message asked = chatV2Message(llm::Role::Assistant, nullptr);
  asked.ToolCalls = {{.Type = "function", .ID = "c1", .Index = 0, .Function = {"calc", "{}"}}};
  llm::Message reasoned = chatV2Message(llm::Role::Assistant, chatV2Text("done"));
  reasoned.ReasoningContent = "because";
  const std::vector<llm::Message> messages = {sys1, llm::UserMessage("q"), sys2, asked, tool, reasoned};

  auto [url, body] =
      chatV2Body({.name = "m", .provider = "p", .reasoningContentMode = "discard_previous_turns"}, messages);
  EXPECT_EQ(body["context"], "second");
  EXPECT_EQ(body["messages"], chatV2JSON(R"([
    {"role":"user","content":"q"},
    {"role":"assistant","reasoning_content":"",
     "tool_calls":[{"type":"function","id":"c1","index":0,"function":{"name":"calc","arguments":"{}"}}]},
    {"role":"tool","name":"tool","content":"42","tool_call_id":"c1"},
    {"role":"assistant","content":"done","reasoning_content":"because"}])"));

  auto [url2, discarding] = chatV2Body({.name = "m", .provider = "p"}, messages);
  EXPECT_FALSE(discarding["messages"][1].contains("reasoning_content"));
  EXPECT_EQ(discarding["messages"][3]["reasoning_content"], "because");

  auto [url3, none] = chatV2Body({.name = "m", .provider = "p"}, {llm::UserMessage("q")});
  EXPECT_EQ(none["context"], "");
}

TEST(ChatV2Request, ModelNamesArgumentsAndBodyLayout) {
  llm::ModelConfigFields e{.name = "m", .version = "v2", .provider = "p"};
  e.buildParamsFunc = [](llm::ArgumentMap& args, const llm::Parameters&) {
    args["max_completion_tokens"] = 100;
  };
  llm::Parameters p;
  p.OverwriteRequestModelName = "x";
  p.MaxTokens = 50;
  p.TopK = 3;
  p.Temperature = 0.5;
  p.ToolChoice = "auto";
  p.LLMArguments["seed"] = 7;
  p.From = "f";
  p.Scene = "s";
  p.AnswerFlag = 1;
  auto req = internal::buildChatRequest(chatV2Config(e), {llm::UserMessage("q")}, p, {});
  EXPECT_EQ(
      req.Body,
      R"({"stream":true,"model":"x","provider":"p","version":"v2","context":"","messages":[{"role":"user","content":"q"}],)"
      R"("base_llm_arguments":{"top_k":3,"temperature":0.5},)"
      R"("extended_llm_arguments":{"p_x":{"max_completion_tokens":100,"seed":7}},)"
      R"("sec_text":{"from":"f","scene":"s","extra_text":null,"answer_flag":1}})");
  EXPECT_EQ(internal::chatDisplayName(llm::ModelConfig(e), p), "x_v2");
  EXPECT_EQ(internal::chatDisplayName(llm::ModelConfig({.name = "m"}), {}), "m");

  llm::FunctionTool tool;
  tool.Function.Name = "calc";
  p.Tools = {tool};
  auto withTools = chatV2JSON(internal::buildChatRequest(chatV2Config(e), {}, p, {.Stream = false}).Body);
  EXPECT_EQ(withTools["stream"], false);
  EXPECT_EQ(withTools["tool_choice"], "auto");
  EXPECT_EQ(withTools["tools"][0]["function"]["name"], "calc");
  EXPECT_EQ(withTools["base_llm_arguments"].count("max_tokens"), 0u);

  e.buildParamsFunc = nullptr;
  p.Tools.clear();
  auto plain = chatV2JSON(internal::buildChatRequest(chatV2Config(e), {}, p, {}).Body);
  EXPECT_EQ(plain["base_llm_arguments"]["max_tokens"], 50);
  EXPECT_FALSE(plain.contains("tool_choice"));
}

TEST(ChatV2Request, MultimodalPartsAndCacheSwitch) {
  const llm::ModelConfigFields e{.name = "vision", .supportMultimodal = true};
  llm::Message detailOnly = chatV2Message(
      llm::Role::User, llm::MakeContent<llm::ImageDetailContent>("https://x/d.png", "high"));
  llm::Message urlOnly =
      chatV2Message(llm::Role::User, llm::MakeContent<llm::ImageContent>("https://x/u.png"));
  llm::Message mixed = chatV2Message(
      llm::Role::User,
      chatV2Parts({chatV2Text("  "), llm::MakeContent<llm::ImageContent>("data:image/png;base64,AA"),
                   llm::MakeContent<llm::DocumentContent>("a.txt", "alpha"),
                   llm::MakeContent<llm::ImageRefContent>("https://x/r.png", "k"),
                   llm::MakeContent<llm::DocumentContent>("b.txt", "beta")}));
  llm::Message sys = chatV2Message(llm::Role::System, chatV2Text("be brief"));
  sys.CacheControl = std::make_shared<chatV2CacheSwitch>(1, true);
  llm::Message cachedUser = llm::UserMessage("hi");
  cachedUser.CacheControl = std::make_shared<chatV2CacheSwitch>(1, "yes");

  auto conv = internal::convertMessages({sys, detailOnly, urlOnly, mixed, cachedUser}, true);
  ASSERT_TRUE(conv.System);
  EXPECT_EQ(conv.System->CacheEnable, std::optional<bool>(true));
  auto [url, body] = chatV2Body(e, {detailOnly, urlOnly, mixed});
  EXPECT_EQ(url, "http://gw/api/v2/llm/multimodal");
  const std::string docs =
      "<documents>\n<document index=\"1\">\n\t<source>a.txt</source>\n\t<document_content>\nalpha\n\t"
      "</document_content>\n</document>\n<document "
      "index=\"2\">\n\t<source>b.txt</source>\n\t<document_content>\n"
      "beta\n\t</document_content>\n</document>\n\n</documents>\n";
  nlohmann::json want = chatV2JSON(R"([
    {"role":"user","content":[{"type":"image_url","content":"https://x/u.png"}]},
    {"role":"user","content":[{"type":"text","content":"DOCS"},
                              {"type":"image","content":"data:image/png;base64,AA"},
                              {"type":"image_url","content":"https://x/r.png"}]}])");
  want[1]["content"][0]["content"] = docs;
  EXPECT_EQ(body["messages"], want);

  // An image given with a detail level is sent, but alone it does not keep a message without tool calls.
  llm::Message detailWithCall = detailOnly;
  detailWithCall.Role = llm::Role::Assistant;
  detailWithCall.ToolCalls = {{.Type = "function", .ID = "c", .Index = 0, .Function = {"f", "{}"}}};
  auto [url2, kept] = chatV2Body(e, {detailWithCall});
  ASSERT_EQ(kept["messages"].size(), 1u);
  EXPECT_FALSE(kept["messages"][0].contains("content"));
  EXPECT_FALSE(conv.Messages.back().CacheEnable.has_value());
}

TEST(ChatV2Errors, ErrorAnswersAndNonStreamAnswers) {
  struct errCase {
    std::string name;
    bool fallback;
    Header header;
    int status;
    std::string body;
    std::string code, message, provider;
    int httpCode;
    int64_t retryAfterMs;
  };
  const Header provHeaders{
      {"Aigc-Gateway-Api-Provider", "prov"}, {"Retry-After", "3"}, {"Content-Type", "application/json"}};
  const std::vector<errCase> cases = {
      {"audit", false, provHeaders, 400,
       R"({"code":"InvalidParameter","message":"Input data may contain inappropriate content."})",
       "AuditError.LlmInputNoPass", "Input data may contain inappropriate content.", "prov", 400, 3000},
      {"cache gone",
       false,
       {},
       404,
       R"({"code":"NotFound","message":"Previous response with id r1 not found"})",
       "ContextCacheInvalid",
       "Previous response with id r1 not found",
       "",
       404,
       0},
      {"body retry wins", false, provHeaders, 429, R"({"code":"Busy","message":"m","retry_after_ms":10})",
       "Busy", "m", "prov", 429, 10},
      {"not json", false, {}, 500, "oops", "", "", "", 500, 0},
      {"fallback success record", true, provHeaders, 200, R"({"code":"Success","choices":[{"text":"a"}]})",
       "GatewayError", "content-type unexpected. got: application/json", "prov", 200, 3000},
      {"fallback error record",
       true,
       {},
       200,
       R"({"code":"Limited","message":"Input data may contain inappropriate content"})",
       "AuditError.LlmInputNoPass",
       "Input data may contain inappropriate content",
       "default",
       0,
       0},
      {"fallback no choices",
       true,
       {},
       200,
       R"({"code":"Success","choices":[]})",
       "NoChoices",
       "no choices",
       "default",
       0,
       0},
  };
  for (const auto& c : cases) {
    const base::Error err = c.fallback ? internal::parseChatCompletionSSEFallback(c.header, c.status, c.body)
                                       : internal::parseChatCompletionHTTPError(c.header, c.status, c.body);
    const auto* e = base::As<llm::Error>(err);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->Message, c.message) << c.name;
    EXPECT_EQ(e->Provider, c.provider) << c.name;
    EXPECT_EQ(e->HTTPCode, c.httpCode) << c.name;
    EXPECT_EQ(e->RetryAfterMs, c.retryAfterMs) << c.name;
  }
  EXPECT_FALSE(internal::handleExtendErrorMessage({}));
  const base::Error plain = base::New("Input data may contain inappropriate content");
  EXPECT_EQ(internal::handleExtendErrorMessage(plain), plain);
}

// chatV2Caching is the argument map of a call that asks for the prefix cache (or passes prefix as given).
llm::ArgumentMap chatV2Caching(nlohmann::ordered_json prefix) {
  auto m = nlohmann::ordered_json::object();
  m["prefix"] = std::move(prefix);
  return llm::ArgumentMap{{"caching", m}};
}

TEST(PrefixCacheIntent, OnlyABooleanTrueUnderCaching) {
  EXPECT_TRUE(internal::isPrefixCacheCreateIntent(chatV2Caching(true)));
  EXPECT_FALSE(internal::isPrefixCacheCreateIntent(chatV2Caching(false)));
  EXPECT_FALSE(internal::isPrefixCacheCreateIntent(chatV2Caching("true")));
  EXPECT_FALSE(internal::isPrefixCacheCreateIntent({{"caching", true}}));
  EXPECT_FALSE(internal::isPrefixCacheCreateIntent({}));
}

class ChatV2GenerateTest : public ::testing::Test {
 protected:
  llm::ChatModelPtr chatModel(llm::ModelConfigFields e) {
    e.kind = "chat";
    cli = std::make_shared<Client>(ClientOptions{.Endpoint = gw.Endpoint(), .Token = "tok", .Tracer = sink});
    return cli->ChatModel(llm::ModelConfig(std::move(e)));
  }
  llm::ChatModelPtr chatModel() { return chatModel({.name = "m", .version = "v2", .provider = "p"}); }

  testing::RecordingGateway gw;
  std::shared_ptr<testing::RecordingMetricsSink> sink = std::make_shared<testing::RecordingMetricsSink>();
  std::shared_ptr<Client> cli;
};

TEST_F(ChatV2GenerateTest, StreamsTheAnswerWithItsAccounting) {
  gw.extraHeaders = {{"Aigc-Gateway-Api-Provider", "prov"}};
  gw.body =
      "data: {\"code\":\"Success\",\"choices\":[{\"text\":\"hel\"}]}\n\n"
      "data: {\"code\":\"Success\",\"choices\":[{\"text\":\"lo\",\"finish_reason\":\"stop\"}],"
      "\"usage\":{\"total_tokens\":3,\"completion_tokens\":2,\"prompt_tokens\":1},\"external_id\":\"e1\"}"
      "\n\n";
  llm::Parameters p;
  p.OverwriteRequestModelName = "x";
  p.Agent = "writer";
  p.Plan = "pro";
  auto result = llm::ConsumeGenerate(
      chatModel()->Generate(base::Context::Background(),
                            {chatV2Message(llm::Role::System, chatV2Text("sys")), llm::UserMessage("q")}, p));
  EXPECT_OK(result.Err);
  EXPECT_EQ(result.Message.Text(), "hello");
  ASSERT_NE(result.Finish, nullptr);
  EXPECT_EQ(result.Finish->ReasonText(), "stop");
  EXPECT_EQ(result.Finish->ExternalID, "e1");
  EXPECT_EQ(gw.LastPath(), "/api/v2/llm/chat");
  auto body = chatV2JSON(gw.LastBody());
  EXPECT_EQ(body["model"], "x");
  EXPECT_EQ(body["context"], "sys");
  EXPECT_TRUE(body["extended_llm_arguments"].contains("p_x"));
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                               "live+ x_v2 ai_gateway",
                               "ttfb prov",
                               "interval",
                               "interval",
                               "tokens total_tokens 3",
                               "tokens completion_tokens 2",
                               "tokens prompt_tokens 1",
                               "tokens create_cache_tokens 0",
                               "tokens cached_tokens 0",
                               "requests prov writer chat_api pro",
                               "duration x_v2 prov stop ok chat_api",
                               "errormapping prov ok",
                               "live- x_v2 ai_gateway",
                           }));
}

TEST_F(ChatV2GenerateTest, FailedPostIsTheFirstDeltaCountedAndLoggedOnce) {
  gw.status = 400;
  gw.contentType = "application/json";
  gw.extraHeaders = {{"Aigc-Gateway-Api-Provider", "prov"}};
  gw.body = R"({"code":"InvalidParameter","message":"Input data may contain inappropriate content"})";
  llm::Piece first;
  const std::string log = testsupport::CaptureLog([&] {
    auto stream = chatModel()->Generate(base::Context::Background(), {llm::UserMessage("q")}, {});
    first = stream->Delta();
    EXPECT_OK(stream->Close());
  });
  const auto* e = base::As<llm::Error>(first.Err);
  ASSERT_NE(e, nullptr) << first.Err.Text();
  EXPECT_EQ(e->Code, "AuditError.LlmInputNoPass");
  EXPECT_EQ(e->HTTPCode, 400);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "duration m_v2 prov  " + first.Err.Text() + " chat_api");
  EXPECT_EQ(lines[2], "errormapping prov " + first.Err.Text());
  EXPECT_EQ(lines[3], "live- m_v2 ai_gateway");
  size_t failures = 0;
  for (size_t at = log.find("AIGCFailed"); at != std::string::npos; at = log.find("AIGCFailed", at + 1))
    ++failures;
  EXPECT_EQ(failures, 1u) << log;
}

TEST_F(ChatV2GenerateTest, NonStreamAnswerIsAnError) {
  gw.contentType = "application/json";
  gw.body = R"({"code":"Success","choices":[{"text":"a"}]})";
  auto piece = chatModel()->Generate(base::Context::Background(), {llm::UserMessage("q")}, {})->Delta();
  const auto* e = base::As<llm::Error>(piece.Err);
  ASSERT_NE(e, nullptr) << piece.Err.Text();
  EXPECT_EQ(e->Message, "content-type unexpected. got: application/json");
}

TEST_F(ChatV2GenerateTest, FaultInjectionSwitch) {
  struct faultCase {
    const char* ratio;
    bool fires;
  };
  const std::vector<faultCase> cases = {{"0", false}, {"abc", false}, {nullptr, true}, {"250", true}};
  testsupport::ScopedEnv on("INJECT_AIGATEWAY_FAULT", "true");
  testsupport::ScopedEnv code("INJECT_AIGATEWAY_FAULT_CODE", "Injected");
  auto model = chatModel();
  for (const auto& c : cases) {
    testsupport::ScopedEnv ratio("INJECT_AIGATEWAY_FAULT_RATIO", c.ratio);
    const int before = gw.Posts();
    for (int i = 0; i < 10; ++i) {
      llm::Parameters p;
      p.NonStream = i % 2 == 1;  // the switch comes before the choice of the non-streaming call
      auto piece = model->Generate(base::Context::Background(), {llm::UserMessage("q")}, p)->Delta();
      const auto* e = base::As<llm::Error>(piece.Err);
      ASSERT_EQ(e && e->Code == "Injected", c.fires)
          << (c.ratio ? c.ratio : "<unset>") << " " << piece.Err.Text();
      if (c.fires) {
        EXPECT_EQ(e->Message, "inject fault");
      }
    }
    EXPECT_EQ(gw.Posts() - before, c.fires ? 0 : 10) << (c.ratio ? c.ratio : "<unset>");
  }
}

TEST_F(ChatV2GenerateTest, PrefixCallShapesTheRequestForTheCache) {
  gw.contentType = "application/json";
  gw.body = R"({"code":"Success","choices":[{"text":"ok"}],"external_id":"cache-1"})";
  auto model = chatModel({.name = "vision", .provider = "p", .supportMultimodal = true});
  const std::vector<llm::Message> messages = {
      chatV2Message(llm::Role::System, chatV2Text("sys")),
      chatV2Message(llm::Role::User, llm::MakeContent<llm::ImageContent>("https://x/i.png"))};
  llm::Parameters p;
  p.NonStream = true;
  p.LLMArguments = chatV2Caching(true);
  auto result = llm::ConsumeGenerate(model->Generate(base::Context::Background(), messages, p));
  EXPECT_OK(result.Err);
  ASSERT_NE(result.Finish, nullptr);
  EXPECT_EQ(result.Finish->ExternalID, "cache-1");
  EXPECT_EQ(gw.LastPath(), "/api/v2/llm/chat");
  auto body = chatV2JSON(gw.LastBody());
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["context"], "");
  EXPECT_EQ(body["messages"][0], chatV2JSON(R"({"role":"system","content":"sys"})"));
  EXPECT_EQ(body["messages"][1]["content"], "https://x/i.png");
  EXPECT_EQ(body["extended_llm_arguments"]["p_vision"]["caching"], chatV2JSON(R"({"prefix":true})"));

  p.LLMArguments = chatV2Caching("true");
  (void)llm::ConsumeGenerate(model->Generate(base::Context::Background(), messages, p));
  EXPECT_EQ(gw.LastPath(), "/api/v2/llm/multimodal");
  body = chatV2JSON(gw.LastBody());
  EXPECT_EQ(body["context"], "sys");
  EXPECT_EQ(body["messages"].size(), 1u);
}

TEST_F(ChatV2GenerateTest, NonStreamAnswerReplaysMessageFinishThenEnd) {
  gw.extraHeaders = {{"Aigc-Gateway-Api-Provider", "prov"}};
  gw.contentType = "application/json";
  struct onceCase {
    std::string finishReason;
    std::string wantReason;
  };
  for (const onceCase& c : std::vector<onceCase>{{"", "stop"}, {"length", "length"}}) {
    gw.body =
        R"({"code":"Success","choices":[{"text":"answer","reasoning_content":"r","finish_reason":")" +
        c.finishReason +
        R"("}],"usage":{"total_tokens":5,"completion_tokens":2,"prompt_tokens":3,"cached_tokens":1},"external_id":"e9"})";
    llm::Parameters p;
    p.NonStream = true;
    auto stream = chatModel()->Generate(base::Context::Background(), {llm::UserMessage("q")}, p);
    auto first = stream->Delta();
    EXPECT_OK(first.Err);
    EXPECT_EQ(first.Message.Text(), "answer");
    EXPECT_EQ(first.Message.ReasoningContent, "r");
    EXPECT_EQ(first.Message.FinishReasonText(), c.wantReason);
    auto second = stream->Delta();
    auto finish = llm::FindFinishError(second.Err);
    ASSERT_NE(finish, nullptr) << second.Err.Text();
    EXPECT_EQ(finish->ReasonText(), c.wantReason);
    EXPECT_FALSE(finish->Cause) << "a non-streamed finish has no cause";
    EXPECT_EQ(finish->ExternalID, "e9");
    EXPECT_EQ(finish->Usage.TotalTokens, 5);
    ASSERT_TRUE(finish->Usage.CacheTokens);
    EXPECT_EQ(finish->Usage.CacheTokens->CachedTokens, 1);
    EXPECT_EQ(stream->Delta().Err, base::ErrEOF);
    EXPECT_EQ(stream->Delta().Err, base::ErrEOF);
    EXPECT_OK(stream->Close());
  }
  auto lines = sink->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[lines.size() - 2], "duration m_v2 prov length ok chat_api");
  EXPECT_EQ(lines.back(), "live- m_v2 ai_gateway");
}

TEST_F(ChatV2GenerateTest, NonStreamFailures) {
  struct failCase {
    std::string name;
    int status;
    std::string contentType;
    std::string body;
    bool prefix;
    std::string code, message;
    int httpCode;
  };
  const std::vector<failCase> cases = {
      {"prefix without external id", 200, "application/json",
       R"({"code":"Success","choices":[{"text":"ok"}]})", true, "GatewayError",
       "prefix cache response missing external_id", 200},
      {"html error page", 502, "text/html", "<html>bad gateway</html>", false, "", "", 502},
      {"no choices", 200, "application/json", R"({"code":"Success","choices":[]})", false, "NoChoices",
       "no choices", 0},
      {"audit", 200, "application/json",
       R"({"code":"X","message":"Input data may contain inappropriate content"})", false,
       "AuditError.LlmInputNoPass", "Input data may contain inappropriate content", 0},
  };
  auto model = chatModel();
  for (const auto& c : cases) {
    gw.status = c.status;
    gw.contentType = c.contentType;
    gw.body = c.body;
    llm::Parameters p;
    p.NonStream = true;
    if (c.prefix) p.LLMArguments = chatV2Caching(true);
    auto stream = model->Generate(base::Context::Background(), {llm::UserMessage("q")}, p);
    auto piece = stream->Delta();
    const auto* e = base::As<llm::Error>(piece.Err);
    ASSERT_NE(e, nullptr) << c.name << ": " << piece.Err.Text();
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->Message, c.message) << c.name;
    EXPECT_EQ(e->HTTPCode, c.httpCode) << c.name;
    EXPECT_EQ(stream->Delta().Err, piece.Err) << c.name;
  }
  // Every call raised and lowered the live gauge exactly once.
  int live = 0;
  for (const auto& l : sink->Lines()) live += l.starts_with("live+") ? 1 : l.starts_with("live-") ? -1 : 0;
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
