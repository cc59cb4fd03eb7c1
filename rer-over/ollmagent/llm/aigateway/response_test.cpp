#include "rer-over/ollmagent/llm/aigateway/response.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "rer-over/ollmagent/llm/aigateway/gateway_testing.h"
#include "rer-over/ollmagent/llm/aigateway/responses_event.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

nlohmann::json responsesJSON(std::string_view text) {
  auto doc = base::json::Parse(text);
  EXPECT_OK(doc);
  return doc.value_or(nlohmann::json());
}

nlohmann::json responsesRequestDoc(const std::vector<llm::Message>& messages, const llm::Parameters& params,
                                   llm::ModelConfigFields entry = {
                                       .kind = "chat", .name = "m", .provider = "p"}) {
  auto doc = base::json::Parse(internal::buildResponseRequest(llm::ModelConfig(entry), messages, params));
  EXPECT_OK(doc);
  return doc.value_or(nlohmann::json());
}

llm::Message responsesRoleMessage(llm::Role role, std::string text) {
  llm::Message m = llm::UserMessage(std::move(text));
  m.Role = role;
  return m;
}

llm::Parameters responsesCacheCall() {
  llm::Parameters p;
  p.OverwriteRequestModelName = "m-cache";
  return p;
}

TEST(ResponsesRequest, ModelSystemMessagesAndCachingSwitch) {
  std::vector<llm::Message> msgs{responsesRoleMessage(llm::Role::System, "first"),
                                 responsesRoleMessage(llm::Role::System, "second"), llm::UserMessage("hi")};
  auto plain = responsesRequestDoc(msgs, responsesCacheCall());
  EXPECT_EQ(plain["model"], "p/m-cache");
  EXPECT_EQ(plain["instructions"], "second");
  EXPECT_EQ(plain["input"], responsesJSON(R"([{"role":"user","content":"hi"}])"));
  EXPECT_EQ(plain["stream"], true);
  EXPECT_EQ(plain["sec_text"], responsesJSON(R"({"from":"","scene":"","extra_text":null,"answer_flag":0})"));
  EXPECT_FALSE(plain.contains("cache_config"));

  auto p = responsesCacheCall();
  auto caching = nlohmann::ordered_json::object();
  caching["type"] = "disabled";
  p.LLMArguments["caching"] = caching;
  auto cached = responsesRequestDoc(msgs, p);
  EXPECT_FALSE(cached.contains("instructions"));
  EXPECT_EQ(cached["input"][0], responsesJSON(R"({"role":"developer","content":"first"})"));
  EXPECT_EQ(cached["input"][1], responsesJSON(R"({"role":"developer","content":"second"})"));
  EXPECT_EQ(cached["cache_config"], responsesJSON(R"({"enabled":false})"));
}

