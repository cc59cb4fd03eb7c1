// A runtime session: the in-memory record of one session this process serves, with the client's
// paths for it, its connectors, its run configuration and the run state that the run manager, the
// agent runner, the request processor and the IM history compactor read and change as runs come
// and go. The registry (registry.h) creates and shares these records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "quillo/core/sessions/run.h"
#include "quillo/core/sessions/run_config.h"
#include "quillo/core/store/store.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::sessions {

using ConnectorInfo = protocol::ConnectorInfo;

// The IM session kinds (compared exactly).
inline constexpr std::string_view SessionTypeIMClient = "tandem_im_client";
inline constexpr std::string_view SessionTypeGroupChat = "tandem_group_chat";
bool isIMSessionType(std::string_view kind);

// Defaults of a new runtime session whose field is empty.
inline constexpr std::string_view DefaultAgent = "quilloperch";
inline constexpr std::string_view DefaultClientType = "local_tui";
inline constexpr std::string_view DefaultLanguage = "zh";
inline constexpr std::string_view DefaultRuntimeSessionType = "tandem_client";
inline constexpr std::string_view DefaultRuntimeSessionTitle = "新任务";

// SessionStartRequest is the client's start request of a session as the registry reads it.
struct SessionStartRequest {
  std::string SessionID;  // session_id
  std::string Title;      // title
  std::string Agent;
  std::string ClientType;
  std::string Language;
  std::string SessionType;
  std::string WorkspaceDir;
  std::string TargetSkillsDir;
  std::string UserSkillsDir;
  std::string OfficialSkillsDir;
  std::string BuiltinSkillsDir;
  std::string ProjectID;
  std::string UserID;    // user_id: the worker identity
  std::string CCRegion;  // cc_region
  std::optional<protocol::SessionEnvironment> Env;
  std::string TraceID;
  // Carried for the store; the registry does not read them.
  std::string AgentID;
  std::string BuiltinAgentID;
  std::string FromSessionID;
};

// sessionPersistenceCursor serialises the writes of one session id and counts them. One cursor is
// shared by every runtime session bound under its id.
struct sessionPersistenceCursor {
  std::mutex mu;
  uint64_t version = 0;  // guarded by mu
};

class Session;
// lockSessionPersistence takes the session's persistence cursor (the run manager holds it while it
// marks a run as started); fails with "session persistence requires a registry-attached cursor".
base::Result<std::unique_lock<std::mutex>> lockSessionPersistence(const Session* s);

// Session embeds the stored session it stands for (store::Session: its id, title, type, directory
// fields, extra, environment and membership; CreatedAt and UpdatedAt in Unix milliseconds as
// stored, UpdatedAt 0 until the stored update time is known); SessionID and SessionType are the
// runtime's names of the stored ID and Type. The public fields are set when the record is built and
// are afterwards changed only under mu; the private fields are reached through the accessors. Lock
// order: registry lock, then a persistence cursor, then a session's mu.
class Session : public store::Session {
 public:
  std::string& SessionID = ID;
  std::string& SessionType = Type;
  int8_t Status = 0;
  std::string Agent;
  std::string ClientType;
  std::string Language;
  std::string WorkspaceDir;
  std::string TargetSkillsDir;
  std::string UserSkillsDir;
  std::string OfficialSkillsDir;
  std::string BuiltinSkillsDir;
  std::vector<ConnectorInfo> Connectors;
  SessionRunConfig RunConfig;
  // ActiveAt is when the runtime state last changed (the stored update time when bound).
  base::Time ActiveAt{};
  bool RunInProgress = false;
  std::function<void()> CancelFunc;

  mutable std::shared_mutex mu;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- run state (ActiveAt moves with every change)
  void SetRunInProgress(bool running);
  void SetCancelFunc(std::function<void()> cancel);
  bool HasCancelFunc() const;
  // SetLocalTerminalRun keeps an own copy of the run that ended here (nullopt clears it).
  void SetLocalTerminalRun(std::optional<Run> run);
  std::optional<Run> GetLocalTerminalRun() const;
  void SetCurrentGroupID(std::string id);
  std::string CurrentGroupID() const;
  // RunState is (ActiveAt, RunInProgress), read together.
  std::pair<base::Time, bool> RunState() const;
  bool IsRunInProgress() const;
  // RuntimeState is (ActiveAt, active): active while a run is in progress or the agent runtime
  // is in use.
  std::pair<base::Time, bool> RuntimeState() const;

  // ---- identity and trace
  void SetTraceID(std::string id);  // also when empty
  std::string TraceID() const;
  void SetMembership(std::string_view membership);  // stored without surrounding white space
  std::string CurrentMembership() const;
  // SetPersistedUpdatedAt records the stored session's update time; a zero time is ignored.
  void SetPersistedUpdatedAt(base::Time t);
  // CacheExpireLastUpdate is the stored update time once known, else ActiveAt.
  base::Time CacheExpireLastUpdate() const;

  // ---- agent runtime use
  void retainRuntime();
  void touchRuntime();
  void releaseRuntime();  // never below 0
  // pythonRuntimeContext is the worker identity: (user id, region).
  std::pair<std::string, std::string> pythonRuntimeContext() const;

  // ---- configuration and paths
  SessionRunConfig CurrentRunConfig() const;
  std::string CurrentTitle() const;
  std::string CurrentWorkspaceDir() const;
  // DesktopWorkspaceDir is the workspace the desktop client gave an IM session.
  std::string DesktopWorkspaceDir() const;
  std::vector<ConnectorInfo> CurrentConnectors() const;

 private:
  friend class RuntimeSessionRegistry;
  friend base::Result<std::unique_lock<std::mutex>> lockSessionPersistence(const Session* s);

  std::string desktopWorkspaceDir;
  std::string currentGroupID;
  std::optional<Run> localTerminalRun;
  std::string pythonUserID;
  std::string pythonCCRegion;
  std::string traceID;
  std::shared_ptr<sessionPersistenceCursor> persistence;
  int64_t runtimeUses = 0;
};

}  // namespace quillo::core::sessions
