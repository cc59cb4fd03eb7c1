// The private data directory and each account's folders inside it, with the checks that keep an
// account's files inside the data directory:
//
//   <data directory>                     mode 0700
//   <data directory>/accounts/<user id>/sessions   the account's rollout root
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::core::store::binding {

// EnsurePrivateDataDir makes the directory (with missing parents) and narrows it to 0700, also
// when it existed; parents and children keep their modes.
base::Error EnsurePrivateDataDir(const std::string& dir);

// accountsDir is the folder of all accounts under the data directory.
base::Result<std::string> accountsDir(std::string_view dataDir);

// accountRolloutRoot is the account's rollout root; the user id, exactly as given, must be a safe
// path segment.
base::Result<std::string> accountRolloutRoot(std::string_view dataDir, std::string_view userID);

// isWithin: target is base or below it, compared lexically.
bool isWithin(std::string_view base, std::string_view target);

// isSafePathSegment: not empty, not "." or "..", no "/" or "\".
bool isSafePathSegment(std::string_view text);

}  // namespace quillo::core::store::binding
