// Whole-program tests of the answer forms a custom model's endpoint may give: quillo itself, its
// account bound over a fake backend on 127.0.0.1, one custom model of each wire form whose endpoint
// is a scripted server on 127.0.0.1 (and one of each with a short idle bound). Each row is one run
// over recorded answers in a published form (streamed events, a whole JSON answer, gzip-encoded
// bodies, failures, refused keys, cut, empty, unreadable and stalled answers) and checks what the
// user is shown over JSON-RPC and how often the endpoint was asked; every request the endpoint
// received is then checked for the members the published document requires of its items and for
// the codings it offers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/scripted_agent_test_support.h"
#include "testsupport/node_peers.h"

namespace tests::e2e {
namespace {

using rer_over::pkg::httpclient::testing::Gzip;
using rer_over::pkg::httpclient::testing::LocalServer;

// One answer of the endpoint.
struct formAnswer {
  std::string body;
  std::string contentType = "text/event-stream";
  int status = 200;
  bool gzip = false;   // sent gzip-encoded (a whole JSON answer the server compresses itself)
  bool stall = false;  // the body is sent, then the stream stays open with nothing more
  std::string coding = "gzip";        // the Content-Encoding of a gzip-encoded answer, as written
  std::string location = {};          // a Location header; "{port}" is the endpoint's port
  std::vector<std::string> paced = {};  // sent after the body, kFormPace apart (a slow endpoint)
};

// The idle bound of the models of the idle rows, in seconds, and the pause of a slow endpoint
// between two parts of its answer: shorter than the bound, but all of them longer.
constexpr int kFormIdleSeconds = 2;
constexpr auto kFormPace = std::chrono::milliseconds(500);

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

// A text of 17 parts of 256 KiB, past the 4 MiB bound of one event, streamed in deltas and then
// repeated whole by the closing events.
std::string formLongTextWords() {
  std::string text;
  for (int i = 0; i < 17; ++i) text += std::string(256 << 10, char('a' + i));
  return text;
}
std::string formLongText() {
  const std::string text = formLongTextWords();
  std::vector<std::string> events;
  for (size_t at = 0; at < text.size(); at += 256 << 10) events.push_back(formTextDelta(text.substr(at, 256 << 10)));
  const std::string item = R"({"id":"msg_1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":)" +
                           base::json::Quote(text) + "}]}";
  events.push_back(R"({"type":"response.output_text.done","item_id":"msg_1","output_index":0,"content_index":0,"text":)" +
                   base::json::Quote(text) + "}");
  events.push_back(R"({"type":"response.output_item.done","output_index":0,"item":)" + item + "}");
  events.push_back(formCompleted("[" + item + "]"));
  return formEvents(events);
}

// ---- the chat-completions form

std::string formChatChunk(const std::string& delta, const std::string& finish = "null") {
  return R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"chat-m","choices":[{"index":0,"delta":)" +
         delta + R"(,"logprobs":null,"finish_reason":)" + finish + "}]}";
}
std::string formChatContent(const std::string& text) {
  return R"({"role":"assistant","content":)" + base::json::Quote(text) + "}";
}

std::string formChatCall(const std::string& arguments) {
  return R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
         R"("function":{"name":"todo_write","arguments":)" +
         base::json::Quote(arguments) + "}}]}";
}
formAnswer formChatText(const std::string& text) {
  return {formEvents({formChatChunk(formChatContent(text)), formChatChunk("{}", R"("stop")"), "[DONE]"})};
}

// The words the document gives a refused key, and what the user is told of one.
const std::string kFormBadKey =
    R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})";
const std::string kFormBadKeyDetail =
    R"({"message":"Incorrect API key provided.","code":"invalid_api_key","type":"invalid_request_error"})";
std::string formKeyRefused(const std::string& model) {
  return "自定义模型 " + model + " 的 API Key 被拒绝，请检查该模型配置的 API Key";
}
std::string formPermissionRefused(const std::string& model) {
  return "自定义模型 " + model + " 的访问权限被拒绝，请确认所配置的 API Key 有权使用该模型";
}
const std::string kFormRetryLater = "自定义模型调用失败，请稍后重试";
const std::string kFormProxyPage =
    "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not Found</h1></center>\r\n"
    "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
const std::string kFormBusyPage = "<html><body><h1>503 Service Temporarily Unavailable</h1></body></html>";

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
  std::string errorMessage = {};    // the message of the run's error event, exactly; empty: not checked
  bool idle = false;                // over the model of its form with the short idle bound
  int toolCards = -1;               // how many tool cards the run ended; -1: not checked
  std::string toolEnd = {};         // a text the end of each of them carries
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

