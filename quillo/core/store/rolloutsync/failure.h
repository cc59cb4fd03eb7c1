// How the syncer classifies failures: the backend's answers that change what happens next, the
// metric reason and the log reason. Internal to the package; exported for its tests.
#pragma once

#include <string>

#include "base/error.h"

namespace quillo::core::store::rolloutsync::internal {

enum class uploadFailureClass { none, conflict, sessionMissing, other };

// classifyUploadFailure reads the backend's code: "ChunkUploadInProgress" is a conflict,
// "SessionNotExisted" a missing session.
uploadFailureClass classifyUploadFailure(const base::Error& err);
// syncMetricFailureReason is the reason label of app_server_store_sync_failures_total; storage
// tells whether the failed step was local.
std::string syncMetricFailureReason(const base::Error& err, bool storage);
// syncFailureReason is the reason field of the pass's warnings.
std::string syncFailureReason(const base::Error& err);

}  // namespace quillo::core::store::rolloutsync::internal
