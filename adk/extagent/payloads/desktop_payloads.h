// The payloads of the desktop-client tools' components, keys as the client reads them: the start of
// a connector result (its end is with the other cards, card_payloads.h) and the approval card of
// a connector write, connector management, timer tasks and skills.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adk/extagent/payloads/card_payloads.h"
#include "adk/extagent/common/records.h"
#include "adk/runtime/desktop/glue.h"

namespace adk::extagent::common {

// ConnectorToolResultStartPayload starts a "c_connector_tool_result" component.
struct ConnectorToolResultStartPayload {
  std::string ConnectorID;
  std::string ToolName;
  std::string Brief;
  static constexpr std::string_view kRecordName = "ConnectorToolResultStartPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("connector_id", s.ConnectorID);
    v("tool_name", s.ToolName);
    v("brief", s.Brief);
  }
};

// AuthPendingText is what the model reads while an approval card waits for the user.
inline constexpr std::string_view AuthPendingText = "操作未执行，等待用户授权中";

// BashAuthStartPayload starts the approval card "c_bash_auth": of a command, of deletions, or of
// a connector write.
struct BashAuthStartPayload {
  std::optional<runtime::desktop::ConnectorWriteRequest> ConnectorWrite;
  std::string Type;  // "command", "delete" or "write"
  std::string Brief;
  std::string Command;
  std::vector<std::string> Paths;
  static constexpr std::string_view kRecordName = "BashAuthStartPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("connector_write", s.ConnectorWrite, OmitEmpty);
    v("type", s.Type);
    v("brief", s.Brief, OmitEmpty);
    v("command", s.Command, OmitEmpty);
    v("paths", s.Paths, OmitEmpty);
  }
};

// ConnectorManageResultStartPayload starts a "c_connector_manage_result" component.
struct ConnectorManageResultStartPayload {
  std::string Action;
  static constexpr std::string_view kRecordName = "ConnectorManageResultStartPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
  }
};

// ConnectorManageItem is the outcome for one connector.
struct ConnectorManageItem {
  std::string ID;
  std::string Name;
  std::string Action;
  std::string Status;  // "success" or "failed"
  std::string Error;
  static constexpr std::string_view kRecordName = "ConnectorManageItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID, OmitEmpty);
    v("name", s.Name, OmitEmpty);
    v("action", s.Action);
    v("status", s.Status);
    v("error", s.Error, OmitEmpty);
  }
};

// ConnectorManageResultEndPayload ends it.
struct ConnectorManageResultEndPayload {
  std::string Action;
  std::vector<ConnectorManageItem> Results;
  static constexpr std::string_view kRecordName = "ConnectorManageResultEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("results", s.Results, OmitEmpty);
  }
};

// TimerTaskData is one timer task as its "c_timer_task" component shows it.
struct TimerTaskData {
  std::string Name;
  std::string ScheduleType;
  std::string Time;                            // one encoded JSON value: a text, or an interval in seconds
  base::record::JSONList<int64_t> DaysOfWeek;  // null without a day list
  std::string Prompt;
  std::optional<bool> Enabled;
  std::string SessionType;
  std::string ProjectID;
  friend bool operator==(const TimerTaskData&, const TimerTaskData&) = default;
  static constexpr std::string_view kRecordName = "TimerTaskData";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("schedule_type", s.ScheduleType);
    v("time", s.Time, base::record::AnyValue);
    v("days_of_week", s.DaysOfWeek);
    v("prompt", s.Prompt);
    v("enabled", s.Enabled, OmitEmpty);
    v("session_type", s.SessionType, OmitEmpty);
    v("project_id", s.ProjectID, OmitEmpty);
  }
};

// TimerTaskEndPayload ends a "c_timer_task" component.
struct TimerTaskEndPayload {
  std::string Err;
  std::optional<TimerTaskData> TimerTask;
  std::string TaskID;
  bool Enabled = false;
  std::string Hint;
  static constexpr std::string_view kRecordName = "TimerTaskEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err, OmitEmpty);
    v("timer_task", s.TimerTask, OmitEmpty);
    v("task_id", s.TaskID, OmitEmpty);
    v("enabled", s.Enabled);
    v("hint", s.Hint, OmitEmpty);
  }
};

// ManageSkillItem is one skill an install or uninstall touched.
struct ManageSkillItem {
  std::string Name;
  std::string Description;
  std::string Status;
  std::string Source;
  std::string Error;
  friend bool operator==(const ManageSkillItem&, const ManageSkillItem&) = default;
  static constexpr std::string_view kRecordName = "ManageSkillItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("description", s.Description, OmitEmpty);
    v("status", s.Status);
    v("source", s.Source, OmitEmpty);
    v("error", s.Error, OmitEmpty);
  }
};

// ManageSkillsStartPayload starts a "c_skill_result" component.
struct ManageSkillsStartPayload {
  std::string Action;
  static constexpr std::string_view kRecordName = "ManageSkillsStartPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
  }
};

// ManageSkillsEndPayload ends a "c_skill_result" component.
struct ManageSkillsEndPayload {
  std::string Action;
  std::vector<ManageSkillItem> Results;
  static constexpr std::string_view kRecordName = "ManageSkillsEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("results", s.Results, OmitEmpty);
  }
};

}  // namespace adk::extagent::common
