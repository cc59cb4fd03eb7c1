// Whole-program tests of the answer forms a custom model's endpoint may give: quillo itself, its
// account bound over a fake backend on 127.0.0.1, one custom model of each wire form whose endpoint
// is a scripted server on 127.0.0.1. Each row is one run over recorded answers in a published form
// (streamed events, a whole JSON answer, failures, cut answers) and checks what the user is shown
// over JSON-RPC and how often the endpoint was asked; every request the endpoint received is then
// checked for the members the published document requires of its items.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

// One answer of the endpoint.
struct formAnswer {
  std::string body;
  std::string contentType = "text/event-stream";
  int status = 200;
};

std::string formEvents(const std::vector<std::string>& data) {
  std::string out;
  for (const auto& d : data) out += "data: " + d + "\n\n";
  return out;
}

// ---- the Responses form

std::string formCompleted(const std::string& output = R"([{"type":"message"}])") {
  return R"({"type":"response.completed","response":{"id":"resp_1","object":"response","status":"completed","output":)" +
         output + R"(,"usage":{"input_tokens":20,"output_tokens":8,"total_tokens":28}}})";
}
std::string formTextDelta(const std::string& text) {
  return R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":)" +
         base::json::Quote(text) + "}";
}
formAnswer formText(const std::string& text) { return {formEvents({formTextDelta(text), formCompleted()})}; }

const std::string kFormTodoArgs = R"({"todos":[{"id":"a","content":"Write tests","status":"pending"}]})";

std::string formCallItem(const std::string& arguments) {
  return R"({"id":"fc_1","type":"function_call","status":"in_progress","call_id":"call_1","name":"todo_write","arguments":)" +
         base::json::Quote(arguments) + "}";
}
std::string formCallDone() { return formCompleted("[" + formCallItem(kFormTodoArgs) + "]"); }

// ---- the chat-completions form

