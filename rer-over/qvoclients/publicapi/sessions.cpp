// The session directory and session file calls.
#include "base/json.h"
#include "rer-over/qvoclients/publicapi/client.h"
#include "rer-over/qvoclients/publicapi/decode.h"

namespace rer_over::qvoclients::publicapi {

namespace {

// The small bodies of the directory calls.
struct deleteSessionsReq {
  base::record::JSONList<std::string> SessionIDs;
  static constexpr std::string_view kRecordName = "DeleteSessionsReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_ids", s.SessionIDs);
  }
};

struct pinSessionReq {
  bool IsPinned = false;
  static constexpr std::string_view kRecordName = "PinSessionReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("is_pinned", s.IsPinned);
  }
};

struct renameSessionReq {
  std::string Title;
  bool Force = false;
  static constexpr std::string_view kRecordName = "RenameSessionReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
    v("force", s.Force);
  }
};

struct sessionTitleResp {
  std::string Title;
  static constexpr std::string_view kRecordName = "SessionTitleResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
  }
};

struct updateStatusReq {
  int8_t Status = 0;
  static constexpr std::string_view kRecordName = "UpdateStatusReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("status", s.Status);
  }
};

struct saveFilesReq {
  const std::vector<FileItem>& Files;
  static constexpr std::string_view kRecordName = "SaveFilesReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("files", s.Files);
  }
};

internal::PathArg sessionArg(const std::string& id) { return {.What = "session id", .Value = id}; }
internal::PathArg fileArg(const std::string& id) { return {.What = "file id", .Value = id}; }

// noData drops the data of a call that answers nothing.
base::Error noData(base::Result<std::string> got) { return got ? base::Error{} : got.error(); }

// marshalExtra copies the raw value under "extra": no value is null, text that is not one JSON
// value fails as the encoder refuses it.
base::Result<std::string> marshalExtra(const std::optional<std::string>& extra) {
  if (!extra) return std::string(R"({"extra":null})");
  if (auto err = base::json::Valid(*extra))
    return std::unexpected(base::Errorf("json: error calling MarshalJSON for type json.RawMessage: %w", err));
  return R"({"extra":)" + *extra + "}";
}

}  // namespace

std::optional<std::string> FileContentResp::ContentText() const {
  if (base::json::KindName(Content) != "string") return std::nullopt;
  auto text = base::json::Unquote(base::TrimSpace(Content));
  if (!text) return std::nullopt;
  return std::move(*text);
}

base::Result<CreateSessionResp> Client::CreateSession(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                      const CreateSessionReq& r) {
  return internal::DecodeData<CreateSessionResp>(call(ctx, cred,
                                                      {.Method = "POST",
                                                       .Path = "/api/public/v1/sessions",
                                                       .Metric = "POST_/api/public/v1/sessions",
                                                       .JSON = base::record::Marshal(r)}));
}

base::Result<ListSessionsResp> Client::ListSessions(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                    const ListSessionsOpts& o) {
  credentials::QueryValues q;
  auto number = [&q](const char* key, int64_t v) {
    if (v > 0) q[key].push_back(std::to_string(v));
  };
  auto text = [&q](const char* key, const std::string& v) {
    if (!v.empty()) q[key].push_back(v);
  };
  number("limit", o.Limit);
  number("offset", o.Offset);
  number("start_time", o.StartTime);
  number("end_time", o.EndTime);
  for (const auto& t : o.SessionTypes) q["session_types"].push_back(t);
  text("device_id", o.DeviceID);
  text("agent_id", o.AgentID);
  text("project_id", o.ProjectID);
  text("title", o.Title);
  text("user_type", o.UserType);
  for (const auto& u : o.ExcludeUIDs) q["exclude_uids"].push_back(u);
  text("file_name", o.FileName);
  text("filter", o.Filter);
  if (o.ExcludeAgent) q["exclude_agent"].push_back("true");
  return internal::DecodeData<ListSessionsResp>(call(
      ctx, cred,
      {.Method = "GET", .Path = "/api/public/v1/sessions", .Metric = "GET_/api/public/v1/sessions", .Query = std::move(q)}));
}