      // An answer with nothing in it, in every transport form, is an error told at once.
      {"responses: an empty event stream is an empty answer", "responses", {{""}}, 1, "",
       R"({"message":"the model returned an empty answer"})", {}, "", kFormRetryLater},
      {"responses: an empty JSON answer is an empty answer", "responses", {{"", "application/json"}}, 1, "",
       R"({"message":"the model returned an empty answer"})", {}},
      {"responses: an empty gzip-encoded stream is an empty answer", "responses",
       {{.body = "", .contentType = "text/event-stream", .status = 200, .gzip = true}}, 1, "",
       R"({"message":"the model returned an empty answer"})", {}},
      {"responses: a completed response with nothing in it is an empty answer", "responses",
       {{formEvents({formCompleted("[]")})}}, 1, "", R"({"message":"the model returned an empty answer"})", {}},
      {"responses: events of no kind of the form are quoted", "responses",
       {{formEvents({R"({"kind":"text","text":"hi"})"})}}, 1, "",
       R"({"message":"the model returned an empty answer; the answer began: data: {\"kind\":\"text\",\"text\":\"hi\"}"})", {}},
      {"chat: an empty event stream is an empty answer", "chat_completions", {{""}}, 1, "",
       R"({"message":"the model returned an empty answer"})", {}, "", kFormRetryLater},
      {"chat: an empty JSON answer is an empty answer", "chat_completions", {{"", "application/json"}}, 1, "",
       R"({"message":"the model returned an empty answer"})", {}},
      {"chat: an empty gzip-encoded stream is an empty answer", "chat_completions",
       {{.body = "", .contentType = "text/event-stream", .status = 200, .gzip = true}}, 1, "",
       R"({"message":"the model returned an empty answer"})", {}},
      {"chat: a JSON document that is no answer is quoted", "chat_completions", {{R"({"result":"ok"})", "application/json"}},
       1, "", R"({"message":"the model returned an empty answer; the answer began: {\"result\":\"ok\"}"})", {}},

      // Encoded answers read as they were meant.
      {"responses: a gzip-encoded stream", "responses",
       {{.body = formText("unzipped").body, .contentType = "text/event-stream", .status = 200, .gzip = true}}, 1,
       "unzipped", "", {}},
      {"chat: a gzip-encoded stream", "chat_completions",
       {{.body = formChatText("unzipped").body, .contentType = "text/event-stream", .status = 200, .gzip = true}}, 1,
       "unzipped", "", {}},
      {"responses: a byte-order mark before the first event", "responses",
       {{"\xEF\xBB\xBF" + formEvents({formTextDelta("Hello "), formTextDelta("there"), formCompleted()})}}, 1,
       "Hello there", "", {}},
      {"chat: a byte-order mark before the first event", "chat_completions",
       {{"\xEF\xBB\xBF" + formEvents({formChatChunk(formChatContent("Hello ")), formChatChunk(formChatContent("there")),
                                      formChatChunk("{}", R"("stop")"), "[DONE]"})}},
       1, "Hello there", "", {}},

      // A refused key or permission ends the run at once with the endpoint's words.
      {"responses: a refused key", "responses", {{kFormBadKey, "application/json", 401}}, 1, "", kFormBadKeyDetail, {},
       "", formKeyRefused("resp-m")},
      {"chat: a refused key", "chat_completions", {{kFormBadKey, "application/json", 401}}, 1, "", kFormBadKeyDetail, {},
       "", formKeyRefused("chat-m")},
      {"responses: a refused permission", "responses",
       {{R"({"error":{"type":"permission_error","message":"Your key may not use this model."}})", "application/json", 403}},
       1, "", R"({"message":"Your key may not use this model.","type":"permission_error"})", {}, "",
       formPermissionRefused("resp-m")},
      {"chat: an authentication error in the stream", "chat_completions",
       {{formEvents({R"({"error":{"type":"authentication_error","message":"invalid x-api-key"}})"})}}, 1, "",
       R"({"message":"invalid x-api-key","type":"authentication_error"})", {}, "", formKeyRefused("chat-m")},

