// Failed runs in a session's history shown as the client saw them live: stored "error" records
// (business error data) and "force.stop" records (an error code only) become run-error records.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "quillo/core/store/store.h"

namespace quillo::core::sessions {

// historyRecordsForDisplay returns the records in order, each failure record replaced by an
// "error" record whose data is the params of the live run-error notification; every other record,
// and a failure record that cannot be shown so, unchanged.
std::vector<store::EventRecord> historyRecordsForDisplay(std::string_view sessionID,
                                                         const std::vector<store::EventRecord>& records);

// recordCreateTime: the data's create_time (Unix milliseconds) when above 0, else CreatedAt.
int64_t recordCreateTime(const store::EventRecord& rec);

}  // namespace quillo::core::sessions
