// The session directory and session file records of the public API. Listings give the creation
// and update times as text, a session read by id as integers: each record keeps the service's form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "rer-over/qvoclients/publicapi/message_item.h"

namespace rer_over::qvoclients::publicapi {

using SessionReadStatus = std::string;

// CreateSessionReq: every key left out when empty.
struct CreateSessionReq {
  std::string SessionType, FileID, FileSource, SessionMode;
  int64_t AgentVersion = 0;
  std::string ProjectID;

  static constexpr std::string_view kRecordName = "CreateSessionReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("session_type", s.SessionType, OmitEmpty);
    v("file_id", s.FileID, OmitEmpty);
    v("file_source", s.FileSource, OmitEmpty);
    v("session_mode", s.SessionMode, OmitEmpty);
    v("agent_version", s.AgentVersion, OmitEmpty);
    v("project_id", s.ProjectID, OmitEmpty);
  }
};

struct CreateSessionResp {
  std::string SessionID;

  static constexpr std::string_view kRecordName = "CreateSessionResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
  }
};

// ListSessionsOpts becomes the listing's query: numbers when above 0, texts when not empty, one
// value per list element, exclude_agent only when true.
struct ListSessionsOpts {
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::vector<std::string> SessionTypes;
  std::string DeviceID;
  std::string AgentID;
  std::string ProjectID;
  std::string Title;
  std::string UserType;
  std::vector<std::string> ExcludeUIDs;
  std::string FileName;
  std::string Filter;
  bool ExcludeAgent = false;
};

struct SessionFile {
  std::string FileName, FileID, CCFileID, FileType, MessageID, GroupID, MessageType;

  static constexpr std::string_view kRecordName = "SessionFile";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file_name", s.FileName);
    v("file_id", s.FileID);
    v("cc_file_id", s.CCFileID);
    v("file_type", s.FileType);
    v("message_id", s.MessageID);
    v("group_id", s.GroupID);
    v("message_type", s.MessageType);
  }
};

struct TandemWorkspace {
  std::string Path;
  bool Cwd = false;

  static constexpr std::string_view kRecordName = "TandemWorkspace";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("cwd", s.Cwd);
  }
};

struct SessionEnvInfo {
  std::string WorkSpaceDir;
  std::vector<TandemWorkspace> Workspaces;

  static constexpr std::string_view kRecordName = "SessionEnvInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("work_space_dir", s.WorkSpaceDir);
    v("workspaces", s.Workspaces);
  }
};

// SessionInfo is one session of the listing; ExtraInfo is raw JSON.
struct SessionInfo {
  std::string SessionID, CreatorID, CompanyID;
  std::string CreateTime;
  std::string Title;
  std::vector<std::string> FileIDs;
  int64_t GroupLength = 0;
  std::vector<SessionFile> CreateIDs, UploadIDs;
  std::string UpdateTime;
  std::string ExtraInfo;
  std::string SessionType, SessionMode;
  int64_t AgentVersion = 0;
  std::string AgentID, ProjectID;
  bool IsPinned = false;
  std::string DeviceID, DeviceName;
  std::optional<SessionEnvInfo> Env;
  SessionReadStatus ReadStatus;
  std::string Status;
  std::string ExecutionStatus, TerminalStatus;
  std::string ExecutionGroupID, TerminalGroupID, LastReadGroupID;
  std::string TerminalReason;

  static constexpr std::string_view kRecordName = "SessionInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("creator_id", s.CreatorID);
    v("company_id", s.CompanyID);
    v("create_time", s.CreateTime);
    v("title", s.Title);
    v("file_ids", s.FileIDs);
    v("group_length", s.GroupLength);
    v("create_ids", s.CreateIDs);
    v("upload_ids", s.UploadIDs);
    v("update_time", s.UpdateTime);
    v("extra_info", s.ExtraInfo, base::record::Raw);
    v("session_type", s.SessionType);
    v("session_mode", s.SessionMode);
    v("agent_version", s.AgentVersion);
    v("agent_id", s.AgentID);
    v("project_id", s.ProjectID);
    v("is_pinned", s.IsPinned);
    v("device_id", s.DeviceID);
    v("device_name", s.DeviceName);
    v("env", s.Env);
    v("read_status", s.ReadStatus);
    v("status", s.Status);
    v("execution_status", s.ExecutionStatus);
    v("terminal_status", s.TerminalStatus);
    v("execution_group_id", s.ExecutionGroupID);
    v("terminal_group_id", s.TerminalGroupID);
    v("last_read_group_id", s.LastReadGroupID);
    v("terminal_reason", s.TerminalReason);
  }
};

