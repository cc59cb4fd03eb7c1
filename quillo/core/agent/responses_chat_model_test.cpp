#include "quillo/core/agent/responses_chat_model.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>

#include "base/json.h"
#include "quillo/core/agent/model_configer.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "rer-over/pkg/sse/sse.h"
#include "testsupport/ok.h"

namespace quillo::core::agent {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

llm::ModelConfig responsesConfig() { return DirectModelConfig("quillo_custom_r", "r1", false, "", true); }

llm::Message respMsg(llm::Role role, llm::ContentPtr content) {
  llm::Message m;
  m.Role = role;
  m.Content = std::move(content);
  return m;
}
llm::ContentPtr respText(std::string s) { return llm::MakeContent<llm::TextContent>(std::move(s)); }
llm::ContentPtr respImage(std::string url) { return llm::MakeContent<llm::ImageContent>(std::move(url)); }

TEST(ResponsesChatModel, RequestBody) {
  const llm::ModelConfig cfg = responsesConfig();
  auto model = NewResponsesChatModel("v", "https://x.test/v1", "k", &cfg);
  ASSERT_OK(model);
  llm::Message call = respMsg(llm::Role::Assistant, respText(""));
  call.ToolCalls = {{.Type = "function", .ID = "c1", .Index = 0, .Function = {.Name = "look", .Arguments = "{}"}},
                    {.Type = "function", .ID = "c2", .Index = 1, .Function = {.Name = "now", .Arguments = ""}}};
  llm::Message result = respMsg(llm::Role::Tool, llm::MakeContent<llm::MultimodalContent>(std::vector<llm::ContentPtr>{
                                                 respText("seen"), respImage("https://i.test/1.png"), respImage("https://i.test/2.png")}));
  result.ToolCallID = "c1";
  std::vector<llm::Message> msgs = {respMsg(llm::Role::System, respText("   ")), respMsg(llm::Role::System, respText(" be brief ")),
                                    respMsg(llm::Role::User, respText("hi")), call, result, respMsg(llm::Role::Assistant, respText("ok"))};
  llm::Parameters params;
  params.MaxTokens = 0;
  params.ToolChoice = "auto";  // without tools: not sent
  auto body = (*model)->buildRequest(msgs, params);
  ASSERT_OK(body);
  EXPECT_EQ(*body,
            R"({"model":"r1","input":[{"role":"user","content":"hi"},)"
            R"({"type":"function_call","call_id":"c1","name":"look","arguments":"{}"},)"
            R"({"type":"function_call","call_id":"c2","name":"now","arguments":"{}"},)"
            R"({"type":"function_call_output","call_id":"c1","output":"seen"},)"
            R"({"role":"user","content":[{"type":"input_image","image_url":"https://i.test/1.png","detail":"auto"},)"
            R"({"type":"input_image","image_url":"https://i.test/2.png","detail":"auto"}]},)"
            R"({"role":"assistant","content":"ok"}],"instructions":"be brief","stream":true})");

  // An image keeps the detail it names; a tool says it is not written for the strict mode.
  llm::Message look = respMsg(llm::Role::User, llm::MakeContent<llm::ImageDetailContent>("https://i.test/3.png", "high"));
  params.Tools = {llm::FunctionTool{.Type = "function", .Function = {.Name = "look", .Description = "Look.", .Parameters = {}}, .CacheEnabled = false}};
  body = (*model)->buildRequest({look}, params);
  ASSERT_OK(body);
  EXPECT_NE(body->find(R"("content":[{"type":"input_image","image_url":"https://i.test/3.png","detail":"high"}])"), std::string::npos)
      << *body;
  EXPECT_NE(body->find(R"("tools":[{"type":"function","name":"look","description":"Look.","parameters":)"), std::string::npos)
      << *body;
  EXPECT_NE(body->find(R"(,"strict":false}],"tool_choice":"auto")"), std::string::npos) << *body;
}

// fakeResponses serves POST /v1/responses with a scripted answer and records what it received.
class ResponsesServe : public ::testing::Test {
 protected:
  void SetUp() override {
    server.srv().Post("/v1/responses", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      {
        std::lock_guard g(mu);
        seenBody = req.body;
        seenAuth = req.get_header_value("Authorization");
      }
      res.status = status;
      res.set_content(answer, contentType);
    });
    server.Start();
  }
  std::shared_ptr<ResponsesChatModel> model(bool guarded = false) {
    const llm::ModelConfig cfg = responsesConfig();
    auto m = NewResponsesChatModel("quillo_custom_r", server.URL("/v1//"), "sk-1", &cfg);
    EXPECT_TRUE(m.has_value());
    if (!guarded) (*m)->SetHTTPClient(rer_over::pkg::httpclient::NewClient({}));
    return *m;
  }
  // ask is one call answered with status, content type and body: its pieces and its end.
  struct drained ask(int withStatus, std::string withType, std::string body);
  static std::string events(const std::vector<std::string>& data) {
    std::string out;
    for (const auto& d : data) out += "data: " + d + "\n\n";
    return out;
  }

  LocalServer server;
  std::atomic<int> hits{0};
  std::mutex mu;
  std::string seenBody, seenAuth;
  int status = 200;
  std::string answer;
  std::string contentType = "text/event-stream";
};

struct drained {
  std::vector<llm::Message> pieces;
  base::Error end;
};
drained drainResponses(llm::ChatStreamPtr s) {
  drained d;
  for (;;) {
    auto p = s->Delta();
    if (p.Err) {
      d.end = p.Err;
      break;
    }
    d.pieces.push_back(std::move(p.Message));
  }
  EXPECT_OK(s->Close());
  return d;
}

drained ResponsesServe::ask(int withStatus, std::string withType, std::string body) {
  status = withStatus;
  contentType = std::move(withType);
  answer = std::move(body);
  return drainResponses(model()->Generate(base::Context::Background(), {llm::UserMessage("hi")}, {}));
}

TEST_F(ResponsesServe, AToolCallAnswer) {
  answer = events({R"({"type":"response.created","response":{"id":"r-1"}})",
                   R"({"type":"response.output_text.delta","delta":"Let me look"})",
                   R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","call_id":"c9","name":"look"}})",
                   R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":"{\"q\":1}"})",
                   R"({"type":"response.completed","response":{"id":"r-1","output":[{"type":"message"},{"type":"function_call"}],)"
                   R"("usage":{"input_tokens":10,"output_tokens":4,"total_tokens":14,"input_tokens_details":{"cached_tokens":3},"output_tokens_details":{"reasoning_tokens":2}}}})"});
  auto d = drainResponses(model()->Generate(base::Context::Background(), {llm::UserMessage("hi")}, {}));
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(seenAuth, "Bearer sk-1");
  ASSERT_EQ(d.pieces.size(), 4u);
  EXPECT_EQ(d.pieces[0].Text(), "Let me look");
  ASSERT_EQ(d.pieces[1].ToolCalls.size(), 1u);
  EXPECT_EQ(d.pieces[1].ToolCalls[0].ID, "c9");
  EXPECT_EQ(d.pieces[1].ToolCalls[0].Index, 1);
  EXPECT_EQ(d.pieces[1].ToolCalls[0].Function.Name, "look");
  EXPECT_EQ(d.pieces[2].ToolCalls[0].Function.Arguments, R"({"q":1})");
  EXPECT_EQ(d.pieces[3].FinishReasonText(), "tool_calls");
  auto f = llm::FindFinishError(d.end);
  ASSERT_NE(f, nullptr) << d.end.Text();
  EXPECT_EQ(f->ReasonText(), "tool_calls");
  EXPECT_EQ(f->ExternalID, "r-1");
  EXPECT_EQ(f->Usage.PromptTokens, 10);
  EXPECT_EQ(f->Usage.CompletionTokens, 4);
  EXPECT_EQ(f->Usage.TotalTokens, 14);
  EXPECT_EQ(f->Usage.ReasoningTokens, 2);
  ASSERT_TRUE(f->Usage.CacheTokens.has_value());
  EXPECT_EQ(f->Usage.CacheTokens->CachedTokens, 3);
  EXPECT_FALSE(f->Cause);
}

// Answers as a Responses endpoint streams them, every event in the published form, and what the
// user is shown of each: the texts joined, the tool calls joined by index, the finish reason.
TEST_F(ResponsesServe, RecordedAnswersReadAsTheModelMeantThem) {
  const std::string completed =
      R"({"type":"response.completed","sequence_number":90,"response":{"id":"resp_1","object":"response",)"
      R"("status":"completed","output":[{"id":"msg_1","type":"message","status":"completed","role":"assistant"}],)"
      R"("usage":{"input_tokens":5,"output_tokens":7,"total_tokens":12}}})";
  const std::string toolsCompleted =
      R"({"type":"response.completed","response":{"id":"resp_2","status":"completed",)"
      R"("output":[{"type":"function_call"},{"type":"function_call"}]}})";
  auto refusalDelta = [](int seq, std::string_view d) {
    return R"({"type":"response.refusal.delta","sequence_number":)" + std::to_string(seq) +
           R"(,"item_id":"msg_1","output_index":0,"content_index":0,"delta":)" + base::json::Quote(d) + "}";
  };
  auto argsDelta = [](int index, std::string_view d) {
    return R"({"type":"response.function_call_arguments.delta","item_id":"fc_)" + std::to_string(index) +
           R"(","output_index":)" + std::to_string(index) + R"(,"delta":)" + base::json::Quote(d) + "}";
  };
  auto callAdded = [](int index, std::string_view id, std::string_view name) {
    return R"({"type":"response.output_item.added","output_index":)" + std::to_string(index) +
           R"(,"item":{"id":"fc_)" + std::to_string(index) +
           R"(","type":"function_call","status":"in_progress",)"
           R"("arguments":"","call_id":")" +
           std::string(id) + R"(","name":")" + std::string(name) + R"("}})";
  };
  const std::string messageAdded =
      R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_1","type":"message",)"
      R"("status":"in_progress","role":"assistant","content":[]}})";

  std::vector<std::string> oneChar = {callAdded(0, "call_a", "look")};
  for (char c : std::string(R"({"q":"ab"})")) oneChar.push_back(argsDelta(0, std::string(1, c)));
  oneChar.push_back(
      R"({"type":"response.function_call_arguments.done","output_index":0,"arguments":"{\"q\":\"ab\"}"})");
  oneChar.push_back(
      R"({"type":"response.completed","response":{"id":"resp_3","output":[{"type":"function_call"}]}})");

  struct Case {
    const char* name;
    std::string body;
    std::string text, reasoning;
    std::vector<std::string> calls;  // "id name args"
    std::string finish;
  } cases[] = {
      {"a refusal alone is the answer's text",
       events(
           {R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","status":"in_progress","output":[]}})",
            messageAdded,
            R"({"type":"response.content_part.added","item_id":"msg_1","output_index":0,"content_index":0,)"
            R"("part":{"type":"refusal","refusal":""}})",
            refusalDelta(3, "I'm sorry, "), refusalDelta(4, "I can't help with that."),
            R"({"type":"response.refusal.done","item_id":"msg_1","output_index":0,"content_index":0,)"
            R"("refusal":"I'm sorry, I can't help with that."})",
            R"({"type":"response.content_part.done","item_id":"msg_1","output_index":0,"content_index":0,)"
            R"("part":{"type":"refusal","refusal":"I'm sorry, I can't help with that."}})",
            completed}),
       "I'm sorry, I can't help with that.",
       "",
       {},
       "stop"},
      {"a refusal sent whole, without deltas",
       events(
           {messageAdded, R"({"type":"response.refusal.done","output_index":0,"refusal":"No."})", completed}),
       "No.",
       "",
       {},
       "stop"},
      {"text and a refusal keep their order",
       events(
           {R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"Let me see. "})",
            refusalDelta(2, "No."), R"({"type":"response.refusal.done","refusal":"No."})",
            R"({"type":"response.output_text.delta","output_index":0,"content_index":2,"delta":" Sorry."})",
            completed}),
       "Let me see. No. Sorry.",
       "",
       {},
       "stop"},
      {"a reasoning item first",
       events(
           {R"({"type":"response.output_item.added","output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[]}})",
            R"({"type":"response.reasoning_summary_part.added","item_id":"rs_1","output_index":0,"summary_index":0,)"
            R"("part":{"type":"summary_text","text":""}})",
            R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"think"})",
            R"({"type":"response.output_item.done","output_index":0,"item":{"id":"rs_1","type":"reasoning"}})",
            R"({"type":"response.output_item.added","output_index":1,"item":{"id":"msg_1","type":"message","role":"assistant"}})",
            R"({"type":"response.output_text.delta","output_index":1,"content_index":0,"delta":"answer"})",
            R"({"type":"response.output_text.done","output_index":1,"content_index":0,"text":"answer"})",
            completed}),
       "answer",
       "think",
       {},
       "stop"},
      {"keep-alive comments and CRLF framing",
       ": keep-alive\r\n\r\ndata: " + std::string(R"({"type":"response.output_text.delta","delta":"a"})") +
           "\r\n\r\n: ping\r\n\r\ndata: " + R"({"type":"response.output_text.delta","delta":"b"})" +
           "\r\n\r\ndata: " + completed + "\r\n\r\n",
       "ab",
       "",
       {},
       "stop"},
      {"tool-call arguments one character an event",
       events(oneChar),
       "",
       "",
       {R"(call_a look {"q":"ab"})"},
       "tool_calls"},
      {"text only in its done event",
       events({messageAdded, R"({"type":"response.output_text.done","output_index":0,"content_index":0,"text":"whole"})",
               completed}),
       "whole",
       "",
       {},
       "stop"},
      {"deltas then every done form: nothing twice",
       events({messageAdded, R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"a"})",
               R"({"type":"response.output_text.done","output_index":0,"content_index":0,"text":"ab"})",
               R"({"type":"response.content_part.done","output_index":0,"content_index":0,"part":{"type":"output_text","text":"ab"}})",
               R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","content":[{"type":"output_text","text":"ab"}]}})",
               R"({"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"output_text","text":"ab"}]}]}})"}),
       "ab",
       "",
       {},
       "stop"},
      {"the final response lists its items in another order than they streamed",
       events(
           {R"({"type":"response.output_item.added","output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[]}})",
            R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"think"})",
            R"({"type":"response.output_item.added","output_index":1,"item":{"id":"msg_1","type":"message","role":"assistant","content":[]}})",
            R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"said once"})",
            R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output":[)"
            R"({"id":"msg_1","type":"message","content":[{"type":"output_text","text":"said once"}]},)"
            R"({"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"think"}]},)"
            R"({"id":"msg_2","type":"message","content":[{"type":"output_text","text":" and a new item"}]}]}})"}),
       "said once and a new item",
       "think",
       {},
       "stop"},
      {"items without ids go where the stream showed their kind",
       events(
           {R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"delta":"think"})",
            R"({"type":"response.output_text.delta","output_index":1,"content_index":0,"delta":"said once"})",
            R"({"type":"response.completed","response":{"output":[)"
            R"({"type":"message","content":[{"type":"output_text","text":"said once"}]},)"
            R"({"type":"reasoning","summary":[{"type":"summary_text","text":"think"}]}]}})"}),
       "said once",
       "think",
       {},
       "stop"},
      {"a leading byte-order mark",
       "\xEF\xBB\xBF" + events({R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"Hello "})",
                                 R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"there"})",
                                 completed}),
       "Hello there",
       "",
       {},
       "stop"},
      {"text only in the completed response",
       events({R"({"type":"response.completed","response":{"id":"resp_1","output":[{"type":"reasoning","summary":[{"type":"summary_text","text":"why"}]},)"
               R"({"type":"message","content":[{"type":"output_text","text":"all at once"}]}]}})"}),
       "all at once",
       "why",
       {},
       "stop"},
      {"reasoning text deltas",
       events({R"({"type":"response.reasoning_text.delta","output_index":0,"content_index":0,"delta":"step 1"})",
               R"({"type":"response.reasoning_text.done","output_index":0,"content_index":0,"text":"step 1, step 2"})",
               R"({"type":"response.output_text.delta","output_index":1,"content_index":0,"delta":"done"})", completed}),
       "done",
       "step 1, step 2",
       {},
       "stop"},
      {"arguments only in their done event",
       events({callAdded(0, "call_a", "look"),
               R"({"type":"response.function_call_arguments.done","output_index":0,"arguments":"{\"q\":1}"})",
               R"({"type":"response.completed","response":{"output":[{"type":"function_call"}]}})"}),
       "",
       "",
       {R"(call_a look {"q":1})"},
       "tool_calls"},
      {"arguments in the added item, repeated when it is done",
       events({R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"call_a","name":"look","arguments":"{\"q\":2}"}})",
               R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","call_id":"call_a","name":"look","arguments":"{\"q\":2}"}})",
               R"({"type":"response.completed","response":{"output":[{"type":"function_call","call_id":"call_a","name":"look","arguments":"{\"q\":2}"}]}})"}),
       "",
       "",
       {R"(call_a look {"q":2})"},
       "tool_calls"},
      {"a call only in the done item",
       events({R"({"type":"response.output_item.done","output_index":3,"item":{"type":"function_call","call_id":"call_z","name":"find","arguments":"{}"}})",
               R"({"type":"response.completed","response":{"output":[{"type":"function_call"}]}})"}),
       "",
       "",
       {R"(call_z find {})"},
       "tool_calls"},
      {"two interleaved calls",
       events({callAdded(0, "call_a", "look"), callAdded(1, "call_b", "find"), argsDelta(0, R"({"q":)"),
               argsDelta(1, R"({"p":)"), argsDelta(0, R"("x"})"), argsDelta(1, "2}"), toolsCompleted}),
       "",
       "",
       {R"(call_a look {"q":"x"})", R"(call_b find {"p":2})"},
       "tool_calls"},
      {"arguments of an item never announced are no call",
       events({R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"ok"})",
               R"({"type":"response.function_call_arguments.delta","item_id":"fc_9","output_index":1,"delta":"{\"q\":"})",
               R"({"type":"response.function_call_arguments.done","item_id":"fc_9","output_index":1,"arguments":"{\"q\":1}"})",
               completed}),
       "ok",
       "",
       {},
       "stop"},
      {"arguments at the index of an item that is no call are no call",
       events({messageAdded, argsDelta(0, R"({"q":1})"),
               R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"ok"})",
               completed}),
       "ok",
       "",
       {},
       "stop"},
      {"items told apart by id when every event says index 0",
       events({R"({"type":"response.output_item.added","output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[]}})",
               R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"think"})",
               R"({"type":"response.output_item.added","output_index":0,"item":{"id":"fc_1","type":"function_call","call_id":"call_a","name":"look","arguments":""}})",
               R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":"{\"q\":1}"})",
               R"({"type":"response.output_item.added","output_index":0,"item":{"id":"fc_2","type":"function_call","call_id":"call_b","name":"find","arguments":""}})",
               R"({"type":"response.function_call_arguments.delta","item_id":"fc_2","output_index":0,"delta":"{}"})",
               toolsCompleted}),
       "",
       "think",
       {R"(call_a look {"q":1})", "call_b find {}"},
       "tool_calls"},
      {"the final response's calls are known by their call ids",
       events({R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"call_a","name":"look","arguments":""}})",
               R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","call_id":"call_b","name":"find","arguments":""}})",
               R"({"type":"response.completed","response":{"output":[)"
               R"({"type":"function_call","call_id":"call_b","name":"find","arguments":"{\"p\":2}"},)"
               R"({"type":"function_call","call_id":"call_a","name":"look","arguments":"{\"q\":1}"}]}})"}),
       "",
       "",
       {R"(call_a look {"q":1})", R"(call_b find {"p":2})"},
       "tool_calls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.body;
    auto d = drainResponses(model()->Generate(base::Context::Background(), {llm::UserMessage("hi")}, {}));
    std::string text, reasoning;
    std::vector<llm::ToolCall> fragments;
    for (const auto& m : d.pieces) {
      text += m.Text();
      reasoning += m.ReasoningContent;
      fragments.insert(fragments.end(), m.ToolCalls.begin(), m.ToolCalls.end());
    }
    std::vector<std::string> calls;
    for (const auto& tc :
         llm::IndexBasedToolCallsProcessor()->Process(base::Context::Background(), fragments))
      calls.push_back(tc.ID + " " + tc.Function.Name + " " + tc.Function.Arguments);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(reasoning, c.reasoning);
    EXPECT_EQ(calls, c.calls);
    auto f = llm::FindFinishError(d.end);
    ASSERT_NE(f, nullptr) << d.end.Text();
    EXPECT_EQ(f->ReasonText(), c.finish);
    EXPECT_FALSE(f->Cause) << f->Cause.Text();
  }
}

