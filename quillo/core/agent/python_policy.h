// The execution policy of Python cells, seen through the operator's interface.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "adk/sandbox/pyworker/exec_policy.h"
#include "quillo/core/agent/local_operator.h"

namespace quillo::core::agent {

// SessionPythonPolicy is the one policy the runner shares with every session's operator: its
// refusals are cell results (the text as err, empty output, no images).
class SessionPythonPolicy final : public PythonExecutionPolicy {
 public:
  explicit SessionPythonPolicy(adk::sandbox::pyworker::ExecutionPolicy::Options opts = {}) : policy_(std::move(opts)) {}

  std::optional<Json> BeforeSessionOperation(const std::string& sessionID) override;
  std::optional<Json> BeforeExecute(const std::string& sessionID) override;
  void AfterExecute(const std::string& sessionID, Json& result) override;
  void ClearSessionMemoryExhaustion(const std::string& sessionID) { policy_.ClearSessionMemoryExhaustion(sessionID); }
  adk::sandbox::pyworker::ExecutionPolicy& Policy() { return policy_; }

 private:
  adk::sandbox::pyworker::ExecutionPolicy policy_;
};

}  // namespace quillo::core::agent
