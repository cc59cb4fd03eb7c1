// The session message, message-group, chunk and execution-status calls.
#include <string_view>

#include "base/fmt.h"
#include "base/json.h"
#include "base/url.h"
#include "rer-over/qvoclients/publicapi/client.h"
#include "rer-over/qvoclients/publicapi/decode.h"
#include "rer-over/qvoclients/publicapi/wire.h"

namespace rer_over::qvoclients::publicapi {

namespace {

// marshalMessages writes the items as one JSON array. A data or extra value that is not JSON
// fails, as the service's encoder refuses it, instead of being sent as something else.
base::Result<std::string> marshalMessages(const std::vector<MessageItem>& messages) {
  std::string out = "[";
  for (size_t i = 0; i < messages.size(); ++i) {
    const MessageItem& m = messages[i];
    for (const std::string* raw : {&m.Data, &m.Extra}) {
      if (raw->empty()) continue;
      if (auto err = base::json::Valid(*raw))
        return std::unexpected(
            base::Errorf("json: error calling MarshalJSON for type json.RawMessage: %w", err));
    }
    if (i) out += ',';
    out += MarshalMessageItem(m);
  }
  out += ']';
  return out;
}

void setGzipBody(httputil::HTTPRequest& req, std::string body) {
  req.AddRawBody(std::move(body));
  req.AddHeader("Content-Type", "application/json");
  req.AddHeader("Content-Encoding", "gzip");
}

}  // namespace

base::Result<MessageGroupListResp> Client::GetSessionMessageGroups(const base::Context& ctx,
                                                                   const credentials::CredentialPtr& cred,
                                                                   const std::string& sessionID,
                                                                   const GetSessionMessageGroupsOpts& opts) {
  if (opts.View.empty()) return std::unexpected(ErrMessageGroupViewRequired);
  if (!cred) return std::unexpected(ErrCredentialRequired);
  auto session = internal::PathSegment("session id", sessionID);
  if (!session) return std::unexpected(session.error());
  auto req = newRequest(*cred, "GET", "/api/public/v1/sessions/%s/messages/groups", {*session},
                        "GET_/api/public/v1/sessions/:session_id/messages/groups");
  credentials::QueryValues q{{"view", {opts.View}}};
  if (opts.PageSize > 0) q["page_size"].push_back(std::to_string(opts.PageSize));
  if (!opts.Cursor.empty()) q["cursor"].push_back(opts.Cursor);
  if (!opts.Revision.empty()) q["revision"].push_back(opts.Revision);
  req.Query(q);
  auto page = internal::DecodeData<MessageGroupListResp>(send(ctx, *cred, req));
  if (!page) return page;
  // A page that says there is more must move the cursor on, or a reader would loop for ever.
  if (page->HasMore && (page->NextCursor.empty() || page->NextCursor == opts.Cursor))
    return std::unexpected(ErrInvalidMessageGroupPagination);
  return page;
}

base::Result<CreateMessagesResp> Client::CreateSessionMessages(const base::Context& ctx,
                                                               const credentials::CredentialPtr& cred,
                                                               const std::string& sessionID,
                                                               const std::vector<MessageItem>& messages) {
  if (messages.empty()) return std::unexpected(ErrMessagesEmpty);
  if (!cred) return std::unexpected(ErrCredentialRequired);
  auto items = marshalMessages(messages);
  if (!items) return std::unexpected(items.error());
  auto session = internal::PathSegment("session id", sessionID);
  if (!session) return std::unexpected(session.error());
  auto req = newRequest(*cred, "POST", "/api/public/v1/sessions/%s/messages", {*session},
                        "POST_/api/public/v1/sessions/:session_id/messages");
  req.SetJSON("{\"messages\":" + *items + "}");
  return internal::DecodeData<CreateMessagesResp>(send(ctx, *cred, req));
}

base::Result<CreateMessagesResp> Client::CreateSessionMessageGroup(const base::Context& ctx,
                                                                   const credentials::CredentialPtr& cred,
                                                                   const std::string& sessionID,
                                                                   const std::string& groupID,
                                                                   const std::vector<MessageItem>& messages) {
  (void)groupID;  // each message carries its group id
  if (!cred) return std::unexpected(ErrCredentialRequired);
  auto items = marshalMessages(messages);
  if (!items) return std::unexpected(base::Errorf("publicapi: marshal gzip payload: %w", items.error()));
  auto body = internal::GzipJSON("{\"messages\":" + *items + "}");
  if (!body) return std::unexpected(body.error());
  auto session = internal::PathSegment("session id", sessionID);
  if (!session) return std::unexpected(session.error());
  auto req = newRequest(*cred, "POST", "/api/public/v1/sessions/%s/messages", {*session},
                        "POST_/api/public/v1/sessions/:session_id/messages");
  setGzipBody(req, std::move(*body));
  return internal::DecodeData<CreateMessagesResp>(send(ctx, *cred, req));
}

base::Result<UploadGroupToChunkResp> Client::UploadGroupToChunk(const base::Context& ctx,
                                                                const credentials::CredentialPtr& cred,
                                                                const std::string& sessionID,
                                                                const std::string& groupID,
                                                                const std::vector<MessageItem>& messages) {
  if (messages.empty()) return std::unexpected(ErrMessagesEmpty);
  if (!cred) return std::unexpected(ErrCredentialRequired);
  auto items = marshalMessages(messages);
  if (!items) return std::unexpected(base::Errorf("publicapi: marshal gzip payload: %w", items.error()));
  std::string json = "{\"group_id\":";
  base::json::AppendString(json, groupID);
  json.reserve(json.size() + items->size() + 16);
  json += ",\"messages\":";
  json += *items;
  json += '}';
  items->clear();
  items->shrink_to_fit();  // one copy of a large group at a time
  auto body = internal::GzipJSON(json);
  if (!body) return std::unexpected(body.error());
  auto session = internal::PathSegment("session id", sessionID);
  if (!session) return std::unexpected(session.error());
  auto req = newRequest(*cred, "POST", "/api/public/v1/sessions/%s/chunks", {*session},
                        "POST_/api/public/v1/sessions/:session_id/chunks");
  setGzipBody(req, std::move(*body));
  return internal::DecodeData<UploadGroupToChunkResp>(send(ctx, *cred, req));
}

base::Error Client::drop(const base::Context& ctx, const credentials::CredentialPtr& cred,
                         std::string_view kind, const std::string& sessionID,
                         const std::string& groupID) const {
  if (!cred) return ErrCredentialRequired;
  auto group = internal::PathSegment("group id", groupID);
  if (!group) return group.error();
  auto session = internal::PathSegment("session id", sessionID);
  if (!session) return session.error();
  const std::string kindText(kind);
  auto req = newRequest(*cred, "DELETE", "/api/public/v1/sessions/%s/" + kindText + "/group/%s", {*session, *group},
                        "DELETE_/api/public/v1/sessions/:session_id/" + kindText + "/group/:group_id");
  auto data = send(ctx, *cred, req);
  if (!data) return data.error();
  return {};
}

base::Error Client::DropMessagesByGroupID(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                          const std::string& sessionID, const std::string& groupID) {
  return drop(ctx, cred, "messages", sessionID, groupID);
}

base::Error Client::DropFileMessagesByGroupID(const base::Context& ctx,
                                              const credentials::CredentialPtr& cred,
                                              const std::string& sessionID, const std::string& groupID) {
  return drop(ctx, cred, "files", sessionID, groupID);
}

base::Result<UpdateSessionExecutionStatusResp> Client::UpdateSessionExecutionStatus(
    const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID,
    const UpdateSessionExecutionStatusReq& r) {
  if (!cred) return std::unexpected(ErrCredentialRequired);
  auto session = internal::PathSegment("session id", sessionID);
  if (!session) return std::unexpected(session.error());
  auto req = newRequest(*cred, "PUT", "/api/public/v1/sessions/%s/execution_status", {*session},
                        "PUT_/api/public/v1/sessions/:session_id/execution_status");
  req.SetJSON(base::record::Marshal(r));
  return internal::DecodeData<UpdateSessionExecutionStatusResp>(send(ctx, *cred, req));
}

}  // namespace rer_over::qvoclients::publicapi

