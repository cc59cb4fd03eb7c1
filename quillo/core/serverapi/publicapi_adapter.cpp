#include "quillo/core/serverapi/publicapi_adapter.h"

#include "base/clock.h"

namespace quillo::core::serverapi {

namespace {

// Every call asks for the credential in the service's default language.
constexpr const char* kCredentialLanguage = "zh";
constexpr int64_t kRunningLeaseSeconds = 90;

ArchiveEvent archiveEvent(const publicapi::MessageItem& item) {
  return ArchiveEvent{.Event = item.Event,
                      .GroupID = item.GroupID,
                      .MessageID = item.MessageID,
                      .MessageStatus = item.MessageStatus,
                      .Data = item.Data,
                      .CreatedAt = base::FromUnixMilli(item.CreateTime)};
}

std::vector<MessageGroup> archiveGroups(const std::vector<std::optional<publicapi::MessageGroup>>& groups) {
  std::vector<MessageGroup> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    if (!g) continue;
    MessageGroup group{.GroupID = g->GroupID, .Events = {}};
    group.Events.reserve(g->Events.size());
    for (const auto& item : g->Events) {
      if (item) group.Events.push_back(archiveEvent(*item));
    }
    out.push_back(std::move(group));
  }
  return out;
}

std::vector<publicapi::MessageItem> messageItems(const std::vector<ArchiveEvent>& events) {
  std::vector<publicapi::MessageItem> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    out.push_back(publicapi::MessageItem{.Event = e.Event,
                                         .GroupID = e.GroupID,
                                         .Data = e.Data,
                                         .MessageID = e.MessageID,
                                         .MessageStatus = e.MessageStatus,
                                         .CreateTime = base::UnixMilli(e.CreatedAt),
                                         .Extra = {}});
  }
  return out;
}

const base::Error& errAdapterUnavailable() {
  static const base::Error err = base::New("public-api adapter is unavailable");
  return err;
}

}  // namespace

PublicAPIAdapter::PublicAPIAdapter(std::shared_ptr<publicapi::PublicAPIMessageWriter> client,
                                   std::shared_ptr<publicapi::PublicAPIClient> reader,
                                   PublicCredentialProvider credentials)
    : client_(std::move(client)), reader_(std::move(reader)), credentials_(std::move(credentials)) {}

std::shared_ptr<PublicAPIAdapter> NewPublicAPIAdapter(std::shared_ptr<publicapi::PublicAPIClient> client,
                                                      PublicCredentialProvider credentials) {
  return std::make_shared<PublicAPIAdapter>(client, client, std::move(credentials));
}

base::Result<::rer_over::qvoclients::credentials::CredentialPtr> PublicAPIAdapter::credential() const {
  if ((!client_ && !reader_) || !credentials_) return std::unexpected(errAdapterUnavailable());
  auto cred = credentials_(kCredentialLanguage);
  if (!cred) return std::unexpected(cred.error());
  if (!*cred) return std::unexpected(base::New("cloud credential is unavailable"));
  return cred;
}

std::shared_ptr<publicapi::PublicAPIMessageWriter> PublicAPIAdapter::writer() const {
  if (client_) return client_;
  return reader_;
}

base::Result<publicapi::MessageGroupListResp> PublicAPIAdapter::listGroups(
    const base::Context& ctx, const std::string& sessionID,
    const publicapi::GetSessionMessageGroupsOpts& opts) {
  if (!reader_) return std::unexpected(base::New("public-api message group reader is unavailable"));
  auto cred = credential();
  if (!cred) return std::unexpected(cred.error());
  return reader_->GetSessionMessageGroups(ctx, *cred, sessionID, opts);
}

base::Result<MessageGroupPage> PublicAPIAdapter::ReadMessageGroupPage(const base::Context& ctx,
                                                                      const std::string& sessionID,
                                                                      const MessageGroupPageQuery& q) {
  auto page = listGroups(ctx, sessionID,
                         {.View = "history", .PageSize = q.Limit, .Cursor = q.Cursor, .Revision = {}});
  if (!page) return std::unexpected(page.error());
  return MessageGroupPage{.Groups = archiveGroups(page->Groups),
                          .Total = page->TotalGroups,
                          .NextCursor = page->NextCursor,
                          .HasMore = page->HasMore,
                          .Revision = page->Revision};
}

