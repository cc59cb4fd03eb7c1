// The conversation store: stored sessions and their history, kept as event groups (one group per
// run, whose id is the run id). The processor reaches the store of the bound account through this
// interface; InMemoryConversationStore serves before any account is bound, and in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quillo::core::store {

// ErrSessionNotFound is returned (possibly wrapped) for a session the store does not hold.
extern const base::Error ErrSessionNotFound;  // "session not found"
// ErrGroupNotFound: an append, commit or abort names a group that is not open.
extern const base::Error ErrGroupNotFound;  // "event group not found"
// ErrGroupExists: BeginGroup names a group that is already open or stored.
extern const base::Error ErrGroupExists;  // "event group already exists"
// ErrInvalidConfiguration: a request the store cannot accept (such as an environment that is not JSON).
extern const base::Error ErrInvalidConfiguration;  // "invalid store configuration"
// ErrStoreClosed: any operation after Close.
extern const base::Error ErrStoreClosed;  // "conversation store closed"

// DefaultSessionTitle is the title of a session that has none yet.
inline constexpr std::string_view DefaultSessionTitle = "新任务";

// Session is a stored session. Times are Unix milliseconds; Environment and Extra are raw JSON
// (empty when absent).
struct Session {
  std::string ID;
  std::string Title;
  std::string Type;
  std::string ProjectID;
  std::string DeviceID;
  std::string AgentID;
  std::string BuiltinAgentID;
  std::string SourceSessionID;
  int64_t GroupLength = 0;
  bool IsPinned = false;
  std::string ReadStatus;
  std::string DirectoryStatus;
  std::string ExecutionStatus;
  std::string ExecutionGroupID;
  std::string TerminalStatus;
  std::string TerminalGroupID;
  std::string LastReadGroupID;
  std::string Extra;
  std::string Membership;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string Environment;
};

// StartSessionRequest creates a session (empty SessionID) or fetches an existing one.
struct StartSessionRequest {
  std::string SessionID;
  std::string SessionType;
  std::string ProjectID;
  std::string AgentID;
  std::string BuiltinAgentID;
  std::string SourceSessionID;
  std::string Environment;  // raw JSON, may be empty
};

// SessionQuery selects one page of sessions. A Cursor (even an empty one) selects cursor paging;
// otherwise Offset paging. Limit and Offset count only when positive.
struct SessionQuery {
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::optional<std::string> Cursor;
  std::string Title;
  std::string ProjectID;
  std::string DeviceID;
  bool ExcludeAgent = false;
  std::vector<std::string> SessionTypes;
};

struct SessionPage {
  std::vector<Session> Items;
  int64_t Total = 0;
  bool HasMore = false;
  std::string NextCursor;
};

// EventRecord is one stored event of a session's history. Data is the event's raw JSON;
// CreatedAt is Unix milliseconds.
struct EventRecord {
  std::string EventType;
  std::string GroupID;
  std::string MessageID;
  std::string CommentStatus;
  std::string Data;
  int64_t CreatedAt = 0;
};

// EventPageQuery: group paging takes Limit (else LegacyLimit, else 20) groups from Cursor; event
// paging (the in-memory store) takes LegacyLimit events (all when not positive) from Offset.
struct EventPageQuery {
  int64_t Limit = 0;
  int64_t LegacyLimit = 0;
  int64_t Offset = 0;
  std::string Cursor;
};

struct EventPage {
  std::vector<EventRecord> Items;
  int64_t Total = 0;
  bool HasMore = false;
  std::string Cursor;
};

// RunPreparation is what a run needs of its stored session.
struct RunPreparation {
  Session StoredSession;
  std::string Environment;  // raw JSON
  std::string ResolvedAgentID;
  std::string WikiSnapshot;  // raw JSON
};

// TokenUsageRecord is the token usage of one run, as the store keeps it.
struct TokenUsageRecord {
  std::string RunID;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
};

// TerminalErrorDetail describes the error a failed run ended with.
struct TerminalErrorDetail {
  std::string Kind;
  std::string Type;
  std::string Code;
  std::string Message;
  std::vector<std::string> Chain;
  std::string Stack;
  friend bool operator==(const TerminalErrorDetail&, const TerminalErrorDetail&) = default;
};

// RunTerminalOutcome is how a run ended, as the run pipeline resolves it and reports it to the backend.
struct RunTerminalOutcome {
  std::string Status;  // "pending", "completed" or "failed"; empty before resolution
  std::string TerminalReason;
  std::optional<TerminalErrorDetail> ErrorDetail;
};

class ConversationStore {
 public:
  virtual ~ConversationStore() = default;

  // ---- sessions
  virtual base::Result<Session> StartSession(const base::Context& ctx, const StartSessionRequest& req) = 0;
  virtual base::Result<Session> GetSession(const base::Context& ctx, const std::string& sessionID) = 0;
  virtual base::Result<SessionPage> ListSessions(const base::Context& ctx, const SessionQuery& q) = 0;
  virtual base::Error SetSessionPinned(const base::Context& ctx, const std::string& sessionID,
                                       bool pinned) = 0;
  virtual base::Error SetSessionTitle(const base::Context& ctx, const std::string& sessionID,
                                      const std::string& title) = 0;
  virtual base::Error DeleteSession(const base::Context& ctx, const std::string& sessionID) = 0;
  virtual base::Result<RunPreparation> PrepareSessionForRun(const base::Context& ctx,
                                                            const std::string& sessionID) = 0;
  virtual base::Error ReportRunning(const base::Context& ctx, const std::string& sessionID,
                                    const std::string& groupID) = 0;