// An answer given whole as application/json reads as the stream of it would: reasoning, text, a
// call with its arguments, the finish and the usage.
TEST_F(ResponsesServe, AWholeJSONAnswerIsReadAsOneAnswer) {
  contentType = "application/json";
  answer =
      "{\n  \"id\": \"resp_7\",\n  \"object\": \"response\",\n  \"status\": \"completed\",\n  \"output\": [\n"
      "    {\"id\": \"rs_1\", \"type\": \"reasoning\", \"summary\": [{\"type\": \"summary_text\", \"text\": \"weigh\"}]},\n"
      "    {\"id\": \"msg_1\", \"type\": \"message\", \"role\": \"assistant\", \"content\": [{\"type\": \"output_text\", "
      "\"text\": \"Looking.\", \"annotations\": []}]},\n"
      "    {\"id\": \"fc_1\", \"type\": \"function_call\", \"call_id\": \"call_1\", \"name\": \"look\", \"arguments\": "
      "\"{\\\"q\\\":1}\", \"status\": \"completed\"}\n  ],\n"
      "  \"usage\": {\"input_tokens\": 8, \"output_tokens\": 5, \"total_tokens\": 13}\n}\n";
  auto d = drainResponses(model()->Generate(base::Context::Background(), {llm::UserMessage("hi")}, {}));
  EXPECT_EQ(hits.load(), 1);
  ASSERT_EQ(d.pieces.size(), 1u) << d.end.Text();
  EXPECT_EQ(d.pieces[0].ReasoningContent, "weigh");
  EXPECT_EQ(d.pieces[0].Text(), "Looking.");
  ASSERT_EQ(d.pieces[0].ToolCalls.size(), 1u);
  EXPECT_EQ(d.pieces[0].ToolCalls[0].ID, "call_1");
  EXPECT_EQ(d.pieces[0].ToolCalls[0].Index, 2);
  EXPECT_EQ(d.pieces[0].ToolCalls[0].Function.Name, "look");
  EXPECT_EQ(d.pieces[0].ToolCalls[0].Function.Arguments, R"({"q":1})");
  auto f = llm::FindFinishError(d.end);
  ASSERT_NE(f, nullptr) << d.end.Text();
  EXPECT_EQ(f->ReasonText(), "tool_calls");
  EXPECT_EQ(f->ExternalID, "resp_7");
  EXPECT_EQ(f->Usage.TotalTokens, 13);
}