struct ListSessionsResp {
  int64_t Total = 0;
  std::vector<SessionInfo> List;

  static constexpr std::string_view kRecordName = "ListSessionsResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("total", s.Total);
    v("list", s.List);
  }
};

// SessionDetail is one session read by id; Extra is raw JSON.
struct SessionDetail {
  std::string SessionID, CreatorID;
  int64_t CreateTime = 0;
  int8_t SessionStatus = 0;
  std::string SessionTitle, CompanyID;
  std::string Extra;
  std::string SessionType;
  int64_t UpdateTime = 0;
  std::string Status;
  SessionReadStatus ReadStatus;
  std::string ExecutionStatus, TerminalStatus;
  std::string ExecutionGroupID, TerminalGroupID, LastReadGroupID;
  std::string TerminalReason;

  static constexpr std::string_view kRecordName = "SessionDetail";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("creator_id", s.CreatorID);
    v("create_time", s.CreateTime);
    v("session_status", s.SessionStatus);
    v("session_title", s.SessionTitle);
    v("company_id", s.CompanyID);
    v("extra", s.Extra, base::record::Raw);
    v("session_type", s.SessionType);
    v("update_time", s.UpdateTime);
    v("status", s.Status);
    v("read_status", s.ReadStatus);
    v("execution_status", s.ExecutionStatus);
    v("terminal_status", s.TerminalStatus);
    v("execution_group_id", s.ExecutionGroupID);
    v("terminal_group_id", s.TerminalGroupID);
    v("last_read_group_id", s.LastReadGroupID);
    v("terminal_reason", s.TerminalReason);
  }
};

// TandemProject is a project that groups sessions.
struct TandemProject {
  std::string ProjectID, DeviceID, AgentID, Name, Instructions;
  int64_t SessionCount = 0, CreatedAt = 0, UpdatedAt = 0;

  static constexpr std::string_view kRecordName = "TandemProject";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("project_id", s.ProjectID);
    v("device_id", s.DeviceID);
    v("agent_id", s.AgentID);
    v("name", s.Name);
    v("instructions", s.Instructions);
    v("session_count", s.SessionCount);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
  }
};

// FileItem (sent) and SessionFileItem (received) share their keys.
struct FileItem {
  std::string SessionID, CreatorID, FileID, FileName, MessageType;
  int64_t CreateTime = 0;
  int8_t StorageSource = 0;
  int64_t Size = 0;
  int8_t FileStatus = 0;
  std::string GroupID;

  static constexpr std::string_view kRecordName = "FileItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("creator_id", s.CreatorID);
    v("file_id", s.FileID);
    v("file_name", s.FileName);
    v("message_type", s.MessageType);
    v("create_time", s.CreateTime);
    v("storage_source", s.StorageSource);
    v("size", s.Size);
    v("file_status", s.FileStatus);
    v("group_id", s.GroupID);
  }
};

struct SessionFileItem : FileItem {
  static constexpr std::string_view kRecordName = "SessionFileItem";
};

struct UpdateFileReq {
  std::string SessionID;
  int64_t CreateTime = 0;
  int8_t FileStatus = 0;
  std::string GroupID;

  static constexpr std::string_view kRecordName = "UpdateFileReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("create_time", s.CreateTime);
    v("file_status", s.FileStatus);
    v("group_id", s.GroupID);
  }
};

struct SessionFileListResp {
  std::vector<SessionFileItem> List;
  int64_t Total = 0;

  static constexpr std::string_view kRecordName = "SessionFileListResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("list", s.List);
    v("total", s.Total);
  }
};

// FileContentResp: Content is the raw JSON of "content", whatever its kind (a text stays quoted);
// "null" when the service sent none.
struct FileContentResp {
  std::string Content = "null";

  // ContentText is the content when it is a text; none for any other kind.
  std::optional<std::string> ContentText() const;

  static constexpr std::string_view kRecordName = "FileContentResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("content", s.Content, base::record::Raw);
  }
};

}  // namespace rer_over::qvoclients::publicapi
