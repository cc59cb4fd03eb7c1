// CloudSessionRepository keeps a bound account's sessions in the backend's session directory: it
// turns each session operation into a directory call, mapping the directory's records to stored
// sessions, and keeps the details it read for the runs that follow (PrepareSessionForRun).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "quillo/core/serverapi/session_directory.h"
#include "quillo/core/store/store.h"

namespace quillo::core::store {

class CloudSessionRepository : public SessionRepository, public SessionDetailKeeper {
 public:
  SessionDetailKeeper* DetailKeeper() override { return this; }
  // clock (null: the real clock) stamps a new session the directory answered without times. A
  // repository without a directory fails every call with ErrInvalidConversationStoreConfig.
  explicit CloudSessionRepository(std::shared_ptr<serverapi::SessionDirectoryAPI> api,
                                  const base::Clock* clock = nullptr);
  ~CloudSessionRepository() override;
  CloudSessionRepository(const CloudSessionRepository&) = delete;
  CloudSessionRepository& operator=(const CloudSessionRepository&) = delete;

  // StartSession opens the session named by req.SessionID (nothing is created then), or creates
  // one with the client's environment; a create answer without an id is ErrSessionNotFound. A
  // create whose answer carries the session's detail keeps it as a read of it now would.
  base::Result<Session> StartSession(const base::Context& ctx, const StartSessionRequest& req) override;
  // GetSession is the session's detail; an answer without an id is ErrSessionNotFound.
  base::Result<Session> GetSession(const base::Context& ctx, const std::string& sessionID) override;
  // ListSessions pages by the directory's cursor when q.Cursor is set (Total 0, HasMore while the
  // directory gives a next cursor), else by offset against the directory's total.
  base::Result<SessionPage> ListSessions(const base::Context& ctx, const SessionQuery& q) override;
  // PrepareSessionForRun is the detail with its run environment and wiki snapshot as JSON (the
  // text null when the detail has none). A detail the directory gave less than DetailFreshFor ago
  // (session/start opening the session, an earlier run, the read ahead after a create) is taken
  // as it stands, with the update time of this process's last write to the session when that is
  // later: the run does not wait for the directory to say again what it has just said, or what
  // this process itself changed since. An older copy is read again; a read already under way for
  // the session is waited for instead of sending a second one.
  base::Result<RunPreparation> PrepareSessionForRun(const base::Context& ctx,
                                                    const std::string& sessionID) override;
  base::Error SetSessionPinned(const base::Context& ctx, const std::string& sessionID, bool pinned) override;
  base::Error DeleteSession(const base::Context& ctx, const std::string& sessionID) override;

  // ReadAhead reads the session's detail and keeps it for the next run.
  base::Error ReadAhead(const base::Context& ctx, const std::string& sessionID) override;
  // KeepsDetail: a detail of the session stands (read, or answered by its create, less than
  // DetailFreshFor ago).
  bool KeepsDetail(const std::string& sessionID) override;
  // NoteWritten keeps the time this process wrote to the session (a run's group), which moved
  // the session's update time.
  void NoteWritten(const std::string& sessionID, base::Time at) override;

  // HeldDetails is how many sessions' details the repository holds.
  size_t HeldDetails();

  // DetailFreshFor bounds how long a detail stands for the directory: what other clients change
  // (the wiki snapshot, the membership, a deletion) reaches a run at most this late.
  static constexpr base::Duration DetailFreshFor = std::chrono::seconds(30);

 private:
  struct pendingRead;
  struct kept {
    std::optional<serverapi::SessionDetail> detail;  // the directory's last answer
    // What a run takes of detail, made from it by the first run that took it; dropped with it.
    std::shared_ptr<const RunPreparation> prepared;
    base::Time readAt{};
    int64_t writtenAt = 0;                 // Unix seconds of this process's last write, 0 when none
    std::shared_ptr<pendingRead> reading;  // the read under way, if any
  };

  base::Result<serverapi::SessionDetail> detail(const base::Context& ctx, const std::string& sessionID);
  // read is one directory read of the detail, kept when it succeeds; a read under way for the
  // session is joined (joined set) instead of sending another.
  base::Result<serverapi::SessionDetail> read(const base::Context& ctx, const std::string& sessionID,
                                              bool* joined);
  // fresh is the kept detail while it stands for the directory, its update time moved to the
  // last write of this process when that is later.
  std::optional<serverapi::SessionDetail> fresh(const std::string& sessionID);
  // runDetail is the detail a run takes: the fresh copy, else a read of the directory.
  base::Result<serverapi::SessionDetail> runDetail(const base::Context& ctx, const std::string& sessionID);
  // freshPreparation is the run's preparation from the fresh kept detail, made once per detail
  // read (its update time moved as fresh moves it); nullopt when no detail is fresh.
  std::optional<base::Result<RunPreparation>> freshPreparation(const std::string& sessionID);
  void forget(const std::string& sessionID);
  // keepLocked keeps d as the session's detail read at now. mu_ is held.
  void keepLocked(kept& k, const serverapi::SessionDetail& d, base::Time now);
  // A timer lets go of the entries whose detail no longer stands (or that a failed read left),
  // within kSweepGrain of when it stopped standing, while any entry is kept: a detail no run asks
  // for again goes all the same. armSweepLocked sets it for the earliest entry with no read under
  // way (mu_ held); sweep is its pass.
  static constexpr base::Duration kSweepGrain = std::chrono::seconds(1);
  struct sweeper;
  void armSweepLocked(base::Time now);
  void sweep();

  std::shared_ptr<serverapi::SessionDirectoryAPI> api_;
  const base::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, kept> kept_;   // by session id
  std::shared_ptr<sweeper> sweeper_;   // what the timer reaches the repository through
  base::Timer sweepTimer_;             // guarded by mu_, as is sweepArmed_
  bool sweepArmed_ = false;
};

// sessionFromServer maps a listed or created directory record; times are read in the backend's
// zone (UTC+8) and are 0 when they do not parse.
Session sessionFromServer(const serverapi::Session& s);
// sessionFromDetail maps a session detail; times are Unix seconds (0 and below: unknown).
Session sessionFromDetail(const serverapi::SessionDetail& d);
// encodeSessionEnvironment is the environment's JSON, empty when there is none.
std::string encodeSessionEnvironment(const std::optional<serverapi::TandemSessionEnv>& env);
// parseDirectoryTime reads "2006-01-02 15:04:05" in the backend's zone as Unix milliseconds;
// nullopt when the text is not of that form or not a real date and time.
std::optional<int64_t> parseDirectoryTime(std::string_view text);

}  // namespace quillo::core::store