TEST_F(ResponsesServe, EndingsAndFailures) {
  struct Case {
    const char* name;
    int status;
    std::string contentType, answer;
    std::string finishReason;  // a finish error with this reason, or else:
    std::string code, text;    // a model error with this code and a text starting so
    bool final = false;        // marked not worth repeating
  } cases[] = {
      {"output limit", 200, "text/event-stream",
       events({R"({"type":"response.incomplete","response":{"id":"r","incomplete_details":{"reason":"max_output_tokens"}}})"}),
       "length", "", "finish reason: length: output token exceed limit"},
      {"incomplete otherwise", 200, "text/event-stream",
       events({R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"content_filter"}}})"}),
       "content_filter", "",
       "finish reason: content_filter: code:Incomplete message:response incomplete: content_filter taskid: requestid:"},
      {"a document that is no response", 200, "application/json", R"({"error":"nope"})", "", "OpenAIError",
       R"(the model returned an empty answer; the answer began: {"error":"nope"})", true},
      {"an empty event stream", 200, "text/event-stream", "", "", "OpenAIError", "the model returned an empty answer", true},
      {"an empty JSON answer", 200, "application/json", "", "", "OpenAIError", "the model returned an empty answer", true},
      {"a stream of events of no kind the form has", 200, "text/event-stream; charset=utf-8",
       events({R"({"kind":"text","text":"hi"})"}), "", "OpenAIError",
       R"(the model returned an empty answer; the answer began: data: {"kind":"text","text":"hi"})", true},
      {"a completed answer that holds nothing", 200, "text/event-stream",
       events({R"({"type":"response.created","response":{"id":"r","status":"in_progress","output":[]}})",
               R"({"type":"response.completed","response":{"id":"r","status":"completed","output":[]}})"}),
       "", "OpenAIError", "the model returned an empty answer", true},
      {"a body that ends before the response does", 200, "text/event-stream",
       events({R"({"type":"response.created","response":{"id":"r","status":"in_progress","output":[]}})"}), "",
       "GatewayError", "stream closed before finish_reason"},
      {"an answer that is no event stream", 200, "text/html", "<html><body>Sign in</body></html>", "", "OpenAIError",
       "read answer: want an event stream, got text/html; the answer began: <html><body>Sign in</body></html>", true},
      {"a refused key", 401, "application/json",
       R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
       "", "OpenAIError",
       R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
       true},
      {"an error status without JSON", 401, "text/event-stream", "denied", "", "OpenAIError", "401 Unauthorized: denied", true},
      {"a proxy's page", 503, "text/html",
       "<html><head><title>503 Service Temporarily Unavailable</title><style>body{x:1}</style></head>"
       "<body><center><h1>503 Service Temporarily Unavailable</h1></center><hr><center>nginx</center></body></html>",
       "", "OpenAIError",
       "503 Service Unavailable: 503 Service Temporarily Unavailable 503 Service Temporarily Unavailable nginx"},
      {"bad event", 200, "text/event-stream", events({"{not json"}), "", "OpenAIError", "read answer: ", true},
      {"failed", 200, "text/event-stream",
       events({R"({"type":"response.failed","response":{"error":{"code":"server_error","message":"boom"}}})"}), "",
       "OpenAIError", R"({"error":{"message":"boom","code":"server_error"}})"},
      {"failed without error", 200, "text/event-stream", events({R"({"type":"response.failed"})"}), "", "OpenAIError",
       "request failed"},
      {"error event", 200, "text/event-stream",
       events({R"({"type":"error","code":"rate_limit_exceeded","message":"slow down","param":null})"}), "",
       "OpenAIError", R"({"error":{"message":"slow down","code":"rate_limit_exceeded"}})"},
      {"an error event with an error object", 200, "text/event-stream",
       events({R"({"type":"error","error":{"type":"invalid_request_error","code":"context_length_exceeded","message":"too long"}})"}),
       "", "OpenAIError", R"({"error":{"message":"too long","type":"invalid_request_error","code":"context_length_exceeded"}})", true},
      {"failed as an invalid prompt", 200, "text/event-stream",
       events({R"({"type":"response.failed","response":{"status":"failed","error":{"code":"invalid_prompt","message":"no"}}})"}),
       "", "OpenAIError", R"({"error":{"message":"no","code":"invalid_prompt"}})", true},
      {"a whole answer that failed", 200, "application/json",
       R"({"id":"resp_1","object":"response","status":"failed","error":{"code":"server_error","message":"down"},"output":[]})",
       "", "OpenAIError", R"({"error":{"message":"down","code":"server_error"}})"},
      {"a whole answer cancelled", 200, "application/json",
       R"({"id":"resp_1","object":"response","status":"cancelled","output":[{"type":"message","id":"m","content":[{"type":"output_text","text":"par"}]}]})",
       "", "OpenAIError", R"({"error":{"message":"response cancelled","code":"cancelled"}})"},
      {"a whole answer not finished yet", 200, "application/json",
       R"({"id":"resp_1","object":"response","status":"queued","output":[]})", "", "OpenAIError",
       R"({"error":{"message":"response queued","code":"queued"}})"},
      {"a whole answer cut at its limit", 200, "application/json",
       R"({"id":"resp_1","object":"response","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[]})",
       "length", "", "finish reason: length: output token exceed limit"},
      {"an invalid request status", 400, "application/json", R"({"error":{"message":"bad","type":"invalid_request_error"}})",
       "", "OpenAIError", R"({"error":{"message":"bad","type":"invalid_request_error"}})", true},
      {"an event over the bound", 200, "text/event-stream",
       "data: \"" + std::string(rer_over::pkg::sse::kMaxMessageSize, 'a') + "\"\n\n", "", "OpenAIError",
       "read answer: event longer than 4194304 bytes: token too long", true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto d = ask(t.status, t.contentType, t.answer);
    if (!t.finishReason.empty()) {
      auto f = llm::FindFinishError(d.end);
      ASSERT_NE(f, nullptr) << d.end.Text();
      EXPECT_EQ(f->ReasonText(), t.finishReason);
      EXPECT_EQ(d.end.Text(), t.text);
      continue;
    }
    auto* e = base::As<llm::Error>(d.end);
    ASSERT_NE(e, nullptr) << d.end.Text();
    EXPECT_EQ(e->Code, t.code);
    EXPECT_TRUE(e->Message.starts_with(t.text)) << e->Message;
    EXPECT_EQ(base::Is(d.end, llm::ErrNotWorthRepeating), t.final);
  }
}

