// The records of the host operations: the requests the tools send and the answers the host gives,
// as they travel through the generic protocol (adk/runtime/desktop/operation.h), and the typed
// operation values that carry them. The host's interfaces are not needed to name them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/records.h"
#include "adk/runtime/desktop/operation.h"
#include "adk/sandbox/exec/skill_records.h"
#include "adk/sandbox/shell/bash_result.h"
#include "base/clock.h"
#include "base/json_record.h"

namespace adk::extagent::common {

// ---- host operations: the generic protocol through which every side effect reaches the host
// (declared with the host's interfaces in the desktop runtime package)

using runtime::desktop::Future;
using runtime::desktop::JSONTypeName;
using runtime::desktop::OperationHost;
using runtime::desktop::Operation;
using runtime::desktop::OperationType;
using runtime::desktop::OpRecord;
using runtime::desktop::OpValue;

// BaseResult starts every result record: Err is the host's failure text, empty on success.
struct BaseResult {
  std::string Err;
  const std::string& Error() const { return Err; }
};

// SandboxBashResult is the host's answer to a shell command: the shell executor's own record.
using SandboxBashResult = adk::sandbox::shell::SandboxBashResult;

struct ReadFileParams {
  std::string Path;
  std::optional<int64_t> StartLine;
  std::optional<int64_t> LineLimit;
  bool Raw = false;
};

struct ReadFileResult : BaseResult {
  std::string Path;
  std::string Content;
  int64_t Size = 0;
  bool IsTruncated = false;
  int64_t TotalChars = 0;
  int64_t TotalLines = 0;
  bool Raw = false;

  static constexpr std::string_view kRecordName = "ReadFileResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("content", s.Content);
    v("size", s.Size);
    v("is_truncated", s.IsTruncated);
    v("total_chars", s.TotalChars);
    v("total_lines", s.TotalLines);
    v("raw", s.Raw);
  }
};

struct WriteFileParams {
  std::string Path;
  std::string Content;
  std::string Mode;
};

struct WriteFileResult : BaseResult {
  std::string Path;
  int64_t TotalChars = 0;
  int64_t TotalLines = 0;

  static constexpr std::string_view kRecordName = "WriteFileResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("total_chars", s.TotalChars);
    v("total_lines", s.TotalLines);
  }
};

struct EditOperation {
  std::string Find;
  std::string Replace;
  bool All = false;
};

struct EditDetail {
  int64_t Index = 0;
  std::string Status;
  int64_t Count = 0;
  std::string Summary;

  static constexpr std::string_view kRecordName = "EditDetail";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("index", s.Index);
    v("status", s.Status);
    v("count", s.Count);
    v("summary", s.Summary);
  }
};

struct EditFileResult : BaseResult {
  std::string Path;
  int64_t ChangesMade = 0;
  int64_t LineDelta = 0;
  int64_t CharDelta = 0;
  int64_t LineCount = 0;
  int64_t CharCount = 0;
  std::vector<EditDetail> EditDetails;

  static constexpr std::string_view kRecordName = "EditFileResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("changes_made", s.ChangesMade);
    v("line_delta", s.LineDelta);
    v("char_delta", s.CharDelta);
    v("line_count", s.LineCount);
    v("char_count", s.CharCount);
    v("edit_details", s.EditDetails);
  }
};

struct ListDirParams {
  std::string Path;
  std::string Pattern;
  std::string SortBy;
  std::string SortOrder;

  static constexpr std::string_view kRecordName = "ListDirParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("pattern", s.Pattern, OmitEmpty);
    v("sort_by", s.SortBy, OmitEmpty);
    v("sort_order", s.SortOrder, OmitEmpty);
  }
};

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  base::Time ModTime;
  bool IsDirectory = false;

  static constexpr std::string_view kRecordName = "FileInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("size", s.Size);
    v("mod_time", s.ModTime);
    v("is_directory", s.IsDirectory);
  }
};

struct ListDirResult : BaseResult {
  std::vector<FileInfo> Files;

  static constexpr std::string_view kRecordName = "ListDirResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("files", s.Files);
  }
};

struct DownloadFileParams {
  std::string URL;
  std::string Path;
};

struct DownloadFileResult : BaseResult {
  std::string Path;
  int64_t Size = 0;

  static constexpr std::string_view kRecordName = "DownloadFileResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("size", s.Size);
  }
};

// StatParams name the workspace path to look at.
struct StatParams {
  std::string Path;
};

// StatResult is what a path is: whether it exists and, when it does, its size, kind and the time
// of its last change as the host writes it.
struct StatResult : BaseResult {
  std::string Path;
  bool Exists = false;
  int64_t Size = 0;
  bool IsDir = false;
  std::string ModTime;

