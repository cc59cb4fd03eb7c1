// The sync record of a session, kept as the value of the sync slot of its meta.json. Internal to
// the package; exported for its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillo::core::store::rolloutsync::internal {

struct syncMeta {
  int64_t LastSyncedGroup = 0;           // "last_synced_group", always written: the watermark
  int64_t HeadGroup = 0;                 // "head_group": the group being uploaded
  int64_t Attempts = 0;                  // "attempts": failures since the head group was chosen
  int64_t NextRetryAt = 0;               // "next_retry_at": Unix ms, written, never read back
  std::vector<int64_t> SyncedDrops;      // "synced_drops": messages dropped on the cloud
  std::vector<int64_t> SyncedFileDrops;  // "synced_file_drops": file messages dropped
  int64_t FileDropAttempts = 0;          // "file_drop_attempts"
  std::vector<int64_t> Backfilled;       // "backfilled": restored groups above the watermark

  friend bool operator==(const syncMeta&, const syncMeta&) = default;
};

// DecodeSyncMeta reads a slot: empty or null is the all-zero record; unknown keys are ignored;
// a key matches its field regardless of ASCII case. A slot that does not decode fails with
// "parse meta.json sync state: ...".
base::Result<syncMeta> DecodeSyncMeta(std::string_view raw);
// EncodeSyncMeta writes the record compactly, the zero fields but the watermark left out.
std::string EncodeSyncMeta(const syncMeta& m);

}  // namespace quillo::core::store::rolloutsync::internal
