// The family of what the host asks its client (family.h says what a family is): the approval of a
// command, an action on the timed prompts, an action on the connector list; their records, and the
// family's executor.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/hostops/family.h"
#include "adk/extagent/hostops/operation_records.h"

namespace adk::extagent::common {

// ---- the records

using PermissionType = std::string;

struct PermissionRequestData {
  PermissionType Type;
  std::string Brief;
  std::string Command;
  std::vector<std::string> Paths;

  static constexpr std::string_view kRecordName = "PermissionRequestData";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("brief", s.Brief, OmitEmpty);
    v("command", s.Command, OmitEmpty);
    v("paths", s.Paths, OmitEmpty);
  }
};

struct BashAuthResult : BaseResult {
  bool Granted = false;

  static constexpr std::string_view kRecordName = "BashAuthResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("granted", s.Granted);
  }
};

// TimerTaskParams are one action on the client's timed prompts, the members the client reads (the
// host adds the session): a member left empty is not sent.
struct TimerTaskParams {
  std::string Action;  // "add", "list", "update" or "delete"
  std::string SessionType;
  std::string ProjectID;
  std::string TaskID;
  std::string Name;
  std::string ScheduleType;
  std::string Time;  // one encoded JSON value (a text or an interval in seconds)
  std::vector<int64_t> DaysOfWeek;
  std::string Prompt;
  std::optional<bool> Enabled;

  static constexpr std::string_view kRecordName = "TimerTaskParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("session_type", s.SessionType);
    v("project_id", s.ProjectID, OmitEmpty);
    v("task_id", s.TaskID, OmitEmpty);
    v("name", s.Name, OmitEmpty);
    v("schedule_type", s.ScheduleType, OmitEmpty);
    v("time", s.Time, base::record::AnyValue | OmitEmpty);
    v("days_of_week", s.DaysOfWeek, OmitEmpty);
    v("prompt", s.Prompt, OmitEmpty);
    v("enabled", s.Enabled, OmitEmpty);
  }
};
// TimerTaskResult is the client's answer, an object with a text "err".
using TimerTaskResult = RelayedAnswer;

// ConnectorManageParams are one action on the client's connector list; a member left empty is not
// sent.
struct ConnectorManageParams {
  std::string Action;  // "add", "get", "list", "remove" or "update"
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Mode;  // "stdio" or "http"
  std::string Command;
  std::string Endpoint;
  std::map<std::string, std::string> Headers;

  static constexpr std::string_view kRecordName = "ConnectorManageParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("id", s.ID, OmitEmpty);
    v("name", s.Name, OmitEmpty);
    v("description", s.Description, OmitEmpty);
    v("mode", s.Mode, OmitEmpty);
    v("command", s.Command, OmitEmpty);
    v("endpoint", s.Endpoint, OmitEmpty);
    v("headers", s.Headers, OmitEmpty);
  }
};
// ConnectorManageResult is the client's envelope {isError, content}, or the host's {err}.
using ConnectorManageResult = RelayedAnswer;

// ---- the operations

struct BashAuthOp : HostOperation<PermissionRequestData, BashAuthResult, ClientRequestExecutor> {
  static constexpr std::string_view Kind = "bash_auth";
};
struct TimerTaskOp : HostOperation<TimerTaskParams, TimerTaskResult, ClientRequestExecutor> {
  static constexpr std::string_view Kind = "timer_task";
};
struct ConnectorManageOp : HostOperation<ConnectorManageParams, ConnectorManageResult, ClientRequestExecutor> {
  static constexpr std::string_view Kind = "connector_manage";
};

// QUILLO_CLIENT_REQUEST_OPERATIONS(X) names every operation of the family, X(Op) for each.
#define QUILLO_CLIENT_REQUEST_OPERATIONS(X) X(BashAuthOp) X(TimerTaskOp) X(ConnectorManageOp)
using ClientRequestOperations = QUILLO_OPERATION_LIST(QUILLO_CLIENT_REQUEST_OPERATIONS);

class ClientRequestExecutor : public Executor<ClientRequestOperations> {};

}  // namespace adk::extagent::common
