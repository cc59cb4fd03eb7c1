#include "quillo/protocol/notifications.h"

#include <map>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace quillo::protocol {
namespace {

namespace v3 = rer_over::ollmagent::agui::v3;

int64_t nowMillis() { return base::UnixMilli(base::RealClock().Now()); }

// paramMembers holds a params object as members sorted by key; a repeated key keeps its last
// value. Values are views into the params text or into strings the caller keeps alive.
using paramMembers = std::map<std::string, std::string_view>;

std::string writeMembers(const paramMembers& members) {
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    w.RawValue(v);
  }
  w.EndObject();
  return w.Take();
}

// readParams splits notification params into members. null is reported as not-an-object through
// *is_null.
base::Result<paramMembers> readParams(std::string_view params, bool* is_null) {
  *is_null = false;
  if (base::TrimSpace(params) == "null") {
    *is_null = true;
    return paramMembers{};
  }
  auto members = base::json::Members(params);
  if (!members) return std::unexpected(members.error());
  paramMembers out;
  for (auto& m : *members) out[std::move(m.key)] = m.value;
  return out;
}

bool carriesID(std::string_view method) {
  return method == "run.start" || method == "run.end" || method == "force.stop";
}

// runScoped does the work of newRunScopedNotification on encoded params; a session id, when given,
// is set in the same pass, as AttachSessionID would set it afterwards.
base::Result<JSONRPCMessage> runScoped(std::string_view run_id, std::string_view method,
                                       std::string_view params, int64_t create_time,
                                       std::string_view session_id = {}) {
  bool is_null = false;
  auto members = readParams(params, &is_null);
  if (!members) {
    return std::unexpected(
        base::Errorf("decode run-scoped notification %s params: %w", method, members.error()));
  }
  if (is_null) {
    return std::unexpected(
        base::Errorf("create run-scoped notification %s: params must be a JSON object", method));
  }
  const std::string run = base::json::Quote(run_id);
  (*members)["run_id"] = run;
  (*members)["group_id"] = run;
  if (carriesID(method)) (*members)["id"] = run;

  std::string stamp;
  if (!(members->contains("create_time") && create_time <= 0)) {
    stamp = std::to_string(create_time > 0 ? create_time : nowMillis());
    (*members)["create_time"] = stamp;
  }
  std::string session;
  if (!session_id.empty()) {
    session = base::json::Quote(session_id);
    (*members)["session_id"] = session;
  }
  JSONRPCMessage m;
  m.JSONRPC = "2.0";
  m.Method = method;
  m.Params = writeMembers(*members);
  return m;
}

}  // namespace

base::Error refuseRunScopedError(std::string_view method) {
  if (method == MethodError) {
    return base::Errorf("create run-scoped notification: use NewRunErrorNotification for method %s", method);
  }
  return {};
}

base::Result<JSONRPCMessage> newRunScopedNotification(std::string_view run_id, std::string_view method,
                                                      const base::Result<std::string>& params,
                                                      int64_t create_time) {
  if (run_id.empty())
    return std::unexpected(base::Errorf("create run-scoped notification %s: empty run ID", method));
  if (!params) {
    return std::unexpected(base::Errorf("marshal run-scoped notification %s: %w", method, params.error()));
  }
  return runScoped(run_id, method, *params, create_time);
}

namespace {

base::Result<JSONRPCMessage> aguiNotification(std::string_view session_id, std::string_view run_id,
                                              const v3::Event* event, int64_t create_time) {
  if (!event) return std::unexpected(base::New("create AGUI notification: nil event"));
  const std::string method = event->EventType();
  if (run_id.empty()) return std::unexpected(base::Errorf("create run-scoped notification %s: empty run ID", method));
  // A user input is already JSON: it is used as it stands, never re-encoded.
  if (const auto* input = v3::As<v3::UserInput>(event))
    return runScoped(run_id, method, input->JSON, create_time, session_id);
  auto params = event->MarshalJSON();
  if (!params) return std::unexpected(base::Errorf("marshal run-scoped notification %s: %w", method, params.error()));
  return runScoped(run_id, method, *params, create_time, session_id);
}

}  // namespace