base::Error Client::DeleteSession(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                  const std::string& sessionID) {
  return noData(call(ctx, cred,
                     {.Method = "DELETE",
                      .Path = "/api/public/v1/sessions/%s",
                      .Args = {sessionArg(sessionID)},
                      .Metric = "DELETE_/api/public/v1/sessions/:session_id"}));
}

base::Error Client::DeleteSessions(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                   const std::optional<std::vector<std::string>>& sessionIDs) {
  deleteSessionsReq body;
  if (sessionIDs) {
    body.SessionIDs.assign(sessionIDs->begin(), sessionIDs->end());
    body.SessionIDs.Present = true;
  }
  return noData(call(ctx, cred,
                     {.Method = "DELETE",
                      .Path = "/api/public/v1/sessions",
                      .Metric = "DELETE_/api/public/v1/sessions",
                      .JSON = base::record::Marshal(body)}));
}

base::Error Client::SetSessionPin(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                  const std::string& sessionID, bool pinned) {
  return noData(call(ctx, cred,
                     {.Method = "POST",
                      .Path = "/api/public/v1/sessions/%s/pin",
                      .Args = {sessionArg(sessionID)},
                      .Metric = "POST_/api/public/v1/sessions/:session_id/pin",
                      .JSON = base::record::Marshal(pinSessionReq{.IsPinned = pinned})}));
}

base::Error Client::RenameSession(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                  const std::string& sessionID, const std::string& title) {
  return noData(call(ctx, cred,
                     {.Method = "PUT",
                      .Path = "/api/public/v1/sessions/%s/title",
                      .Args = {sessionArg(sessionID)},
                      .Metric = "PUT_/api/public/v1/sessions/:session_id/title",
                      .JSON = base::record::Marshal(renameSessionReq{.Title = title, .Force = true})}));
}

base::Error Client::UpdateSessionTitle(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                       const std::string& sessionID, const std::string& title) {
  return noData(call(ctx, cred,
                     {.Method = "PUT",
                      .Path = "/api/public/v1/sessions/%s/title",
                      .Args = {sessionArg(sessionID)},
                      .Metric = "PUT_/api/public/v1/sessions/:session_id/title",
                      .JSON = base::record::Marshal(renameSessionReq{.Title = title, .Force = false})}));
}

base::Result<std::string> Client::GetSessionTitle(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                  const std::string& sessionID) {
  auto got = internal::DecodeData<sessionTitleResp>(call(ctx, cred,
                                                         {.Method = "GET",
                                                          .Path = "/api/public/v1/sessions/%s/title",
                                                          .Args = {sessionArg(sessionID)},
                                                          .Metric = "GET_/api/public/v1/sessions/:session_id/title"}));
  if (!got) return std::unexpected(got.error());
  return std::move(got->Title);
}

base::Result<TandemProject> Client::GetTandemProject(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                     const std::string& projectID) {
  return internal::DecodeData<TandemProject>(call(ctx, cred,
                                                  {.Method = "GET",
                                                   .Path = "/api/public/v1/projects/%s",
                                                   .Args = {{.What = "project id", .Value = projectID}},
                                                   .Metric = "GET_/api/public/v1/projects/:project_id"}));
}

base::Result<SessionDetail> Client::GetSessionDetail(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                     const std::string& sessionID) {
  return internal::DecodeData<SessionDetail>(call(ctx, cred,
                                                  {.Method = "GET",
                                                   .Path = "/api/public/v1/sessions/%s",
                                                   .Args = {sessionArg(sessionID)},
                                                   .Metric = "GET_/api/public/v1/sessions/:session_id"}));
}