std::string formChatChunk(const std::string& delta, const std::string& finish = "null") {
  return R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"chat-m","choices":[{"index":0,"delta":)" +
         delta + R"(,"logprobs":null,"finish_reason":)" + finish + "}]}";
}
std::string formChatContent(const std::string& text) {
  return R"({"role":"assistant","content":)" + base::json::Quote(text) + "}";
}

// formRow is one run: the form of its model, the endpoint's answers to the run's requests in order
// (the last one answers every later request), what the user is shown.
struct formRow {
  std::string name;
  std::string format;  // "responses" or "chat_completions"
  std::vector<formAnswer> answers;
  int requests;                     // how many requests the run made
  std::string shown;                // a text (or reasoning) component the user sees end so; empty: none
  std::string errorDetail;          // the detail of the run's error event, exactly; empty: no error event
  std::vector<std::string> resent;  // texts the run's last request carries
  std::string cut;                  // the finish reason the shown text ends with; empty: a whole answer
};

std::vector<formRow> formRows() {
  const std::string big = "data: \"" + std::string(5 << 20, 'x') + "\"\n\n";
  return {
      {"responses: a failure event of the server is retried",
       "responses",
       {{formEvents({R"({"type":"response.created","response":{"id":"resp_0","status":"in_progress","output":[]}})",
              R"({"type":"response.failed","response":{"id":"resp_0","status":"failed","error":{"code":"server_error","message":"The server had an error."}}})"})},
        formText("recovered")},
       2,
       "recovered",
       "",
       {}},
      {"responses: a rate limit is retried after the delay it names",
       "responses",
       {{formEvents({R"({"type":"error","code":"rate_limit_exceeded","message":"Rate limit reached. Please try again in 20ms.","param":null,"sequence_number":1})"})},
        formText("after the wait")},
       2,
       "after the wait",
       "",
       {}},
      {"responses: an input too large is not retried and the endpoint's words reach the user",
       "responses",
       {{formEvents({R"({"type":"error","code":"context_length_exceeded","message":"Your input exceeds the context window of this model.","param":"input","sequence_number":1})"})}},
       1,
       "",
       R"({"message":"Your input exceeds the context window of this model.","code":"context_length_exceeded"})",
       {}},
      {"responses: an invalid request in the failed response is not retried",
       "responses",
       {{formEvents({R"({"type":"response.failed","response":{"id":"resp_0","status":"failed","error":{"code":"invalid_prompt","message":"Invalid prompt."}}})"})}},
       1,
       "",
       R"({"message":"Invalid prompt.","code":"invalid_prompt"})",
       {}},
      {"responses: arguments only in their done event",
       "responses",
       {{formEvents({R"({"type":"response.output_item.added","output_index":0,"item":)" + formCallItem("") + "}",
              R"({"type":"response.function_call_arguments.done","item_id":"fc_1","output_index":0,"arguments":)" +
                  base::json::Quote(kFormTodoArgs) + "}",
              formCallDone()})},
        formText("listed")},
       2,
       "listed",
       "",
       {R"("arguments":)" + base::json::Quote(kFormTodoArgs), "Write tests (id: a)"}},
      {"responses: arguments whole in the added item",
       "responses",
       {{formEvents({R"({"type":"response.output_item.added","output_index":0,"item":)" + formCallItem(kFormTodoArgs) + "}",
              R"({"type":"response.output_item.done","output_index":0,"item":)" + formCallItem(kFormTodoArgs) + "}",
              formCallDone()})},
        formText("listed")},
       2,
       "listed",
       "",
       {R"("arguments":)" + base::json::Quote(kFormTodoArgs), "Write tests (id: a)"}},
      {"responses: a call without arguments is sent back with an empty object",
       "responses",
       {{formEvents({R"({"type":"response.output_item.added","output_index":0,"item":)" + formCallItem("") + "}",
              formCompleted("[" + formCallItem("") + "]")})},
        formText("noted")},
       2,
       "noted",
       "",
       {R"("call_id":"call_1","name":"todo_write","arguments":"{}")"}},
      {"responses: text only in its done event",
       "responses",
       {{formEvents({R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_1","type":"message","status":"in_progress","role":"assistant","content":[]}})",
              R"({"type":"response.output_text.done","item_id":"msg_1","output_index":0,"content_index":0,"text":"said at the end"})",
              formCompleted()})}},
       1,
       "said at the end",
       "",
       {}},
      {"responses: a whole JSON answer",
       "responses",
       {{R"({"id":"resp_1","object":"response","status":"completed","output":[{"id":"msg_1","type":"message","role":"assistant",)"
         R"("content":[{"type":"output_text","text":"answered whole","annotations":[]}]}],"usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}})",
         "application/json"}},
       1,
       "answered whole",
       "",
       {}},
      {"responses: an event over the bound is not retried and names the bound",
       "responses",
       {{formEvents({formTextDelta("a")}) + big}},
       1,
       "",
       R"({"message":"read answer: event longer than 4194304 bytes: token too long"})",
       {}},
      {"responses: an answer cut at the output limit is kept and said to be cut",
       "responses",
       {{formEvents({formTextDelta("cut short"),
              R"({"type":"response.incomplete","response":{"id":"resp_1","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[]}})"})}},
       1,
       "cut short",
       "",
       {},
       "length"},
      {"responses: an answer stopped by the content filter is kept and said to be filtered",
       "responses",
       {{formEvents({formTextDelta("filtered"),
              R"({"type":"response.incomplete","response":{"id":"resp_1","status":"incomplete","incomplete_details":{"reason":"content_filter"},"output":[]}})"})}},
       1,
       "filtered",
       "",
       {},
       "content_filter"},
      {"responses: a whole JSON answer cut at the output limit",
       "responses",
       {{R"({"id":"resp_1","object":"response","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)"
         R"("output":[{"id":"msg_1","type":"message","role":"assistant","content":[{"type":"output_text","text":"cut whole","annotations":[]}]}]})",
         "application/json"}},
       1,
       "cut whole",
       "",
       {},
       "length"},
      {"responses: reasoning text shows as reasoning",
       "responses",
       {{formEvents({R"({"type":"response.reasoning_text.delta","item_id":"rs_1","output_index":0,"content_index":0,"delta":"pondering"})",
              R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"decided"})",
              formCompleted()})}},
       1,
       "pondering",
       "",
       {}},
      {"chat: an error object with a null code is not shown as the text null",
       "chat_completions",
       {{formEvents({formChatChunk(formChatContent("")),
              R"({"error":{"message":"This model's maximum context length is 8192 tokens.","type":"invalid_request_error","param":null,"code":null}})"})}},
       1,
       "",
       R"({"message":"This model's maximum context length is 8192 tokens.","type":"invalid_request_error"})",
       {}},
      {"chat: a whole JSON answer",
       "chat_completions",
       {{R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"chat-m","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":"answered whole","refusal":null},"logprobs":null,"finish_reason":"stop"}],)"
         R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})",
         "application/json"}},
       1,
       "answered whole",
       "",
       {}},
      {"chat: an event over the bound is not retried and names the bound",
       "chat_completions",
       {{formEvents({formChatChunk(formChatContent("a"))}) + big}},
       1,
       "",
       R"({"message":"read answer: event longer than 4194304 bytes: token too long"})",
       {}},
      {"chat: an answer cut at the output limit is kept and said to be cut",
       "chat_completions",
       {{formEvents({formChatChunk(formChatContent("cut short")), formChatChunk("{}", R"("length")"), "[DONE]"})}},
       1,
       "cut short",
       "",
       {},
       "length"},
      {"chat: an answer stopped by the content filter is kept and said to be filtered",
       "chat_completions",
       {{formEvents({formChatChunk(formChatContent("filtered")), formChatChunk("{}", R"("content_filter")"), "[DONE]"})}},
       1,
       "filtered",
       "",
       {},
       "content_filter"},
      {"chat: an answer filtered before it said anything is said to be filtered",
       "chat_completions",
       {{formEvents({formChatChunk(R"({"role":"assistant","content":""})"), formChatChunk("{}", R"("content_filter")"), "[DONE]"})}},
       1,
       "",
       "",
       {},
       "content_filter"},
      {"chat: a whole JSON answer cut at the output limit",
       "chat_completions",
       {{R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"chat-m","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":"cut whole","refusal":null},"logprobs":null,"finish_reason":"length"}]})",
         "application/json"}},
       1,
       "cut whole",
       "",
       {},
       "length"},
  };
}

