// Whole-program tests of runs over custom models of both wire forms: quillo itself, its account
// bound over a fake backend on 127.0.0.1, the models defined in its configuration file and their
// endpoint a scripted server on 127.0.0.1 whose answers take the published stream forms. A model
// that refuses is shown, and kept in the session's history, with its refusal as the answer's text;
// of a chat answer with two choices only choice 0 is shown; the connection test of a definition
// sends the reasoning effort it names.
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

constexpr std::string_view kRefusal = "I'm sorry, but I can't help with that.";

// The chat-completions answers: a refusal, two choices (index 1 first in a chunk), a plain text.
std::string chatChunk(const std::string& choices, const std::string& usage = "null") {
  return R"(data: {"id":"chatcmpl-9","object":"chat.completion.chunk","created":1700000000,"model":"chat-m",)"
         R"("system_fingerprint":"fp_9","choices":)" +
         choices + R"(,"usage":)" + usage + "}\n\n";
}
std::string chatChoice(int index, const std::string& delta, const std::string& finish = "null") {
  return R"({"index":)" + std::to_string(index) + R"(,"delta":)" + delta +
         R"(,"logprobs":null,"finish_reason":)" + finish + "}";
}
std::string chatEnd() {
  return chatChunk("[" + chatChoice(0, "{}", R"("stop")") + "]") +
         chatChunk("[]", R"({"prompt_tokens":20,"completion_tokens":8,"total_tokens":28})") +
         "data: [DONE]\n\n";
}
std::string chatRefusal() {
  return chatChunk("[" + chatChoice(0, R"({"role":"assistant","content":null,"refusal":""})") + "]") +
         chatChunk("[" + chatChoice(0, R"({"refusal":"I'm sorry, but "})") + "]") +
         chatChunk("[" + chatChoice(0, R"({"refusal":"I can't help with that."})") + "]") + chatEnd();
}
std::string chatTwoChoices() {
  return chatChunk("[" + chatChoice(0, R"({"role":"assistant","content":"Hello"})") + "," +
                   chatChoice(1, R"({"role":"assistant","content":"CHOICE"})") + "]") +
         chatChunk("[" + chatChoice(1, R"({"content":" TWO"})") + "," +
                   chatChoice(0, R"({"content":" OK"})") + "]") +
         chatChunk("[" + chatChoice(1, "{}", R"("stop")") + "]") + chatEnd();
}
std::string chatText(const std::string& text) {
  return chatChunk("[" + chatChoice(0, R"({"role":"assistant","content":)" + base::json::Quote(text) + "}") +
                   "]") +
         chatEnd();
}

// The Responses answers: a refusal part of a message, a reasoning item before the text, a text.
std::string respEvent(const std::string& data) { return "data: " + data + "\n\n"; }
std::string respCompleted() {
  return respEvent(R"({"type":"response.completed","response":{"id":"resp_9","status":"completed",)"
                   R"("output":[{"id":"msg_9","type":"message","status":"completed","role":"assistant"}],)"
                   R"("usage":{"input_tokens":20,"output_tokens":8,"total_tokens":28}}})");
}
std::string respRefusal() {
  auto delta = [](const std::string& d) {
    return respEvent(
        R"({"type":"response.refusal.delta","item_id":"msg_9","output_index":0,"content_index":0,)"
        R"("delta":)" +
        base::json::Quote(d) + "}");
  };
  return respEvent(
             R"({"type":"response.created","response":{"id":"resp_9","status":"in_progress","output":[]}})") +
         respEvent(
             R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_9","type":"message",)"
             R"("status":"in_progress","role":"assistant","content":[]}})") +
         respEvent(
             R"({"type":"response.content_part.added","item_id":"msg_9","output_index":0,"content_index":0,)"
             R"("part":{"type":"refusal","refusal":""}})") +
         delta("I'm sorry, but ") + delta("I can't help with that.") +
         respEvent(R"({"type":"response.refusal.done","item_id":"msg_9","output_index":0,"content_index":0,)"
                   R"("refusal":)" +
                   base::json::Quote(kRefusal) + "}") +
         respCompleted();
}
std::string respText(const std::string& text, bool reasoningFirst = false) {
  std::string out;
  if (reasoningFirst) {
    out +=
        respEvent(
            R"({"type":"response.output_item.added","output_index":0,"item":{"id":"rs_9","type":"reasoning","summary":[]}})") +
        respEvent(R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_9","output_index":0,)"
                  R"("summary_index":0,"delta":"weighing it"})") +
        respEvent(
            R"({"type":"response.output_item.done","output_index":0,"item":{"id":"rs_9","type":"reasoning"}})");
  }
  return out +
         respEvent(R"({"type":"response.output_text.delta","output_index":1,"content_index":0,"delta":)" +
                   base::json::Quote(text) + "}") +
         respCompleted();
}

// The form of one custom model: its name and format, its endpoint's path, and the answers to a
// request that asks for a refusal and to the one after it.
struct customForm {
  std::string model, format, path;
  std::string refusal, second;
  std::string secondShown;  // the text the user sees of the second answer
  std::string notShown;     // a text of the second answer the user must not see (or none)
  std::string sentEffort;   // how the connection test's request names the effort "high"
};

class CustomModelRunsE2E : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    program_ = "quillo";
    cloud_.Serve(backend_.srv());
    ServeCreditRuns(backend_.srv(), 5100);
    auto ok = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{}})", "application/json");
    };
    backend_.srv().Get(".*", ok);
    backend_.srv().Post(".*", ok);
    backend_.Start();
    for (const customForm* f : {&chat_, &responses_}) {
      endpoint_.srv().Post(f->path, [this, f](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard g(mu_);
          requests_[f->format].push_back(req.body);
        }
        // The later turn carries the first one in its history: it is told apart first.
        std::string body = req.body.find("second question") != std::string::npos ? f->second
                           : req.body.find("please refuse") != std::string::npos
                               ? f->refusal
                               : (f->format == "responses" ? respText("fine") : chatText("fine"));
        res.set_content(body, "text/event-stream");
      });
    }
    endpoint_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    ASSERT_OK(base::fs::WriteFile(configPath_,
                                  R"({"runtime_api":{"base_url":")" + backend_.URL("") +
                                      R"("},"llm":{"custom_models":[)" + definition(chat_) + "," +
                                      definition(responses_) + "]}}",
                                  0600));
  }

  std::string definition(const customForm& f) const {
    return R"({"provider":"acme","model_name":")" + f.model + R"(","endpoint":")" + endpoint_.URL("/v1") +
           R"(","api_key":"sk-e2e-custom","reasoning":true,"reasoning_effort":" High ","api_format":")" +
           f.format + R"("})";
  }
  std::vector<std::string> requests(const std::string& format) {
    std::lock_guard g(mu_);
    return requests_[format];
  }

  // runTurn starts a run over the form's model and waits for its end: the run id.
  std::string runTurn(ChildProcess& child, int id, const std::string& sid, const customForm& f,
                      const std::string& text) {
    json reply = Call(child, id, "run/start",
                      R"({"session_id":")" + sid + R"(","agent_input":{"text":")" + text +
                          R"("},"model":{"provider":"acme","model_name":")" + f.model + R"("}})");
    EXPECT_TRUE(reply.contains("result")) << reply;
    if (!reply.contains("result")) return "";
    const std::string runID = reply["result"]["run_id"];
    EXPECT_TRUE(WaitFor(child, "run.end", Event("run.end", runID))) << child.Stdout();
    return runID;
  }

  // check runs a refusal turn and a second turn over the form's model, then tests the definition.
  void check(const customForm& f) {
    auto child = Start();
    const std::string sid = StartSession(*child);

    const std::string run1 = runTurn(*child, 3, sid, f, "please refuse");
    auto ms = Messages(*child);
    const int refused = Find(ms, TextEnd(std::string(kRefusal)));
    EXPECT_GE(refused, 0) << "the refusal is the answer's text: " << child->Stdout();
    const int end1 = Find(ms, Event("run.end", run1), refused);
    ASSERT_GE(end1, 0) << child->Stdout();
    EXPECT_EQ(base::json::Marshal(ms[end1]).find("error"), std::string::npos) << ms[end1];

    const int from = static_cast<int>(Messages(*child).size());
    const std::string run2 = runTurn(*child, 4, sid, f, "second question");
    ms = Messages(*child);
    EXPECT_GE(Find(ms, TextEnd(f.secondShown), from), 0) << child->Stdout();
    EXPECT_GE(Find(ms, Event("run.end", run2), from), 0) << child->Stdout();
    for (int i = from; !f.notShown.empty() && i < static_cast<int>(ms.size()); ++i)
      EXPECT_EQ(base::json::Marshal(ms[i]).find(f.notShown), std::string::npos) << ms[i];

    // The model is shown its refusal as its own answer of the first turn.
    auto seen = requests(f.format);
    ASSERT_GE(seen.size(), 2u);
    const std::string& second = seen.back();
    const size_t question = second.find("please refuse"), answer = second.find("I can't help with that.");
    EXPECT_TRUE(question != std::string::npos && answer != std::string::npos && question < answer) << second;
    EXPECT_NE(second.find("second question"), std::string::npos) << second;

    // The stored history holds the refusal and the first choice only.
    json stored = Call(*child, 5, "session/messages", R"({"session_id":")" + sid + R"("})");
    ASSERT_TRUE(stored.contains("result")) << stored;
    const std::string history = base::json::Marshal(stored["result"]);
    EXPECT_NE(history.find("I can't help with that."), std::string::npos) << history;
    EXPECT_NE(history.find(f.secondShown), std::string::npos) << history;
    if (!f.notShown.empty()) {
      EXPECT_EQ(history.find(f.notShown), std::string::npos) << history;
    }

    // The connection test of the definition sends the effort it names.
    const size_t before = requests(f.format).size();
    json tested = Call(*child, 6, "model/test", "{\"model\":" + definition(f) + "}");
    ASSERT_TRUE(tested.contains("result")) << tested;
    EXPECT_EQ(tested["result"]["ok"], true) << tested;
    seen = requests(f.format);
    ASSERT_GT(seen.size(), before);
    EXPECT_NE(seen[before].find(f.sentEffort), std::string::npos) << seen[before];

    child->CloseStdin();
    auto res = child->Wait();
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.err.find("sk-e2e-custom"), std::string::npos);
  }

  customForm chat_{.model = "chat-m",
                   .format = "chat_completions",
                   .path = "/v1/chat/completions",
                   .refusal = chatRefusal(),
                   .second = chatTwoChoices(),
                   .secondShown = "Hello OK",
                   .notShown = "CHOICE",
                   .sentEffort = R"("reasoning_effort":"high")"};
  customForm responses_{.model = "resp-m",
                        .format = "responses",
                        .path = "/v1/responses",
                        .refusal = respRefusal(),
                        .second = respText("Here it is.", true),
                        .secondShown = "Here it is.",
                        .notShown = "",
                        .sentEffort = R"("reasoning":{"effort":"high"})"};
  LocalServer backend_;
  LocalServer endpoint_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> requests_;
};

TEST_F(CustomModelRunsE2E, AChatCompletionsModelsRefusalAndFirstChoiceReachTheUserAndTheHistory) {
  check(chat_);
}

TEST_F(CustomModelRunsE2E, AResponsesModelsRefusalReachesTheUserAndTheHistory) { check(responses_); }

}  // namespace
}  // namespace tests::e2e
