// The conversation store: stored sessions and their history, kept as event groups (one group per
// run, whose id is the run id). The rest of the server reaches the store of the bound account
// through ConversationStore; InMemoryConversationStore (memory_store.h) serves before any account
// is bound. A store, a repository and a reporter name their optional capabilities themselves
// (Tombstoner(), Snapshotter(), DetailKeeper(), Sync()): null when they have none.
//
// Event groups follow one set of rules in every implementation:
//   - BeginGroup, AppendEvent and AbortGroup return the context's error when it has ended.
//   - BeginGroup of a group that is already open fails with ErrGroupNotActive naming the group
//     (and keeps it open with what it buffered); the session need not exist, and several groups of
//     a session may be open at once.
//   - AppendEvent to a group that is not open fails with the bare ErrGroupNotActive; a transient
//     event ("error", "warning", "component.content") sent to an open group is dropped, not an
//     error; every other record is buffered with its GroupID set to the group.
//   - CommitGroup appends its final record first when that has an event type or data, then makes
//     the group history; committing a group that is not open with an empty final record succeeds.
//   - AbortGroup drops the open group; aborting one that is not open succeeds.
//   - Open groups live in memory only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/shared_text.h"
#include "quillo/core/serverapi/execution.h"

namespace quillo::core::store {

// ErrInvalidConversationStoreConfig: a store built without a part it needs, or a session
// environment it cannot read.
extern const base::Error ErrInvalidConversationStoreConfig;  // "invalid conversation store config"
// ErrSessionNotFound: a lookup of a session the store does not hold.
extern const base::Error ErrSessionNotFound;  // "session not found"
// ErrGroupNotActive: AppendEvent to a group that is not open, and BeginGroup of one that is.
extern const base::Error ErrGroupNotActive;  // "group not active"

// DefaultSessionTitle is the title of a new session.
inline constexpr std::string_view DefaultSessionTitle = "新任务";

// Message statuses of stored records.
inline constexpr int8_t MessageStatusLive = 0;
inline constexpr int8_t MessageStatusDeleted = 1;

// EventRecord is one stored event. Data is the event's JSON payload, kept verbatim and shared by
// the copies of the record (a record read from the history holds the stored item's own bytes);
// CreatedAt is Unix milliseconds (0: unknown). Seq is the record's position in a read result
// (writers leave it 0).
struct EventRecord {
  int64_t Seq = 0;
  std::string EventType;
  std::string GroupID;
  std::string MessageID;
  int8_t MessageStatus = MessageStatusLive;
  std::string CommentStatus;
  base::SharedText Data;
  int64_t CreatedAt = 0;
  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

namespace rollout {
struct RolloutItem;
}

// RecordPtr is a stored record as a continuation read shares it: the stored item itself (rollout.h),
// its content inside it, never changed once handed out, and not copied into another form. Its place
// in the list that holds it is its Seq. A store may hand out the same one for the same stored item
// at the same place of the continuation, so that a reader can keep what it made of it by its address.
using RecordPtr = std::shared_ptr<const rollout::RolloutItem>;

// SharedRecordList is a continuation's records as one list its readers share, never changed while
// anyone holds it. Lineage names the list's line of growth: two lists of one lineage (other than
// 0, which names none) hold the same records at their start, the later one followed by the
// records stored since, so that a reader of the earlier one reads only those.
struct SharedRecordList {
  std::shared_ptr<const std::vector<RecordPtr>> Records;  // never null
  uint64_t Lineage = 0;
};

// NewLineage is a lineage no other list of the process has had.
uint64_t NewLineage();

// Session is a stored session; every call hands out a fresh copy. Times are Unix milliseconds
// (0: unknown); Extra and Environment are raw JSON (empty when absent).
struct Session {
  std::string ID;
  std::string Title;
  std::string CreatorID;
  std::string CompanyID;
  std::string Type;
  std::string ProjectID;
  std::string DeviceID;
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
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string Environment;
  std::string Membership;
  friend bool operator==(const Session&, const Session&) = default;
};

// SessionEnvironment is the client's description of a session's environment, raw JSON.
struct SessionEnvironment {
  std::string Raw;
};

// StartSessionRequest creates a session (empty SessionID) or opens the named one.
struct StartSessionRequest {
  std::string SessionID;
  std::string SessionType;
  std::string ProjectID;
  std::string AgentID;
  std::string BuiltinAgentID;
  std::string FromSessionID;
  SessionEnvironment Environment;
};

// RunPreparation is what a run needs of its stored session.
struct RunPreparation {
  store::Session Session;
  std::string Environment;  // raw JSON of the run environment
  std::string ResolvedAgentID;
  std::string WikiSnapshot;  // raw JSON
};

// SessionQuery selects one page of sessions. A Cursor (even an empty one) selects cursor paging,
// none selects offset paging.
struct SessionQuery {
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::optional<std::string> Cursor;
  std::string Title;
  std::vector<std::string> SessionTypes;
  std::string DeviceID;
  std::string ProjectID;
  bool ExcludeAgent = false;
};

struct SessionPage {
  std::vector<Session> Items;
  int64_t Total = 0;
  bool HasMore = false;
  std::string NextCursor;
};

// EventReadMode names a way of reading events ("full"); carried, not read by the stores.
using EventReadMode = std::string;

struct EventPageQuery {
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string Cursor;
  int64_t LegacyLimit = 0;
  EventReadMode Mode;
};

struct EventPage {
  std::vector<EventRecord> Items;
  int64_t Total = 0;
  bool HasMore = false;
  std::string Cursor;  // where the next page starts
};

// MessageRole is "user" or "assistant".
using MessageRole = std::string;
inline constexpr std::string_view RoleUser = "user";
inline constexpr std::string_view RoleAssistant = "assistant";

// Message is one display message aggregated from stored events.
struct Message {
  std::string ID;
  std::string GroupID;
  MessageRole Role;
  std::string Content;
  int8_t Status = MessageStatusLive;
  int64_t CreatedAt = 0;  // Unix milliseconds
  friend bool operator==(const Message&, const Message&) = default;
};

struct MessageQuery {
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string Cursor;  // carried, not read by the stores
};

struct MessagePage {
  std::vector<Message> Items;
  int64_t Total = 0;
  bool HasMore = false;
  std::string NextCursor;  // always empty
};

// TokenUsageRecord is the token usage of one run.
struct TokenUsageRecord {
  std::string RunID;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
};

using serverapi::RunTerminalOutcome;
using serverapi::TerminalErrorDetail;

// SessionReader reads stored sessions.
class SessionReader {
 public:
  virtual ~SessionReader() = default;
  virtual base::Result<Session> GetSession(const base::Context& ctx, const std::string& sessionID) = 0;
  virtual base::Result<SessionPage> ListSessions(const base::Context& ctx, const SessionQuery& q) = 0;
  virtual base::Result<RunPreparation> PrepareSessionForRun(const base::Context& ctx,
                                                            const std::string& sessionID) = 0;
};

// SessionRepository keeps stored sessions.
class SessionDetailKeeper;
class SessionRepository : public SessionReader {
 public:
  // DetailKeeper is the repository's keeper of what it read, or null when it keeps nothing.
  virtual SessionDetailKeeper* DetailKeeper() { return nullptr; }
  virtual base::Result<Session> StartSession(const base::Context& ctx, const StartSessionRequest& req) = 0;
  virtual base::Error SetSessionPinned(const base::Context& ctx, const std::string& sessionID,
                                       bool pinned) = 0;
  virtual base::Error DeleteSession(const base::Context& ctx, const std::string& sessionID) = 0;
};

// SessionDetailKeeper is a repository that keeps what it read of a session for the runs that
// follow; the store above it tells it what this process did to the session.
class SessionDetailKeeper {
 public:
  virtual ~SessionDetailKeeper() = default;
  // ReadAhead reads the session now, so that its next run finds it read (a session just created).
  virtual base::Error ReadAhead(const base::Context& ctx, const std::string& sessionID) = 0;
  // KeepsDetail: what a read ahead would read is kept already (the create answered it).
  virtual bool KeepsDetail(const std::string& sessionID) = 0;
  // NoteWritten: this process wrote to the session at `at`.
  virtual void NoteWritten(const std::string& sessionID, base::Time at) = 0;
};

// ExecutionReporter tells the backend that a run of a group is running.
class SyncExecutionReporter;
class ExecutionReporter {
 public:
  virtual ~ExecutionReporter() = default;
  // Sync is the reporter's synchronous report of a run's end, or null when it has none.
  virtual SyncExecutionReporter* Sync() { return nullptr; }
  virtual base::Error ReportRunning(const base::Context& ctx, const std::string& sessionID,
                                    const std::string& groupID) = 0;
};

class ActiveGroupSnapshotter;
class GroupTombstoner;
class ConversationStore : public SessionRepository, public ExecutionReporter {
 public:
  // Its optional capabilities, null when it has none: hiding a stored group, the snapshot of an
  // open one.
  virtual GroupTombstoner* Tombstoner() { return nullptr; }
  virtual ActiveGroupSnapshotter* Snapshotter() { return nullptr; }
  // ---- event groups (the rules at the top of this file)
  virtual base::Error AbortGroup(const base::Context& ctx, const std::string& sessionID,
                                 const std::string& groupID) = 0;
  virtual base::Error AppendEvent(const base::Context& ctx, const std::string& sessionID,
                                  const std::string& groupID, const EventRecord& rec) = 0;
  virtual base::Error BeginGroup(const base::Context& ctx, const std::string& sessionID,
                                 const std::string& groupID) = 0;
  virtual base::Error Close() = 0;
  virtual base::Error CommitGroup(const base::Context& ctx, const std::string& sessionID,
                                  const std::string& groupID, const EventRecord& final) = 0;

