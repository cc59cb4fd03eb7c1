#include "quillo/core/agent/python_policy.h"

namespace quillo::core::agent {

namespace {
std::optional<Json> refusalResult(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return Json{{"err", std::move(*text)}, {"output", ""}, {"images", Json::array()}};
}
}  // namespace

std::optional<Json> SessionPythonPolicy::BeforeSessionOperation(const std::string& sessionID) {
  return refusalResult(policy_.BeforeSessionOperation(sessionID));
}

std::optional<Json> SessionPythonPolicy::BeforeExecute(const std::string& sessionID) {
  return refusalResult(policy_.BeforeExecute(sessionID));
}

void SessionPythonPolicy::AfterExecute(const std::string& sessionID, Json& result) {
  if (!result.is_object()) return;
  auto it = result.find("err");
  if (it == result.end() || !it->is_string()) {
    policy_.AfterExecute(sessionID, nullptr);
    return;
  }
  std::string err = it->get<std::string>();
  policy_.AfterExecute(sessionID, &err);
  *it = std::move(err);
}

}  // namespace quillo::core::agent
