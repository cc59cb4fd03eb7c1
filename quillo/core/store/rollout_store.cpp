#include "quillo/core/store/rollout_store.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"
#include "base/shared_prefix.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quillo/core/store/rollout/capabilities.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::store {

namespace {

// Events a page asks the rollout store for when the query names no size: counted in groups.
constexpr int64_t kDefaultEventPageGroups = 20;

// rolloutItemFromRecord is the rollout item a buffered record is written as.
base::Result<rollout::RolloutItem> rolloutItemFromRecord(const std::string& sessionID,
                                                         const EventRecord& rec) {
  auto id = parseDecimalID(rec.MessageID, "message_id");
  if (!id) return std::unexpected(id.error());
  auto group = parseDecimalID(rec.GroupID, "group_id");
  if (!group) return std::unexpected(group.error());
  return rollout::RolloutItem{.ID = *id,
                              .SessionID = sessionID,
                              .GroupID = *group,
                              .Type = rec.EventType,
                              .Content = rec.Data,
                              .Status = rec.MessageStatus,
                              .CreateTime = rec.CreatedAt};
}

// recordFromItem is a stored item as a record at place seq of a result; the record's data is the
// item's content itself, not a copy of it (a published item never changes).
EventRecord recordFromItem(const rollout::ItemPtr& it, int64_t seq) {
  return EventRecord{.Seq = seq,
                     .EventType = it->Type,
                     .GroupID = std::to_string(it->GroupID),
                     .MessageID = std::to_string(it->ID),
                     .MessageStatus = it->Status,
                     .Data = base::SharedText::Within(it, &it->Content),
                     .CreatedAt = it->CreateTime};
}

// recordsFromItems turns stored items back into records, Seq numbering their place in the result.
std::vector<EventRecord> recordsFromItems(std::span<const rollout::ItemPtr> items) {
  std::vector<EventRecord> out;
  out.reserve(items.size());
  for (const rollout::ItemPtr& it : items) {
    if (!it) continue;
    out.push_back(recordFromItem(it, static_cast<int64_t>(out.size())));
  }
  return out;
}

// runEventRecord: rec is one of a run's events as the run pipeline stores them, which name their
// run at the top (the user's input is stored as it came, and other groups' events name none).
bool runEventRecord(const EventRecord& rec) {
  if (rec.EventType == "user.input") return false;
  auto members = base::json::Members(rec.Data);
  if (!members) return false;
  for (const auto& m : *members)
    if (m.key == "run_id") return true;
  return false;
}

// endInterruptedRuns ends, as an interrupted run is stored, each run among records whose group
// holds its events but not its end. The log commits a run's group whole, its end included, so such
// a group lost its last lines to damage (a torn tail cut back): without an end a client would show
// a run that never ended.
std::vector<EventRecord> endInterruptedRuns(std::vector<EventRecord> records) {
  std::vector<EventRecord> out;
  out.reserve(records.size());
  std::optional<bool> run;  // of the current group: known at its first record that is not the input
  bool ended = false;
  auto closeGroup = [&] {
    if (!run.value_or(false) || ended || out.empty()) return;
    const std::string group = out.back().GroupID;
    const int64_t at = out.back().CreatedAt;
    const std::string id = base::json::Quote(group);
    const std::string ids = R"("group_id":)" + id + R"(,"id":)" + id;
    out.push_back(EventRecord{.EventType = "run.end",
                              .GroupID = group,
                              .Data = "{" + ids + R"(,"run_id":)" + id + "}",
                              .CreatedAt = at});
    out.push_back(EventRecord{.EventType = "force.stop",
                              .GroupID = group,
                              .Data = "{" + ids + R"(,"reason":"interrupted","run_id":)" + id + "}",
                              .CreatedAt = at});
  };
  for (EventRecord& rec : records) {
    if (!out.empty() && out.back().GroupID != rec.GroupID) {
      closeGroup();
      run.reset();
      ended = false;
    }
    if (!run && rec.EventType != "user.input") run = runEventRecord(rec);
    ended = ended || rec.EventType == "run.end";
    out.push_back(std::move(rec));
  }
  closeGroup();
  return out;
}

class rolloutConversationStore final : public ConversationStore,
                                       public SyncExecutionReporter,
                                       public ActiveGroupSnapshotter,
                                       public GroupTombstoner {
 public:
  SyncExecutionReporter* Sync() override { return this; }
  ActiveGroupSnapshotter* Snapshotter() override { return this; }
  GroupTombstoner* Tombstoner() override { return this; }
  explicit rolloutConversationStore(RolloutConversationStoreConfig cfg)
      : cfg_(std::move(cfg)),
        clock_(cfg_.Clock ? cfg_.Clock : &base::RealClock()),
        keeper_(cfg_.Sessions->DetailKeeper()),
        created_(cfg_.Rollout->Capabilities().CreatedSessions) {
    // Flushes hang off a context of their own: no caller's cancellation reaches them, only Close.
    auto [ctx, cancel] = base::WithCancel(cfg_.Lifetime);
    cancelFlush_ = std::move(cancel);
    flushTasks_.emplace(ctx);
  }

  ~rolloutConversationStore() override {
    // A store dropped without Close still ends and joins its flushes before its parts go.
    cancelFlush_();
    waitFlushes();
    flushTasks_->Close();
  }

  // ---- sessions: the repository's answers, unchanged
  base::Result<Session> StartSession(const base::Context& ctx, const StartSessionRequest& req) override;
  base::Result<Session> GetSession(const base::Context& ctx, const std::string& sessionID) override {
    return cfg_.Sessions->GetSession(ctx, sessionID);
  }
  base::Result<SessionPage> ListSessions(const base::Context& ctx, const SessionQuery& q) override {
    return cfg_.Sessions->ListSessions(ctx, q);
  }
  base::Result<RunPreparation> PrepareSessionForRun(const base::Context& ctx,
                                                    const std::string& sessionID) override {
    return cfg_.Sessions->PrepareSessionForRun(ctx, sessionID);
  }
  base::Error SetSessionPinned(const base::Context& ctx, const std::string& sessionID, bool pinned) override {
    return cfg_.Sessions->SetSessionPinned(ctx, sessionID, pinned);
  }
  base::Error DeleteSession(const base::Context& ctx, const std::string& sessionID) override;

  // ---- run state
  base::Error ReportRunning(const base::Context& ctx, const std::string& sessionID,
                            const std::string& groupID) override {
    if (!cfg_.Reporter) return {};
    return cfg_.Reporter->ReportRunning(ctx, sessionID, groupID);
  }
  base::Result<bool> ReportExecutionFinishedSync(const base::Context& ctx, const std::string& sessionID,
                                                 const std::string& groupID,
                                                 const RunTerminalOutcome& outcome) override;

  // ---- event groups
  base::Error AbortGroup(const base::Context& ctx, const std::string& sessionID,
                         const std::string& groupID) override;
  base::Error AppendEvent(const base::Context& ctx, const std::string& sessionID, const std::string& groupID,
                          const EventRecord& rec) override;
  base::Error BeginGroup(const base::Context& ctx, const std::string& sessionID,
                         const std::string& groupID) override;
  base::Error Close() override;
  base::Error CommitGroup(const base::Context& ctx, const std::string& sessionID, const std::string& groupID,
                          const EventRecord& final) override;
  base::Result<std::vector<EventRecord>> SnapshotActiveGroup(const base::Context& ctx,
                                                             const std::string& sessionID,
                                                             const std::string& groupID) override;
  base::Error TombstoneGroup(const base::Context& ctx, const std::string& sessionID,
                             const std::string& groupID) override;

  // ---- history
  base::Result<std::vector<EventRecord>> ReadContinuation(const base::Context& ctx,
                                                          const std::string& sessionID) override;
  // The records are the rollout store's own items: the next read hands out the same one while the
  // item is still stored (an item never changes; a log rewritten by a restore, a compaction or a
  // tombstone gives other items or places).
  base::Result<std::vector<RecordPtr>> ReadSharedContinuation(const base::Context& ctx,
                                                              const std::string& sessionID) override;
  // The list is the one kept for the session: a read after an append asks the rollout store for
  // the items appended since the last read only, and adds them to the list (in place while no
  // reader holds it); the lineage changes when the items at the start are not those of the last
  // read.
  base::Result<SharedRecordList> ReadSharedRecordList(const base::Context& ctx, const std::string& sessionID) override;
  void ReleaseSharedRecords(const std::string& sessionID) override {
    std::lock_guard g(sharedMu_);
    dropSharedLocked(sessionID);
  }
  base::Result<EventPage> ReadEventPage(const base::Context& ctx, const std::string& sessionID,
                                        const EventPageQuery& q) override;
  base::Result<MessagePage> ReadMessages(const base::Context& ctx, const std::string& sessionID,
                                         const MessageQuery& q) override;

  // Titles belong to the session directory, which the backend titles itself, and token usage is
  // not part of a session's history: this store keeps neither.
  base::Error SetSessionTitle(const base::Context& ctx, const std::string&, const std::string&) override {
    return ctx.Err();
  }
  base::Error RecordTokenUsage(const base::Context& ctx, const std::string&,
                               const TokenUsageRecord&) override {
    return ctx.Err();
  }

 private:
  // sharedRecords is the list of one session's items its last shared read handed out (the items
  // themselves, as the rollout store holds them: no other form of them is made). Where the rollout
  // store hands out its own list of the continuation, that list is handed on and not kept (the
  // store extends it in place while no one else holds it): only which list it was and how many
  // records it held are; else records is a list of their own, kept to go on from.
  struct sharedRecords {
    std::shared_ptr<std::vector<RecordPtr>> records = std::make_shared<std::vector<RecordPtr>>();
    std::weak_ptr<const std::vector<RecordPtr>> storeList;  // the store's list handed on last
    size_t storeCount = 0;                                  // how many records it held then
    rollout::ContinuationMark mark;  // where the read that made them ended
    uint64_t lineage = 0;
    uint64_t lastRead = 0;
    int64_t bytes = 0;  // of the items' content
    // list is the records to change, with room for more: the kept list itself while no reader
    // holds it, else a copy. A session's records grow by a few a run: the list grows by a
    // sixteenth when it must, since doubling would leave up to half of a long one's unused.
    std::vector<RecordPtr>& list(size_t more) { return base::AppendTo(records, more); }
    void add(std::span<const rollout::ItemPtr> items) {
      std::vector<RecordPtr>& l = list(items.size());
      for (const rollout::ItemPtr& it : items) {
        if (!it) continue;
        l.push_back(it);
        bytes += static_cast<int64_t>(it->Content.size());
      }
    }
  };
  std::mutex sharedMu_;
  std::unordered_map<std::string, sharedRecords> shared_;
  void dropSharedLocked(const std::string& sessionID) {
    if (auto it = shared_.find(sessionID); it != shared_.end()) {
      sharedBytes_ -= it->second.bytes;
      shared_.erase(it);
    }
  }
  uint64_t sharedReads_ = 0;
  int64_t sharedBytes_ = 0;
  // evictSharedLocked lets go of the sessions read least lately past the bounds of what is kept.
  void evictSharedLocked();
  using groupMap = std::map<std::string, std::vector<EventRecord>>;

  // filled is rec as the group buffers it: a message id and a creation time when it has none.
  EventRecord filled(const EventRecord& rec, const std::string& groupID) const;
  // appendLocked buffers rec in the open group; false when rec is transient and was dropped (the
  // caller notes that once mu_ is released).
  base::Result<bool> appendLocked(const std::string& sessionID, const std::string& groupID, EventRecord rec);
  void startFlush(const std::string& sessionID, const std::string& groupID);
  // flushEnded logs a failed flush and tells LoopEnded.
  void flushEnded(const std::string& sessionID, const std::string& groupID, const base::Error& err);
  // waitFlushes waits until every continuation flush has ended.
  void waitFlushes();
  // startReadAhead reads a new session ahead for its first run.
  void startReadAhead(const std::string& sessionID);

  const RolloutConversationStoreConfig cfg_;
  const base::Clock* const clock_;
  SessionDetailKeeper* const keeper_;             // the repository, when it keeps details
  rollout::CreatedSessionMarker* const created_;  // the history, when it learns of new sessions

  std::mutex mu_;
  std::map<std::string, groupMap> active_;  // open groups by session

  std::mutex flushMu_;
  bool flushClosed_ = false;
  int flushesPending_ = 0;  // continuation flushes not yet ended
  std::condition_variable flushesDone_;
  std::optional<base::Signal> closeDone_;
  base::Error closeErr_;
  base::CancelFunc cancelFlush_;
  // Last: its tasks use everything above, so it goes first.
  std::optional<base::TaskGroup> flushTasks_;
};

base::Error rolloutConversationStore::DeleteSession(const base::Context& ctx, const std::string& sessionID) {
  if (auto err = cfg_.Sessions->DeleteSession(ctx, sessionID)) return err;
  {
    std::lock_guard g(sharedMu_);
    dropSharedLocked(sessionID);
  }
  if (auto* remover = cfg_.Rollout->Capabilities().Remover) {
    // The session is gone from the directory: leftover local files are only a cost.
    if (auto err = remover->RemoveSession(ctx, sessionID)) {
      rer_over::pkg::logs::WithContext(ctx)->Errorf("delete session %s: remove local rollout data: %v",
                                                    sessionID, err.Text());
    }
  }
  return {};
}

base::Result<bool> rolloutConversationStore::ReportExecutionFinishedSync(const base::Context& ctx,
                                                                         const std::string& sessionID,
                                                                         const std::string& groupID,
                                                                         const RunTerminalOutcome& outcome) {
  if (cfg_.FlushGroup || cfg_.FlushGroupThen) startFlush(sessionID, groupID);
  auto* sync = cfg_.Reporter ? cfg_.Reporter->Sync() : nullptr;
  if (!sync) return false;
  return sync->ReportExecutionFinishedSync(ctx, sessionID, groupID, outcome);
}

void rolloutConversationStore::startFlush(const std::string& sessionID, const std::string& groupID) {
  if (!cfg_.FlushGroupThen) {
    std::lock_guard g(flushMu_);
    // Started under flushMu_, so that Close, once it has set flushClosed_, waits for every flush.
    if (flushClosed_) return;
    (void)flushTasks_->Go([this, sessionID, groupID](const base::Context& parent) {
      auto [ctx, cancel] = base::WithTimeout(parent, kTerminalGroupFlushTimeout, *clock_);
      base::Error err = cfg_.FlushGroup(ctx, sessionID, groupID);
      cancel();
      flushEnded(sessionID, groupID, err);
    });
    return;
  }
  {
    // Counted under flushMu_, so that Close, once it has set flushClosed_, waits for every flush.
    std::lock_guard g(flushMu_);
    if (flushClosed_) return;
    ++flushesPending_;
  }
  // Outside the lock: done may run at once, on this thread.
  auto [ctx, cancel] = base::WithTimeout(flushTasks_->Ctx(), kTerminalGroupFlushTimeout, *clock_);
  cfg_.FlushGroupThen(ctx, sessionID, groupID, [this, sessionID, groupID, cancel](base::Error err) {
    cancel();
    flushEnded(sessionID, groupID, err);
    std::lock_guard g(flushMu_);
    if (--flushesPending_ == 0) flushesDone_.notify_all();
  });
}

void rolloutConversationStore::flushEnded(const std::string& sessionID, const std::string& groupID,
                                          const base::Error& err) {
  if (err) {
    rer_over::pkg::logs::WithFields({"session_id", sessionID, "group_id", groupID, "reason", err.Text()})
        ->Warn("rollout: async flush terminal group failed");
  }
  if (cfg_.LoopEnded) cfg_.LoopEnded("terminal group flush", err);
}

void rolloutConversationStore::waitFlushes() {
  std::unique_lock g(flushMu_);
  flushesDone_.wait(g, [this] { return flushesPending_ == 0; });
}

void rolloutConversationStore::startReadAhead(const std::string& sessionID) {
  std::lock_guard g(flushMu_);
  if (flushClosed_) return;
  (void)flushTasks_->Go([this, sessionID](const base::Context& parent) {
    auto [ctx, cancel] = base::WithTimeout(parent, kTerminalGroupFlushTimeout, *clock_);
    if (auto err = keeper_->ReadAhead(ctx, sessionID)) {
      rer_over::pkg::logs::WithFields({"session_id", sessionID, "reason", err.Text()})
          ->Debug("read new session ahead failed");
    }
    cancel();
  });
}

base::Result<Session> rolloutConversationStore::StartSession(const base::Context& ctx,
                                                             const StartSessionRequest& req) {
  auto started = cfg_.Sessions->StartSession(ctx, req);
  if (!started || !req.SessionID.empty()) return started;
  // A session the directory has just created holds no history anywhere but here (unless it was
  // made from another session), and its first run needs its detail: unless the create answered it,
  // it is read now, while the client has yet to start that run.
  if (created_ && req.FromSessionID.empty()) created_->MarkCreated(started->ID);
  if (keeper_ && !keeper_->KeepsDetail(started->ID)) startReadAhead(started->ID);
  return started;
}

base::Error rolloutConversationStore::Close() {
  std::unique_lock l(flushMu_);
  if (closeDone_) {
    base::Signal done = *closeDone_;
    l.unlock();
    done.Wait();
    l.lock();
    return closeErr_;
  }
  flushClosed_ = true;
  closeDone_.emplace();
  l.unlock();

  cancelFlush_();
  base::Error err = cfg_.OnClose ? cfg_.OnClose() : base::Error{};
  waitFlushes();
  flushTasks_->Wait();

  l.lock();
  closeErr_ = err;
  closeDone_->Fire();
  return err;
}

EventRecord rolloutConversationStore::filled(const EventRecord& rec, const std::string& groupID) const {
  EventRecord out = rec;
  if (out.MessageID.empty()) out.MessageID = cfg_.IDGen->NewMessageID();
  if (out.CreatedAt == 0) out.CreatedAt = base::UnixMilli(clock_->Now());
  out.GroupID = groupID;
  return out;
}

base::Result<bool> rolloutConversationStore::appendLocked(const std::string& sessionID,
                                                          const std::string& groupID, EventRecord rec) {
  auto s = active_.find(sessionID);
  if (s == active_.end()) return std::unexpected(ErrGroupNotActive);
  auto grp = s->second.find(groupID);
  if (grp == s->second.end()) return std::unexpected(ErrGroupNotActive);
  if (isTransientEventType(rec.EventType)) return false;
  grp->second.push_back(std::move(rec));
  return true;
}

base::Error rolloutConversationStore::BeginGroup(const base::Context& ctx, const std::string& sessionID,
                                                 const std::string& groupID) {
  if (auto err = ctx.Err()) return err;
  if (auto id = parseDecimalID(groupID, "group_id"); !id) return id.error();
  std::lock_guard g(mu_);
  auto& open = active_[sessionID];
  if (open.contains(groupID)) return base::Errorf("%w: %s", ErrGroupNotActive, groupID);
  open.emplace(groupID, std::vector<EventRecord>{});
  return {};
}

base::Error rolloutConversationStore::AppendEvent(const base::Context& ctx, const std::string& sessionID,
                                                  const std::string& groupID, const EventRecord& rec) {
  if (auto err = ctx.Err()) return err;
  if (auto id = parseDecimalID(groupID, "group_id"); !id) return id.error();
  EventRecord e = filled(rec, groupID);
  base::Result<bool> stored;
  {
    std::lock_guard g(mu_);
    stored = appendLocked(sessionID, groupID, std::move(e));
  }
  if (!stored) return stored.error();
  if (!*stored) logSkippedEventType(ctx, rec.EventType);
  return {};
}

base::Error rolloutConversationStore::CommitGroup(const base::Context& ctx, const std::string& sessionID,
                                                  const std::string& groupID, const EventRecord& final) {
  if (auto err = ctx.Err()) return err;
  if (auto id = parseDecimalID(groupID, "group_id"); !id) return id.error();
  const bool withFinal = !final.EventType.empty() || !final.Data.empty();
  std::optional<EventRecord> last;
  if (withFinal) last = filled(final, groupID);

  std::vector<EventRecord> records;
  bool skipped = false;
  {
    std::lock_guard g(mu_);
    // The final record and the taking under one lock: nobody sees the group ended and still open.
    if (last) {
      auto stored = appendLocked(sessionID, groupID, std::move(*last));
      if (!stored) return stored.error();
      skipped = !*stored;
    }
    if (auto s = active_.find(sessionID); s != active_.end()) {
      if (auto grp = s->second.find(groupID); grp != s->second.end()) {
        records = std::move(grp->second);
        s->second.erase(grp);
      }
      if (s->second.empty()) active_.erase(s);
    }
  }
  if (skipped) logSkippedEventType(ctx, final.EventType);

  // The group has left the open set: a record that cannot be written drops the whole group.
  std::vector<rollout::RolloutItem> items;
  items.reserve(records.size());
  for (const EventRecord& rec : records) {
    auto item = rolloutItemFromRecord(sessionID, rec);
    if (!item) return item.error();
    items.push_back(std::move(*item));
  }
  if (items.empty()) return {};
  if (auto err = cfg_.Rollout->Append(ctx, items)) return err;
  if (keeper_) keeper_->NoteWritten(sessionID, clock_->Now());
  return {};
}

base::Error rolloutConversationStore::AbortGroup(const base::Context& ctx, const std::string& sessionID,
                                                 const std::string& groupID) {
  if (auto err = ctx.Err()) return err;
  std::lock_guard g(mu_);
  if (auto s = active_.find(sessionID); s != active_.end()) {
    s->second.erase(groupID);
    if (s->second.empty()) active_.erase(s);
  }
  return {};
}

base::Result<std::vector<EventRecord>> rolloutConversationStore::SnapshotActiveGroup(
    const base::Context& ctx, const std::string& sessionID, const std::string& groupID) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  std::lock_guard g(mu_);
  auto s = active_.find(sessionID);
  if (s == active_.end()) return std::vector<EventRecord>{};
  auto grp = s->second.find(groupID);
  if (grp == s->second.end()) return std::vector<EventRecord>{};
  return grp->second;
}

