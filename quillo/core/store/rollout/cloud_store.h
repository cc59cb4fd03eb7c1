// The cloud read leg: the backend's archive of a session's message groups as a read-only
// RolloutStore. It pages older history, looks up single items and groups, and fetches the full
// continuation for a restore; backend failures come back as the package's error kinds
// (ErrBackendUnavailable, ErrPermissionDenied, ErrCorruptData). Writes never go through it: the
// syncer uploads, and Append and TombstoneGroup are refused with ErrPermissionDenied.
//
//   auto cloud = rollout::NewCloudRolloutStore(api);
//   auto page = (*cloud)->Query(ctx, {.SessionID = "s", .Limit = 5, .Cursor = "1042"});
//
// It holds nothing but its client and may be called from any number of tasks at once.
#pragma once

#include <memory>

#include "base/error.h"
#include "quillo/core/serverapi/cloud_groups.h"
#include "quillo/core/store/rollout/rollout.h"

namespace quillo::core::store::rollout {

// Most groups one page request asks the backend for.
inline constexpr int kCloudMaxPageGroups = 10;

// NewCloudRolloutStore makes the leg over client; a missing client gives
// "rollout: invalid argument: cloud store requires serverapi client".
base::Result<std::shared_ptr<RolloutStore>> NewCloudRolloutStore(
    std::shared_ptr<serverapi::CloudGroupAPI> client);

}  // namespace quillo::core::store::rollout