// A call streamed without a call id gets one, and the next request sends the call and its result
// under it, as the request form requires.
TEST_F(ResponsesServe, ACallWithoutACallIDGoesBackUnderOneMadeForIt) {
  auto d = ask(200, "text/event-stream",
               events({R"({"type":"response.output_item.added","output_index":0,"item":{"id":"fc_1","type":"function_call","name":"look","arguments":""}})",
                       R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":"{}"})",
                       R"({"type":"response.completed","response":{"output":[{"id":"fc_1","type":"function_call","name":"look","arguments":"{}"}]}})"}));
  std::vector<llm::ToolCall> fragments;
  for (const auto& m : d.pieces) fragments.insert(fragments.end(), m.ToolCalls.begin(), m.ToolCalls.end());
  auto calls = llm::IndexBasedToolCallsProcessor()->Process(base::Context::Background(), fragments);
  ASSERT_EQ(calls.size(), 1u);
  const std::string id = calls[0].ID;
  EXPECT_TRUE(id.starts_with("call_") && id.size() == 29) << id;
  EXPECT_EQ(calls[0].Type, "function");

  llm::Message assistant = respMsg(llm::Role::Assistant, respText(""));
  assistant.ToolCalls = calls;
  llm::Message result = respMsg(llm::Role::Tool, respText("seen"));
  result.ToolCallID = id;
  // A history kept from before, whose call and result have no ids at all, is sent under ids made
  // for them, the result's matching its call's.
  llm::Message old = respMsg(llm::Role::Assistant, respText(""));
  old.ToolCalls = {{.Type = "", .ID = "", .Index = 0, .Function = {.Name = "now", .Arguments = "{}"}}};
  llm::Message oldResult = respMsg(llm::Role::Tool, respText("noon"));
  const llm::ModelConfig cfg = responsesConfig();
  auto m = NewResponsesChatModel("v", "https://x.test/v1", "k", &cfg);
  ASSERT_OK(m);
  auto body = (*m)->buildRequest({llm::UserMessage("hi"), old, oldResult, assistant, result}, {});
  ASSERT_OK(body);
  EXPECT_NE(body->find(R"({"type":"function_call","call_id":"call_1_0","name":"now","arguments":"{}"},)"
                       R"({"type":"function_call_output","call_id":"call_1_0","output":"noon"})"),
            std::string::npos)
      << *body;
  EXPECT_NE(body->find(R"({"type":"function_call","call_id":")" + id + R"(","name":"look","arguments":"{}"},)"
                       R"({"type":"function_call_output","call_id":")" + id + R"(","output":"seen"})"),
            std::string::npos)
      << *body;
}

