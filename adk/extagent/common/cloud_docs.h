// ResolveCloudDocMetas looks up the cloud documents a turn refers to by file id, one metadata
// record per id in order; a failed lookup gives a record with the id and the error text.
#pragma once

#include <string>
#include <vector>

#include "adk/extagent/common/user_input.h"
#include "base/context.h"
#include "rer-over/qvoclients/credentials/credentials.h"

namespace rer_over::qvoclients {
class DriveClient;
}  // namespace rer_over::qvoclients

namespace adk::extagent::common {

// ResolveCloudDocMetas: empty without ids or without a credential. drive null: the deployment's
// drive client (private or public).
std::vector<CloudDocMeta> ResolveCloudDocMetas(const base::Context& ctx,
                                               const rer_over::qvoclients::credentials::CredentialPtr& cred,
                                               const std::vector<std::string>& fileIDs,
                                               const rer_over::qvoclients::DriveClient* drive = nullptr);

}  // namespace adk::extagent::common
