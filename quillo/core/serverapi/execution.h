// How a run ended, as the server reports it to the backend's execution status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillo::core::serverapi {

// TerminalErrorDetail describes the error a failed run ended with.
struct TerminalErrorDetail {
  std::string Kind;
  std::string Type;
  std::string Code;
  std::string Message;
  std::vector<std::string> Chain;
  std::string Stack;
  friend bool operator==(const TerminalErrorDetail&, const TerminalErrorDetail&) = default;
};

// RunTerminalOutcome: Status is the execution status ("pending", "completed" or "failed"; empty
// before the run is classified), TerminalReason why it ended.
struct RunTerminalOutcome {
  std::string Status;
  std::string TerminalReason;
  std::optional<TerminalErrorDetail> ErrorDetail;

  // Validate checks that status, reason and detail go together as the backend accepts them.
  base::Error Validate() const;
  friend bool operator==(const RunTerminalOutcome&, const RunTerminalOutcome&) = default;
};

}  // namespace quillo::core::serverapi
