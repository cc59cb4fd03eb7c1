// The backend's session directory: the records of its five calls and the interface the cloud
// session repository uses. Their JSON form is in session_directory_codec.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillo::core::serverapi {

// ErrInvalidSessionID: a session id that cannot stay one segment of a request path (empty, "."
// or "..", or holding a "/"); refused before anything is sent.
extern const base::Error ErrInvalidSessionID;  // "invalid session ID"

// TandemWorkspace is one folder of a session's workspace.
struct TandemWorkspace {
  std::string Path;  // path
  bool Cwd = false;  // cwd
  friend bool operator==(const TandemWorkspace&, const TandemWorkspace&) = default;
};

struct TandemSkill {
  std::string Name;
  std::string Description;
  std::string Location;
  std::string Source;  // left out when empty
  friend bool operator==(const TandemSkill&, const TandemSkill&) = default;
};

struct TandemSkills {
  std::string Dir;
  std::vector<TandemSkill> List;  // left out when empty
  friend bool operator==(const TandemSkills&, const TandemSkills&) = default;
};

struct TandemMemoryItem {
  std::string Name;
  std::string Content;
  friend bool operator==(const TandemMemoryItem&, const TandemMemoryItem&) = default;
};

struct TandemMemory {
  std::string Dir;
  bool IsNew = false;                  // is_new
  std::vector<TandemMemoryItem> List;  // left out when empty
  friend bool operator==(const TandemMemory&, const TandemMemory&) = default;
};

struct TandemConnector {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Kind;  // left out when empty
  std::string Description;
  friend bool operator==(const TandemConnector&, const TandemConnector&) = default;
};

// TandemEnv is the environment sent with a new session (each key left out when empty).
struct TandemEnv {
  std::string DeviceID;                     // device_id
  std::string DeviceName;                   // device_name
  std::string WorkSpaceDir;                 // work_space_dir
  std::vector<TandemWorkspace> Workspaces;  // workspaces
  std::optional<TandemSkills> Skills;       // skills
  std::optional<TandemMemory> Memory;       // memory
  std::vector<TandemConnector> Connectors;  // connectors
  friend bool operator==(const TandemEnv&, const TandemEnv&) = default;
};

// CreateSessionRequest (each key left out when empty or 0; env always written).
struct CreateSessionRequest {
  std::string SessionType;     // session_type
  std::string SessionMode;     // session_mode
  int64_t AgentVersion = 0;    // agent_version
  std::string ProjectID;       // project_id
  std::string FromSessionID;   // from_session_id
  std::string AgentID;         // agent_id
  std::string BuiltinAgentID;  // builtin_agent_id
  TandemEnv Env;               // env
  friend bool operator==(const CreateSessionRequest&, const CreateSessionRequest&) = default;
};

// Session is the directory's session record; times are text as the backend writes them
// ("2006-01-02 15:04:05" in the backend's zone).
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
  std::string ExecutionGroup;  // execution_group_id
  std::string TerminalStatus;
  std::string TerminalGroup;  // terminal_group_id
  std::string LastReadGroup;  // last_read_group_id
  std::string Extra;          // extra_info, raw JSON kept byte for byte (empty when absent)
  friend bool operator==(const Session&, const Session&) = default;
};

struct TandemAgentProfile {
  std::string AgentID;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Instructions;
  std::string BuiltinAgentID;  // left out when empty
  friend bool operator==(const TandemAgentProfile&, const TandemAgentProfile&) = default;
};

struct TandemProjectConfig {
  std::string ProjectID;
  std::string AgentID;  // left out when empty
  std::string Name;
  std::string Instructions;
  friend bool operator==(const TandemProjectConfig&, const TandemProjectConfig&) = default;
};

// TandemSessionEnv: the environment a session detail reports (all but WorkSpaceDir left out when
// empty; MemoryEnabled tells unset from false).
struct TandemSessionEnv {
  std::string WorkSpaceDir;                        // work_space_dir
  std::vector<TandemWorkspace> Workspaces;         // workspaces
  std::optional<TandemSkills> Skills;              // skills
  std::optional<TandemMemory> Memory;              // memory
  bool WikiMode = false;                           // wiki_mode
  std::optional<bool> MemoryEnabled;               // memory_enabled
  std::optional<TandemAgentProfile> AgentProfile;  // agent_profile
  std::optional<TandemProjectConfig> Project;      // project
  std::vector<TandemConnector> Connectors;         // connectors
  friend bool operator==(const TandemSessionEnv&, const TandemSessionEnv&) = default;
};

struct WikiPageMeta {
  std::string Path;
  std::string Title;
  std::string Summary;
  int64_t Updated = 0;  // left out when 0
  friend bool operator==(const WikiPageMeta&, const WikiPageMeta&) = default;
};

struct WikiSnapshot {
  std::vector<WikiPageMeta> Pages;        // pages
  bool HasMore = false;                   // has_more, left out when false
  std::optional<std::string> CoreMemory;  // core_memory, left out when unset
  friend bool operator==(const WikiSnapshot&, const WikiSnapshot&) = default;
};

// SessionDetail: times are Unix seconds (0: none). An empty SessionID means the session does not
// exist.
struct SessionDetail {
  std::string SessionID;
  std::string Title;  // session_title
  std::string CreatorID;
  std::string CompanyID;
  std::string SessionType;
  std::string Extra;  // raw JSON kept byte for byte (empty when absent)
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  std::optional<TandemSessionEnv> Env;
  std::string ResolvedAgentID;
  std::optional<serverapi::WikiSnapshot> WikiSnapshot;
  std::string Membership;
  friend bool operator==(const SessionDetail&, const SessionDetail&) = default;
};

// CreatedSession is a create's answer: the new session's record (only SessionID set, empty when
// the backend gave none) and, when the answer carries it, the session's detail, as a read of the
// session would give it.
struct CreatedSession {
  Session Record;
  std::optional<SessionDetail> Detail;
};

// SessionList: List may hold null entries (nullopt), which callers skip. An empty NextCursor
// means no further page.
struct SessionList {
  int64_t Total = 0;
  std::vector<std::optional<Session>> List;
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
  friend bool operator==(const ListSessionsRequest&, const ListSessionsRequest&) = default;
};

// SessionDirectoryAPI: every call returns the backend's error unchanged (ListSessions wraps it as
// "list sessions: %w").
class SessionDirectoryAPI {
 public:
  virtual ~SessionDirectoryAPI() = default;
  // CreateSession creates a session; an answer that carries the session's detail (its session
  // type with it) gives that too.
  virtual base::Result<CreatedSession> CreateSession(const base::Context& ctx,
                                                     const CreateSessionRequest& req) = 0;
  virtual base::Error DeleteSession(const base::Context& ctx, const std::string& sessionID) = 0;
  virtual base::Result<SessionDetail> GetSessionDetail(const base::Context& ctx,
                                                       const std::string& sessionID) = 0;
  virtual base::Result<SessionList> ListSessions(const base::Context& ctx,
                                                 const ListSessionsRequest& req) = 0;
  virtual base::Error SetSessionPin(const base::Context& ctx, const std::string& sessionID, bool pinned) = 0;
};

}  // namespace quillo::core::serverapi