TEST(ResponsesRequest, ToolResultsAndAssistantToolCalls) {
  llm::Message withImage = responsesRoleMessage(llm::Role::Tool, "");
  withImage.ToolCallID = "c1";
  withImage.Content = llm::MakeContent<llm::MultimodalContent>(
      std::vector<llm::ContentPtr>{llm::MakeContent<llm::TextContent>("  chart  "),
                                   llm::MakeContent<llm::ImageContent>("https://i/1.png")});
  llm::Message textOnly = responsesRoleMessage(llm::Role::Tool, "");
  textOnly.ToolCallID = "c2";
  textOnly.Content = llm::MakeContent<llm::MultimodalContent>(
      std::vector<llm::ContentPtr>{llm::MakeContent<llm::TextContent>("result"),
                                   llm::MakeContent<llm::DocumentContent>("a.txt", "doc")});
  llm::Message calls = responsesRoleMessage(llm::Role::Assistant, "");
  calls.ToolCalls = {llm::ToolCall{.ID = "c1", .Function = {"chart", R"({"x":1})"}},
                     llm::ToolCall{.ID = "c2", .Function = {"read", "{}"}}};

  auto doc = responsesRequestDoc({calls, withImage, textOnly}, responsesCacheCall());
  const auto& input = doc["input"];
  ASSERT_EQ(input.size(), 5u);
  EXPECT_EQ(
      input[0],
      responsesJSON(R"({"type":"function_call","call_id":"c1","name":"chart","arguments":"{\"x\":1}"})"));
  EXPECT_EQ(input[1]["type"], "function_call");
  EXPECT_EQ(
      input[2],
      responsesJSON(
          R"({"type":"function_call_output","call_id":"c1","output":"工具已执行完成，请参考后续消息中的返回结果。"})"));
  EXPECT_EQ(
      input[3],
      responsesJSON(
          R"({"role":"user","content":[{"type":"input_text","text":"chart"},{"type":"input_image","image_url":"https://i/1.png"}]})"));
  EXPECT_EQ(input[4]["type"], "function_call_output");
  EXPECT_EQ(input[4]["output"], textOnly.Content->Text());
}

TEST(ResponsesRequest, ArgumentsThinkingAndTools) {
  auto p = responsesCacheCall();
  p.LLMArguments["store"] = false;
  p.LLMArguments["expire_at"] = int64_t{0};
  p.LLMArguments["previous_response_id"] = "resp-0";
  p.Thinking = "enabled";
  p.MaxTokens = 256;
  p.ToolChoice = "auto";
  p.ReasoningEffort = "high";
  llm::FunctionTool tool;
  tool.Function.Name = "f";
  tool.Function.Description = "d";
  tool.CacheEnabled = true;
  p.Tools = {tool};
  auto doc = responsesRequestDoc({llm::UserMessage("q")}, p);
  EXPECT_EQ(doc["store"], false);
  EXPECT_FALSE(doc.contains("cache_config"));
  EXPECT_EQ(doc["previous_response_id"], "resp-0");
  EXPECT_EQ(doc["enable_thinking"], true);
  EXPECT_EQ(doc["max_output_tokens"], 256);
  EXPECT_EQ(doc["tool_choice"], "auto");
  EXPECT_EQ(doc["reasoning"], responsesJSON(R"({"effort":"high"})"));
  EXPECT_EQ(
      doc["tools"],
      responsesJSON(
          R"([{"type":"function","name":"f","description":"d","parameters":{"type":"object","properties":null,"required":null}}])"));

  p.LLMArguments["expire_at"] = int64_t{1700};
  p.Thinking = "disabled";
  doc = responsesRequestDoc({}, p);
  EXPECT_EQ(doc["cache_config"], responsesJSON(R"({"enabled":true,"expire_at":1700})"));
  EXPECT_EQ(doc["enable_thinking"], false);
  p.Thinking = "auto";
  EXPECT_FALSE(responsesRequestDoc({}, p).contains("enable_thinking"));

  llm::ModelConfigFields withBuilder{.kind = "chat", .name = "m", .provider = "p"};
  withBuilder.buildParamsFunc = [](llm::ArgumentMap& args, const llm::Parameters&) {
    args["reasoning_effort"] = "low";
    args["other"] = "x";
  };
  EXPECT_EQ(responsesRequestDoc({}, p, withBuilder)["reasoning"], responsesJSON(R"({"effort":"low"})"));
}

TEST(ResponsesErrorParsers, HTTPErrorAndNonStreamFallback) {
  Header h{{"Aigc-Gateway-Taskid", "t1"}, {"Content-Type", "text/html"}};
  const base::Error plainErr = internal::parseresponseCompletionHTTPError(h, 503, "oops");
  const auto* plain = base::As<llm::Error>(plainErr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->Code, "");
  EXPECT_EQ(plain->Message, "");
  EXPECT_EQ(plain->TaskID, "t1");
  EXPECT_EQ(plain->HTTPCode, 503);

  const base::Error nestedErr =
      internal::parseresponseCompletionHTTPError(h, 400, R"({"error":{"code":"Bad","message":"no"}})");
  const auto* nested = base::As<llm::Error>(nestedErr);
  EXPECT_EQ(nested->Code, "Bad");
  EXPECT_EQ(nested->Message, "no");

  const base::Error fallbackErr = internal::parseresponseCompletionSSEFallback(h, 200, "<html/>");
  const auto* fallback = base::As<llm::Error>(fallbackErr);
  EXPECT_EQ(fallback->Code, "GatewayError");
  EXPECT_EQ(fallback->Message, "content-type unexpected. got: text/html");
  EXPECT_EQ(fallback->Provider, "default");
}

// responsesStreamOf reads a Responses answer made of the given data lines.
std::unique_ptr<internal::ResponseStream> responsesStreamOf(const std::vector<std::string>& data,
                                                            Header header = {}) {
  std::string body;
  for (const auto& d : data) body += "data: " + d + "\n\n";
  Response resp;
  resp.StatusCode = 200;
  resp.Headers = std::move(header);
  resp.Body = pkg::httpclient::core::StringBody(body);
  return std::make_unique<internal::ResponseStream>(
      internal::NewResponseReader(base::Context::Background(), std::move(resp), {.Model = "m"}));
}

TEST(ResponsesStream, TextDeltasThenFinishWithUsage) {
  auto s = responsesStreamOf(
      {R"({"type":"response.created"})", R"({"type":"response.output_text.delta","delta":"Hel"})",
       R"({"type":"response.output_text.delta","delta":"lo"})", R"({"type":"response.in_progress"})",
       R"({"type":"response.completed","response":{"id":"r1","usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7,"input_tokens_details":{"cached_tokens":3}}}})"});
  EXPECT_EQ(s->Delta().Message.Text(), "Hel");
  EXPECT_EQ(s->Delta().Message.Text(), "lo");
  auto last = s->Delta();
  EXPECT_FALSE(last.Err);
  EXPECT_EQ(last.Message.Text(), "");
  EXPECT_EQ(last.Message.FinishReasonText(), "stop");
  auto fin = s->Delta();
  auto f = llm::FindFinishError(fin.Err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ReasonText(), "stop");
  EXPECT_EQ(f->ExternalID, "r1");
  EXPECT_FALSE(f->Cause);
  EXPECT_EQ(f->Usage.PromptTokens, 5);
  EXPECT_EQ(f->Usage.TotalTokens, 7);
  ASSERT_TRUE(f->Usage.CacheTokens.has_value());
  EXPECT_EQ(f->Usage.CacheTokens->CachedTokens, 3);
  EXPECT_EQ(s->Delta().Err, fin.Err);
  EXPECT_OK(s->Close());
}

// responsesLastError reads a stream to its first error.
base::Error responsesLastError(internal::ResponseStream& s, std::vector<llm::Message>* seen = nullptr) {
  for (int i = 0; i < 20; ++i) {
    auto p = s.Delta();
    if (p.Err) return p.Err;
    if (seen) seen->push_back(p.Message);
  }
  return base::New("no error");
}

TEST(ResponsesStream, FinalEventsAndFailures) {
  struct streamCase {
    std::string name;
    std::vector<std::string> data;
    std::string finishReason;  // empty: a failure is expected
    std::string causeOrError;
  };
  const std::vector<streamCase> cases = {
      {"function call output",
       {R"({"type":"response.completed","response":{"output":[{"type":"function_call"}]}})"},
       "tool_calls",
       ""},
      {"max output tokens",
       {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})"},
       "length",
       "output token exceed limit"},
      {"content filter",
       {R"({"type":"response.incomplete","task_id":"t9","response":{"incomplete_details":{"reason":"content_filter"}}})"},
       "content_filter",
       "code:Incomplete message:response incomplete: content_filter taskid:t9 requestid:"},
      {"incomplete without reason reads on",
       {R"({"type":"response.incomplete"})"},
       "",
       "code:GatewayError message:stream closed before finish_reason taskid:tx requestid:"},
      {"done marker before final",
       {R"({"type":"response.output_text.delta","delta":"a"})", "[DONE]"},
       "",
       "code:GatewayError message:failed to parse response event: invalid character 'D' looking for "
       "beginning of value taskid: requestid:"},
      {"failed event",
       {R"({"type":"response.failed","task_id":"t3","response":{"error":{"code":"Quota","message":"over"}}})"},
       "",
       "code:Quota message:over taskid:t3 requestid:"},
      {"error event",
       {R"({"type":"error","code":"E1","message":"bad"})"},
       "",
       "code:E1 message:bad taskid: requestid:"},
      {"empty arguments delta skipped",
       {R"({"type":"response.function_call_arguments.delta","delta":""})"},
       "",
       "code:GatewayError message:stream closed before finish_reason taskid:tx requestid:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = responsesStreamOf(c.data, Header{{"Aigc-Gateway-Taskid", "tx"}});
    auto err = responsesLastError(*s);
    if (c.finishReason.empty()) {
      EXPECT_FALSE(llm::FindFinishError(err));
      EXPECT_EQ(err.Text(), c.causeOrError);
    } else {
      auto f = llm::FindFinishError(err);
      ASSERT_NE(f, nullptr) << err.Text();
      EXPECT_EQ(f->ReasonText(), c.finishReason);
      EXPECT_EQ(f->Cause ? f->Cause.Text() : std::string(), c.causeOrError);
    }
    EXPECT_OK(s->Close());
  }
}

// An event is read leniently: a member of another kind is left empty and the rest still read; data
// that is no object fails.
TEST(ResponsesEvent, MembersOfAnotherKindAreLeftEmpty) {
  auto ev = DecodeResponsesEvent(
      R"( {"type":"response.completed","output_index":1.5,"item":"no object","delta":7,)"
      R"("response":{"id":"r1","output":[1,{"type":"function_call"}],"error":[],)"
      R"("usage":{"input_tokens":"5","output_tokens":4,"output_tokens_details":{"reasoning_tokens":2}}}} )");
  ASSERT_OK(ev);
  EXPECT_EQ(ev->Type, "response.completed");
  EXPECT_EQ(ev->OutputIndex, 0);
  EXPECT_FALSE(ev->Item);
  EXPECT_EQ(ev->Delta, "");
  ASSERT_TRUE(ev->Response);
  EXPECT_EQ(ev->Response->ID, "r1");
  ASSERT_EQ(ev->Response->Output.size(), 2u);
  EXPECT_EQ(ev->Response->Output[0].Type, "");
  EXPECT_EQ(ev->Response->Output[1].Type, "function_call");
  EXPECT_FALSE(ev->Response->Error);
  ASSERT_TRUE(ev->Response->Usage);
  EXPECT_EQ(ev->Response->Usage->InputTokens, 0);
  EXPECT_EQ(ev->Response->Usage->OutputTokens, 4);
  EXPECT_FALSE(ev->Response->Usage->InputTokensDetails);
  ASSERT_TRUE(ev->Response->Usage->OutputTokensDetails);
  EXPECT_EQ(ev->Response->Usage->OutputTokensDetails->ReasoningTokens, 2);

  const std::pair<std::string_view, std::string_view> refused[] = {
      {"[1]", "json: cannot unmarshal array into a response event"},
      {"null", "json: cannot unmarshal null into a response event"},
      {"[DONE]", "invalid character 'D' looking for beginning of value"},
      {R"({"type":"a")", "unexpected end of JSON input"},
  };
  for (const auto& [data, want] : refused) {
    auto got = DecodeResponsesEvent(data);
    ASSERT_FALSE(got) << data;
    EXPECT_EQ(got.error().Text(), want) << data;
  }
}

TEST(ResponsesStream, ToolCallFragments) {
  auto s = responsesStreamOf(
      {R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","call_id":"c1","name":"f"}})",
       R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":"{\"a\""})",
       R"({"type":"response.completed","response":{"output":[{"type":"function_call"}]}})"});
  std::vector<llm::Message> seen;
  auto err = responsesLastError(*s, &seen);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(
      seen[0].ToolCalls,
      (std::vector<llm::ToolCall>{{.Type = "function", .ID = "c1", .Index = 1, .Function = {"f", ""}}}));
  EXPECT_EQ(seen[1].ToolCalls, (std::vector<llm::ToolCall>{{.Index = 1, .Function = {"", R"({"a")"}}}));
  EXPECT_EQ(llm::IsFinishError(err), llm::FinishReason::ToolCalls);
  EXPECT_OK(s->Close());
}

class ResponsesGenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.srv().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu);
      paths.push_back(req.path);
      bodies.push_back(req.body);
      res.set_header("Aigc-Gateway-Api-Provider", "prov");
      res.set_content(answer, contentType);
    });
    server.Start();
    cli = std::make_shared<Client>(ClientOptions{
        .Endpoint = "http://127.0.0.1:" + std::to_string(server.port()), .Token = "tok", .Tracer = sink});
    model = cli->ChatModel(llm::ModelConfig(llm::ModelConfigFields{
        .kind = "chat", .name = "m", .version = "v2", .provider = "p", .apiVersion = "response_api"}));
  }

  pkg::httpclient::testing::LocalServer server;
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::string> bodies;
  std::string contentType = "text/event-stream";
  std::string answer =
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\"}}\n\n";
  std::shared_ptr<testing::RecordingMetricsSink> sink = std::make_shared<testing::RecordingMetricsSink>();
  std::shared_ptr<Client> cli;
  llm::ChatModelPtr model;
};

TEST_F(ResponsesGenerateTest, CacheOverridePostsResponsesFormAndStreams) {
  auto result = llm::ConsumeGenerate(
      model->Generate(base::Context::Background(), {llm::UserMessage("q")}, responsesCacheCall()));
  EXPECT_OK(result.Err);
  EXPECT_EQ(result.Message.Text(), "hi");
  ASSERT_NE(result.Finish, nullptr);
  EXPECT_EQ(result.Finish->ReasonText(), "stop");
  std::lock_guard l(mu);
  ASSERT_EQ(paths, std::vector<std::string>{"/api/v3/responses"});
  auto doc = base::json::Parse(bodies[0]);
  ASSERT_OK(doc);
  EXPECT_EQ((*doc)["model"], "p/m-cache");
}

