// What the store's operations share across its files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "quillo/memory/store.h"

namespace quillo::memory::internal {

// Times in the database are whole Unix seconds.
int64_t unixSeconds(base::Time t);
base::Time fromUnix(int64_t s);
std::optional<base::Time> optTime(const sqlite::Rows& row, int col);

// rearmConsolidation is the consolidation input update: the job of that key is queued (a running
// one keeps running and its retry time) at watermark, with at least 3 retries and the run id when
// one is given. It does nothing when the job is missing and does not check that watermark is newer.
base::Error rearmConsolidation(const base::Context& ctx, ImmediateTx& tx, std::string_view jobKey,
                               std::string_view watermark, std::string_view runID);

// linkRun records that a run asked for a job at a watermark; an existing link is left alone.
base::Error linkRun(const base::Context& ctx, ImmediateTx& tx, std::string_view runID, std::string_view kind,
                    std::string_view jobKey, std::string_view watermark, int64_t now);

}  // namespace quillo::memory::internal