  // ---- history
  // ReadContinuation is the history a new run continues from.
  virtual base::Result<std::vector<EventRecord>> ReadContinuation(const base::Context& ctx,
                                                                  const std::string& sessionID) = 0;
  // ReadSharedContinuation is ReadContinuation with the records shared as stored items (by default
  // each made anew of its record: a message or group id that is not a positive decimal is 0).
  virtual base::Result<std::vector<RecordPtr>> ReadSharedContinuation(const base::Context& ctx,
                                                                      const std::string& sessionID);
  // ReadSharedRecordList is ReadSharedContinuation as a shared list (by default of no lineage).
  virtual base::Result<SharedRecordList> ReadSharedRecordList(const base::Context& ctx, const std::string& sessionID);
  // ReleaseSharedRecords lets go of what the shared reads of the session kept (its runtime was
  // retired): its next read makes its records anew. By default nothing is kept.
  virtual void ReleaseSharedRecords(const std::string& sessionID) { (void)sessionID; }
  // ReadEventPage is a page of stored events for display, hidden injected records left out.
  virtual base::Result<EventPage> ReadEventPage(const base::Context& ctx, const std::string& sessionID,
                                                const EventPageQuery& q) = 0;
  // ReadMessages is a page of the messages aggregated from the continuation.
  virtual base::Result<MessagePage> ReadMessages(const base::Context& ctx, const std::string& sessionID,
                                                 const MessageQuery& q) = 0;

