// RuntimeSessionRegistry is the table of the sessions this server currently serves, keyed by
// session id. A session is registered when the client starts or reopens it (Create, or
// BindRuntimeSession of the stored session) and stays until it is evicted or the bound account
// changes (Clear).
//
// The registry also owns one persistence cursor per session id: every run-event write made
// through it (SaveRunEvent, CommitRunGroup, the IM compaction group) holds the cursor's lock for
// the store call and adds one to the cursor's version, so that IM-history compaction can tell that
// nothing was written or started between its snapshot and its commit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/idgen/idgen.h"
#include "quillo/core/sessions/run_event.h"
#include "quillo/core/sessions/session.h"
#include "quillo/core/store/store.h"

namespace quillo::core::telemetry {
class Recorder;
}

namespace quillo::core::sessions {

extern const base::Error& ErrSessionNotFound;  // the store's "session not found"
// ErrSessionIDGeneration: "session ID generation failed".
extern const base::Error ErrSessionIDGeneration;
// ErrNoPersistenceCursor: "session persistence requires a registry-attached cursor".
extern const base::Error ErrNoPersistenceCursor;
// ErrConversationStoreUnavailable: "conversation store is unavailable".
extern const base::Error ErrConversationStoreUnavailable;

// Session lifecycle metrics.
inline constexpr std::string_view MetricRuntimeSessionsTotal = "app_server_runtime_sessions_total";
inline constexpr std::string_view MetricRuntimeSessionLifetimeSeconds =
    "app_server_runtime_session_lifetime_seconds";

// resolveSessionBuiltinSkillsDir is in builtin_skills.h.

// IMCompactSnapshot is what an IM compaction reads before computing outside any lock: the
// session's records, and what its commit checks to learn that nothing changed meanwhile.
struct IMCompactSnapshot {
  std::vector<store::EventRecord> Records;
  std::shared_ptr<sessions::Session> Session;  // the registered runtime session, if any
  std::shared_ptr<sessionPersistenceCursor> Cursor;
  uint64_t Version = 0;
  bool Unchanged = false;
};

class RuntimeSessionRegistry {
 public:
  // The registry starts empty, with a no-op recorder and UUID session ids.
  RuntimeSessionRegistry();

  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder);
  // SetSessionIDGenerator fails with "session ID generator must not be nil" for a null generator.
  base::Error SetSessionIDGenerator(std::shared_ptr<idgen::SessionIDGenerator> generator);
  // SetIDGenerator takes the session ids of gen (ignored when null).
  void SetIDGenerator(std::shared_ptr<idgen::IDGenerator> gen);

  // Create registers a new session from the request, or returns the registered one of the
  // request's id with its connectors, worker identity and trace id refreshed.
  base::Result<std::shared_ptr<Session>> Create(const SessionStartRequest& req);
  // BindRuntimeSession registers the runtime form of a stored session, or refreshes and returns
  // the registered one; concurrent binds of one id return the same session.
  base::Result<std::shared_ptr<Session>> BindRuntimeSession(const store::Session* stored,
                                                            const SessionStartRequest& req);
  // Get fails with "session not found: <id>" for an id that is not registered.
  base::Result<std::shared_ptr<Session>> Get(const std::string& sessionID) const;
  // EnsureRuntimeSession binds the stored session when the id is not registered.
  base::Result<std::shared_ptr<Session>> EnsureRuntimeSession(const base::Context& ctx,
                                                              store::ConversationStore* store,
                                                              const std::string& sessionID);
  // EvictRuntimeSession drops the session (its persistence cursor stays).
  void EvictRuntimeSession(const std::string& sessionID);
  // Clear drops every session and forgets every persistence cursor.
  void Clear();
  // List is the sessions newest first (by UpdatedAt), offset skipped, at most limit (<= 0: all).
  std::vector<std::shared_ptr<Session>> List(int limit, int offset) const;
  size_t Len() const;
  void SetTitle(const std::string& sessionID, const std::string& title);
  // ApplyRunConfig normalises the configuration and makes it the session's.
  base::Error ApplyRunConfig(const std::string& sessionID, SessionRunConfig cfg);