      // A body that is no JSON is its status and a plain excerpt; an answer that cannot be read is
      // not asked again.
      {"responses: a proxy's page is its status and its text", "responses", {{kFormProxyPage, "text/html", 404}}, 1, "",
       R"({"message":"404 Not Found: 404 Not Found 404 Not Found nginx"})", {}},
      {"chat: a proxy's page is its status and its text", "chat_completions", {{kFormProxyPage, "text/html", 404}}, 1, "",
       R"({"message":"404 Not Found: 404 Not Found 404 Not Found nginx"})", {}},
      {"responses: a busy proxy is asked again", "responses", {{kFormBusyPage, "text/html", 503}, formText("back")}, 2,
       "back", "", {}},
      {"chat: a busy proxy is asked again", "chat_completions", {{kFormBusyPage, "text/html", 503}, formChatText("back")}, 2,
       "back", "", {}},
      {"chat: content as a list of parts cannot be read", "chat_completions",
       {{formEvents({formChatChunk(R"({"role":"assistant","content":[{"type":"text","text":"hi"}]})")})}}, 1, "",
       "", {}},
      {"responses: an event that is no JSON cannot be read", "responses", {{formEvents({"{not json"})}}, 1, "", "", {}},

      // A call's arguments are always sent back.
      {"chat: a call without arguments is sent back with an empty object", "chat_completions",
       {{formEvents({formChatChunk(formChatCall("")), formChatChunk("{}", R"("tool_calls")"), "[DONE]"})},
        formChatText("noted")},
       2, "noted", "", {R"("function":{"name":"todo_write","arguments":"{}"})"}},