// A media type is matched as HTTP compares it: in any letter case, with parameters.
TEST_F(ResponsesServe, MediaTypesAreMatchedAsHTTPComparesThem) {
  const std::string stream = events({R"({"type":"response.output_text.delta","delta":"streamed"})",
                                     R"({"type":"response.completed","response":{"output":[{"type":"message"}]}})"});
  const std::string whole =
      R"({"object":"response","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"whole"}]}]})";
  struct Case {
    std::string contentType, body, text, refused;  // the text read, or the start of the error
  } cases[] = {
      {"Text/Event-Stream; charset=UTF-8", stream, "streamed", ""},
      {"TEXT/EVENT-STREAM", stream, "streamed", ""},
      {" text/event-stream ;charset=utf-8", stream, "streamed", ""},
      {"Application/JSON; charset=utf-8", whole, "whole", ""},
      {"application/vnd.acme+json", whole, "whole", ""},
      {"application/x-ndjson", whole, "", "read answer: want an event stream, got application/x-ndjson"},
      {"text/event-streams", stream, "", "read answer: want an event stream, got text/event-streams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    auto d = ask(200, c.contentType, c.body);
    std::string text;
    for (const auto& m : d.pieces) text += m.Text();
    EXPECT_EQ(text, c.text);
    if (c.refused.empty()) {
      EXPECT_NE(llm::FindFinishError(d.end), nullptr) << d.end.Text();
    } else {
      const auto* e = base::As<llm::Error>(d.end);
      ASSERT_NE(e, nullptr) << d.end.Text();
      EXPECT_TRUE(e->Message.starts_with(c.refused)) << e->Message;
    }
  }
}

