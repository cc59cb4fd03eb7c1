// CloudSessionRepository keeps a bound account's sessions in the backend's session directory: it
// holds no state of its own and turns each session operation into one directory call, mapping the
// directory's records to stored sessions.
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

class CloudSessionRepository : public SessionRepository {
 public:
  // clock (null: the real clock) stamps a new session the directory answered without times. A
  // repository without a directory fails every call with ErrInvalidConversationStoreConfig.
  explicit CloudSessionRepository(std::shared_ptr<serverapi::SessionDirectoryAPI> api,
                                  const base::Clock* clock = nullptr);

  // StartSession opens the session named by req.SessionID (nothing is created then), or creates
  // one with the client's environment; a create answer without an id is ErrSessionNotFound.
  base::Result<Session> StartSession(const base::Context& ctx, const StartSessionRequest& req) override;
  // GetSession is the session's detail; an answer without an id is ErrSessionNotFound.
  base::Result<Session> GetSession(const base::Context& ctx, const std::string& sessionID) override;
  // ListSessions pages by the directory's cursor when q.Cursor is set (Total 0, HasMore while the
  // directory gives a next cursor), else by offset against the directory's total.
  base::Result<SessionPage> ListSessions(const base::Context& ctx, const SessionQuery& q) override;
  // PrepareSessionForRun is the detail with its run environment and wiki snapshot as JSON (the
  // text null when the detail has none). A detail GetSession read less than DetailFreshFor ago
  // (session/start opening the session) is taken as it stands, once: the session's first run does
  // not wait for the directory to say again what it has just said. A detail read for a run is not
  // kept for the next one: the run itself moves the session's update time, which the next run's
  // cache-expiry snipping reads.
  base::Result<RunPreparation> PrepareSessionForRun(const base::Context& ctx,
                                                    const std::string& sessionID) override;
  base::Error SetSessionPinned(const base::Context& ctx, const std::string& sessionID, bool pinned) override;
  base::Error DeleteSession(const base::Context& ctx, const std::string& sessionID) override;

  static constexpr base::Duration DetailFreshFor = std::chrono::seconds(30);

 private:
  base::Result<serverapi::SessionDetail> detail(const base::Context& ctx, const std::string& sessionID);
  void keep(const serverapi::SessionDetail& d);
  std::optional<serverapi::SessionDetail> fresh(const std::string& sessionID);
  void forget(const std::string& sessionID);

  std::shared_ptr<serverapi::SessionDirectoryAPI> api_;
  const base::Clock* clock_;
  struct readDetail {
    serverapi::SessionDetail detail;
    base::Time at;
  };
  std::mutex mu_;
  std::map<std::string, readDetail> details_;  // the details read, by session id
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
