// The session methods and connector/check. Each admits its store work first (connector/check
// has none), then reads its params, so that a refused admission is the answer whatever the params;
// only a session id that no store could hold is refused before, where the request comes in.
#include "quillo/core/methods/sessions/handlers.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/time.h"
#include "quillo/core/methods/sessions/history_pages.h"
#include "quillo/core/methods/sessions/session_env.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/sessions/history_display.h"
#include "quillo/core/store/rollout/rollout.h"
#include "quillo/core/store/store.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/protocol/method_table.h"
#include "quillo/protocol/methods.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::methods::sessions {

namespace {

using json = nlohmann::json;
namespace errs = quillo::internal::errors;
namespace logs = rer_over::pkg::logs;
using dispatch::logRequestFailure;
using dispatch::Request;
using dispatch::Responder;
using dispatch::sendWithRunMetadata;
using dispatch::withRunMetadata;

const base::Clock& clockOf(const Services& svc) { return svc.Clock ? *svc.Clock : base::RealClock(); }

int64_t millisBetween(base::Time from, base::Time to) {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// admittedStore holds a method's persistence admission (given back on every way out) and the store
// it names.
struct admittedStore {
  dispatch::Lease lease;
  std::shared_ptr<store::ConversationStore> st;
};

// leasedStore takes the lease of the method's admission stage and the store it names.
void leasedStore(const Services& svc, dispatch::Lease lease, admittedStore& out) {
  out.st = lease.Binding() ? lease.Binding()->Store : svc.CurrentStore();
  out.lease = std::move(lease);
}

// storeUnavailable answers a request that was admitted while no store is bound.
bool storeUnavailable(Responder& rsp, const base::Context& ctx, std::string_view op, std::string_view id,
                      std::string_view sid, const admittedStore& s) {
  if (s.st) return false;
  logRequestFailure(ctx, "session", op, "store_unavailable", id, sid,
                    base::New("conversation store is unavailable"));
  rsp.FailBusiness(errs::CodeInvalidRequest, "Unavailable");
  return true;
}

// badSessionID refuses a client-given session id that no store could hold ("../x", "a/b", "x\0y"):
// it would name a place outside the session's own, or none. Empty means that none was given.
base::Error badSessionID(std::string_view key, const std::string& sid) {
  if (sid.empty() || store::rollout::ValidSessionID(sid)) return {};
  return errs::InvalidField(std::string(key),
                            base::Errorf("invalid params: %s %q is not a session id", std::string(key), sid));
}

// ---- session/start

using startRequest = core::sessions::SessionStartRequest;

// startParams is session/start's params; env is read on its own, so that its errors name it.
struct startParams {
  startRequest Request;
  std::string Env;  // raw
  static constexpr std::string_view kRecordName = "startParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.Request.SessionID);
    v("agent", s.Request.Agent);
    v("client_type", s.Request.ClientType);
    v("language", s.Request.Language);
    v("session_type", s.Request.SessionType);
    v("workspace_dir", s.Request.WorkspaceDir);
    v("target_skills_dir", s.Request.TargetSkillsDir);
    v("project_id", s.Request.ProjectID);
    v("agent_id", s.Request.AgentID);
    v("builtin_agent_id", s.Request.BuiltinAgentID);
    v("from_session_id", s.Request.FromSessionID);
    v("trace_id", s.Request.TraceID);
    v("title", s.Request.Title);
    v("user_skills_dir", s.Request.UserSkillsDir);
    v("official_skills_dir", s.Request.OfficialSkillsDir);
    v("builtin_skills_dir", s.Request.BuiltinSkillsDir);
    v("user_id", s.Request.UserID);
    v("cc_region", s.Request.CCRegion);
    v("env", s.Env, base::record::Raw);
  }
};

// startResult is session/start's answer: the session as it stands, its times in Unix seconds.
struct startResult {
  std::string SessionID;
  std::string Title;
  std::string Agent;
  std::string ClientType;
  std::string Language;
  std::string SessionType;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  static constexpr std::string_view kRecordName = "startResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("title", s.Title);
    v("agent", s.Agent);
    v("client_type", s.ClientType);
    v("language", s.Language);
    v("session_type", s.SessionType);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
  }
};

// decodeStart reads session/start's params, env included, and words what it refuses.
base::Error decodeStart(std::string_view raw, startParams& p) {
  if (base::Error err = base::record::Unmarshal(raw.empty() ? "null" : raw, p)) {
    if (base::As<base::json::SyntaxError>(err)) return base::New("invalid params: malformed JSON");
    const auto* m = base::As<base::record::TypeMismatch>(err);
    if (!m || m->Path().empty()) return base::New("invalid params: must be a JSON object");
    return errs::InvalidField(m->Path(), base::Errorf("invalid params: %s must be a string", m->Path()));
  }
  if (!p.Env.empty() && p.Env != "null") {
    protocol::SessionEnvironment env;
    if (auto err = protocol::UnmarshalValue(p.Env, env))
      return errs::InvalidMember("env", base::Errorf("invalid params: env: %w", err));
    p.Request.Env = std::move(env);
  }
  return {};
}