// A text longer than one event's bound comes in deltas, and the closing events repeat it whole past
// the bound: the deltas are the text, and the repeats are passed over without losing the end.
TEST_F(ResponsesServe, ALongTextInDeltasIsKeptWholeWhenItsRepeatsPassTheEventBound) {
  const std::string piece(64 << 10, 'x');
  const size_t n = (rer_over::pkg::sse::kMaxMessageSize / piece.size()) + 8;
  std::string body;
  std::string whole;
  body += events({R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_1","type":"message","role":"assistant","content":[]}})"});
  for (size_t i = 0; i < n; ++i) {
    body += events({R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":")" + piece + R"("})"});
    whole += piece;
  }
  const std::string item = R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"output_text","text":")" + whole + R"("}]})";
  body += events({R"({"type":"response.output_text.done","item_id":"msg_1","output_index":0,"content_index":0,"text":")" + whole + R"("})",
                  R"({"type":"response.output_item.done","output_index":0,"item":)" + item + "}",
                  R"({"type":"response.completed","response":{"id":"resp_long","object":"response","status":"completed","output":[)" + item +
                      R"(],"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}}})"});
  auto d = ask(200, "text/event-stream", body);
  std::string text;
  for (const auto& m : d.pieces) text += m.Text();
  EXPECT_EQ(text.size(), whole.size());
  EXPECT_TRUE(text == whole);
  auto f = llm::FindFinishError(d.end);
  ASSERT_NE(f, nullptr) << d.end.Text();
  EXPECT_EQ(f->ReasonText(), "stop");
  EXPECT_EQ(f->ExternalID, "resp_long");

  // The same repeat with no delta before it is the answer broken, as a delta over the bound is.
  auto lone = ask(200, "text/event-stream",
                  events({R"({"type":"response.output_text.done","item_id":"msg_1","output_index":0,"content_index":0,"text":")" + whole + R"("})"}));
  const auto* e = base::As<llm::Error>(lone.end);
  ASSERT_NE(e, nullptr) << lone.end.Text();
  EXPECT_EQ(e->Message, "read answer: event longer than 4194304 bytes: token too long");
  EXPECT_TRUE(base::Is(lone.end, llm::ErrNotWorthRepeating));
}

