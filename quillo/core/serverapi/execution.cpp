#include "quillo/core/serverapi/execution.h"

#include <string_view>

#include "base/fmt.h"

namespace quillo::core::serverapi {

base::Error RunTerminalOutcome::Validate() const {
  const bool detail = ErrorDetail.has_value();
  if (Status == "pending") {
    if (!TerminalReason.empty() || detail) {
      return base::New("pending execution cannot have terminal reason or error detail");
    }
    return {};
  }
  if (Status == "completed") {
    if (TerminalReason != "completed" || detail) {
      return base::New("completed execution requires completed reason without error detail");
    }
    return {};
  }
  if (Status == "failed") {
    const std::string_view r = TerminalReason;
    if (r == "logout" || r == "shutdown" || r == "user_cancelled") {
      if (detail) return base::New("cancelled execution cannot have error detail");
      return {};
    }
    if (r == "llm_error" || r == "network_error" || r == "runtime_error" || r == "max_generation" ||
        r == "output_invalid") {
      return {};
    }
    return base::New("failed execution requires a failure terminal reason");
  }
  return base::Errorf("unsupported terminal execution status %q", Status);
}

}  // namespace quillo::core::serverapi
