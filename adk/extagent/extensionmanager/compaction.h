// The records of context compaction that extensions contribute or see at the compaction hooks:
// the settings an extension contributes, what the before-compact gate and the compact events
// carry, the two payloads of the "c_compact" component, and the Dispatcher through which
// compaction reaches those hooks. Compaction fills the records; the hooks pass them on unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/ollmagent/llm/message.h"

namespace rer_over::ollmagent::agents {
class RunningAgent;
}

namespace adk::extagent::extensionmanager {

class ExtensionManager;
struct AgentContext;

// CompactionConfig is an extension's compaction settings (0 keeps the default tail of 20000 tokens).
struct CompactionConfig {
  int64_t KeepRecentTokens = 0;
};

// CompactionReason names why a compaction runs: "threshold", "overflow", "thinking_budget".
using CompactionReason = std::string;

// CompactionBoundary: the number of leading system messages, and 1 when the first message after
// them is an earlier summary (which is replaced, never summarised again), else 0.
struct CompactionBoundary {
  int64_t SysEnd = 0;
  int64_t BoundaryStart = 0;
};

// CompactionPreparation is what a compaction is about to summarise and keep.
struct CompactionPreparation {
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  int64_t FirstKeptIndex = 0;  // counted from the first non-system message
  std::string FirstKeptHashID;
  std::vector<rer_over::ollmagent::llm::Message> MessagesToSummarize;
  std::vector<rer_over::ollmagent::llm::Message> TurnPrefixMessages;
  bool IsSplitTurn = false;
  int64_t TokensBefore = 0;
  std::string PreviousSummary;
  CompactionConfig Config;
  CompactionBoundary Boundary;
};

// CompactionResult is a finished compaction; a handler of the before-compact gate may supply one.
// With Messages the list is taken as it is; otherwise Summary replaces the summarised part.
struct CompactionResult {
  std::string Summary;
  std::string FirstKeptHashID;  // empty: the compaction's own cut
  int64_t TokensBefore = 0;     // 0: the compaction's own count
  std::shared_ptr<const rer_over::ollmagent::llm::Usage> Usage;  // may be absent
  std::map<std::string, std::string> Details;                    // member -> raw JSON value
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  std::string EnvironmentContext;
};

// CompressingStartPayload is the start payload of a "c_compact" component.
struct CompressingStartPayload {
  std::string Source;
  std::string Brief;
  int64_t TokenCount = 0;
  int64_t TokenBudget = 0;

  static constexpr std::string_view kRecordName = "CompressingStartPayload";
  static constexpr std::string_view kRecordPackage = "extensionmanager";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source, base::record::OmitEmpty);
    v("brief", s.Brief);
    v("token_count", s.TokenCount);
    v("token_budget", s.TokenBudget);
  }
};

// CompressingEndPayload records one finished (or failed) compaction: the full content of the
// "c_compact" end.
struct CompressingEndPayload {
  bool Executed = false;
  std::string Reason;
  std::vector<common::SystemInjectMessage> SystemInjectMessages;
  std::string CurrentMode;
  std::string PlanPath;
  std::string SummaryMessage;
  std::vector<common::TodoItemPayload> SessionTodos;
  std::string Err;
  int64_t OriginalTokens = 0;
  int64_t CompactedTokens = 0;
  std::string Summary;
  bool KeepRecent = false;
  std::string FirstKeptHashID;
  bool FromExtension = false;
  std::map<std::string, std::string> Details;                    // member -> raw JSON value
  std::shared_ptr<const rer_over::ollmagent::llm::Usage> Usage;  // never serialised
  std::string Source;
  std::string EnvironmentContext;

  static constexpr std::string_view kRecordName = "CompressingEndPayload";
  static constexpr std::string_view kRecordPackage = "extensionmanager";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("executed", s.Executed);
    v("reason", s.Reason, OmitEmpty);
    v("system_inject_messages", s.SystemInjectMessages, OmitEmpty);
    v("current_mode", s.CurrentMode, OmitEmpty);
    v("plan_path", s.PlanPath, OmitEmpty);
    v("summary_message", s.SummaryMessage, OmitEmpty);
    v("session_todos", s.SessionTodos, OmitEmpty);
    v("err", s.Err, OmitEmpty);
    v("original_tokens", s.OriginalTokens);
    v("compacted_tokens", s.CompactedTokens);
    v("summary", s.Summary, OmitEmpty);
    v("keep_recent", s.KeepRecent, OmitEmpty);
    v("first_kept_hash_id", s.FirstKeptHashID, OmitEmpty);
    v("from_extension", s.FromExtension, OmitEmpty);
    v("details", s.Details, OmitEmpty | base::record::Raw);
    v("source", s.Source, OmitEmpty);
    v("environment_context", s.EnvironmentContext, OmitEmpty);
  }
};

// MarshalCompressingStart and MarshalCompressingEnd write the payloads' JSON, keys in the order
// above; an end whose details hold a member that is not JSON fails.
base::Result<std::string> MarshalCompressingStart(const CompressingStartPayload& p);
base::Result<std::string> MarshalCompressingEnd(const CompressingEndPayload& p);

// CompactionDispatcher is compaction's bridge to the extension hooks.
class CompactionDispatcher {
 public:
  virtual ~CompactionDispatcher() = default;
  struct BeforeCompact {
    bool Cancel = false;
    std::shared_ptr<const CompactionResult> Compaction;
    base::Error Err;
  };
  // DispatchBeforeCompact runs "session_before_compact": the handlers in order until one fails,
  // cancels or supplies a message list; a later non-empty result replaces an earlier one.
  virtual BeforeCompact DispatchBeforeCompact(const base::Context& ctx, const CompactionPreparation& prep,
                                              const CompactionReason& reason, const std::string& instructions,
                                              rer_over::ollmagent::agents::RunningAgent* agent) = 0;
  // EmitCompact runs "session_compact" with the end payload.
  virtual base::Error EmitCompact(const base::Context& ctx, const CompressingEndPayload& entry,
                                  const CompactionReason& reason) = 0;
  // EmitCompactFailed runs "session_compact_failed".
  virtual base::Error EmitCompactFailed(const base::Context& ctx, const CompactionReason& reason,
                                        const std::string& message, bool aborted, bool fromExtension) = 0;
};

// NewCompactionDispatcher dispatches through the manager with the agent's context; without either
// it does nothing (no cancel, no result, no error). Both must outlive the dispatcher.
std::shared_ptr<CompactionDispatcher> NewCompactionDispatcher(const ExtensionManager* manager,
                                                              const AgentContext* agCtx);

}  // namespace adk::extagent::extensionmanager