// A redirect the client will not follow (to a private host) is told once, with its cause, and not
// worth asking again.
TEST(ResponsesChatModel, ARefusedRedirectIsToldWithItsCause) {
  LocalServer server;
  std::atomic<int> hits{0};
  server.srv().Post("/v1/responses", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 307;
    res.set_header("Location", "http://127.0.0.2:" + std::to_string(server.port()) + "/v1/responses");
  });
  server.Start();
  const llm::ModelConfig cfg = responsesConfig();
  auto m = NewResponsesChatModel("v", server.URL("/v1"), "k", &cfg);
  ASSERT_OK(m);
  auto d = drainResponses((*m)->Generate(base::Context::Background(), {llm::UserMessage("hi")}, {}));
  const auto* e = base::As<llm::Error>(d.end);
  ASSERT_NE(e, nullptr) << d.end.Text();
  EXPECT_EQ(e->Code, "OpenAIError");
  EXPECT_EQ(e->Message, "endpoint redirect refused: private IP disallowed: 127.0.0.2");
  EXPECT_TRUE(base::Is(d.end, llm::ErrNotWorthRepeating));
  EXPECT_EQ(hits.load(), 1);
}

// A key or permission the endpoint refuses, by its status or by the type of its error object, is
// told as such and names the model; asking again cannot mend it.
TEST_F(ResponsesServe, ARefusedKeyOrPermissionNamesTheModel) {
  struct Case {
    const char* name;
    int status;
    std::string contentType, answer;
    llm::Refusal refused;
  } cases[] = {
      {"401", 401, "application/json", R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})",
       llm::Refusal::Key},
      {"403", 403, "application/json", R"({"error":{"message":"Project does not have access","code":"model_not_found"}})",
       llm::Refusal::Permission},
      {"an authentication error in the stream", 200, "text/event-stream",
       events({R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"}),
       llm::Refusal::Key},
      {"a permission error in the stream", 200, "text/event-stream",
       events({R"({"type":"error","error":{"type":"permission_error","message":"not allowed"}})"}),
       llm::Refusal::Permission},
      {"a bare 401", 401, "text/plain", "Unauthorized", llm::Refusal::Key},
      {"a 401 without a body", 401, "", "", llm::Refusal::Key},
      {"a 401 whose error object names no key", 401, "application/json",
       R"({"error":{"message":"Missing bearer authentication in header","type":"invalid_request_error"}})",
       llm::Refusal::Key},
      {"a bare 403", 403, "text/html", "<html><body>Forbidden</body></html>", llm::Refusal::Permission},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto d = ask(t.status, t.contentType, t.answer);
    const auto* refused = base::As<llm::RefusedError>(d.end);
    ASSERT_NE(refused, nullptr) << d.end.Text();
    EXPECT_EQ(refused->Refused, t.refused);
    EXPECT_EQ(refused->Model, "r1");
    EXPECT_TRUE(base::Is(d.end, llm::ErrNotWorthRepeating));
  }
}