TEST_F(ResponsesGenerateTest, OtherOverridesGoOutAsChatV2) {
  for (const std::string override : {"", "m", "m-cache2"}) {
    llm::Parameters p;
    p.OverwriteRequestModelName = override;
    // The fake's answer is in the Responses form, which a chat v2 call cannot read: only the request counts.
    (void)llm::ConsumeGenerate(model->Generate(base::Context::Background(), {llm::UserMessage("q")}, p));
  }
  std::lock_guard l(mu);
  EXPECT_EQ(paths, std::vector<std::string>(3, "/api/v2/llm/chat"));
  ASSERT_EQ(bodies.size(), 3u);
  auto doc = base::json::Parse(bodies[2]);
  ASSERT_OK(doc);
  EXPECT_EQ((*doc)["model"], "m-cache2");
}

TEST_F(ResponsesGenerateTest, NonStreamAnswerIsTheFallbackError) {
  contentType = "application/json";
  answer = R"({"error":{"code":"Limited","message":"slow down"}})";
  const auto piece = model->Generate(base::Context::Background(), {}, responsesCacheCall())->Delta();
  const auto* e = base::As<llm::Error>(piece.Err);
  ASSERT_NE(e, nullptr) << piece.Err.Text();
  EXPECT_EQ(e->Code, "Limited");
  EXPECT_EQ(e->Provider, "prov");
}

