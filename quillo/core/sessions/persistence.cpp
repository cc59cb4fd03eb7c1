// Run event writes through the registry's persistence cursors, and the IM compaction group that
// is written only when nothing else was.
#include "base/fmt.h"
#include "base/json.h"
#include "quillo/core/sessions/registry.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::sessions {

base::Result<std::unique_lock<std::mutex>> lockSessionPersistence(const Session* s) {
  std::shared_ptr<sessionPersistenceCursor> cursor;
  if (s) {
    std::shared_lock g(s->mu);
    cursor = s->persistence;
  }
  if (!cursor) return std::unexpected(ErrNoPersistenceCursor);
  // The lock keeps the cursor alive: cursors are dropped only by the registry's Clear, which
  // leaves the sessions holding them untouched.
  return std::unique_lock<std::mutex>(cursor->mu);
}

base::Result<store::EventRecord> storeEventRecord(const RunUIEvent& ev) {
  auto data = ev.MarshalJSON();
  if (!data) return std::unexpected(base::Errorf("encode store event %s: %w", ev.Type, data.error()));
  if (auto err = base::json::Valid(*data))
    return std::unexpected(base::Errorf("encode store event %s: %w", ev.Type, err));
  store::EventRecord rec;
  rec.EventType = ev.Type;
  rec.Data = std::move(*data);
  const int64_t created = EventCreateTimeOf(ev);
  rec.CreatedAt = created > 0 ? created : 0;
  return rec;
}

namespace {

// normalizedEventRecord is storeEventRecord of an event normalizeRunEvent gave: its JSON, which
// that wrote or checked, is one object already and is not read again.
store::EventRecord normalizedEventRecord(const RunUIEvent& ev) {
  store::EventRecord rec;
  rec.EventType = ev.Type;
  rec.Data = ev.Body.empty() ? std::string("{}") : ev.Body;
  rec.CreatedAt = ev.CreateTime > 0 ? ev.CreateTime : 0;
  return rec;
}

}  // namespace

base::Result<RunUIEvent> RuntimeSessionRegistry::appendRunEventRecord(const base::Context& ctx,
                                                                      store::ConversationStore* store,
                                                                      const std::string& sessionID,
                                                                      const std::string& runID,
                                                                      const RunUIEvent& ev, base::Time at) {
  auto normalized = normalizeRunEvent(runID, ev);
  if (!normalized) return normalized;
  auto rec = normalizedEventRecord(*normalized);
  if (at != base::Time{}) rec.CreatedAt = base::UnixMilli(at);
  auto cursor = persistenceCursor(sessionID);
  if (!cursor) return std::unexpected(cursor.error());
  std::lock_guard g((*cursor)->mu);
  if (store) {
    if (auto err = store->AppendEvent(ctx, sessionID, runID, rec))
      return std::unexpected(err);
  }
  ++(*cursor)->version;
  return normalized;
}

base::Result<RunUIEvent> RuntimeSessionRegistry::SaveRunEvent(const base::Context& ctx,
                                                              store::ConversationStore* store,
                                                              const std::string& sessionID,
                                                              const std::string& runID,
                                                              const RunUIEvent& ev) {
  return appendRunEventRecord(ctx, store, sessionID, runID, ev, base::Time{});
}

base::Result<RunUIEvent> RuntimeSessionRegistry::SaveRunEventAt(const base::Context& ctx,
                                                                store::ConversationStore* store,
                                                                const std::string& sessionID,
                                                                const std::string& runID,
                                                                const RunUIEvent& ev, base::Time at) {
  return appendRunEventRecord(ctx, store, sessionID, runID, ev, at);
}

base::Error RuntimeSessionRegistry::BeginRunGroup(const base::Context& ctx, store::ConversationStore* store,
                                                  const std::string& sessionID, const std::string& groupID) {
  return store ? store->BeginGroup(ctx, sessionID, groupID) : base::Error{};
}

base::Error RuntimeSessionRegistry::AbortRunGroup(const base::Context& ctx, store::ConversationStore* store,
                                                  const std::string& sessionID, const std::string& groupID) {
  return store ? store->AbortGroup(ctx, sessionID, groupID) : base::Error{};
}

base::Result<RunUIEvent> RuntimeSessionRegistry::CommitRunGroup(const base::Context& ctx,
                                                                store::ConversationStore* store,
                                                                const std::string& sessionID,
                                                                const std::string& runID,
                                                                const RunUIEvent& terminal) {
  auto normalized = normalizeRunEvent(runID, terminal);
  if (!normalized) return normalized;
  const store::EventRecord rec = normalizedEventRecord(*normalized);
  auto cursor = persistenceCursor(sessionID);
  if (!cursor) return std::unexpected(cursor.error());
  std::lock_guard g((*cursor)->mu);
  if (store) {
    if (auto err = store->CommitGroup(ctx, sessionID, runID, rec))
      return std::unexpected(err);
  }
  ++(*cursor)->version;
  return normalized;
}