  static constexpr std::string_view kRecordName = "StatResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("exists", s.Exists);
    v("size", s.Size);
    v("is_dir", s.IsDir);
    v("mod_time", s.ModTime);
  }
};

// ComponentData is a component a Python run asked to show; Payload is raw JSON.
struct ComponentData {
  std::string Type;
  std::string Payload;

  static constexpr std::string_view kRecordName = "ComponentData";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("payload", s.Payload, base::record::AnyValue);
  }
};

struct JupyterResult : BaseResult {
  std::string Output;
  std::string SessionState;
  std::string OutputFile;
  int64_t OutputCharCount = 0;
  int64_t OutputLineCount = 0;
  std::vector<std::string> Images;
  std::vector<ComponentData> Components;

  static constexpr std::string_view kRecordName = "JupyterResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("output", s.Output);
    v("session_state", s.SessionState);
    v("output_file", s.OutputFile);
    v("output_char_count", s.OutputCharCount);
    v("output_line_count", s.OutputLineCount);
    v("images", s.Images);
    v("components", s.Components);
  }
};

// ---- parameter records of the typed operations

struct BashExecParams {
  std::string Command;
  std::string Brief;
  bool RunInBackground = false;

  static constexpr std::string_view kRecordName = "BashExecParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("command", s.Command);
    v("brief", s.Brief, OmitEmpty);
    v("run_in_background", s.RunInBackground, OmitEmpty);
  }
};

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

struct AwaitExecParams {
  int64_t TaskID = 0;
  int64_t Timeout = 0;  // seconds
  int64_t MaxTokens = 0;
  bool Terminate = false;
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

using AwaitStatus = std::string;

struct AwaitResult : BaseResult {
  AwaitStatus Status;
  std::string Output;
  int64_t TaskID = 0;

  static constexpr std::string_view kRecordName = "AwaitResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("status", s.Status);
    v("output", s.Output);
    v("task_id", s.TaskID);
  }
};

struct PipInstallResult : BaseResult {
  std::string Output;

  static constexpr std::string_view kRecordName = "PipInstallResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("output", s.Output);
  }
};

// RelayedAnswer is an answer the host passes on as it came (the client's object, a connector's
// envelope): the tool reads it. Err is the failure the answer reports, for the host's records.
struct RelayedAnswer : BaseResult {
  OpValue Answer;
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

// ConnectorExecParams are one connector call: "list" its tools, or "call" one of them.
struct ConnectorExecParams {
  std::string Action;
  std::string ID;
  std::string Tool;
  std::optional<std::string> Arguments;  // the arguments object, encoded; none: no arguments

  static constexpr std::string_view kRecordName = "ConnectorExecParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("id", s.ID);
    v("tool", s.Tool, OmitEmpty);
    v("arguments", s.Arguments, base::record::AnyObject | OmitEmpty);
  }
};
// ConnectorExecResult is the envelope {isError, content}; a write through the local connector that
// waits for the user's approval fails with runtime::desktop::ConnectorWriteApprovalRequired, and a
// context carrying the user's approval (runtime::desktop::WithConnectorWriteApproval) lets it run.
using ConnectorExecResult = RelayedAnswer;

// ManageSkillsParams and ManageSkillsResult are the skill manager's own records: an action on the
// session's skills and its answer.
using ManageSkillsParams = adk::sandbox::exec::ManageSkillsRequest;
using ManageSkillsResult = adk::sandbox::exec::ManageSkillsResult;

namespace internal {
// RecordDocument is a record's JSON form as a document (through the record codec).
void RecordDocument(std::string_view encoded, nlohmann::json& out);
}  // namespace internal

// How the host's refusals name the records that travel as operation values.
std::string_view RecordTypeName(const BashExecParams*);
std::string_view RecordTypeName(const PermissionRequestData*);
std::string_view RecordTypeName(const ListDirParams*);
std::string_view RecordTypeName(const SandboxBashResult*);

// TypedRecord carries a record as an operation value.
template <class T>
class TypedRecord final : public OpRecord {
 public:
  explicit TypedRecord(T v) : v_(std::move(v)) {}
  const T& Value() const { return v_; }
  void AppendJSON(nlohmann::json& out) const override {
    internal::RecordDocument(base::record::Marshal(v_).value(), out);
  }
  std::string_view TypeName() const override { return RecordTypeName(static_cast<const T*>(nullptr)); }

 private:
  T v_;
};

template <class T>
OpValue RecordValue(T v) {
  return OpValue(std::shared_ptr<const OpRecord>(std::make_shared<TypedRecord<T>>(std::move(v))));
}
// RecordIn is the record of type T the value carries, or null.
template <class T>
const T* RecordIn(const OpValue& v) {
  auto r = v.As<TypedRecord<T>>();
  return r ? &r->Value() : nullptr;
}

}  // namespace adk::extagent::common
