// StoreDataSource is the memory pipeline's read-only view of the user's conversations: which
// finished sessions may be distilled now (with counters of why the others were passed over), the
// facts of one session, a session's newest message id (its watermark) and its stored events, cut
// at a watermark when asked. It reads through a session reader and an event reader that the
// server implements over its conversation store, and keeps an in-process set of excluded session
// ids so that the pipeline's own phase sessions never become sources while they run.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "quillo/memory/stage1.h"

namespace quillo::memory::source {

constexpr std::string_view JSONRecordPackage(const void*) { return "source"; }

// The session types of ordinary conversations (the only ones listed as candidates) and of a
// memory-import session (found by the single-session lookup only).
inline constexpr std::string_view SessionTypeClient = "tandem_client";
inline constexpr std::string_view SessionTypeClientProject = "tandem_client_project";
inline constexpr std::string_view SessionTypeMemoryImport = "tandem_memory_import";

// SessionQuery asks the session reader for one page.
struct SessionQuery {
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string Cursor;  // the previous page's NextCursor; empty for the first page
  std::vector<std::string> SessionTypes;
  std::string DeviceID;  // empty for any device
  bool ExcludeAgent = false;
  friend bool operator==(const SessionQuery&, const SessionQuery&) = default;
};

// SessionInfo is one session as the reader reports it.
struct SessionInfo {
  std::string ID;
  std::string Type;
  int64_t GroupLength = 0;  // event groups, i.e. turns
  std::string ExecutionStatus;
  std::optional<base::Time> UpdatedAt;  // absent when the session has no change time
  std::string WorkspaceDir;
  std::string RolloutPath;  // the session's local rollout log; empty when unknown
};

struct SessionPage {
  std::vector<SessionInfo> Items;
  bool HasMore = false;
  std::string NextCursor;
};

// EventRecord is one stored session event: its type, group and message ids (decimal texts, the
// message id possibly empty) and its JSON payload, kept as sent.
struct EventRecord {
  std::string EventType;
  std::string GroupID;
  std::string MessageID;
  std::string Data;
  friend bool operator==(const EventRecord&, const EventRecord&) = default;
  static constexpr std::string_view kRecordName = "EventRecord";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("event_type", s.EventType);
    v("group_id", s.GroupID);
    v("message_id", s.MessageID);
    v("data", s.Data, base::record::Raw | base::record::OmitEmpty);
  }
};
// EventRecordInput is an event as the source hands it on: the record unchanged.
using EventRecordInput = EventRecord;

// SessionReader lists the account's sessions page by page.
class SessionReader {
 public:
  virtual ~SessionReader() = default;
  virtual base::Result<SessionPage> ListSessions(const base::Context& ctx, const SessionQuery& query) = 0;
};

// SessionLookup finds one session by id; none when the session is unknown.
class SessionLookup {
 public:
  virtual ~SessionLookup() = default;
  virtual base::Result<std::optional<SessionInfo>> GetSession(const base::Context& ctx,
                                                              const std::string& id) = 0;
};

// EventReader reads a session's stored events, oldest first; how many a limit of 0 yields is the
// reader's business.
class EventReader {
 public:
  virtual ~EventReader() = default;
  virtual base::Result<std::vector<EventRecord>> ReadEventRecordsContext(const base::Context& ctx,
                                                                         const std::string& sessionID,
                                                                         int64_t limit, int64_t offset) = 0;
};

// SessionEventsFetcher hands out a session's stored events.
class SessionEventsFetcher {
 public:
  virtual ~SessionEventsFetcher() = default;
  virtual base::Result<std::vector<EventRecordInput>> FetchEvents(const base::Context& ctx,
                                                                  const std::string& sessionID) = 0;
};

// CandidateScan is a candidate listing with its counters; on a failed page request Err is set,
// Sessions is empty and Stats holds what was counted before.
struct CandidateScan {
  std::vector<SourceSession> Sessions;
  CandidateScanStats Stats;
  base::Error Err;
};

struct StoreDataSourceDeps {
  SessionReader* Sessions = nullptr;  // required
  // Lookup finds single sessions; without it a lookup scans one large page of Sessions.
  SessionLookup* Lookup = nullptr;
  EventReader* Events = nullptr;       // required
  const base::Clock* Clock = nullptr;  // null: the system clock
};

// StoreDataSource may be called from any number of tasks at once. The readers must outlive it.
class StoreDataSource : public Stage1CandidateSource, public SessionEventsFetcher {
 public:
  explicit StoreDataSource(StoreDataSourceDeps deps);

  // ExcludeSession keeps a session out of every listing and lookup until it is released; blank ids
  // are ignored. Ids are kept as given.
  void ExcludeSession(const std::string& id);
  void ReleaseExcludedSession(const std::string& id);

  // SourceSession is the facts of one session that may feed memory; none when it is unknown,
  // excluded or of another type. Reader errors come back unchanged.
  base::Result<std::optional<memory::SourceSession>> SourceSession(const base::Context& ctx,
                                                                   const std::string& id);

  // ScanCandidates lists the sessions that may be distilled now, newest first, with the counters
  // of the scan.
  CandidateScan ScanCandidates(const base::Context& ctx, const CandidateFilter& filter);

  // Stage1CandidateSource.
  base::Result<std::vector<memory::SourceSession>> ListCandidates(const base::Context& ctx,
                                                                  const CandidateFilter& filter) override;
  std::optional<base::Result<CandidateListing>> ListCandidatesWithStats(
      const base::Context& ctx, const CandidateFilter& filter) override;
  // MaxMessageID is the largest message id among the session's events; empty when none has one.
  base::Result<std::string> MaxMessageID(const base::Context& ctx, const std::string& sessionID) override;

  // SessionEventsFetcher.
  base::Result<std::vector<EventRecordInput>> FetchEvents(const base::Context& ctx,
                                                          const std::string& sessionID) override;
  // FetchEventsThrough is FetchEvents cut at a watermark (FilterEventsThrough).
  base::Result<std::vector<EventRecordInput>> FetchEventsThrough(const base::Context& ctx,
                                                                 const std::string& sessionID,
                                                                 std::string_view watermark);

 private:
  bool excluded(const std::string& id) const;
  base::Time now() const;

  StoreDataSourceDeps deps_;
  mutable std::mutex mu_;  // guards excluded_ only
  std::set<std::string, std::less<>> excluded_;
};

// FilterEventsThrough keeps, in their order, the events of every group whose largest message id
// is not above the watermark; groups without any message id are dropped. The watermark must be
// one of the events' message ids.
base::Result<std::vector<EventRecordInput>> FilterEventsThrough(const std::vector<EventRecordInput>& events,
                                                                std::string_view watermark);

namespace internal {
// normalizedFilter applies the defaults (unless Configured) and bounds of a candidate filter.
CandidateFilter normalizedFilter(const CandidateFilter& filter);
}  // namespace internal

}  // namespace quillo::memory::source
