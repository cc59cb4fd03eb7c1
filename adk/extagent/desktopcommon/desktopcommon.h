// Helpers the desktop agent's history rebuild, context compaction, main agent and follow-up
// recommendations share: reading a stored user turn and recognising one that only answers a
// command approval, the metadata of the cloud documents a turn refers to, and the wiki pages a run
// sees.
//
//   auto in = desktopcommon::GetUserInputEvent(ctx, stored->JSON);   // never fails
//   if (desktopcommon::IsPureBashApproval(in)) ...
//   auto docs = desktopcommon::ResolveCloudDocMetas(ctx, cred, in.RefsFileID);   // one per id, in order
//   auto pages = desktopcommon::ResolveWikiPages(ctx, store, params.WikiSnapshot ? &*params.WikiSnapshot :
//   nullptr);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/common/user_input.h"
#include "adk/extagent/hostops/wiki_snapshot.h"
#include "adk/quillo-harness/agents/quilloperch/common/user_input.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/qvoclients/credentials/credentials.h"

namespace rer_over::qvoclients {
class DriveClient;
}  // namespace rer_over::qvoclients

namespace adk::extagent::desktopcommon {

using common::CloudDocMeta;

// GetUserInputEvent is the main agent's reading of a stored user-input payload, the one every
// reader of stored turns uses: an older stored environment injection is an empty input, a payload
// that does not decode is logged and read as far as it goes.
using adk::quillo_harness::agents::quilloperch::common::GetUserInputEvent;

// IsPureBashApproval: the turn only answers a command approval, by the shared rule applied to the
// input's BashApprovalInput: an answer that is not skipped, a blank text and no context records.
// References and file ids do not take part.
bool IsPureBashApproval(const common::UserInput& in);

// DriveClients are the two drive clients a look-up chooses from by the deployment.
struct DriveClients {
  std::shared_ptr<const rer_over::qvoclients::DriveClient> Public;
  std::shared_ptr<const rer_over::qvoclients::DriveClient> Private;
};

// ResolveCloudDocMetas looks the ids up one after another with the deployment's drive client (the
// private one when DEPLOY_ENV is "private"): one record per id, in order, with the size and times
// written for reading. A failed look-up is logged as a warning and gives a record with only the id
// and the error's text. No ids or no credential: no list. clients null: the process's own clients.
std::vector<CloudDocMeta> ResolveCloudDocMetas(const base::Context& ctx,
                                               const rer_over::qvoclients::credentials::CredentialPtr& cred,
                                               const std::vector<std::string>& fileIDs,
                                               const DriveClients* clients = nullptr);

// ResolveWikiPages: the snapshot's pages and has-more flag when there is a snapshot (the service is
// not asked), else the service's ListPages; no service and no snapshot: no pages.
base::Result<common::PageListing> ResolveWikiPages(const base::Context& ctx, common::WikiPageStore* service,
                                                   const common::WikiSnapshot* snapshot);

namespace internal {
// formatFileSize: "%.2f GB", "%.2f MB" and "%.2f KB" from 1 GiB, 1 MiB and 1 KiB up, else "%d B"
// (negative sizes too).
std::string formatFileSize(int64_t size);
// formatUnixToISO8601: the time in UTC as RFC 3339 with seconds ("1970-01-01T00:00:01Z"); "" for 0.
std::string formatUnixToISO8601(int64_t seconds);
}  // namespace internal

}  // namespace adk::extagent::desktopcommon