base::Error rolloutConversationStore::TombstoneGroup(const base::Context& ctx, const std::string& sessionID,
                                                     const std::string& groupID) {
  if (auto err = ctx.Err()) return err;
  auto id = parseDecimalID(groupID, "group_id");
  if (!id) return id.error();
  base::Error err = cfg_.Rollout->TombstoneGroup(ctx, sessionID, *id);
  if (base::Is(err, rollout::ErrBackendUnavailable)) {
    // The local mark is what hides the group; the syncer's next scan drops it in the cloud.
    rer_over::pkg::logs::WithContext(ctx)
        ->WithFields({"session_id", sessionID, "group_id", groupID})
        ->Warn("rollout: tombstone drop notify failed; syncer scan will self-heal");
    return {};
  }
  return err;
}

base::Result<std::vector<EventRecord>> rolloutConversationStore::ReadContinuation(
    const base::Context& ctx, const std::string& sessionID) {
  auto items = cfg_.Rollout->UntilLastCompact(ctx, sessionID);
  if (!items) return std::unexpected(items.error());
  return recordsFromItems(*items);
}

base::Result<std::vector<RecordPtr>> rolloutConversationStore::ReadSharedContinuation(
    const base::Context& ctx, const std::string& sessionID) {
  auto list = ReadSharedRecordList(ctx, sessionID);
  if (!list) return std::unexpected(list.error());
  return *list->Records;
}