class CustomModelFormsE2E : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    program_ = "quillo";
    cloud_.Serve(backend_.srv());
    backend_.srv().Post("/api/public/v1/credits/runs", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(mu_);
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":{"run_id":")" + std::to_string(6100 + ++runs_) +
                          R"(","status":"created","balance":10,"credit_enabled":true}})",
                      "application/json");
    });
    auto ok = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{}})", "application/json");
    };
    backend_.srv().Get(".*", ok);
    backend_.srv().Post(".*", ok);
    backend_.Start();
    for (const std::string path : {"/v1/responses", "/v1/chat/completions"}) {
      endpoint_.srv().Post(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        formAnswer a{.body = "", .contentType = "text/plain", .status = 404};
        {
          std::lock_guard g(mu_);
          sent_[path].push_back(req.body);
          for (size_t i = 0; i < rows_.size(); ++i) {
            if (req.body.find(marker(i)) == std::string::npos) continue;
            std::vector<std::string>& seen = seen_[i];
            seen.push_back(req.body);
            const auto& answers = rows_[i].answers;
            a = answers[std::min(seen.size(), answers.size()) - 1];
            break;
          }
        }
        res.status = a.status;
        res.set_content(a.body, a.contentType);
      });
    }
    endpoint_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    ASSERT_OK(base::fs::WriteFile(configPath_,
                                  R"({"runtime_api":{"base_url":")" + backend_.URL("") +
                                      R"("},"llm":{"custom_models":[)" + definition("resp-m", "responses") + "," +
                                      definition("chat-m", "chat_completions") + "]}}",
                                  0600));
  }

  std::string definition(const std::string& model, const std::string& format) const {
    return R"({"provider":"acme","model_name":")" + model + R"(","endpoint":")" + endpoint_.URL("/v1") +
           R"(","api_key":"sk-e2e-forms","reasoning":true,"api_format":")" + format + R"("})";
  }
  static std::string marker(size_t i) { return "form-row-" + std::to_string(100 + i); }

  // The run's error event: its details' "detail", or null when the run sent none.
  static json errorDetail(const std::vector<json>& ms, const std::string& runID, int from) {
    for (int i = from; i < static_cast<int>(ms.size()); ++i) {
      const json& m = ms[i];
      if (m.value("method", "") != "error" || !m["params"].is_object() || m["params"].value("run_id", "") != runID)
        continue;
      const json& details = m["params"]["details"];
      EXPECT_EQ(details.value("result", ""), "ExternalModelError") << m;
      return details.contains("detail") ? details["detail"] : json::object();
    }
    return json();
  }

  LocalServer backend_;
  LocalServer endpoint_;
  std::mutex mu_;
  int runs_ = 0;
  std::vector<formRow> rows_ = formRows();
  std::map<size_t, std::vector<std::string>> seen_;      // by row
  std::map<std::string, std::vector<std::string>> sent_;  // by path: every request
};

