// The backend's session directory: the records of its five calls and the interface the cloud
// session repository uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillo::core::serverapi {

// TandemEnv is the environment sent with a new session (each key left out when empty).
struct TandemEnv {
  std::string DeviceID;      // device_id
  std::string DeviceName;    // device_name
  std::string WorkSpaceDir;  // work_space_dir
  std::string Workspaces;    // workspaces, raw JSON
  std::string Skills;        // skills, raw JSON
  std::string Memory;        // memory, raw JSON
  std::string Connectors;    // connectors, raw JSON
};

// CreateSessionRequest (each key left out when empty or 0).
struct CreateSessionRequest {
  std::string SessionType;     // session_type
  std::string SessionMode;     // session_mode
  int64_t AgentVersion = 0;    // agent_version
  std::string ProjectID;       // project_id
  std::string FromSessionID;   // from_session_id
  std::string AgentID;         // agent_id
  std::string BuiltinAgentID;  // builtin_agent_id
  TandemEnv Env;               // env
};

// Session is the directory's session record; times are text as the backend writes them.
struct Session {
  std::string SessionID;
  std::string Title;
  std::string CreatorID;
  std::string CompanyID;
  std::string CreateTime;
  std::string UpdateTime;
  std::string SessionType;
  std::string ProjectID;
  std::string DeviceID;
  int64_t GroupLength = 0;
  bool IsPinned = false;
  std::string ReadStatus;
  std::string Status;
  std::string ExecutionStatus;
  std::string ExecutionGroup;
  std::string TerminalStatus;
  std::string TerminalGroup;
  std::string LastReadGroup;
  std::string Extra;  // raw JSON
};

// TandemSessionEnv: the environment a session detail reports (all but WorkSpaceDir raw JSON or
// text left out when empty).
struct TandemSessionEnv {
  std::string WorkSpaceDir;   // work_space_dir
  std::string Workspaces;     // raw JSON
  std::string Skills;         // raw JSON
  std::string Memory;         // raw JSON
  std::string WikiMode;       // wiki_mode
  std::string MemoryEnabled;  // memory_enabled, raw JSON
  std::string AgentProfile;   // agent_profile, raw JSON
  std::string Project;        // project, raw JSON
  std::string Connectors;     // connectors, raw JSON
};

struct WikiSnapshot {
  std::string Pages;       // pages, raw JSON
  bool HasMore = false;    // has_more
  std::string CoreMemory;  // core_memory, raw JSON
};

// SessionDetail: times are Unix seconds.
struct SessionDetail {
  std::string SessionID;
  std::string Title;  // session_title
  std::string CreatorID;
  std::string CompanyID;
  std::string SessionType;
  std::string Extra;  // raw JSON
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  TandemSessionEnv Env;
  std::string ResolvedAgentID;
  std::optional<serverapi::WikiSnapshot> WikiSnapshot;
  std::string Membership;
};

struct SessionList {
  int64_t Total = 0;
  std::vector<Session> List;
  std::string NextCursor;
};

// ListSessionsRequest: a Cursor (even an empty one) selects the cursor listing.
struct ListSessionsRequest {
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::optional<std::string> Cursor;
  std::string Title;
  std::vector<std::string> SessionTypes;
  std::string DeviceID;
  std::string ProjectID;
  bool ExcludeAgent = false;
};

// SessionDirectoryAPI: every call returns the backend's error unchanged.
class SessionDirectoryAPI {
 public:
  virtual ~SessionDirectoryAPI() = default;
  // CreateSession returns a record with only SessionID set.
  virtual base::Result<Session> CreateSession(const base::Context& ctx, const CreateSessionRequest& req) = 0;
  virtual base::Error DeleteSession(const base::Context& ctx, const std::string& sessionID) = 0;
  virtual base::Result<SessionDetail> GetSessionDetail(const base::Context& ctx, const std::string& sessionID) = 0;
  virtual base::Result<SessionList> ListSessions(const base::Context& ctx, const ListSessionsRequest& req) = 0;
  virtual base::Error SetSessionPin(const base::Context& ctx, const std::string& sessionID, bool pinned) = 0;
};

}  // namespace quillo::core::serverapi