TEST_F(ResponsesGenerateTest, FaultInjectionSwitch) {
  struct faultCase {
    const char* enabled;
    const char* ratio;
    bool fires;
  };
  const std::vector<faultCase> cases = {{"true", "0", false},     {"true", "abc", false},
                                        {"true", nullptr, true},  {"true", "250", true},
                                        {"TRUE", nullptr, false}, {nullptr, "100", false}};
  testsupport::ScopedEnv code("INJECT_AIGATEWAY_FAULT_CODE", "Injected");
  for (const auto& c : cases) {
    testsupport::ScopedEnv on("INJECT_AIGATEWAY_FAULT", c.enabled);
    testsupport::ScopedEnv ratio("INJECT_AIGATEWAY_FAULT_RATIO", c.ratio);
    for (int i = 0; i < 20; ++i) {
      auto [fires, faultCode] = internal::shouldInjectFault();
      ASSERT_EQ(fires, c.fires) << (c.enabled ? c.enabled : "<unset>") << " "
                                << (c.ratio ? c.ratio : "<unset>");
      if (fires) {
        EXPECT_EQ(faultCode, "Injected");
      }
    }
  }
  testsupport::ScopedEnv on("INJECT_AIGATEWAY_FAULT", "true");
  auto piece = model->Generate(base::Context::Background(), {}, responsesCacheCall())->Delta();
  EXPECT_EQ(piece.Err.Text(), "code:Injected message:inject fault taskid: requestid:");
  std::lock_guard l(mu);
  EXPECT_TRUE(paths.empty());
}

