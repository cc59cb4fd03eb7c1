// The records of context compaction that extensions contribute or see at the compaction hooks:
// the settings an extension contributes, and what the before-compact gate and the compact events
// carry. Compaction fills them; the hooks pass them on unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/ollmagent/llm/message.h"

namespace adk::extagent::extensionmanager {

// CompactionConfig is an extension's compaction settings.
struct CompactionConfig {
  int64_t KeepRecentTokens = 0;
};

// CompactionReason names why a compaction runs.
using CompactionReason = std::string;

// CompactionPreparation is what a compaction is about to summarise and keep.
struct CompactionPreparation {
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  int64_t FirstKeptIndex = 0;
  std::string FirstKeptHashID;
  std::vector<rer_over::ollmagent::llm::Message> MessagesToSummarize;
  std::vector<rer_over::ollmagent::llm::Message> TurnPrefixMessages;
  bool IsSplitTurn = false;
  int64_t TokensBefore = 0;
  std::string PreviousSummary;
  CompactionConfig Config;
};

// CompactionResult is a finished compaction; a handler of the before-compact gate may supply one.
struct CompactionResult {
  std::string Summary;
  std::string FirstKeptHashID;
  int64_t TokensBefore = 0;
  rer_over::ollmagent::llm::Usage Usage;
  std::map<std::string, std::string> Details;  // member -> raw JSON value
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  std::string EnvironmentContext;
};

// CompressingEndPayload records one finished compaction (compaction writes its JSON form).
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
};

}  // namespace adk::extagent::extensionmanager