namespace rer_over::qvoclients::publicapi {

base::Result<EventListResp> Client::GetSessionEvents(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                     const std::string& sessionID, const PaginationOpts& opts) {
  credentials::QueryValues q;
  if (opts.PageSize > 0) q["page_size"].push_back(std::to_string(opts.PageSize));
  if (!opts.Cursor.empty()) q["cursor"].push_back(opts.Cursor);
  return internal::DecodeData<EventListResp>(call(ctx, cred,
                                                  {.Method = "GET",
                                                   .Path = "/api/public/v1/sessions/%s/events",
                                                   .Args = {{.What = "session id", .Value = sessionID}},
                                                   .Metric = "GET_/api/public/v1/sessions/:session_id/events",
                                                   .Query = std::move(q)}));
}

base::Result<MessageListResp> Client::GetSessionMessages(const base::Context& ctx,
                                                         const credentials::CredentialPtr& cred,
                                                         const std::string& sessionID,
                                                         const GetSessionMessagesOpts& opts) {
  credentials::QueryValues q;
  if (!opts.Mode.empty()) q["mode"].push_back(opts.Mode);
  if (!opts.ExcludeGroupID.empty()) q["exclude_group_id"].push_back(opts.ExcludeGroupID);
  return internal::DecodeData<MessageListResp>(call(ctx, cred,
                                                    {.Method = "GET",
                                                     .Path = "/api/public/v1/sessions/%s/messages",
                                                     .Args = {{.What = "session id", .Value = sessionID}},
                                                     .Metric = "GET_/api/public/v1/sessions/:session_id/messages",
                                                     .Query = std::move(q)}));
}

base::Result<std::string> Client::GetMaxMessageID(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                  const std::string& sessionID) {
  auto got = internal::DecodeData<MaxMessageIDResp>(
      call(ctx, cred,
           {.Method = "GET",
            .Path = "/api/public/v1/sessions/%s/messages/max_id",
            .Args = {{.What = "session id", .Value = sessionID}},
            .Metric = "GET_/api/public/v1/sessions/:session_id/messages/max_id"}));
  if (!got) return std::unexpected(got.error());
  return std::move(got->MaxMessageID);
}

}  // namespace rer_over::qvoclients::publicapi