// tandemEnv encodes the stored form of a session environment: empty members left out, a skill's
// name, description and location and a memory's dir and is_new always written, no auth_type.
std::string encodeTandemEnv(const protocol::SessionEnvironment& e) {
  json o = json::object();
  if (!e.DeviceID.empty()) o["device_id"] = e.DeviceID;
  if (!e.DeviceName.empty()) o["device_name"] = e.DeviceName;
  if (!e.WorkSpaceDir.empty()) o["work_space_dir"] = e.WorkSpaceDir;
  if (!e.Workspaces.empty()) {
    json ws = json::array();
    for (const auto& w : e.Workspaces) ws.push_back(json{{"path", w.Path}, {"cwd", w.Cwd}});
    o["workspaces"] = ws;
  }
  if (e.Skills) {
    json list = json::array();
    for (const auto& s : e.Skills->List) {
      json item{{"name", s.Name}, {"description", s.Description}, {"location", s.Location}};
      if (!s.Source.empty()) item["source"] = s.Source;
      list.push_back(item);
    }
    json skills{{"dir", e.Skills->Dir}};
    if (!list.empty()) skills["list"] = list;
    o["skills"] = skills;
  }
  if (e.Memory) {
    json mem{{"dir", e.Memory->Dir}, {"is_new", e.Memory->IsNew}};
    if (!e.Memory->List.empty()) {
      json list = json::array();
      for (const auto& m : e.Memory->List) list.push_back(json{{"name", m.Name}, {"content", m.Content}});
      mem["list"] = list;
    }
    o["memory"] = mem;
  }
  if (!e.Connectors.empty()) {
    json list = json::array();
    for (const auto& c : e.Connectors) {
      json item{{"id", c.ID}, {"name", c.Name}, {"type", c.Type}};
      if (!c.Kind.empty()) item["kind"] = c.Kind;
      item["description"] = c.Description;
      list.push_back(item);
    }
    o["connectors"] = list;
  }
  return base::json::Marshal(o);
}

}  // namespace

protocol::SessionEnvironment tandemEnvForSessionStart(
    const std::string& deviceID, const std::string& deviceName,
    const std::optional<protocol::SessionEnvironment>& reqEnv, const std::string& workspaceDir) {
  protocol::SessionEnvironment env;
  if (reqEnv) env = *reqEnv;
  if (base::TrimSpace(env.DeviceID).empty()) {
    env.DeviceID = deviceID;
    if (base::TrimSpace(env.DeviceName).empty()) env.DeviceName = deviceName;
  }
  if (base::TrimSpace(env.WorkSpaceDir).empty() && env.Workspaces.empty()) env.WorkSpaceDir = workspaceDir;
  return env;
}

// A resumed session takes back its stored environment. Its stored folder replaces the request's
// only when it was recorded on this device and exists here: a folder of another machine (or one
// that is gone) must not become the workspace of a session running on this one.
void applyPersistedSessionEnvironment(std::optional<protocol::SessionEnvironment>& env,
                                      std::string& workspaceDir, const std::string& stored,
                                      const std::string& thisDeviceID) {
  std::string trimmed(base::TrimSpace(stored));
  if (trimmed.empty() || trimmed == "null") return;
  protocol::SessionEnvironment decoded;
  if (protocol::UnmarshalValue(trimmed, decoded)) return;
  std::string choice;
  for (const auto& w : decoded.Workspaces) {
    std::string path(base::TrimSpace(w.Path));
    if (w.Cwd && !path.empty()) {
      choice = path;
      break;
    }
  }
  if (choice.empty()) choice = std::string(base::TrimSpace(decoded.WorkSpaceDir));
  bool sameDevice = !thisDeviceID.empty() && decoded.DeviceID == thisDeviceID;
  env = std::move(decoded);
  if (choice.empty() || !sameDevice) return;
  std::error_code ec;
  if (std::filesystem::is_directory(choice, ec)) workspaceDir = choice;
}

