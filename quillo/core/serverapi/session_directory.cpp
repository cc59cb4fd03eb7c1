// The session directory calls of Client.
#include "quillo/core/serverapi/session_directory.h"

#include <chrono>
#include <map>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/serverapi/session_directory_codec.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/masking/masking.h"

namespace quillo::core::serverapi {

const base::Error ErrInvalidSessionID = base::New("invalid session ID");

// The request is written out in standard form, which turns an escaped "/" back into a separator
// and lets dot segments climb the path, so ids that could leave their segment are refused.
base::Result<std::string> internal::sessionSegment(const std::string& sessionID) {
  if (sessionID.empty() || sessionID == "." || sessionID == ".." || sessionID.find('/') != std::string::npos)
    return std::unexpected(base::Errorf("%w: %q", ErrInvalidSessionID, sessionID));
  return base::PathEscape(sessionID);
}

namespace {

constexpr std::string_view createSessionPath = "/api/smartdesk/v1/tandem/sessions";
constexpr std::string_view sessionRoute = "/api/public/v1/sessions/{session_id}";
constexpr std::string_view pinRoute = "/api/smartdesk/v1/sessions/{session_id}/pin";

// createSessionData is the data of a create answer.
struct createSessionData {
  std::string SessionID;
  static constexpr std::string_view kRecordName = "createSessionData";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
  }
};

// createdDetailMark tells a create answer that carries the new session's detail: a detail always
// names the session's type, an answer of the id alone does not.
struct createdDetailMark {
  std::optional<std::string> SessionType;
  static constexpr std::string_view kRecordName = "createdDetailMark";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_type", s.SessionType);
  }
};

// pinBody is the body of a pin call.
struct pinBody {
  bool IsPinned = false;
  static constexpr std::string_view kRecordName = "pinBody";
  static constexpr std::string_view kRecordPackage = "serverapi";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("is_pinned", s.IsPinned);
  }
};

// directoryOK: a status-200 answer to a call that returns no data succeeds unless it is a
// well-formed business error; an empty answer succeeds.
base::Error directoryOK(const base::Result<std::string>& answer) {
  if (!answer) return answer.error();
  if (base::TrimSpace(*answer).empty()) return {};
  base::Error err = decodeV3Error(*answer, 200);
  if (base::As<quillo::internal::backendapi::Error>(err)) return err;
  return {};
}

// listSessionsQuery writes the listing's query in standard form: keys sorted, the values of one
// key in the order given.
std::string listSessionsQuery(const ListSessionsRequest& req) {
  std::map<std::string, std::vector<std::string>> q;
  if (req.Limit > 0) q["limit"] = {std::to_string(req.Limit)};
  if (req.Cursor) {
    if (!req.Cursor->empty()) q["cursor"] = {*req.Cursor};
  } else if (req.Offset > 0) {
    q["offset"] = {std::to_string(req.Offset)};
  }
  if (!req.Title.empty()) q["title"] = {req.Title};
  if (!req.ProjectID.empty()) q["project_id"] = {req.ProjectID};
  if (!req.DeviceID.empty()) q["device_id"] = {req.DeviceID};
  if (req.ExcludeAgent) q["exclude_agent"] = {"true"};
  for (const auto& t : req.SessionTypes) {
    if (!t.empty()) q["session_types"].push_back(t);
  }
  return rer_over::pkg::masking::EncodeQuery(q);
}

// createSessionFields are the fields every create-session record carries.
rer_over::pkg::logs::KVs createSessionFields(const base::Context& ctx, const CreateSessionRequest& req,
                                             std::string_view stage,
                                             std::chrono::steady_clock::time_point start) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  rer_over::pkg::logs::KVs kvs = {
      "component",
      "serverapi",
      "operation",
      "tandem_session.create",
      "stage",
      stage,
      "method",
      "POST",
      "api_path",
      createSessionPath,
      "duration_ms",
      ms,
      "session_type",
      quillo::internal::diagnosticlog::SafeValue(req.SessionType),
      "requested_agent_version",
      req.AgentVersion,
      "requested_builtin_agent_id",
      quillo::internal::diagnosticlog::SafeValue(req.BuiltinAgentID),
      "has_agent_id",
      !base::TrimSpace(req.AgentID).empty(),
      "has_project_id",
      !base::TrimSpace(req.ProjectID).empty(),
      "has_device_id",
      !base::TrimSpace(req.Env.DeviceID).empty(),
      "has_workspace_dir",
      !base::TrimSpace(req.Env.WorkSpaceDir).empty(),
  };
  if (std::string traceID = rer_over::pkg::logs::TraceIDFromContext(ctx); !traceID.empty()) {
    kvs.insert(kvs.end(), {"request_id", quillo::internal::diagnosticlog::SafeValue(traceID)});
  }
  return kvs;
}