      // The final response's items are known by their ids, whatever their order.
      {"responses: the final response lists the items in another order", "responses",
       {{formEvents(
           {R"({"type":"response.output_item.added","output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[]}})",
            R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"weighing"})",
            R"({"type":"response.output_item.added","output_index":1,"item":{"id":"msg_1","type":"message","role":"assistant","content":[]}})",
            R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"said once"})",
            formCompleted(R"([{"id":"msg_1","type":"message","role":"assistant","content":[{"type":"output_text","text":"said once"}]},)"
                          R"({"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"weighing"}]}])")})}},
       1, "said once", "", {}},

      // Deltas belong to the items their ids name; arguments of no announced call are no call.
      {"responses: arguments of an item never announced are no call", "responses",
       {{formEvents({formTextDelta("answered"),
                     R"({"type":"response.function_call_arguments.delta","item_id":"fc_9","output_index":1,"delta":)" +
                         base::json::Quote(kFormTodoArgs) + "}",
                     formCompleted()})}},
       1, "answered", "", {}, "", "", false, 0},
      {"responses: items told apart by id when every event says index 0", "responses",
       {{formEvents({R"({"type":"response.output_item.added","output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[]}})",
                     R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"planning"})",
                     R"({"type":"response.output_item.added","output_index":0,"item":)" + formCallItem("") + "}",
                     R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":)" +
                         base::json::Quote(kFormTodoArgs) + "}",
                     formCallDone()})},
        formText("listed")},
       2, "listed", "", {R"("arguments":)" + base::json::Quote(kFormTodoArgs), "Write tests (id: a)"}},

      // A call goes back in the form the request document requires, whatever the stream left out.
      {"responses: a call streamed without a call id goes back under one", "responses",
       {{formEvents({R"({"type":"response.output_item.added","output_index":0,"item":{"id":"fc_1","type":"function_call","name":"todo_write","arguments":""}})",
                     R"({"type":"response.function_call_arguments.done","item_id":"fc_1","output_index":0,"arguments":)" +
                         base::json::Quote(kFormTodoArgs) + "}",
                     formCompleted(R"([{"id":"fc_1","type":"function_call","name":"todo_write","arguments":)" +
                                   base::json::Quote(kFormTodoArgs) + "}]")})},
        formText("listed")},
       2, "listed", "", {R"({"type":"function_call","call_id":"call_)", R"({"type":"function_call_output","call_id":"call_)"}},
      {"chat: a call streamed by its index alone goes back as a function with an id", "chat_completions",
       {{formEvents({formChatChunk(R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"function":{"name":"todo_write","arguments":""}}]})"),
                     formChatChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":)" + base::json::Quote(kFormTodoArgs) + "}}]}"),
                     formChatChunk("{}", R"("tool_calls")"), "[DONE]"})},
        formChatText("listed")},
       2, "listed", "",
       {R"("tool_calls":[{"id":"call_)", R"(","type":"function","function":{"name":"todo_write","arguments":)", R"("tool_call_id":"call_)",
        "Write tests (id: a)"}},
      {"chat: a deprecated function_call delta is a call", "chat_completions",
       {{formEvents({formChatChunk(R"({"role":"assistant","content":null,"function_call":{"name":"todo_write","arguments":""}})"),
                     formChatChunk(R"({"function_call":{"arguments":)" + base::json::Quote(kFormTodoArgs) + "}}"),
                     formChatChunk("{}", R"("function_call")"), "[DONE]"})},
        formChatText("listed")},
       2, "listed", "", {"Write tests (id: a)"}},

      // The calls of an answer a filter stopped are not run, and the user is told it was filtered.
      {"chat: a call the content filter stopped is not run", "chat_completions",
       {{formEvents({formChatChunk(formChatCall(kFormTodoArgs)), formChatChunk("{}", R"("content_filter")"), "[DONE]"})}},
       1, "", "", {}, "content_filter", "", false, 1, "内容过滤"},
      {"responses: a call of an answer the content filter stopped is not run", "responses",
       {{formEvents({R"({"type":"response.output_item.added","output_index":0,"item":)" + formCallItem(kFormTodoArgs) + "}",
                     R"({"type":"response.incomplete","response":{"id":"resp_1","status":"incomplete","incomplete_details":{"reason":"content_filter"},"output":[)" +
                         formCallItem(kFormTodoArgs) + "]}}"})}},
       1, "", "", {}, "content_filter", "", false, 1, "内容过滤"},

      // Media types are compared as HTTP does.
      {"responses: an event stream named in other letter case", "responses",
       {{.body = formText("any case").body, .contentType = "Text/Event-Stream; Charset=UTF-8"}}, 1, "any case", "", {}},
      {"chat: an event stream named in other letter case", "chat_completions",
       {{.body = formChatText("any case").body, .contentType = "TEXT/EVENT-STREAM;charset=utf-8"}}, 1, "any case", "", {}},
      {"responses: a whole JSON answer named in other letter case", "responses",
       {{R"({"id":"resp_1","object":"response","status":"completed","output":[{"id":"msg_1","type":"message","role":"assistant",)"
         R"("content":[{"type":"output_text","text":"whole in any case","annotations":[]}]}]})",
         "Application/JSON; charset=UTF-8"}},
       1, "whole in any case", "", {}},

      {"chat: a gzip coding named in capitals", "chat_completions",
       {{.body = formChatText("unzipped in capitals").body, .contentType = "text/event-stream", .status = 200, .gzip = true,
         .stall = false, .coding = "GZIP"}},
       1, "unzipped in capitals", "", {}},

      // A bare 401 is a refused key.
      {"responses: a bare 401 is a refused key", "responses", {{"Unauthorized", "text/plain", 401}}, 1, "",
       R"({"message":"401 Unauthorized: Unauthorized"})", {}, "", formKeyRefused("resp-m")},
      {"chat: a bare 401 is a refused key", "chat_completions", {{"Unauthorized", "text/plain", 401}}, 1, "",
       R"({"message":"401 Unauthorized: Unauthorized"})", {}, "", formKeyRefused("chat-m")},

      // A redirect the client will not follow is told once, with its cause.
      {"responses: a redirect to a private host is refused once", "responses",
       {{.body = "", .contentType = "text/plain", .status = 307, .location = "http://127.0.0.2:{port}/v1/responses"}}, 1, "",
       R"({"message":"endpoint redirect refused: private IP disallowed: 127.0.0.2"})", {}},
      {"chat: a redirect to a private host is refused once", "chat_completions",
       {{.body = "", .contentType = "text/plain", .status = 307, .location = "http://127.0.0.2:{port}/v1/chat/completions"}}, 1,
       "", R"({"message":"endpoint redirect refused: private IP disallowed: 127.0.0.2"})", {}},

      // Keep-alive comments while the model thinks keep the line alive past the idle bound.
      {"responses: comments while the model thinks keep the call alive", "responses",
       {{.body = ": thinking\n\n", .contentType = "text/event-stream",
         .paced = {": thinking\n\n", ": thinking\n\n", ": thinking\n\n", ": thinking\n\n", formText("thought it over").body}}},
       1, "thought it over", "", {}, "", "", true},
      {"chat: comments while the model thinks keep the call alive", "chat_completions",
       {{.body = ": thinking\n\n", .contentType = "text/event-stream",
         .paced = {": thinking\n\n", ": thinking\n\n", ": thinking\n\n", ": thinking\n\n", formChatText("thought it over").body}}},
       1, "thought it over", "", {}, "", "", true},

      // A stream that stalls ends the attempt, which is tried again.
      {"responses: a stalled stream is asked again", "responses",
       {{.body = formEvents({formTextDelta("half ")}), .contentType = "text/event-stream", .status = 200, .gzip = false,
         .stall = true},
        formText("after the stall")},
       2, "after the stall", "", {}, "", "", true},
      {"chat: a stalled stream is asked again", "chat_completions",
       {{.body = formEvents({formChatChunk(formChatContent("half "))}), .contentType = "text/event-stream", .status = 200,
         .gzip = false, .stall = true},
        formChatText("after the stall")},
       2, "after the stall", "", {}, "", "", true},

      // A text longer than one event's bound, in deltas, whose closing events repeat it past the
      // bound, is kept whole. Last: its text makes every later read of the output long.
      {"responses: a text past one event's bound, in deltas, is kept whole", "responses", {{formLongText()}}, 1,
       formLongTextWords(), "", {}},
  };
}

