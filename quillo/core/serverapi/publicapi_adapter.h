// PublicAPIAdapter is what the conversation store reaches the backend's message groups and
// execution status through: it takes the account's credential for every call, turns the public
// API's message items into ArchiveEvents and back, and reports a run's execution state.
//
//   auto adapter = serverapi::NewPublicAPIAdapter(client, [src](const std::string& lang) {
//     return src->Credential(lang);
//   });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/serverapi/cloud_groups.h"
#include "rer-over/qvoclients/credentials/credentials.h"
#include "rer-over/qvoclients/publicapi/publicapi.h"

namespace quillo::core::serverapi {

namespace publicapi = ::rer_over::qvoclients::publicapi;

using ::rer_over::qvoclients::credentials::PublicCredentialProvider;

// ArchiveReadMode: "full" (every message) or "continuation" (what a run continues from).
using ArchiveReadMode = std::string;

class PublicAPIAdapter : public CloudGroupAPI, public ExecutionAPI {
 public:
  // client writes messages, and groups and execution reports when it offers them; reader pages
  // message groups. Either may be null: an upload or report without a client goes through the
  // reader.
  PublicAPIAdapter(std::shared_ptr<publicapi::PublicAPIMessageWriter> client,
                   std::shared_ptr<publicapi::PublicAPIClient> reader, PublicCredentialProvider credentials);

  // ReadMessageGroupPage reads one page of the session's history (view "history").
  base::Result<MessageGroupPage> ReadMessageGroupPage(const base::Context& ctx, const std::string& sessionID,
                                                      const MessageGroupPageQuery& q) override;
  // ReadContinuationGroups reads the groups a run continues from (view "continuation").
  base::Result<ContinuationGroupResult> ReadContinuationGroups(const base::Context& ctx,
                                                               const std::string& sessionID,
                                                               const std::string& revision) override;
  // UploadMessageGroup stores the events as one group (or as plain messages when the client
  // cannot write groups); the client decides about an empty list.
  base::Error UploadMessageGroup(const base::Context& ctx, const std::string& sessionID,
                                 const std::string& groupID,
                                 const std::vector<ArchiveEvent>& events) override;
  base::Error ReportExecutionRunning(const base::Context& ctx, const std::string& sessionID,
                                     const std::string& groupID) override;
  base::Result<bool> ReportExecutionFinished(const base::Context& ctx, const std::string& sessionID,
                                             const std::string& groupID,
                                             const RunTerminalOutcome& outcome) override;
  // ReadMessageArchive reads the session's whole archive in the mode's view, in the order stored.
  base::Result<std::vector<ArchiveEvent>> ReadMessageArchive(const base::Context& ctx, const std::string& sessionID,
                                                             const ArchiveReadMode& mode);

 private:
  base::Result<::rer_over::qvoclients::credentials::CredentialPtr> credential() const;
  std::shared_ptr<publicapi::PublicAPIMessageWriter> writer() const;
  base::Result<publicapi::MessageGroupListResp> listGroups(
      const base::Context& ctx, const std::string& sessionID,
      const publicapi::GetSessionMessageGroupsOpts& opts);

  std::shared_ptr<publicapi::PublicAPIMessageWriter> client_;
  std::shared_ptr<publicapi::PublicAPIClient> reader_;
  PublicCredentialProvider credentials_;
};

// NewPublicAPIAdapter uses the one client as writer and reader.
std::shared_ptr<PublicAPIAdapter> NewPublicAPIAdapter(std::shared_ptr<publicapi::PublicAPIClient> client,
                                                      PublicCredentialProvider credentials);

}  // namespace quillo::core::serverapi