void logCreateSessionFailure(const base::Context& ctx, const CreateSessionRequest& req,
                             std::string_view stage, std::chrono::steady_clock::time_point start,
                             const base::Error& err) {
  auto kvs = createSessionFields(ctx, req, stage, start);
  kvs.insert(kvs.end(), {"error_kind", quillo::internal::diagnosticlog::ErrorKind(err)});
  if (const auto* be = base::As<quillo::internal::backendapi::Error>(err)) {
    kvs.insert(kvs.end(), {"http_status", be->HTTPStatus(), "business_code", be->Data().V7Code,
                           "business_status", quillo::internal::diagnosticlog::SafeValue(be->Data().Result)});
  } else {
    kvs.insert(kvs.end(), {"err", quillo::internal::diagnosticlog::SafeError(err)});
  }
  rer_over::pkg::logs::WithFields(kvs)->Warn("tandem session create failed");
}

}  // namespace

base::Result<CreatedSession> Client::CreateSession(const base::Context& ctx, const CreateSessionRequest& req) {
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::string> answer = protocol::Marshal(req);
  if (answer) {
    answer = requestWithLimit(ctx, "POST", createSessionPath, createSessionPath, std::move(*answer),
                              StandardResponseLimit);
  }
  if (!answer) {
    logCreateSessionFailure(ctx, req, "request", start, answer.error());
    return std::unexpected(answer.error());
  }
  auto data = internal::decodeV3<createSessionData>(*answer);
  if (!data) {
    logCreateSessionFailure(ctx, req, "decode_response", start, data.error());
    return std::unexpected(data.error());
  }
  CreatedSession out{.Record = Session{.SessionID = data->SessionID}};
  // The detail, when the answer carries it, saves the read of the session its first run needs; a
  // detail that does not read as one is left for that read to give.
  if (auto mark = internal::decodeV3<createdDetailMark>(*answer); mark && mark->SessionType) {
    if (auto detail = internal::decodeV3<SessionDetail>(*answer)) {
      out.Detail = std::move(*detail);
    } else {
      rer_over::pkg::logs::WithFields({"component", "serverapi", "operation", "tandem_session.create", "err",
                                       quillo::internal::diagnosticlog::SafeError(detail.error())})
          ->Debug("tandem session create: the answer's detail is not taken");
    }
  }
  auto kvs = createSessionFields(ctx, req, "complete", start);
  kvs.insert(kvs.end(), {"http_status", 200, "business_code", 0, "business_status", "ok", "session_id",
                         quillo::internal::diagnosticlog::SafeValue(data->SessionID)});
  rer_over::pkg::logs::WithFields(kvs)->Info("tandem session create completed");
  return out;
}

base::Error Client::DeleteSession(const base::Context& ctx, const std::string& sessionID) {
  auto segment = internal::sessionSegment(sessionID);
  if (!segment) return segment.error();
  auto answer = requestWithLimit(ctx, "DELETE", "/api/public/v1/sessions/" + *segment, sessionRoute,
                                 std::nullopt, StandardResponseLimit);
  return directoryOK(answer);
}

base::Result<SessionDetail> Client::GetSessionDetail(const base::Context& ctx, const std::string& sessionID) {
  auto segment = internal::sessionSegment(sessionID);
  if (!segment) return std::unexpected(segment.error());
  auto answer = requestWithLimit(ctx, "GET", "/api/public/v1/sessions/" + *segment, sessionRoute,
                                 std::nullopt, StandardResponseLimit);
  if (!answer) return std::unexpected(answer.error());
  return internal::decodeV3<SessionDetail>(*answer);
}

base::Result<SessionList> Client::ListSessions(const base::Context& ctx, const ListSessionsRequest& req) {
  const std::string_view path = req.Cursor ? "/api/public/v1/session_list" : "/api/public/v1/sessions";
  std::string target(path);
  if (std::string query = listSessionsQuery(req); !query.empty()) target += "?" + query;
  auto answer = requestWithLimit(ctx, "GET", target, path, std::nullopt, StandardResponseLimit);
  if (!answer) return std::unexpected(base::Errorf("list sessions: %w", answer.error()));
  return internal::decodeV3<SessionList>(*answer);
}

base::Error Client::SetSessionPin(const base::Context& ctx, const std::string& sessionID, bool pinned) {
  auto segment = internal::sessionSegment(sessionID);
  if (!segment) return segment.error();
  auto body = base::record::Marshal(pinBody{.IsPinned = pinned});
  if (!body) return body.error();
  auto answer = requestWithLimit(ctx, "POST", "/api/smartdesk/v1/sessions/" + *segment + "/pin", pinRoute,
                                 std::move(*body), StandardResponseLimit);
  return directoryOK(answer);
}

}  // namespace quillo::core::serverapi