class CustomModelFormsE2E : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    program_ = "quillo";
    cloud_.Serve(backend_.srv());
    ServeCreditRuns(backend_.srv(), 6100);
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
          encodings_.push_back(req.get_header_value("Accept-Encoding"));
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
        if (a.gzip) res.set_header("Content-Encoding", a.coding);
        if (!a.location.empty())
          res.set_header("Location", base::ReplaceAll(a.location, "{port}", std::to_string(endpoint_.port())));
        const std::string body = a.gzip ? Gzip(a.body) : a.body;
        if (!a.stall && a.paced.empty()) return res.set_content(body, a.contentType);
        res.set_chunked_content_provider(a.contentType, [this, body, a](size_t, httplib::DataSink& sink) {
          sink.write(body.data(), body.size());
          // A slow endpoint: each part after a pause the test cannot cut short, as the time between
          // the parts is what the client is to bear.
          for (const auto& part : a.paced) {
            (void)release_.Wait(kFormPace);
            sink.write(part.data(), part.size());
          }
          if (a.stall) (void)release_.Wait();  // until the test ends: the client gives up first
          sink.done();
          return true;
        });
      });
    }
    endpoint_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    ASSERT_OK(base::fs::WriteFile(configPath_,
                                  R"({"runtime_api":{"base_url":")" + backend_.URL("") +
                                      R"("},"llm":{"custom_models":[)" + definition("resp-m", "responses") + "," +
                                      definition("chat-m", "chat_completions") + "," +
                                      definition("resp-idle", "responses", kFormIdleSeconds) + "," +
                                      definition("chat-idle", "chat_completions", kFormIdleSeconds) + "]}}",
                                  0600));
  }
  void TearDown() override {
    release_.Open();
    endpoint_.Stop();
    ScriptedAgentTest::TearDown();
  }

  std::string definition(const std::string& model, const std::string& format, int idleSeconds = 0) const {
    return R"({"provider":"acme","model_name":")" + model + R"(","endpoint":")" + endpoint_.URL("/v1") +
           R"(","api_key":"sk-e2e-forms","reasoning":true,"api_format":")" + format + R"(")" +
           (idleSeconds > 0 ? R"(,"stream_idle_timeout_seconds":)" + std::to_string(idleSeconds) : "") + "}";
  }
  static std::string marker(size_t i) { return "form-row-" + std::to_string(100 + i); }

  // The run's error event, or null when the run sent none.
  static json errorEvent(const std::vector<json>& ms, const std::string& runID, int from) {
    for (int i = from; i < static_cast<int>(ms.size()); ++i) {
      const json& m = ms[i];
      if (m.value("method", "") != "error" || !m["params"].is_object() || m["params"].value("run_id", "") != runID)
        continue;
      EXPECT_EQ(m["params"]["details"].value("result", ""), "ExternalModelError") << m;
      return m["params"];
    }
    return json();
  }
  // The detail of the run's error event, or null when the run sent none.
  static json errorDetail(const json& event) {
    if (event.is_null()) return event;
    const json& details = event["details"];
    return details.contains("detail") ? details["detail"] : json::object();
  }

  LocalServer backend_;
  LocalServer endpoint_;
  std::mutex mu_;
  std::vector<formRow> rows_ = formRows();
  std::map<size_t, std::vector<std::string>> seen_;      // by row
  std::map<std::string, std::vector<std::string>> sent_;  // by path: every request
  std::vector<std::string> encodings_;                     // the codings each request offered
  testsupport::Gate release_;                              // ends the stalled answers
};