base::Result<ContinuationGroupResult> PublicAPIAdapter::ReadContinuationGroups(const base::Context& ctx,
                                                                               const std::string& sessionID,
                                                                               const std::string& revision) {
  auto page =
      listGroups(ctx, sessionID, {.View = "continuation", .PageSize = 0, .Cursor = {}, .Revision = revision});
  if (!page) return std::unexpected(page.error());
  return ContinuationGroupResult{
      .Status = page->Status, .Groups = archiveGroups(page->Groups), .Revision = page->Revision};
}

base::Error PublicAPIAdapter::UploadMessageGroup(const base::Context& ctx, const std::string& sessionID,
                                                 const std::string& groupID,
                                                 const std::vector<ArchiveEvent>& events) {
  auto cred = credential();
  if (!cred) return cred.error();
  auto items = messageItems(events);
  auto w = writer();
  if (auto* groups = dynamic_cast<publicapi::PublicAPIMessageGroupWriter*>(w.get())) {
    auto got = groups->CreateSessionMessageGroup(ctx, *cred, sessionID, groupID, items);
    return got ? base::Error{} : got.error();
  }
  auto got = w->CreateSessionMessages(ctx, *cred, sessionID, items);
  return got ? base::Error{} : got.error();
}

base::Error PublicAPIAdapter::ReportExecutionRunning(const base::Context& ctx, const std::string& sessionID,
                                                     const std::string& groupID) {
  auto w = writer();
  auto* exec = dynamic_cast<publicapi::PublicAPIExecutionWriter*>(w.get());
  if (!exec) return base::New("public-api execution writer is unavailable");
  auto cred = credential();
  if (!cred) return cred.error();
  auto got = exec->UpdateSessionExecutionStatus(
      ctx, *cred, sessionID,
      {.GroupID = groupID, .Status = "running", .RunToken = groupID, .LeaseSeconds = kRunningLeaseSeconds});
  return got ? base::Error{} : got.error();
}

base::Result<bool> PublicAPIAdapter::ReportExecutionFinished(const base::Context& ctx,
                                                             const std::string& sessionID,
                                                             const std::string& groupID,
                                                             const RunTerminalOutcome& outcome) {
  if (auto err = outcome.Validate()) return std::unexpected(err);
  auto w = writer();
  auto* exec = dynamic_cast<publicapi::PublicAPIExecutionWriter*>(w.get());
  if (!exec) return std::unexpected(base::New("public-api execution writer is unavailable"));
  auto cred = credential();
  if (!cred) return std::unexpected(cred.error());
  publicapi::UpdateSessionExecutionStatusReq req{.GroupID = groupID,
                                                 .Status = outcome.Status,
                                                 .RunToken = groupID,
                                                 .TerminalReason = outcome.TerminalReason};
  if (const auto& d = outcome.ErrorDetail) {
    req.ErrorDetail = publicapi::TerminalErrorDetail{.Kind = d->Kind,
                                                     .Type = d->Type,
                                                     .Code = d->Code,
                                                     .Message = d->Message,
                                                     .Chain = d->Chain,
                                                     .Stack = d->Stack};
  }
  auto got = exec->UpdateSessionExecutionStatus(ctx, *cred, sessionID, req);
  if (!got) return std::unexpected(got.error());
  return got->ConfirmFailed;
}

base::Result<std::vector<ArchiveEvent>> PublicAPIAdapter::ReadMessageArchive(const base::Context& ctx,
                                                                            const std::string& sessionID,
                                                                            const ArchiveReadMode& mode) {
  std::shared_ptr<publicapi::PublicAPIMessageArchiveReader> reader = reader_;
  if (!reader) reader = std::dynamic_pointer_cast<publicapi::PublicAPIMessageArchiveReader>(client_);
  if (!reader) return std::unexpected(base::New("public-api archive reader is unavailable"));
  auto cred = credential();
  if (!cred) return std::unexpected(cred.error());
  publicapi::GetSessionMessagesOpts opts;
  if (mode == "full") {
    opts.Mode = "all";
  } else if (mode != "continuation") {  // continuation: the backend's default view
    return std::unexpected(base::Errorf("unsupported archive read mode: %q", mode));
  }
  auto got = reader->GetSessionMessages(ctx, *cred, sessionID, opts);
  if (!got) return std::unexpected(base::Errorf("get cloud session messages: %w", got.error()));
  std::vector<ArchiveEvent> out;
  out.reserve(got->List.size());
  for (const auto& item : got->List)
    if (item) out.push_back(archiveEvent(*item));
  return out;
}

}  // namespace quillo::core::serverapi