base::Result<JSONRPCMessage> NewNotificationFromAGUIEvent(std::string_view run_id, const v3::Event* event,
                                                          int64_t create_time) {
  return aguiNotification({}, run_id, event, create_time);
}

base::Result<JSONRPCMessage> NewSessionNotificationFromAGUIEvent(std::string_view session_id, std::string_view run_id,
                                                                 const v3::Event* event, int64_t create_time) {
  return aguiNotification(session_id, run_id, event, create_time);
}

base::Result<JSONRPCMessage> NewStreamBoundaryNotification(std::string_view run_id, std::string_view method) {
  if (method != MethodStreamStart && method != MethodStreamEnd) {
    return std::unexpected(
        base::Errorf("create stream boundary notification: unsupported method %s", method));
  }
  return newRunScopedNotification(run_id, method, Marshal(StreamStartNotification{}), nowMillis());
}

base::Result<JSONRPCMessage> NewRunErrorNotificationAt(std::string_view session_id, std::string_view run_id,
                                                       int64_t create_time, const BusinessErrorData& data) {
  if (base::TrimSpace(session_id).empty()) {
    return std::unexpected(base::New("create run error notification: session_id is required"));
  }
  if (base::TrimSpace(run_id).empty()) {
    return std::unexpected(base::New("create run error notification: run_id is required"));
  }
  if (!internal::errors::ValidBusinessErrorData(data)) {
    return std::unexpected(base::New("create run error notification: invalid business error details"));
  }
  ErrorEventData params;
  params.Code = "run_error";
  params.Message = internal::errors::BusinessErrorMessage(data);
  params.Details = data;
  auto msg = newRunScopedNotification(run_id, MethodError, Marshal(params), create_time);
  if (!msg) return std::unexpected(base::Errorf("create run error notification: %w", msg.error()));
  if (base::Error err = AttachSessionID(&*msg, session_id)) {
    return std::unexpected(base::Errorf("create run error notification: %w", err));
  }
  msg->RouteSessionID = session_id;
  return msg;
}

base::Error AttachSessionID(JSONRPCMessage* msg, std::string_view session_id) {
  if (!msg || session_id.empty()) return {};
  bool is_null = false;
  auto members = readParams(msg->Params, &is_null);
  if (!members) return base::Errorf("unmarshal notification params: %w", members.error());
  if (is_null) return base::New("notification params must be an object");
  const std::string id = base::json::Quote(session_id);
  (*members)["session_id"] = id;
  msg->Params = writeMembers(*members);
  return {};
}

base::Error AttachCreateTime(JSONRPCMessage* msg, int64_t create_time) {
  if (!msg || create_time <= 0) return {};
  const std::string_view trimmed = base::TrimSpace(msg->Params);
  if (trimmed.empty() || trimmed == "null") return {};
  bool is_null = false;
  auto members = readParams(msg->Params, &is_null);
  if (!members) return base::Errorf("unmarshal notification params: %w", members.error());
  if (is_null) return base::New("notification params must be an object");
  if (members->contains("create_time")) return {};
  const std::string stamp = std::to_string(create_time);
  (*members)["create_time"] = stamp;
  msg->Params = writeMembers(*members);
  return {};
}

namespace {
struct createTimeProbe {
  int64_t CreateTime = 0;
  static constexpr std::string_view kRecordName = "createTimeProbe";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("create_time", s.CreateTime);
  }
};
}  // namespace

int64_t CreateTimeOf(const JSONRPCMessage* msg) {
  if (!msg || msg->Params.empty()) return 0;
  createTimeProbe probe;
  if (Unmarshal(msg->Params, probe)) return 0;
  return probe.CreateTime;
}

}  // namespace quillo::protocol
