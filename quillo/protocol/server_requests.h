// Server-to-client requests: the seven methods through which the server asks the client for
// something (an approval, the enabled skills, a fresh credential, a timer or connector action),
// their records, and the builders that check and copy free-form payloads.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_box.h"
#include "quillo/protocol/codec.h"

namespace quillo::protocol {

inline constexpr std::string_view MethodBashAuth = "bash/auth";
inline constexpr std::string_view MethodSkillListContext = "skill/list_context";
inline constexpr std::string_view MethodAuthRefresh = "auth/refresh";
inline constexpr std::string_view MethodTimerTask = "timer/task";
inline constexpr std::string_view MethodConnectorManage = "connector/manage";
inline constexpr std::string_view MethodConnectorAuthorize = "connector/authorize";
inline constexpr std::string_view MethodConnectorResolve = "connector/resolve";

// PermissionType is the kind of approval asked for in "bash/auth".
using PermissionType = std::string;
inline constexpr std::string_view PermissionExecute = "permission_execute";
inline constexpr std::string_view PermissionWrite = "permission_write";
inline constexpr std::string_view PermissionDelete = "permission_delete";

struct BashAuthRequest {
  std::string SessionID;
  PermissionType Type;
  std::string Brief;
  std::string Command;
  std::vector<std::string> Paths;
  std::string OriginalType;
  std::string Data;  // an encoded object of any values; left out when empty
  static constexpr std::string_view Method() { return MethodBashAuth; }
  static constexpr std::string_view kRecordName = "BashAuthRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID, OmitEmpty);
    v("type", s.Type);
    v("brief", s.Brief, OmitEmpty);
    v("command", s.Command, OmitEmpty);
    v("paths", s.Paths, OmitEmpty);
    v("original_type", s.OriginalType, OmitEmpty);
    v("data", s.Data, AnyObject | OmitEmpty);
  }
};

struct BashAuthResponse {
  bool Granted = false;
  static constexpr std::string_view kRecordName = "BashAuthResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("granted", s.Granted);
  }
};

struct SkillListContextRequest {
  std::string SessionID;
  std::string WorkspaceDir;
  static constexpr std::string_view Method() { return MethodSkillListContext; }
  static constexpr std::string_view kRecordName = "SkillListContextRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("workspace_dir", s.WorkspaceDir, OmitEmpty);
  }
};

struct SkillListContextResponse {
  // Absent (or null) is told apart from an empty list: the request processor refuses the former.
  std::optional<std::vector<std::string>> EnabledSkillNames;
  static constexpr std::string_view kRecordName = "SkillListContextResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("enabled_skill_names", s.EnabledSkillNames);
  }
};

struct AuthRefreshRequest {
  std::string SessionID;
  std::string Reason;  // "http_401"
  uint64_t CredentialGeneration = 0;
  static constexpr std::string_view Method() { return MethodAuthRefresh; }
  static constexpr std::string_view kRecordName = "AuthRefreshRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("reason", s.Reason);
    v("credential_generation", s.CredentialGeneration);
  }
};

struct AuthRefreshResponse {
  std::string VeloSid;  // the new session credential
  static constexpr std::string_view kRecordName = "AuthRefreshResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("velo_sid", s.VeloSid);
  }
};

// FreeFormObject is a JSON object of any members, held as a document so members can be set.
// Integers are held exactly (any 64-bit value); an object is written with its keys in order.
struct FreeFormObject {
  FreeFormObject();  // an empty object
  base::json::Box<nlohmann::json> Payload;

  base::Result<std::string> MarshalJSON() const;
  // UnmarshalJSON reads an object; null gives an empty object.
  base::Error UnmarshalJSON(std::string_view data);
};

// TimerTaskRequest: a timer action ("add", "list", "delete", "update") with its members; the
// request processor adds session_id and, when the call has a deadline, deadline_unix_ms.
struct TimerTaskRequest : FreeFormObject {
  static constexpr std::string_view Method() { return MethodTimerTask; }
  // Clone is NewTimerTaskRequest applied to this request.
  base::Result<TimerTaskRequest> Clone() const;
};

struct TimerTaskResponse : FreeFormObject {};

// ConnectorManageRequest: a connector action ("add", "get", "list", "remove", "update") with its
// members; the request processor adds session_id.
struct ConnectorManageRequest : FreeFormObject {
  static constexpr std::string_view Method() { return MethodConnectorManage; }
};

struct ConnectorManageResponse : FreeFormObject {};

// NewTimerTaskRequest checks a timer payload (an object with a text action) and returns an
// independent copy with the action trimmed and lower-cased.
base::Result<TimerTaskRequest> NewTimerTaskRequest(const nlohmann::json& payload);

// NewConnectorManageRequest checks a connector payload and returns an independent copy with the
// action trimmed and lower-cased. Numbers are copied exactly, as for timers.
base::Result<ConnectorManageRequest> NewConnectorManageRequest(const nlohmann::json& payload);

struct ConnectorAuthorizeRequest {
  std::string Name;
  static constexpr std::string_view Method() { return MethodConnectorAuthorize; }
  static constexpr std::string_view kRecordName = "ConnectorAuthorizeRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
  }
};

struct ConnectorResolveRequest {
  std::string SessionID;
  std::string ConnectorID;
  static constexpr std::string_view Method() { return MethodConnectorResolve; }
  static constexpr std::string_view kRecordName = "ConnectorResolveRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("connector_id", s.ConnectorID);
  }
};

struct ResolvedConnector {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Kind;
  std::string AuthType;
  std::string Config;  // an encoded object of any values; empty is null
  static constexpr std::string_view kRecordName = "ResolvedConnector";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name, OmitEmpty);
    v("type", s.Type);
    v("kind", s.Kind, OmitEmpty);
    v("auth_type", s.AuthType, OmitEmpty);
    v("config", s.Config, AnyObject);
  }
};

struct ConnectorResolveResponse {
  std::optional<ResolvedConnector> Connector;
  std::string Err;
  static constexpr std::string_view kRecordName = "ConnectorResolveResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("connector", s.Connector, OmitEmpty);
    v("err", s.Err);
  }
};

}  // namespace quillo::protocol