base::Result<IMCompactSnapshot> RuntimeSessionRegistry::snapshotEventRecordsForIMCompact(
    const base::Context& ctx, store::ConversationStore* store, const std::string& sessionID) {
  IMCompactSnapshot out;
  if (auto s = Get(sessionID)) out.Session = *s;
  auto cursor = persistenceCursor(sessionID);
  if (!cursor) return std::unexpected(cursor.error());
  out.Cursor = *cursor;
  bool running = false;
  {
    std::lock_guard g(out.Cursor->mu);
    out.Version = out.Cursor->version;
    running = out.Session && out.Session->IsRunInProgress();
  }
  if (running) return out;  // no records, Unchanged false
  if (!store) return std::unexpected(ErrConversationStoreUnavailable);
  auto records = store->ReadContinuation(ctx, sessionID);
  if (!records) return std::unexpected(records.error());
  out.Records = std::move(*records);
  std::lock_guard g(out.Cursor->mu);
  out.Unchanged = out.Cursor->version == out.Version && (!out.Session || !out.Session->IsRunInProgress());
  return out;
}

namespace {

// abortIMCompactGroup runs also when ctx ended: an unfinished group must not stay open.
void abortIMCompactGroup(const base::Context& ctx, store::ConversationStore* store,
                         const std::string& sessionID, const std::string& groupID) {
  if (auto err = store->AbortGroup(base::WithoutCancel(ctx), sessionID, groupID)) {
    rer_over::pkg::logs::WithFields({"session_id", sessionID, "group_id", groupID})
        ->WithError(err)
        ->Warn("abort unfinished IM compact group failed");
  }
}

base::Error commitIMCompactGroup(const base::Context& ctx, store::ConversationStore* store,
                                 const std::string& sessionID, const std::string& groupID,
                                 const std::optional<RunUIEvent>& start, const std::optional<RunUIEvent>& end,
                                 const std::vector<RunUIEvent>& further) {
  if (!start || !end || start->Empty() || end->Empty())
    return base::New("IM compact group requires start and end events");
  std::vector<store::EventRecord> records;
  records.reserve(further.size() + 2);
  for (const RunUIEvent* ev : {&*start, &*end}) {
    auto rec = storeEventRecord(*ev);
    if (!rec) return rec.error();
    records.push_back(std::move(*rec));
  }
  for (const auto& ev : further) {
    auto rec = storeEventRecord(ev);
    if (!rec) return rec.error();
    records.push_back(std::move(*rec));
  }
  if (!store) return base::New("IM compact group requires atomic group storage");
  if (auto err = store->BeginGroup(ctx, sessionID, groupID)) return err;
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    if (auto err = store->AppendEvent(ctx, sessionID, groupID, records[i])) {
      abortIMCompactGroup(ctx, store, sessionID, groupID);
      return err;
    }
  }
  if (auto err = store->CommitGroup(ctx, sessionID, groupID, records.back())) {
    abortIMCompactGroup(ctx, store, sessionID, groupID);
    return err;
  }
  return {};
}

}  // namespace

base::Result<bool> RuntimeSessionRegistry::CommitIMCompactGroupIfUnchanged(
    const base::Context& ctx, store::ConversationStore* store, const std::string& sessionID,
    const std::shared_ptr<Session>& expected, const std::shared_ptr<sessionPersistenceCursor>& cursor,
    uint64_t version, const std::string& groupID, const std::optional<RunUIEvent>& start,
    const std::optional<RunUIEvent>& end, const std::vector<RunUIEvent>& further) {
  if (!cursor) return false;
  std::shared_ptr<Session> current;
  if (auto s = Get(sessionID)) current = *s;
  std::lock_guard g(cursor->mu);
  std::shared_ptr<sessionPersistenceCursor> registered;
  {
    std::lock_guard pg(persistMu_);
    if (auto it = persistCursors_.find(sessionID); it != persistCursors_.end()) registered = it->second;
  }
  const bool unchanged = registered == cursor && (!expected || expected == current) &&
                         (!current || !current->IsRunInProgress()) && cursor->version == version;
  if (!unchanged) return false;
  if (auto err = commitIMCompactGroup(ctx, store, sessionID, groupID, start, end, further))
    return std::unexpected(err);
  ++cursor->version;
  return true;
}

}  // namespace quillo::core::sessions