  // ---- history
  virtual base::Result<EventPage> ReadEventPage(const base::Context& ctx, const std::string& sessionID,
                                                const EventPageQuery& q) = 0;
  // ReadContinuation returns the committed events of the session's latest group.
  virtual base::Result<std::vector<EventRecord>> ReadContinuation(const base::Context& ctx,
                                                                  const std::string& sessionID) = 0;

  // ---- event groups: BeginGroup opens a group; AppendEvent adds to an open group (steer records
  // and token usage events included); CommitGroup appends the final event and stores the group;
  // AbortGroup drops an open group.
  virtual base::Error BeginGroup(const base::Context& ctx, const std::string& sessionID,
                                 const std::string& groupID) = 0;
  virtual base::Error AppendEvent(const base::Context& ctx, const std::string& sessionID,
                                  const std::string& groupID, const EventRecord& rec) = 0;
  virtual base::Error CommitGroup(const base::Context& ctx, const std::string& sessionID,
                                  const std::string& groupID, const EventRecord& final) = 0;
  virtual base::Error AbortGroup(const base::Context& ctx, const std::string& sessionID,
                                 const std::string& groupID) = 0;

  // ---- token usage of runs
  virtual base::Error RecordTokenUsage(const base::Context& ctx, const std::string& sessionID,
                                       const TokenUsageRecord& usage) = 0;

  virtual base::Error Close() = 0;
};

// GroupTombstoner hides a stored event group from a session's history.
class GroupTombstoner {
 public:
  virtual ~GroupTombstoner() = default;
  virtual base::Error TombstoneGroup(const base::Context& ctx, const std::string& sessionID,
                                     const std::string& groupID) = 0;
};

// SyncExecutionReporter is offered by stores that report a run's outcome to the backend; it waits
// for the backend, and the result says whether the backend confirmed the failure.
class SyncExecutionReporter {
 public:
  virtual ~SyncExecutionReporter() = default;
  virtual base::Result<bool> ReportExecutionFinishedSync(const base::Context& ctx,
                                                         const std::string& sessionID,
                                                         const std::string& runID,
                                                         const RunTerminalOutcome& outcome) = 0;
};

// IDGenerator makes session, group and message ids.
class IDGenerator {
 public:
  virtual ~IDGenerator() = default;
  virtual std::string NewSessionID() = 0;
  virtual std::string NewMessageID() = 0;
};

// NewDefaultGenerator: ids are decimal snowflake texts (time in milliseconds, a sequence).
std::shared_ptr<IDGenerator> NewDefaultGenerator();

// InMemoryConversationStore holds everything in memory; it tombstones groups and pages events
// (not groups).
class InMemoryConversationStore : public ConversationStore, public GroupTombstoner {
 public:
  explicit InMemoryConversationStore(std::shared_ptr<IDGenerator> ids = nullptr,
                                     const base::Clock* clock = nullptr);

  base::Result<Session> StartSession(const base::Context& ctx, const StartSessionRequest& req) override;
  base::Result<Session> GetSession(const base::Context& ctx, const std::string& sessionID) override;
  base::Result<SessionPage> ListSessions(const base::Context& ctx, const SessionQuery& q) override;
  base::Error SetSessionPinned(const base::Context& ctx, const std::string& sessionID, bool pinned) override;
  base::Error SetSessionTitle(const base::Context& ctx, const std::string& sessionID,
                              const std::string& title) override;
  base::Error DeleteSession(const base::Context& ctx, const std::string& sessionID) override;
  base::Result<RunPreparation> PrepareSessionForRun(const base::Context& ctx,
                                                    const std::string& sessionID) override;
  base::Error ReportRunning(const base::Context& ctx, const std::string& sessionID,
                            const std::string& groupID) override;
  base::Result<EventPage> ReadEventPage(const base::Context& ctx, const std::string& sessionID,
                                        const EventPageQuery& q) override;
  base::Result<std::vector<EventRecord>> ReadContinuation(const base::Context& ctx,
                                                          const std::string& sessionID) override;
  base::Error BeginGroup(const base::Context& ctx, const std::string& sessionID,
                         const std::string& groupID) override;
  base::Error AppendEvent(const base::Context& ctx, const std::string& sessionID, const std::string& groupID,
                          const EventRecord& rec) override;
  base::Error CommitGroup(const base::Context& ctx, const std::string& sessionID, const std::string& groupID,
                          const EventRecord& final) override;
  base::Error AbortGroup(const base::Context& ctx, const std::string& sessionID,
                         const std::string& groupID) override;
  base::Error RecordTokenUsage(const base::Context& ctx, const std::string& sessionID,
                               const TokenUsageRecord& usage) override;
  base::Error TombstoneGroup(const base::Context& ctx, const std::string& sessionID,
                             const std::string& groupID) override;
  base::Error Close() override;

  // For tests and diagnostics.
  std::vector<TokenUsageRecord> TokenUsage(const std::string& sessionID) const;
  bool GroupOpen(const std::string& sessionID, const std::string& groupID) const;

 private:
  struct group {
    std::string ID;
    std::vector<EventRecord> Events;
    bool Committed = false;
  };
  struct sessionData {
    Session Record;
    std::vector<group> Groups;  // committed, in commit order
    std::map<std::string, group> Active;
    std::set<std::string> Tombstones;
    std::vector<TokenUsageRecord> Usage;
  };
  int64_t nowMilli() const;
  base::Result<sessionData*> findLocked(const std::string& sessionID);

  std::shared_ptr<IDGenerator> ids_;
  const base::Clock* clock_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, sessionData> sessions_;
  std::vector<std::string> order_;  // creation order
};

}  // namespace quillo::core::store
