// Token-usage records: what one model request consumed and how full the conversation's context
// is, in the form published to the client after every chat or compaction request and stored with
// a run. Finalize is the one place a finished request becomes an event; the collector that follows
// a run's requests calls it for each.
//
//   auto ev = tokenusage::Finalize("chat", {.ProviderUsage = tokenusage::Usage{100, 20, 0},
//                                           .Context = {.CompactionLimit = 300}});
//   // ev->Usage.TotalTokens == 120, ev->Context.Tokens == 120, ev->Context.CanCompact
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// The reasons a manual compaction is not available.
inline constexpr std::string_view ReasonUnsupported = "unsupported";
inline constexpr std::string_view ReasonBelowThreshold = "below_threshold";

// Usage is a model provider's usage report of one request.
struct Usage {
  int64_t PromptTokens = 0;      // prompt_tokens
  int64_t CompletionTokens = 0;  // completion_tokens
  int64_t TotalTokens = 0;       // total_tokens
  // Normalize fills a total of 0 with prompt + completion.
  Usage Normalize() const;
  friend bool operator==(const Usage&, const Usage&) = default;
};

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

// FinalizeInput is what a finished request hands to Finalize.
struct FinalizeInput {
  RequestStatus Status;                // empty means "completed"
  std::optional<Usage> ProviderUsage;  // none when the provider reported nothing
  ContextSnapshot Context;
};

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

// Config is how an agent reports token usage: InitialContext is the context as known before the
// run (the snapshot the stored history ended with), and Accept hands one usage event over; it
// returns once the event is stored.
struct Config {
  std::optional<ContextSnapshot> InitialContext;
  std::function<base::Error(const UsageEvent&)> Accept;
};

// ManualCompactionAllowed: a manual compaction is allowed from 40 % of a positive compaction
// limit, rounded up (150000 needs 60000 tokens, 5 needs 2); never without a limit.
bool ManualCompactionAllowed(int64_t tokens, int64_t compactionLimit);

// NormalizeContext works the snapshot's compaction flag, usage percent and reason out again from
// its tokens and compaction limit. Without a limit the percent is 0 and the reason "unsupported"
// unless one was given; with one the percent is neither rounded nor capped and the reason is
// "below_threshold" exactly when no compaction is allowed.
ContextSnapshot NormalizeContext(ContextSnapshot s);

// CompactionLimit is the token count at which a model of maxContextTokens starts compacting, as
// the client is told it: 350000 from a window of 500000, 250000 from 350000, else 150000 (an
// unknown or small window too). The compaction pipeline's own trigger follows the window more
// closely (adk/extagent/compaction).
int64_t CompactionLimit(int64_t maxContextTokens);

// Finalize turns a finished request into its event. With provider usage the summary takes its
// normalised counts and, for "chat", the context's tokens become that total (the whole prompt and
// answer now are the context); "compact" keeps the caller's tokens. A kind other than "chat" and
// "compact" fails with "unsupported request_kind".
base::Result<UsageEvent> Finalize(std::string_view kind, const FinalizeInput& in);

// DecodeContext reads the context snapshot of a stored usage record (a JSON object whose
// "context" member holds one) and normalises it. A record that is no object, a context that is
// missing or no object, tokens that are missing, null or negative, or a member that does not
// decode give none.
std::optional<ContextSnapshot> DecodeContext(std::string_view record);

}  // namespace adk::sandbox::tokenusage
