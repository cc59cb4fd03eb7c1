// The backend model's chat stream as the fake backends write it: one server-sent event per chunk,
// each in the completion service's envelope ({"code":"Success","choices":[...]}), ending with a
// chunk that gives the finish reason and the token usage.
#pragma once

#include <string>

#include "base/json.h"

namespace tests::e2e::chatstream {

inline std::string Event(const std::string& data) { return "data: " + data + "\n\n"; }
inline std::string Text(const std::string& t) {
  return Event(R"({"code":"Success","choices":[{"index":0,"text":)" + base::json::Quote(t) + "}]}");
}
inline std::string Finish(const std::string& reason) {
  return Event(R"({"code":"Success","choices":[{"index":0,"finish_reason":")" + reason +
               R"("}],"usage":{"total_tokens":9}})");
}
// Answer is a whole answer of one text.
inline std::string Answer(const std::string& t) { return Text(t) + Finish("stop"); }
// ToolCall is a whole answer that calls one tool with the given JSON arguments.
inline std::string ToolCall(const std::string& id, const std::string& name, const std::string& args) {
  return Event(R"({"code":"Success","choices":[{"index":0,"tool_calls":[{"type":"function","id":")" + id +
               R"(","index":0,"function":{"name":")" + name + R"(","arguments":)" + base::json::Quote(args) +
               "}}]}]}") +
         Finish("tool_calls");
}

}  // namespace tests::e2e::chatstream