namespace {

// prepareCLIConnectorSkills has the CLI check provider prepare the files of the CLI skills among
// a session's connectors in its target skills folder. A failure is logged: the connector stays
// available for a retry.
void prepareCLIConnectorSkills(const Services& svc, const base::Context& ctx,
                               const std::string& targetSkillsDir,
                               const std::optional<protocol::SessionEnvironment>& env) {
  if (!env || base::TrimSpace(targetSkillsDir).empty()) return;
  ConnectorCheckProvider provider = svc.CLIConnectorCheck();
  if (!provider) return;
  for (const auto& c : env->Connectors) {
    if (c.Kind != "cli_skill") continue;
    std::string cid(base::TrimSpace(c.ID));
    if (cid.empty()) cid = std::string(base::TrimSpace(c.Name));
    if (cid.empty()) continue;
    protocol::ConnectorCheckRequest req;
    req.Connector.ID = cid;
    req.Connector.Kind = "cli_skill";
    req.TargetSkillsDir = targetSkillsDir;
    auto res = provider(ctx, req);
    if (!res.Err.empty()) {
      logs::WithContext(ctx)
          ->WithFields({"component", "connector", "operation", "prepare_cli_skill", "connector_id",
                        rer_over::pkg::diagnosticlog::truncate(cid, 128)})
          ->WithError(base::New(res.Err))
          ->Warn("CLI Skill preparation failed; the connector remains available for a retry");
    }
  }
}

void startSession(const Services& svc, const base::Context& ctx, const Request& request, startParams params,
                  dispatch::Lease lease, Responder rsp) {
  const std::string& id = request.ID;
  startRequest& req = params.Request;
  const base::Clock& clock = clockOf(svc);
  auto began = clock.Now();
  admittedStore s;
  leasedStore(svc, std::move(lease), s);
  if (auto err = badSessionID("from_session_id", req.FromSessionID)) {
    rejectInvalidParams(ctx, rsp, "session", "session.start", "invalid_session_id", id, "", err);
    return;
  }
  req.SessionType = std::string(base::TrimSpace(req.SessionType));
  if (req.SessionType.empty()) req.SessionType = "tandem_client";
  req.ProjectID = std::string(base::TrimSpace(req.ProjectID));
  bool created = req.SessionID.empty();
  if (created && req.ProjectID.empty() &&
      (req.SessionType == "tandem_client_project" || req.SessionType == "tandem_timer_client_project")) {
    rejectInvalidParams(ctx, rsp, "session", "session.start", "missing_project_id", id, req.SessionID,
                        errs::InvalidField("project_id", base::New("project session requires project_id")));
    return;
  }
  if (storeUnavailable(rsp, ctx, "session.start", id, req.SessionID, s)) return;
  std::string deviceID = svc.DeviceID();
  std::string deviceName = svc.DeviceName();
  std::string envJSON =
      encodeTandemEnv(tandemEnvForSessionStart(deviceID, deviceName, req.Env, req.WorkspaceDir));

  auto stored = s.st->StartSession(ctx, store::StartSessionRequest{req.SessionID,
                                                                   req.SessionType,
                                                                   req.ProjectID,
                                                                   req.AgentID,
                                                                   req.BuiltinAgentID,
                                                                   req.FromSessionID,
                                                                   {envJSON}});
  if (!stored) {
    logRequestFailure(ctx, "session", "session.start", "start_session", id, req.SessionID, stored.error());
    if (base::Is(stored.error(), store::ErrSessionNotFound)) {
      rsp.FailBusiness(errs::CodeInvalidRequest, "SessionNotExisted");
    } else {
      rsp.Fail(stored.error());
    }
    return;
  }
  if (!created) applyPersistedSessionEnvironment(req.Env, req.WorkspaceDir, stored->Environment, deviceID);
  prepareCLIConnectorSkills(svc, ctx, req.TargetSkillsDir, req.Env);

  req.SessionID = stored->ID;
  auto rt = svc.Sessions->BindRuntimeSession(&*stored, req);
  if (!rt) {
    logRequestFailure(ctx, "session", "session.start", "bind_runtime_session", id, req.SessionID, rt.error());
    if (base::Is(rt.error(), store::ErrSessionNotFound)) {
      rsp.FailBusiness(errs::CodeInvalidRequest, "SessionNotExisted");
    } else {
      rsp.FailSpec(errs::LocalFaultSpec(rt.error()).value_or(errs::NewRPCErrorSpec(errs::CodeInternalError)));
    }
    return;
  }
  auto& session = **rt;
  if (created && session.CurrentTitle().empty())
    svc.Sessions->SetTitle(session.SessionID, std::string(store::DefaultSessionTitle));
  auto [updated, running] = session.RunState();
  (void)running;
  startResult result{.SessionID = session.SessionID,
                     .Title = session.CurrentTitle(),
                     .Agent = session.Agent,
                     .ClientType = session.ClientType,
                     .Language = session.Language,
                     .SessionType = session.SessionType,
                     .CreatedAt = session.CreatedAt / 1000,
                     .UpdatedAt = base::UnixMilli(updated) / 1000};
  auto elapsed = millisBetween(began, clock.Now());
  logs::WithContext(ctx)
      ->WithFields({"component",      "session",
                    "operation",      "session.start",
                    "stage",          "complete",
                    "rpc_request_id", internal::diagnosticlog::SafeRequestID(id),
                    "session_id",     rer_over::pkg::diagnosticlog::truncate(session.SessionID, 128),
                    "agent",          session.Agent,
                    "session_type",   session.SessionType,
                    "client_type",    session.ClientType,
                    "created",        created,
                    "duration_ms",    elapsed})
      ->Info("session started");
  sendWithRunMetadata(ctx, rsp, result);
}

// ---- session/list

// listParams is session/list's params with which paging members were sent at all.
struct listParams {
  protocol::SessionListRequest Request;
  bool HasOffset = false;
  bool HasCursor = false;
  static constexpr std::string_view kRecordName = "SessionListRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    protocol::SessionListRequest::Fields(s.Request, v);
  }
};