  // ---- what the request processor keeps beside the history
  virtual base::Error SetSessionTitle(const base::Context& ctx, const std::string& sessionID,
                                      const std::string& title) = 0;
  virtual base::Error RecordTokenUsage(const base::Context& ctx, const std::string& sessionID,
                                       const TokenUsageRecord& usage) = 0;
};

// SyncExecutionReporter reports how a run ended and waits for the backend; the result says
// whether the backend confirmed a failure.
class SyncExecutionReporter {
 public:
  virtual ~SyncExecutionReporter() = default;
  virtual base::Result<bool> ReportExecutionFinishedSync(const base::Context& ctx,
                                                         const std::string& sessionID,
                                                         const std::string& groupID,
                                                         const RunTerminalOutcome& outcome) = 0;
};

// ActiveGroupSnapshotter copies what an open group has buffered so far.
class ActiveGroupSnapshotter {
 public:
  virtual ~ActiveGroupSnapshotter() = default;
  virtual base::Result<std::vector<EventRecord>> SnapshotActiveGroup(const base::Context& ctx,
                                                                     const std::string& sessionID,
                                                                     const std::string& groupID) = 0;
};

// GroupTombstoner hides a stored event group from a session's history.
class GroupTombstoner {
 public:
  virtual ~GroupTombstoner() = default;
  virtual base::Error TombstoneGroup(const base::Context& ctx, const std::string& sessionID,
                                     const std::string& groupID) = 0;
};

// isTransientEventType: events of these types ("error", "warning", "component.content") are
// never stored.
bool isTransientEventType(std::string_view eventType);

// withoutHiddenSystemInjectRecords keeps, in order, the records that are not hidden injected
// context.
std::vector<EventRecord> withoutHiddenSystemInjectRecords(std::vector<EventRecord> records);

// logSkippedEventType notes at debug level that a transient event was not stored
// ("component.content" silently).
void logSkippedEventType(const base::Context& ctx, std::string_view eventType);

// parseDecimalID parses a positive decimal id; label names it in the errors ("group_id",
// "message_id").
base::Result<int64_t> parseDecimalID(std::string_view text, std::string_view label);

// normalizeDecimalID strips leading zeros from a digit string ("000" gives "0").
base::Result<std::string> normalizeDecimalID(std::string_view text);

// compareDecimalIDs orders decimal ids numerically, whatever their length: -1, 0 or 1. A text
// that is not a decimal id counts as the empty text.
int compareDecimalIDs(std::string_view a, std::string_view b);

// pageBounds clamps an offset and a limit (not above 0: everything) to n items: [begin, end).
std::pair<int64_t, int64_t> pageBounds(int64_t offset, int64_t limit, int64_t n);

// aggregateMessages turns a session's continuation into its display messages.
std::vector<Message> aggregateMessages(const std::vector<EventRecord>& records);

// pageMessages pages aggregated messages by Offset and Limit.
MessagePage pageMessages(std::vector<Message> messages, const MessageQuery& q);

}  // namespace quillo::core::store