TEST_F(ResponsesGenerateTest, AccountingOfOneStreamedCall) {
  answer =
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"usage\":{\"input_tokens\":5,"
      "\"output_tokens\":2,\"total_tokens\":7,\"output_tokens_details\":{\"reasoning_tokens\":1}}}}\n\n";
  auto p = responsesCacheCall();
  p.Agent = "writer";
  p.Plan = "pro";
  auto result =
      llm::ConsumeGenerate(model->Generate(base::Context::Background(), {llm::UserMessage("q")}, p));
  EXPECT_OK(result.Err);
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                               "live+ m ai_gateway",
                               "ttfb prov",
                               "interval",
                               "interval",
                               "tokens total_tokens 7",
                               "tokens completion_tokens 2",
                               "tokens prompt_tokens 5",
                               "tokens cached_tokens 0",
                               "tokens reasoning_tokens 1",
                               "requests prov writer response_api pro",
                               "duration m prov stop ok response_api",
                               "errormapping prov ok",
                               "live- m ai_gateway",
                           }));
}

TEST_F(ResponsesGenerateTest, AccountingOfAFailedPost) {
  contentType = "text/plain";
  answer = "not json";
  auto piece = model->Generate(base::Context::Background(), {}, responsesCacheCall())->Delta();
  ASSERT_TRUE(piece.Err);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "live+ m ai_gateway");
  EXPECT_EQ(lines[1], "duration m prov  " + piece.Err.Text() + " response_api");
  EXPECT_EQ(lines[3], "live- m ai_gateway");
}

TEST(ResponsesCancellation, CancelledStreamEndsWithTheContextErrorAndIsNotLoggedAsFailure) {
  testsupport::Gate release;
  pkg::httpclient::testing::LocalServer server;
  server.srv().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/event-stream", [&, step = 0](size_t, httplib::DataSink& sink) mutable {
          if (step++ == 0) {
            const std::string first = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n";
            return sink.write(first.data(), first.size());
          }
          (void)release.Wait();  // held open until the test has cancelled its call
          sink.done();
          return true;
        });
  });
  server.Start();
  auto sink = std::make_shared<testing::RecordingMetricsSink>();
  auto cli = std::make_shared<Client>(ClientOptions{
      .Endpoint = "http://127.0.0.1:" + std::to_string(server.port()), .Token = "tok", .Tracer = sink});
  auto model = cli->ChatModel(llm::ModelConfig(
      llm::ModelConfigFields{.kind = "chat", .name = "m", .provider = "p", .apiVersion = "response_api"}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  base::Error second;
  auto log = testsupport::CaptureLog([&] {
    auto stream = model->Generate(ctx, {llm::UserMessage("q")}, responsesCacheCall());
    EXPECT_EQ(stream->Delta().Message.Text(), "hi");
    cancel();
    second = stream->Delta().Err;
    (void)stream->Close();  // the body's close error after a cancellation is not what this test checks
  });
  release.Open();
  EXPECT_TRUE(base::Is(second, base::Canceled)) << second.Text();
  EXPECT_EQ(log.find("AIGCFailed"), std::string::npos) << log;
  auto lines = sink->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "live- m ai_gateway");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