  // ---- run event persistence (store may be null: the writes then only count)
  // SaveRunEvent stores one event of the run's group and returns its stored form.
  base::Result<RunUIEvent> SaveRunEvent(const base::Context& ctx, store::ConversationStore* store,
                                        const std::string& sessionID, const std::string& runID, const RunUIEvent& ev);
  // SaveRunEventAt is SaveRunEvent with the record's time forced to at when it is not zero.
  base::Result<RunUIEvent> SaveRunEventAt(const base::Context& ctx, store::ConversationStore* store,
                                          const std::string& sessionID, const std::string& runID,
                                          const RunUIEvent& ev, base::Time at);
  base::Error BeginRunGroup(const base::Context& ctx, store::ConversationStore* store,
                            const std::string& sessionID, const std::string& groupID);
  base::Error AbortRunGroup(const base::Context& ctx, store::ConversationStore* store,
                            const std::string& sessionID, const std::string& groupID);
  // CommitRunGroup stores the terminal event and the whole group.
  base::Result<RunUIEvent> CommitRunGroup(const base::Context& ctx, store::ConversationStore* store,
                                          const std::string& sessionID, const std::string& runID,
                                          const RunUIEvent& terminal);

  // snapshotEventRecordsForIMCompact reads the session's records unless a run is in progress.
  base::Result<IMCompactSnapshot> snapshotEventRecordsForIMCompact(const base::Context& ctx,
                                                                   store::ConversationStore* store,
                                                                   const std::string& sessionID);
  // CommitIMCompactGroupIfUnchanged writes the compaction group (start, end, then further) only
  // when nothing was written through the registry, no run started, and the session was neither
  // replaced nor cleared since the snapshot; false without error when something changed.
  base::Result<bool> CommitIMCompactGroupIfUnchanged(
      const base::Context& ctx, store::ConversationStore* store, const std::string& sessionID,
      const std::shared_ptr<Session>& expected, const std::shared_ptr<sessionPersistenceCursor>& cursor,
      uint64_t version, const std::string& groupID, const std::optional<RunUIEvent>& start,
      const std::optional<RunUIEvent>& end, const std::vector<RunUIEvent>& further);

  // persistenceCursor is the id's cursor, created (version 0) when missing.
  base::Result<std::shared_ptr<sessionPersistenceCursor>> persistenceCursor(const std::string& sessionID);

 private:
  // attachPersistence gives the session its id's cursor and answers the id as the cursor table
  // keeps it, the key of the session's entry.
  base::Result<std::string_view> attachPersistence(Session& s);
  void recordSession(std::string_view event, std::string_view reason, const Session* s,
                     std::string_view closeReason);
  base::Result<RunUIEvent> appendRunEventRecord(const base::Context& ctx, store::ConversationStore* store, const std::string& sessionID,
                                                const std::string& runID, const RunUIEvent& ev,
                                                base::Time at);

  mutable std::shared_mutex mu_;
  // A session's key is its id as persistCursors_ holds it: a registered session has a cursor, and
  // the cursor's entry lasts until Clear, which drops the sessions first.
  std::map<std::string_view, std::shared_ptr<Session>, std::less<>> sessions_;
  std::shared_ptr<idgen::SessionIDGenerator> idGen_;
  std::shared_ptr<telemetry::Recorder> telemetry_;

  mutable std::mutex persistMu_;
  std::map<std::string, std::shared_ptr<sessionPersistenceCursor>> persistCursors_;
};

// NewRuntimeSessionRegistry is a new, empty registry.
std::shared_ptr<RuntimeSessionRegistry> NewRuntimeSessionRegistry();

// storeEventRecord is the stored record of an event: its type, its JSON and its create time.
base::Result<store::EventRecord> storeEventRecord(const RunUIEvent& ev);

}  // namespace quillo::core::sessions