TEST_F(CustomModelFormsE2E, EveryAnswerFormReachesTheUserAsTheEndpointMeantIt) {
  auto child = Start();
  int id = 2;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const formRow& row = rows_[i];
    SCOPED_TRACE(row.name);
    const std::string sid = StartSession(*child, id++);
    const int from = static_cast<int>(Messages(*child).size());
    const std::string model = row.format == "responses" ? "resp-m" : "chat-m";
    json reply = Call(*child, id++, "run/start",
                      R"({"session_id":")" + sid + R"(","agent_input":{"text":"please answer )" + marker(i) +
                          R"("},"model":{"provider":"acme","model_name":")" + model + R"("}})");
    ASSERT_TRUE(reply.contains("result")) << reply;
    const std::string runID = reply["result"]["run_id"];
    // The run's error follows its run.end: its stream's end is the last message of the run.
    ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();
    auto ms = Messages(*child);

    std::vector<std::string> seen;
    {
      std::lock_guard g(mu_);
      seen = seen_[i];
    }
    EXPECT_EQ(static_cast<int>(seen.size()), row.requests);
    if (!row.shown.empty()) {
      EXPECT_GE(Find(ms, TextEnd(row.shown), from), 0) << child->Stdout().substr(0, 20000);
    }
    // Every text of the run ends as it always did, but the kept text of a cut answer, which says why.
    std::vector<json> textEnds;
    for (int k = from; k < static_cast<int>(ms.size()); ++k) {
      if (Event("component.end", runID)(ms[k]) && ms[k]["params"].value("type", "") == "c_text")
        textEnds.push_back(ms[k]["params"]);
    }
    if (row.cut.empty()) {
      for (const auto& end : textEnds) EXPECT_FALSE(end.contains("finish_reason")) << end;
    } else {
      ASSERT_EQ(textEnds.size(), 1u) << child->Stdout().substr(0, 20000);
      EXPECT_EQ(textEnds[0].value("full_content", "?"), row.shown) << textEnds[0];
      EXPECT_EQ(textEnds[0].value("finish_reason", ""), row.cut) << textEnds[0];
      // The session's stored view keeps the notice for when the user opens the session again.
      json page = Call(*child, id++, "session/read", R"({"session_id":")" + sid + R"(","page_size":100})");
      ASSERT_TRUE(page.contains("result")) << page;
      int stored = 0;
      for (const auto& rec : page["result"]["list"]) {
        if (rec.value("event", "") != "component.end" || !rec["data"].is_object() ||
            rec["data"].value("type", "") != "c_text")
          continue;
        ++stored;
        EXPECT_EQ(rec["data"].value("finish_reason", ""), row.cut) << rec;
      }
      EXPECT_EQ(stored, 1) << page;
    }
    const json detail = errorDetail(ms, runID, from);
    if (row.errorDetail.empty()) {
      EXPECT_TRUE(detail.is_null()) << detail;
    } else {
      EXPECT_EQ(detail, base::json::Parse(row.errorDetail).value_or(json())) << detail;
      // Written as the endpoint's record is written: message, code, type.
      EXPECT_NE(child->Stdout().find(R"("detail":)" + row.errorDetail), std::string::npos) << detail;
    }
    for (const auto& text : row.resent) {
      ASSERT_FALSE(seen.empty());
      EXPECT_NE(seen.back().find(text), std::string::npos) << text << " in " << seen.back();
    }
  }

  // Every input item sent in the Responses form has the members the document requires of its kind.
  std::vector<std::string> sent;
  {
    std::lock_guard g(mu_);
    sent = sent_["/v1/responses"];
  }
  ASSERT_FALSE(sent.empty());
  const std::map<std::string, std::vector<std::string>> required = {
      {"message", {"role", "content"}},
      {"function_call", {"call_id", "name", "arguments"}},
      {"function_call_output", {"call_id", "output"}},
  };
  for (const auto& body : sent) {
    json req = base::json::Parse(body).value_or(json());
    ASSERT_TRUE(req.is_object() && req["input"].is_array()) << body;
    EXPECT_TRUE(req.contains("model")) << body;
    for (const auto& item : req["input"]) {
      const std::string type = item.value("type", "message");
      auto want = required.find(type);
      ASSERT_NE(want, required.end()) << item;
      for (const auto& key : want->second) {
        EXPECT_TRUE(item.contains(key)) << key << " missing in " << item;
        if (key != "content") {
          EXPECT_TRUE(item[key].is_string()) << key << " in " << item;
        }
      }
    }
  }

  child->CloseStdin();
  auto res = child->Wait();
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.err.find("sk-e2e-forms"), std::string::npos);
}

}  // namespace
}  // namespace tests::e2e
