// Token-usage records: what one model request consumed and how full the conversation's context
// is, in the form published to the client after every chat or compaction request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace adk::sandbox::tokenusage {

// RequestKind: "chat" or "compact".
using RequestKind = std::string;
inline constexpr std::string_view RequestKindChat = "chat";
inline constexpr std::string_view RequestKindCompact = "compact";

// RequestStatus: "completed" (the default) or "failed".
using RequestStatus = std::string;
inline constexpr std::string_view RequestStatusCompleted = "completed";
inline constexpr std::string_view RequestStatusFailed = "failed";

// UsageSummary is the usage of one request as published.
struct UsageSummary {
  int64_t PromptTokens = 0;      // input_tokens
  int64_t CompletionTokens = 0;  // output_tokens
  int64_t TotalTokens = 0;       // total_tokens
  friend bool operator==(const UsageSummary&, const UsageSummary&) = default;
};

// ContextSnapshot tells how full the context is and whether a manual compaction is allowed.
struct ContextSnapshot {
  int64_t Tokens = 0;             // tokens
  int64_t Limit = 0;              // limit, left out when 0
  int64_t CompactionLimit = 0;    // compaction_limit, left out when 0
  double UsagePercent = 0;        // usage_percent
  bool CanCompact = false;        // can_compact
  std::string UnavailableReason;  // unavailable_reason, left out when empty
  friend bool operator==(const ContextSnapshot&, const ContextSnapshot&) = default;
};

// NewContextSnapshot works out how full a context of tokens is against its compaction limit: the
// usage percent of that limit, and a manual compaction offered from 40 % of it, rounded up
// ("below_threshold" under it); without a compaction limit none is offered ("unsupported").
ContextSnapshot NewContextSnapshot(int64_t tokens, int64_t limit, int64_t compactionLimit);

// UsageEvent is the token usage of one model request: the parameters of "token_usage.updated".
struct UsageEvent {
  std::string RequestKind;      // request_kind (a RequestKind)
  std::string Status;           // status (a RequestStatus)
  UsageSummary Usage;           // usage
  bool UsageAvailable = false;  // usage_available: the provider reported usage
  ContextSnapshot Context;      // context

  // MarshalJSON writes the keys in the order above; a usage percent that is not a finite number
  // cannot be written and fails.
  base::Result<std::string> MarshalJSON() const;
  friend bool operator==(const UsageEvent&, const UsageEvent&) = default;
};

}  // namespace adk::sandbox::tokenusage