TEST_F(ResponsesServe, ALinkLocalEndpointIsRefusedByTheGuardedClient) {
  const llm::ModelConfig cfg = responsesConfig();
  auto guarded = NewResponsesChatModel("quillo_custom_r", "http://169.254.169.254/v1", "sk-1", &cfg);
  ASSERT_OK(guarded);
  auto d = drainResponses((*guarded)->Generate(base::Context::Background(), {llm::UserMessage("hi")}, {}));
  auto* e = base::As<llm::Error>(d.end);
  ASSERT_NE(e, nullptr) << d.end.Text();
  EXPECT_EQ(e->Code, "OpenAIError");
  EXPECT_EQ(e->Message, "endpoint resolved to a private IP address, request blocked");
  EXPECT_EQ(hits.load(), 0);
}

TEST(ResponsesChatModel, ARefusedConnectionIsANetworkFailure) {
  int port;
  {
    LocalServer closed;
    closed.Start();
    port = closed.port();
  }
  const llm::ModelConfig cfg = responsesConfig();
  auto m = NewResponsesChatModel("v", "http://127.0.0.1:" + std::to_string(port), "k", &cfg);
  ASSERT_OK(m);
  (*m)->SetHTTPClient(rer_over::pkg::httpclient::NewClient({}));
  auto s = (*m)->Generate(base::Context::Background(), {llm::UserMessage("hi")}, {});
  auto err = s->Delta().Err;
  auto* e = base::As<llm::Error>(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Code, "NetworkError.External");
  EXPECT_EQ(e->Message, "model network request failed");
}

TEST(ResponsesChatModel, Construction) {
  const llm::ModelConfig cfg = DirectModelConfig("v", "r1", true, "", false);
  EXPECT_EQ(NewResponsesChatModel("v", "  ", "k", &cfg).error().Text(), "endpoint is required for responses mode");
  EXPECT_EQ(NewResponsesChatModel("v", "https://x.test", "k", nullptr).error().Text(),
            "model config is required for responses mode");
  auto m = NewResponsesChatModel("v", "https://x.test", "k", &cfg);
  ASSERT_OK(m);
  EXPECT_EQ((*m)->ReasoningContentMode(), "discard_previous_turns");
  EXPECT_TRUE((*m)->SupportReasoningInHistory());
  EXPECT_TRUE((*m)->SupportMultimodal());
  ResponsesClient client("v", "https://x.test", "k");
  EXPECT_NE(dynamic_cast<ResponsesChatModel*>(client.ChatModel(cfg).get()), nullptr);
}

}  // namespace
}  // namespace quillo::core::agent