base::Result<SharedRecordList> rolloutConversationStore::ReadSharedRecordList(const base::Context& ctx,
                                                                              const std::string& sessionID) {
  for (;;) {
    rollout::ContinuationMark since;
    {
      std::lock_guard g(sharedMu_);
      if (auto it = shared_.find(sessionID); it != shared_.end()) since = it->second.mark;
    }
    auto read = cfg_.Rollout->UntilLastCompactSince(ctx, sessionID, since);
    if (!read) return std::unexpected(read.error());
    std::lock_guard g(sharedMu_);
    sharedRecords& kept = shared_[sessionID];
    // Another read of the session went on meanwhile: the items are after a mark no longer kept.
    if (!read->Whole && kept.mark != since) continue;
    const bool keptStoreList = kept.storeCount > 0 || !kept.storeList.expired();
    if (!read->Whole && !read->List && keptStoreList) {
      // The records to go on from were the store's list, not kept: the next read is a whole one.
      kept.mark = {};
      continue;
    }
    kept.lastRead = ++sharedReads_;
    sharedBytes_ -= kept.bytes;
    if (read->List) {
      // The store's own list of the continuation is handed on instead of a list of these records.
      const std::vector<RecordPtr>& list = *read->List;
      size_t from = 0;
      if (!read->Whole) {
        from = keptStoreList ? kept.storeCount : kept.records->size();
      } else {
        // A whole read goes on in the lineage when its list is the one handed on last, grown.
        const std::vector<RecordPtr>& before = *kept.records;
        const bool goesOn =
            keptStoreList
                ? kept.storeList.lock() == read->List && kept.storeCount <= list.size()
                : before.size() <= list.size() && std::equal(before.begin(), before.end(), list.begin());
        if (kept.lineage == 0 || !goesOn) kept.lineage = NewLineage();
        kept.bytes = 0;
      }
      for (size_t i = from; i < list.size(); ++i)
        if (list[i]) kept.bytes += static_cast<int64_t>(list[i]->Content.size());
      kept.records = std::make_shared<std::vector<RecordPtr>>();
      kept.storeList = read->List;
      kept.storeCount = list.size();
      kept.mark = read->Mark;
      sharedBytes_ += kept.bytes;
      SharedRecordList out{.Records = read->List, .Lineage = kept.lineage};
      evictSharedLocked();
      return out;
    }
    // The records the last read handed out were the store's list, which is not read here (the store
    // may be extending it in place): a list made now goes on from it only when it held none.
    const size_t handedCount = kept.storeCount;
    kept.storeList.reset();
    kept.storeCount = 0;
    if (read->Whole) {
      // The list goes on in its lineage when it begins with every item of the last read.
      const std::shared_ptr<const std::vector<RecordPtr>> before = kept.records;
      kept.records = std::make_shared<std::vector<RecordPtr>>();
      kept.bytes = 0;
      kept.add(read->Items);
      const bool goesOn = keptStoreList
                              ? handedCount == 0
                              : before->size() <= kept.records->size() &&
                                    std::equal(before->begin(), before->end(), kept.records->begin());
      if (kept.lineage == 0 || !goesOn) kept.lineage = NewLineage();
    } else {
      kept.add(read->Items);
    }
    kept.mark = read->Mark;
    sharedBytes_ += kept.bytes;
    SharedRecordList out{.Records = kept.records, .Lineage = kept.lineage};
    evictSharedLocked();
    return out;
  }
}