base::Error Client::UpdateSessionStatus(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                        const std::string& sessionID, int8_t status) {
  return noData(call(ctx, cred,
                     {.Method = "PUT",
                      .Path = "/api/public/v1/sessions/%s/status",
                      .Args = {sessionArg(sessionID)},
                      .Metric = "PUT_/api/public/v1/sessions/:session_id/status",
                      .JSON = base::record::Marshal(updateStatusReq{.Status = status})}));
}

base::Error Client::UpdateSessionExtra(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                       const std::string& sessionID, const std::optional<std::string>& extra) {
  return noData(call(ctx, cred,
                     {.Method = "PUT",
                      .Path = "/api/public/v1/sessions/%s/extra",
                      .Args = {sessionArg(sessionID)},
                      .Metric = "PUT_/api/public/v1/sessions/:session_id/extra",
                      .JSON = marshalExtra(extra)}));
}

base::Error Client::UpdateSessionTime(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                      const std::string& sessionID) {
  return noData(call(ctx, cred,
                     {.Method = "PUT",
                      .Path = "/api/public/v1/sessions/%s/update_time",
                      .Args = {sessionArg(sessionID)},
                      .Metric = "PUT_/api/public/v1/sessions/:session_id/update_time"}));
}

base::Error Client::SaveSessionFiles(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                     const std::string& sessionID, const std::vector<FileItem>& files) {
  return noData(call(ctx, cred,
                     {.Method = "POST",
                      .Path = "/api/public/v1/sessions/%s/files",
                      .Args = {sessionArg(sessionID)},
                      .Metric = "POST_/api/public/v1/sessions/:session_id/files",
                      .JSON = base::record::Marshal(saveFilesReq{.Files = files})}));
}

base::Error Client::UpdateSessionFile(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                      const std::string& sessionID, const std::string& fileID,
                                      const UpdateFileReq& r) {
  return noData(call(ctx, cred,
                     {.Method = "PUT",
                      .Path = "/api/public/v1/sessions/%s/files/%s",
                      .Args = {sessionArg(sessionID), fileArg(fileID)},
                      .Metric = "PUT_/api/public/v1/sessions/:session_id/files/:file_id",
                      .JSON = base::record::Marshal(r)}));
}

base::Result<SessionFileListResp> Client::GetSessionFiles(const base::Context& ctx,
                                                          const credentials::CredentialPtr& cred,
                                                          const std::string& sessionID) {
  return internal::DecodeData<SessionFileListResp>(call(ctx, cred,
                                                        {.Method = "GET",
                                                         .Path = "/api/public/v1/sessions/%s/files",
                                                         .Args = {sessionArg(sessionID)},
                                                         .Metric = "GET_/api/public/v1/sessions/:session_id/files"}));
}

base::Result<SessionFileItem> Client::GetSessionFileByID(const base::Context& ctx,
                                                         const credentials::CredentialPtr& cred,
                                                         const std::string& sessionID, const std::string& fileID,
                                                         bool includeDeleted) {
  std::string path = "/api/public/v1/sessions/%s/files/%s";
  if (includeDeleted) path += "?include_deleted=true";
  return internal::DecodeData<SessionFileItem>(call(ctx, cred,
                                                    {.Method = "GET",
                                                     .Path = std::move(path),
                                                     .Args = {sessionArg(sessionID), fileArg(fileID)},
                                                     .Metric = "GET_/api/public/v1/sessions/:session_id/files/:file_id"}));
}

base::Result<FileContentResp> Client::GetSessionFileContent(const base::Context& ctx,
                                                             const credentials::CredentialPtr& cred,
                                                             const std::string& sessionID,
                                                             const std::string& fileID) {
  return internal::DecodeData<FileContentResp>(
      call(ctx, cred,
           {.Method = "GET",
            .Path = "/api/public/v1/sessions/%s/files/%s/content",
            .Args = {sessionArg(sessionID), fileArg(fileID)},
            .Metric = "GET_/api/public/v1/sessions/:session_id/files/:file_id/content"}));
}

}  // namespace rer_over::qvoclients::publicapi
