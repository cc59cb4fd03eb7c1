// Shaping of stored history pages for the client: the byte estimate of a page, its degradation to
// a byte budget, and the display shell of a user input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "quillo/core/store/store.h"

namespace quillo::core::methods::sessions {

// DefaultHistoryResponseBudget applies when no budget (or one below 1) is configured: 95 MiB.
inline constexpr int64_t DefaultHistoryResponseBudget = 99614720;
// historyBudgetMargin is kept free below the budget for the rest of the answer.
inline constexpr int64_t historyBudgetMargin = 65536;

// historyRecordOverhead: what the JSON form of one stored event adds to its type, data and
// comment status.
int64_t historyRecordOverhead();
int64_t estimateHistoryBytes(const std::vector<store::EventRecord>& recs);

struct degradedHistory {
  std::vector<store::EventRecord> records;
  bool degraded = false;
  int64_t droppedToolResults = 0;
  int64_t droppedOversized = 0;
  int64_t droppedOther = 0;
  base::Error err;  // "history response exceeds byte budget"
};
// degradeHistoryRecords drops, pass by pass and only while the page is over budget, tool results,
// then oversized non-text components, then everything but the conversation's skeleton.
degradedHistory degradeHistoryRecords(std::vector<store::EventRecord> recs, int64_t budget);

// displayUserInputEvent: {"id","parent_id":"","group_id","agent_input"} of a stored user input.
base::Result<std::string> displayUserInputEvent(const std::string& data, const std::string& messageID,
                                                const std::string& groupID);

}  // namespace quillo::core::methods::sessions