void rolloutConversationStore::evictSharedLocked() {
  // The sessions a user works in at once are few, and their records are kept within the bound of
  // the local store's own snapshots (128 MiB of data); an older session's records are made again.
  constexpr size_t keptSessions = 8;
  constexpr int64_t keptBytes = int64_t(128) << 20;
  while (!shared_.empty() && (shared_.size() > keptSessions || sharedBytes_ > keptBytes)) {
    auto oldest = std::min_element(shared_.begin(), shared_.end(), [](const auto& a, const auto& b) {
      return a.second.lastRead < b.second.lastRead;
    });
    sharedBytes_ -= oldest->second.bytes;
    shared_.erase(oldest);
  }
}

base::Result<EventPage> rolloutConversationStore::ReadEventPage(const base::Context& ctx,
                                                                const std::string& sessionID,
                                                                const EventPageQuery& q) {
  int64_t groups = q.Limit > 0 ? q.Limit : (q.LegacyLimit > 0 ? q.LegacyLimit : kDefaultEventPageGroups);
  auto page = cfg_.Rollout->Query(
      ctx, rollout::RolloutQuery{.SessionID = sessionID,
                                 .Limit = static_cast<int>(std::min<int64_t>(groups, INT_MAX)),
                                 .Cursor = q.Cursor});
  if (!page) return std::unexpected(page.error());
  std::vector<EventRecord> shown =
      withoutHiddenSystemInjectRecords(endInterruptedRuns(recordsFromItems(page->Items)));
  for (size_t i = 0; i < shown.size(); ++i) shown[i].Seq = static_cast<int64_t>(i);
  EventPage out;
  out.Total = page->Total > 0 ? page->Total : static_cast<int64_t>(shown.size());
  out.Items = std::move(shown);
  out.HasMore = page->HasMore;
  out.Cursor = page->NextCursor;
  return out;
}

base::Result<MessagePage> rolloutConversationStore::ReadMessages(const base::Context& ctx,
                                                                 const std::string& sessionID,
                                                                 const MessageQuery& q) {
  auto records = ReadContinuation(ctx, sessionID);
  if (!records) return std::unexpected(records.error());
  return pageMessages(aggregateMessages(*records), q);
}

}  // namespace

base::Result<std::unique_ptr<ConversationStore>> NewRolloutConversationStore(
    RolloutConversationStoreConfig cfg) {
  if (!cfg.Sessions) {
    return std::unexpected(
        base::Errorf("%w: sessions repository is required", ErrInvalidConversationStoreConfig));
  }
  if (!cfg.Rollout) {
    return std::unexpected(base::Errorf("%w: rollout store is required", ErrInvalidConversationStoreConfig));
  }
  if (!cfg.IDGen) cfg.IDGen = idgen::NewDefaultGenerator();
  return std::make_unique<rolloutConversationStore>(std::move(cfg));
}

}  // namespace quillo::core::store