// decodeList reads session/list's params; absent or null params are an empty request.
base::Error decodeList(std::string_view raw, listParams& out) {
  if (raw.empty() || raw == "null") return {};
  if (auto err = protocol::UnmarshalValue(raw, out.Request)) return err;
  auto members = base::json::Members(raw);
  if (!members) return base::New("invalid params: must be a JSON object");
  // A repeated key counts as its last value, as the decoder reads it.
  bool nullOffset = false, nullCursor = false;
  for (const auto& m : *members) {
    if (m.key == "offset") {
      out.HasOffset = true;
      nullOffset = m.value == "null";
    } else if (m.key == "cursor") {
      out.HasCursor = true;
      nullCursor = m.value == "null";
    }
  }
  if ((out.HasCursor && nullCursor) || (out.HasOffset && nullOffset) ||
      (out.Request.Offset && *out.Request.Offset < 0)) {
    return errs::InvalidField(out.HasCursor && nullCursor ? "cursor" : "offset",
                              base::New("cursor and offset must not be null; offset must be non-negative"));
  }
  return {};
}

void listSessions(const Services& svc, const base::Context& ctx, const Request& request, listParams params,
                  dispatch::Lease lease, Responder rsp) {
  const std::string& id = request.ID;
  admittedStore s;
  leasedStore(svc, std::move(lease), s);
  const protocol::SessionListRequest& req = params.Request;
  const bool hasOffset = params.HasOffset, hasCursor = params.HasCursor;
  if (storeUnavailable(rsp, ctx, "session.list", id, "", s)) return;
  bool offsetPaging = hasOffset && !hasCursor;
  store::SessionQuery q;
  q.Limit = req.Limit;
  q.Title = req.Title;
  q.ProjectID = req.ProjectID;
  q.ExcludeAgent = req.ExcludeAgent;
  q.SessionTypes = req.SessionTypes;
  if (offsetPaging) {
    q.Offset = req.Offset.value_or(0);
  } else {
    q.Cursor = req.Cursor;
  }
  auto page = s.st->ListSessions(ctx, q);
  if (!page) {
    logRequestFailure(ctx, "session", "session.list", "list_sessions", id, "", page.error());
    rsp.Fail(page.error());
    return;
  }
  struct row {
    protocol::SessionSummary sum;
    base::Time sortTime;
  };
  std::vector<row> rows;
  for (const auto& st : page->Items) {
    base::Time stored = base::FromUnixMilli(st.UpdatedAt);
    base::Time display = stored, sort = stored;
    bool running = false;
    protocol::SessionSummary sum;
    if (auto rt = svc.Sessions->Get(st.ID)) {
      auto [t, inProgress] = (*rt)->RunState();
      bool newer = t > stored;
      if (newer) display = t;
      if (newer && !inProgress) sort = t;
      running = inProgress;
      sum.Agent = (*rt)->Agent;
    }
    sum.SessionID = st.ID;
    sum.Title = st.Title.empty() ? std::string(store::DefaultSessionTitle) : st.Title;
    sum.SessionType = st.Type;
    sum.Status = (running || st.DirectoryStatus == "running") ? "running" : "finished";
    sum.CreatedAt = base::FormatRFC3339(base::FromUnixMilli(st.CreatedAt));
    sum.UpdatedAt = base::FormatRFC3339(display);
    sum.ProjectID = st.ProjectID;
    sum.DeviceID = st.DeviceID;
    sum.GroupLength = st.GroupLength;
    sum.IsPinned = st.IsPinned;
    sum.ReadStatus = st.ReadStatus;
    sum.ExecutionStatus = st.ExecutionStatus;
    sum.ExecutionGroupID = st.ExecutionGroupID;
    sum.TerminalStatus = st.TerminalStatus;
    sum.TerminalGroupID = st.TerminalGroupID;
    sum.LastReadGroupID = st.LastReadGroupID;
    // Left out when empty: the backend's null is no extra information either.
    if (std::string_view extra = base::TrimSpace(st.Extra); !extra.empty() && extra != "null") sum.ExtraInfo = st.Extra;
    rows.push_back(row{std::move(sum), sort});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
    if (a.sum.IsPinned != b.sum.IsPinned) return a.sum.IsPinned;
    return a.sortTime > b.sortTime;
  });
  std::vector<protocol::SessionSummary> sums;
  for (auto& r : rows) sums.push_back(std::move(r.sum));
  if (offsetPaging) {
    sendWithRunMetadata(ctx, rsp, protocol::SessionListOffsetResult{std::move(sums), page->Total});
  } else {
    sendWithRunMetadata(ctx, rsp, protocol::SessionListResult{std::move(sums), page->NextCursor});
  }
}