TEST_F(CustomModelFormsE2E, EveryAnswerFormReachesTheUserAsTheEndpointMeantIt) {
  auto child = Start();
  int id = 2;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const formRow& row = rows_[i];
    SCOPED_TRACE(row.name);
    const std::string sid = StartSession(*child, id++);
    const int from = static_cast<int>(Messages(*child).size());
    const std::string model = std::string(row.format == "responses" ? "resp-" : "chat-") + (row.idle ? "idle" : "m");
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
    const json event = errorEvent(ms, runID, from);
    const json detail = errorDetail(event);
    if (row.errorDetail.empty() && row.requests > 1) {
      EXPECT_TRUE(detail.is_null()) << detail;
    } else if (!row.errorDetail.empty()) {
      EXPECT_EQ(detail, base::json::Parse(row.errorDetail).value_or(json())) << detail;
      // Written as the endpoint's record is written: message, code, type.
      EXPECT_NE(child->Stdout().find(R"("detail":)" + row.errorDetail), std::string::npos) << detail;
    } else if (row.shown.empty() && row.cut.empty()) {
      // An answer that cannot be read says why, and quotes it.
      ASSERT_TRUE(detail.is_object()) << child->Stdout().substr(0, 20000);
      const std::string said = detail.value("message", "");
      EXPECT_TRUE(said.starts_with("read answer: ") && said.find("; the answer began: ") != std::string::npos) << said;
    } else {
      EXPECT_TRUE(detail.is_null()) << detail;
    }
    if (!row.errorMessage.empty()) {
      ASSERT_TRUE(event.is_object());
      EXPECT_EQ(event.value("message", ""), row.errorMessage) << event;
    }
    if (row.toolCards >= 0) {
      int cards = 0;
      for (int k = from; k < static_cast<int>(ms.size()); ++k) {
        if (!Event("component.end", runID)(ms[k]) || ms[k]["params"].value("type", "") != "c_tool_call") continue;
        ++cards;
        const std::string end = base::json::Marshal(ms[k]["params"]);
        EXPECT_NE(end.find(row.toolEnd), std::string::npos) << end;
      }
      EXPECT_EQ(cards, row.toolCards);
    }
    for (const auto& text : row.resent) {
      ASSERT_FALSE(seen.empty());
      EXPECT_NE(seen.back().find(text), std::string::npos) << text << " in " << seen.back();
    }
  }

  // Every request sent, in either form, holds what the form's request schema requires: the
  // schemas are written from the published document (tests/e2e/testdata/model_requests) and
  // checked by Debian's JSON Schema validator.
  std::string recorded;
  {
    std::lock_guard g(mu_);
    ASSERT_FALSE(sent_["/v1/responses"].empty());
    ASSERT_FALSE(sent_["/v1/chat/completions"].empty());
    for (const auto& [path, form] : std::map<std::string, std::string>{{"/v1/responses", "responses"},
                                                                      {"/v1/chat/completions", "chat_completions"}})
      for (const auto& body : sent_[path])
        recorded += R"({"form":")" + form + R"(","body":)" + base::json::Quote(body) + "}\n";
  }
  const std::string requests = home_ + "/model-requests.jsonl";
  ASSERT_OK(base::fs::WriteFile(requests, recorded, 0600));
  ChildProcess check("/usr/bin/python3",
                     {testsupport::SourcePath("tests/e2e/testdata/model_requests/check_requests.py"),
                      testsupport::SourcePath("tests/e2e/testdata/model_requests"), requests},
                     env_);
  ASSERT_TRUE(check.Started());
  auto checked = check.Wait();
  EXPECT_EQ(checked.exitCode, 0) << check.Stdout() << check.Stderr();
  EXPECT_NE(check.Stdout().find(" requests checked, 0 violations"), std::string::npos) << check.Stdout();

  // Every request offered the codings the transport decodes.
  {
    std::lock_guard g(mu_);
    ASSERT_FALSE(encodings_.empty());
    for (const auto& offered : encodings_) EXPECT_NE(offered.find("gzip"), std::string::npos) << offered;
  }
  // The stalled attempts ended with the idle bound's words, which the retry's record keeps.
  const std::string log = AppServerLog(home_);
  EXPECT_NE(log.find("no data from the model for " + std::to_string(kFormIdleSeconds) + " s"), std::string::npos)
      << log.substr(0, 4000);

  child->CloseStdin();
  auto res = child->Wait();
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.err.find("sk-e2e-forms"), std::string::npos);
}

}  // namespace
}  // namespace tests::e2e
