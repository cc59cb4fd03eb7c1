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

base::Error readMessageItem(std::string_view raw, MessageItem& m) {
  return internal::ReadObject(raw, {{"event", internal::Text(m.Event)},
                                    {"group_id", internal::Text(m.GroupID)},
                                    {"data", internal::Raw(m.Data)},
                                    {"message_id", internal::Text(m.MessageID)},
                                    {"message_status", internal::Int8(m.MessageStatus)},
                                    {"create_time", internal::Int64(m.CreateTime)},
                                    {"extra", internal::Raw(m.Extra)}});
}

base::Error readMessageGroup(std::string_view raw, MessageGroup& g) {
  return internal::ReadObject(raw, {{"group_id", internal::Text(g.GroupID)},
                                    {"events", internal::List<MessageItem>(g.Events, readMessageItem)}});
}

// decodeData reads the envelope's data into a record; no data is the empty record.
template <class T>
base::Result<T> decodeData(const base::Result<std::string>& data, base::Error (*read)(std::string_view, T&)) {
  if (!data) return std::unexpected(data.error());
  T out{};
  if (data->empty()) return out;
  if (auto err = read(*data, out))
    return std::unexpected(base::Errorf("publicapi: decode response: %w", err));
  return out;
}

base::Error readMessageGroupList(std::string_view raw, MessageGroupListResp& r) {
  return internal::ReadObject(raw, {{"groups", internal::List<MessageGroup>(r.Groups, readMessageGroup)},
                                    {"total_groups", internal::Int64(r.TotalGroups)},
                                    {"next_cursor", internal::Text(r.NextCursor)},
                                    {"has_more", internal::Bool(r.HasMore)},
                                    {"revision", internal::Text(r.Revision)},
                                    {"status", internal::Text(r.Status)}});
}

base::Error readCreateMessages(std::string_view raw, CreateMessagesResp& r) {
  return internal::ReadObject(raw, {{"count", internal::Int64(r.Count)}});
}

base::Error readUploadGroupToChunk(std::string_view raw, UploadGroupToChunkResp& r) {
  return internal::ReadObject(raw, {{"chunk_id", internal::Int64(r.ChunkID)},
                                    {"chunk_version", internal::Text(r.ChunkVersion)},
                                    {"storage_key", internal::Text(r.StorageKey)},
                                    {"message_count", internal::Int64(r.MessageCount)},
                                    {"group_count", internal::Int64(r.GroupCount)},
                                    {"already_exists", internal::Bool(r.AlreadyExists)}});
}

base::Error readExecutionStatus(std::string_view raw, UpdateSessionExecutionStatusResp& r) {
  return internal::ReadObject(raw, {{"accepted", internal::Bool(r.Accepted)},
                                    {"execution_group_id", internal::Text(r.ExecutionGroupID)},
                                    {"execution_status", internal::Text(r.ExecutionStatus)},
                                    {"terminal_group_id", internal::Text(r.TerminalGroupID)},
                                    {"terminal_status", internal::Text(r.TerminalStatus)},
                                    {"terminal_reason", internal::Text(r.TerminalReason)},
                                    {"confirm_failed", internal::Bool(r.ConfirmFailed)}});
}

std::string marshalExecutionStatus(const UpdateSessionExecutionStatusReq& r) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("group_id").String(r.GroupID);
  w.Key("status").String(r.Status);
  w.Key("run_token").String(r.RunToken);
  if (!r.DeviceID.empty()) w.Key("device_id").String(r.DeviceID);
  if (r.LeaseSeconds != 0) w.Key("lease_seconds").Int(r.LeaseSeconds);
  if (!r.TerminalReason.empty()) w.Key("terminal_reason").String(r.TerminalReason);
  if (r.ErrorDetail) {
    const TerminalErrorDetail& d = *r.ErrorDetail;
    w.Key("error_detail").BeginObject();
    for (const auto& [key, value] : {std::pair<std::string_view, const std::string*>{"kind", &d.Kind},
                                     {"type", &d.Type},
                                     {"code", &d.Code},
                                     {"message", &d.Message}}) {
      if (!value->empty()) w.Key(key).String(*value);
    }
    if (!d.Chain.empty()) {
      w.Key("chain").BeginArray();
      for (const auto& c : d.Chain) w.String(c);
      w.EndArray();
    }
    if (!d.Stack.empty()) w.Key("stack").String(d.Stack);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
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
  auto page = decodeData<MessageGroupListResp>(send(ctx, *cred, req), readMessageGroupList);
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
  return decodeData<CreateMessagesResp>(send(ctx, *cred, req), readCreateMessages);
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
  return decodeData<CreateMessagesResp>(send(ctx, *cred, req), readCreateMessages);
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
  return decodeData<UploadGroupToChunkResp>(send(ctx, *cred, req), readUploadGroupToChunk);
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
  req.SetJSON(marshalExecutionStatus(r));
  return decodeData<UpdateSessionExecutionStatusResp>(send(ctx, *cred, req), readExecutionStatus);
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