// ---- session/read and session/messages

// sessionGone: a read failed because the account does not have the session (any more): one the
// store does not know, or one deleted in this server's life, which the local store refuses to
// read. A client is told so, never that its network failed.
bool sessionGone(const base::Error& err) {
  return base::Is(err, store::ErrSessionNotFound) || base::Is(err, store::rollout::ErrSessionRemoved);
}

std::vector<protocol::StoredEvent> toStoredEvents(const std::vector<store::EventRecord>& recs,
                                                  bool displayInputs) {
  std::vector<protocol::StoredEvent> out;
  out.reserve(recs.size());
  for (const auto& r : recs) {
    protocol::StoredEvent e{r.EventType, r.Data, r.CommentStatus, r.CreatedAt};
    if (displayInputs && r.EventType == "user.input") {
      if (auto shell = displayUserInputEvent(r.Data, r.MessageID, r.GroupID)) e.Data = *shell;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// degradeHistoryPage fits a page into the history byte budget, or answers ResponseTooLarge and
// returns false.
bool degradeHistoryPage(const Services& svc, const base::Context& ctx, Responder& rsp,
                        const std::string& sessionID, std::string_view method,
                        std::vector<store::EventRecord>& recs) {
  int64_t budget = svc.HistoryBudget();
  auto original = estimateHistoryBytes(recs);
  auto d = degradeHistoryRecords(std::move(recs), budget);
  if (d.err) {
    logs::WithContext(ctx)
        ->WithFields({"session_id", sessionID, "original_bytes", original, "budget", budget,
                      "dropped_toolcalls", d.droppedToolResults, "dropped_oversized", d.droppedOversized,
                      "dropped_other", d.droppedOther})
        ->Warn(base::Sprintf("%s history response too large to serve", std::string(method)));
    rsp.FailBusiness(errs::CodeInvalidRequest, "ResponseTooLarge");
    return false;
  }
  if (d.degraded) {
    logs::WithContext(ctx)
        ->WithFields({"session_id", sessionID, "original_bytes", original, "final_bytes",
                      estimateHistoryBytes(d.records), "dropped_toolcalls", d.droppedToolResults,
                      "dropped_oversized", d.droppedOversized, "dropped_other", d.droppedOther})
        ->Warn(base::Sprintf("%s history response degraded to byte cap", std::string(method)));
  }
  recs = std::move(d.records);
  return true;
}

void readSession(const Services& svc, const base::Context& ctx, const Request& request,
                 const protocol::SessionReadRequest& req, dispatch::Lease lease, Responder rsp) {
  const std::string& id = request.ID;
  const base::Clock& clock = clockOf(svc);
  auto began = clock.Now();
  admittedStore s;
  leasedStore(svc, std::move(lease), s);
  const char* stage = nullptr;
  const char* text = nullptr;
  if (req.SessionID.empty()) {
    stage = "missing_session_id", text = "session_id is required";
  } else if (req.Limit < 0 || req.Offset < 0 || req.PageSize < 0) {
    stage = "negative_pagination", text = "limit/offset/page_size must be non-negative";
  } else if (req.PageSize > 100) {
    stage = "page_size_too_large", text = "page_size exceeds 100";
  }
  if (stage) {
    const char* field = req.SessionID.empty() ? "session_id"
                        : req.Limit < 0       ? "limit"
                        : req.Offset < 0      ? "offset"
                                              : "page_size";
    rejectInvalidParams(ctx, rsp, "session", "session.read", stage, id, req.SessionID,
                        errs::InvalidField(field, base::New(text)));
    return;
  }
  if (storeUnavailable(rsp, ctx, "session.read", id, req.SessionID, s)) return;
  int64_t pageSize = req.PageSize == 0 ? 20 : req.PageSize;
  store::EventPageQuery q{.Limit = std::min<int64_t>(pageSize, 10),
                          .Offset = req.Offset,
                          .Cursor = req.Cursor,
                          .LegacyLimit = (req.Limit >= 1 && req.Limit <= 10) ? req.Limit : 10};
  auto storeStart = clock.Now();
  auto page = s.st->ReadEventPage(ctx, req.SessionID, q);
  if (!page) {
    logRequestFailure(ctx, "session", "session.read", "read_event_page", id, req.SessionID, page.error());
    // A failed read is an internal error, but for the faults of this machine the catalog names (the
    // disk, the descriptors) and a session another server holds, which are told as such.
    const errs::RPCErrorSpec told = errs::RPCErrorSpecFor(page.error());
    if (sessionGone(page.error())) {
      rsp.FailBusiness(errs::CodeInvalidRequest, "SessionNotExisted");
    } else if (told.Name == "StorageWriteFailed" || told.Name == "TooManyOpenFiles" ||
               base::Is(page.error(), errs::ErrSessionInUse)) {
      rsp.FailSpec(told);
    } else {
      rsp.FailCode(errs::CodeInternalError);
    }
    return;
  }
  page->Items = core::sessions::historyRecordsForDisplay(req.SessionID, page->Items);
  if (!degradeHistoryPage(svc, ctx, rsp, req.SessionID, "session/read", page->Items)) return;
  auto now = clock.Now();
  logs::WithContext(ctx)
      ->WithFields({"session_id", req.SessionID, "event_count", static_cast<int64_t>(page->Items.size()),
                    "has_more", page->HasMore, "cloud_cost", millisBetween(storeStart, now), "total_cost",
                    millisBetween(began, now)})
      ->Info("smartdesk session/read page");
  sendWithRunMetadata(ctx, rsp,
                      protocol::SessionReadResult{toStoredEvents(page->Items, false), page->Total,
                                                  page->Cursor, page->HasMore});
}

void listMessages(const Services& svc, const base::Context& ctx, const Request& request,
                  const protocol::MessageListRequest& req, dispatch::Lease lease, Responder rsp) {
  const std::string& id = request.ID;
  admittedStore s;
  leasedStore(svc, std::move(lease), s);
  if (req.SessionID.empty()) {
    rejectInvalidParams(ctx, rsp, "session", "message.list", "missing_session_id", id, "",
                        base::New("session_id is required"));
    return;
  }
  if (req.Limit < 0 || req.Offset < 0) {
    rejectInvalidParams(ctx, rsp, "session", "message.list", "negative_pagination", id, req.SessionID,
                        errs::InvalidField(req.Limit < 0 ? "limit" : "offset",
                                           base::New("limit/offset must be non-negative")));
    return;
  }
  if (storeUnavailable(rsp, ctx, "message.list", id, req.SessionID, s)) return;
  int64_t limit = (req.Limit >= 1 && req.Limit <= 10) ? req.Limit : 10;
  auto page = s.st->ReadEventPage(
      ctx, req.SessionID,
      store::EventPageQuery{
          .Limit = limit, .Offset = req.Offset, .Cursor = req.Cursor, .LegacyLimit = limit});
  if (!page) {
    logRequestFailure(ctx, "session", "message.list", "read_event_page", id, req.SessionID, page.error());
    if (sessionGone(page.error())) {
      rsp.FailBusiness(errs::CodeInvalidRequest, "SessionNotExisted");
    } else {
      rsp.FailCode(errs::CodeInternalError);
    }
    return;
  }
  // The local store knows a session only by its events: a first page with none asks the account's
  // directory whether the session exists, and one it does not hold is refused as a failed read is.
  if (page->Items.empty() && page->Total == 0 && req.Cursor.empty()) {
    if (auto known = s.st->GetSession(ctx, req.SessionID); !known && base::Is(known.error(), store::ErrSessionNotFound)) {
      logRequestFailure(ctx, "session", "message.list", "read_event_page", id, req.SessionID, known.error());
      rsp.FailBusiness(errs::CodeInvalidRequest, "SessionNotExisted");
      return;
    }
  }
  page->Items = core::sessions::historyRecordsForDisplay(req.SessionID, page->Items);
  if (!degradeHistoryPage(svc, ctx, rsp, req.SessionID, "session/messages", page->Items)) return;
  sendWithRunMetadata(ctx, rsp,
                      protocol::MessageListResult{toStoredEvents(page->Items, true), page->HasMore,
                                                  page->Total, page->Cursor});
}

// ---- session/pin and session/delete

void pinSession(const Services& svc, const base::Context& ctx, const Request& request,
                const protocol::SessionPinRequest& req, dispatch::Lease lease, Responder rsp) {
  const std::string& id = request.ID;
  admittedStore s;
  leasedStore(svc, std::move(lease), s);
  if (req.SessionID.empty()) {
    rejectInvalidParams(ctx, rsp, "session", "session.pin", "parse_params", id, req.SessionID,
                        base::New("session_id is required"));
    return;
  }
  if (storeUnavailable(rsp, ctx, "session.pin", id, req.SessionID, s)) return;
  if (auto e = s.st->SetSessionPinned(ctx, req.SessionID, req.IsPinned)) {
    logRequestFailure(ctx, "session", "session.pin", "set_session_pinned", id, req.SessionID, e);
    rsp.Fail(e);
    return;
  }
  sendWithRunMetadata(ctx, rsp, protocol::SessionPinResult{req.IsPinned});
}

void deleteSession(const Services& svc, const base::Context& ctx, const Request& request,
                   const protocol::SessionDeleteRequest& req, dispatch::Lease lease, Responder rsp) {
  const std::string& id = request.ID;
  admittedStore s;
  leasedStore(svc, std::move(lease), s);
  if (req.SessionID.empty()) {
    rejectInvalidParams(ctx, rsp, "session", "session.delete", "parse_params", id, req.SessionID,
                        base::New("session_id is required"));
    return;
  }
  if (storeUnavailable(rsp, ctx, "session.delete", id, req.SessionID, s)) return;
  // The session's run is stopped, and has ended, before its history goes.
  if (auto stopErr = svc.StopRun(ctx, req.SessionID)) {
    logRequestFailure(ctx, "session", "session.delete", "interrupt_and_wait", id, req.SessionID, stopErr);
    rsp.FailCode(errs::CodeInternalError);
    return;
  }
  if (auto e = s.st->DeleteSession(ctx, req.SessionID)) {
    logRequestFailure(ctx, "session", "session.delete", "delete_session", id, req.SessionID, e);
    rsp.FailSpec(errs::LocalFaultSpec(e).value_or(errs::NewRPCErrorSpec(errs::CodeInternalError)));
    return;
  }
  svc.DiscardDeferredInputs(req.SessionID);
  svc.FinishSubscriptions(req.SessionID, "interrupted");
  svc.Sessions->EvictRuntimeSession(req.SessionID);
  // Nothing of the deleted session serves on: its processes, its folders on the velocli broker.
  if (svc.RemoveRuntime) {
    if (auto e = svc.RemoveRuntime(req.SessionID))
      logRequestFailure(ctx, "session", "session.delete", "remove_runtime", id, req.SessionID, e);
  }
  sendWithRunMetadata(ctx, rsp, protocol::SessionDeleteResult{true});
}

// ---- connector/check

// fillConnectorCheck completes the connector from the request's top-level members and derives a
// missing kind from the authorisation type.
void fillConnectorCheck(protocol::ConnectorCheckRequest& req) {
  auto& c = req.Connector;
  if (c.ID.empty()) c.ID = req.ConnectorID;
  if (c.ID.empty()) c.ID = c.SkillID;
  if (c.ID.empty()) c.ID = req.SkillID;
  if (c.Name.empty()) c.Name = req.Name;
  if (c.Kind.empty()) c.Kind = req.Kind;
  if (c.AuthType.empty()) c.AuthType = req.AuthType;
  if (c.Kind.empty()) {
    std::string auth(base::TrimSpace(c.AuthType));
    if (auth == "cli" || auth == "cli_skill") {
      c.Kind = "cli_skill";
    } else if (auth == "local") {
      c.Kind = "local";
    }
  }
}

void checkConnector(const Services& svc, const base::Context& ctx, const Request& request,
                    protocol::ConnectorCheckRequest req, dispatch::Lease, Responder rsp) {
  const std::string& id = request.ID;
  fillConnectorCheck(req);
  auto& c = req.Connector;
  if (c.Kind == "local" && svc.LocalConnectorCheck) {
    svc.LocalConnectorCheck(ctx, request, req, std::move(rsp));
    return;
  }
  if (c.Kind == "local") {
    logRequestFailure(ctx, "connector", "connector.check", "provider_unavailable", id, "",
                      base::New("local connector check is not configured"));
    rsp.FailBusiness(errs::CodeMethodNotFound, "NoImpl");
    return;
  }
  if (c.Kind == "cli_skill") {
    if (c.ID.empty()) c.ID = std::string(base::TrimSpace(c.Name));
    if (c.ID.empty()) {
      rejectInvalidParams(
          ctx, rsp, "connector", "connector.check", "invalid_params", id, "",
          errs::InvalidField("connector.id", base::New("connector_id is required for cli_skill")));
      return;
    }
    ConnectorCheckProvider provider = svc.CLIConnectorCheck();
    rsp.Send(provider ? provider(ctx, req) : protocol::ConnectorCheckResult{});
    return;
  }
  const char* invalid = c.Name.empty()                               ? "connector.name"
                        : c.Type != "custom" && c.Type != "official" ? "connector.type"
                        : c.Config.empty()                           ? "connector.config"
                                                                     : nullptr;
  if (invalid) {
    rejectInvalidParams(ctx, rsp, "connector", "connector.check", "invalid_params", id, "",
                        errs::InvalidField(invalid, base::New("connector name/type/config is invalid")));
    return;
  }
  ConnectorCheckProvider provider = svc.ConnectorCheck();
  if (!provider) {
    logRequestFailure(ctx, "connector", "connector.check", "provider_unavailable", id, "",
                      base::New("connector check provider is not configured"));
    rsp.FailCode(errs::CodeMethodNotFound);
    return;
  }
  sendWithRunMetadata(ctx, rsp, provider(ctx, req));
}

}  // namespace

base::Error Register(dispatch::Table& t, Services svc) {
  if (!svc.Admit || !svc.CurrentStore || !svc.Sessions || !svc.StopRun || !svc.DiscardDeferredInputs ||
      !svc.FinishSubscriptions || !svc.ConnectorCheck || !svc.CLIConnectorCheck || !svc.DeviceID ||
      !svc.DeviceName || !svc.HistoryBudget) {
    return base::New("session methods: missing services");
  }
  using dispatch::Access;
  using dispatch::Scope;
  // The session id a request's connection read is checked once, before any store sees it.
  auto screen = [](std::string_view op) {
    return [op](const base::Context& ctx, const Request& req, Responder& rsp) {
      if (auto err = badSessionID("session_id", req.SessionID)) {
        rejectInvalidParams(ctx, rsp, "session", op, "invalid_session_id", req.ID, "", err);
        return false;
      }
      return true;
    };
  };
  // rejected logs params that could not be read, at stage, without a session id.
  auto rejected = []<class Params>(std::string_view component, std::string_view op, std::string_view stage) {
    return [component, op, stage](const base::Context& ctx, const Request& req, const Params&, const base::Error& err) {
      logRequestFailure(ctx, component, op, stage, req.ID, "", err);
    };
  };
  // The store methods pass the table's stages: the session id their connection read is checked
  // first, then their work admitted, then their params read (a refused admission is the answer
  // whatever the params, save a session id no store could hold); absent params read as empty and
  // each logs its own parse failures. session/start words its refused params itself, session/list
  // reads which paging members were sent; connector/check admits no store work and answers a CLI
  // skill without the run metadata.
  auto stages = [svc, screen]<class Params>(std::string_view op, bool logSessionID) {
    return dispatch::Stages<Params>{
        .Screen = screen(op),
        .Admission = svc.Admit,
        .Decode = [](std::string_view raw,
                     Params& out) { return protocol::UnmarshalValue(raw.empty() ? "{}" : raw, out); },
        .Rejected =
            [op, logSessionID](const base::Context& ctx, const Request& req, const Params& p, const base::Error& err) {
              logRequestFailure(ctx, "session", op, "parse_params", req.ID, logSessionID ? p.SessionID : "", err);
            }};
  };
  auto serve = [svc](auto fn) {
    return [svc, fn](const base::Context& ctx, const Request& req, auto params, dispatch::Lease lease, Responder rsp) {
      fn(svc, ctx, req, params, std::move(lease), std::move(rsp));
    };
  };
  using protocol::MessageListRequest;
  using protocol::SessionDeleteRequest;
  using protocol::SessionPinRequest;
  using protocol::SessionReadRequest;
  return base::Join(
      t.Serve<startParams>(protocol::MethodSessionStart, Scope::Unscoped, Access::LoggedIn,
                           dispatch::Stages<startParams>{
                               .Screen = screen("session.start"),
                               .Admission = svc.Admit,
                               .Decode = decodeStart,
                               .Rejected = rejected.template operator()<startParams>("session", "session.start",
                                                                                    "parse_params")},
                           serve(startSession)),
      t.Serve<listParams>(protocol::MethodSessionList, Scope::Unscoped, Access::LoggedIn,
                          dispatch::Stages<listParams>{
                              .Screen = nullptr,
                              .Admission = svc.Admit,
                              .Decode = decodeList,
                              .Rejected = rejected.template operator()<listParams>("session", "session.list",
                                                                                  "decode_params")},
                          serve(listSessions)),
      t.Serve<SessionReadRequest>(protocol::MethodSessionRead, Scope::Unscoped, Access::LoggedIn,
                                  stages.template operator()<SessionReadRequest>("session.read", false),
                                  serve(readSession)),
      t.Serve<MessageListRequest>(protocol::MethodSessionMessages, Scope::Unscoped, Access::LoggedIn,
                                  stages.template operator()<MessageListRequest>("message.list", false),
                                  serve(listMessages)),
      t.Serve<SessionPinRequest>(protocol::MethodSessionPin, Scope::Unscoped, Access::LoggedIn,
                                 stages.template operator()<SessionPinRequest>("session.pin", true),
                                 serve(pinSession)),
      t.Serve<SessionDeleteRequest>(protocol::MethodSessionDelete, Scope::Session, Access::LoggedIn,
                                    stages.template operator()<SessionDeleteRequest>("session.delete", true),
                                    serve(deleteSession)),
      t.Serve<protocol::ConnectorCheckRequest>(
          protocol::MethodConnectorCheck, Scope::Unscoped, Access::LoggedIn,
          dispatch::Stages<protocol::ConnectorCheckRequest>{
              .Screen = nullptr,
              .Admission = nullptr,
              .Decode = [](std::string_view raw,
                           protocol::ConnectorCheckRequest& out) {
                return protocol::UnmarshalValue(raw.empty() ? "null" : raw, out);
              },
              .Rejected = rejected.template operator()<protocol::ConnectorCheckRequest>("connector", "connector.check",
                                                                                       "parse_params")},
          serve(checkConnector)));
}

}  // namespace quillo::core::methods::sessions
