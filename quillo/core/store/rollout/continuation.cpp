// Continuation reads from the local copy, and the restore that merges cloud items into
// the local log by an atomic rewrite.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "quillo/core/store/rollout/local_store.h"

namespace quillo::core::store::rollout {

namespace {

base::Error badContinuationSessionID(const std::string& session) {
  if (ValidSessionID(session)) return {};
  return base::Errorf("%w: invalid session id %q", ErrInvalidArgument, session);
}

struct continuationReadState {
  bool Restored = false;
  bool Incomplete = false;
  int64_t LastCloudTail = 0;
  static constexpr std::string_view kRecordName = "continuationReadState";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("restored", s.Restored);
    v("incomplete", s.Incomplete);
    v("last_cloud_tail", s.LastCloudTail);
  }
};

// continuationCovered: the local copy holds the session's continuation (read state in the read
// slot: {"restored":…,"incomplete":…,"last_cloud_tail":…}).
bool continuationCovered(std::string_view readState, std::span<const ItemPtr> items, const TombstoneSet& tombs) {
  if (readState.empty()) return !items.empty();
  auto state = base::record::Decode<continuationReadState>(readState);
  if (!state) return false;
  const bool restored = state->Restored, incomplete = state->Incomplete;
  const int64_t tail = state->LastCloudTail;
  if (incomplete) return false;
  if (items.empty()) return restored;
  if (tail <= 0 || tombs.contains(tail)) return true;
  // From the end: the items are in group order, so a covered tail is found among the last ones
  // instead of after every item of a long session.
  return std::any_of(items.rbegin(), items.rend(), [&](const ItemPtr& it) { return it->GroupID >= tail; });
}

std::vector<ItemPtr> withoutTombstoned(std::vector<ItemPtr> items, const TombstoneSet& tombs) {
  if (tombs.empty()) return items;
  std::erase_if(items, [&](const ItemPtr& it) { return tombs.contains(it->GroupID); });
  return items;
}

// rolloutItemLess orders a rebuilt log: group id, then create time, then id.
bool rolloutItemLess(const ItemPtr& a, const ItemPtr& b) {
  if (a->GroupID != b->GroupID) return a->GroupID < b->GroupID;
  if (a->CreateTime != b->CreateTime) return a->CreateTime < b->CreateTime;
  return a->ID < b->ID;
}

}  // namespace

base::Result<LocalRolloutStore::ContinuationLoad> LocalRolloutStore::readContinuationLocked(
    const std::string& session, const ContinuationMark& since) {
  if (removedSession(session)) return std::unexpected(ErrSessionRemoved);
  auto size = statRolloutLocked(session, "stat rollout");
  if (!size) return std::unexpected(size.error());
  if (*size < 0) {
    dropSnapshotLocked(session);
    dropGroupIDsLocked(session);
    return ContinuationLoad{};
  }
  if (*size < kLargeRolloutBytes) {
    auto loaded = loadSnapshotLocked(session);
    if (!loaded) return std::unexpected(loaded.error());
    Snapshot& snap = **loaded;
    const size_t start = continuationStartLocked(snap);
    const std::span<const ItemPtr> all = std::span<const ItemPtr>(snap.items).subspan(start);
    // The snapshot the mark was read from, only grown since, with the continuation where it began:
    // the reader holds its first items, and is given the others.
    const bool goesOn = since.Version != 0 && since.Version == snap.version && since.Start == start &&
                        since.End <= snap.items.size();
    const size_t from = goesOn ? since.End : start;
    // A snapshot that is not cached (grown past the cache) is made anew by the next read.
    const bool cached = cachedSnapshotLocked(session) == *loaded;
    return ContinuationLoad{
        .held = *loaded,
        .items =
            std::vector<ItemPtr>(snap.items.begin() + static_cast<std::ptrdiff_t>(from), snap.items.end()),
        .list = start == 0 && snap.tombs.empty() ? snap.items.Shared() : nullptr,
        .all = all,
        .tombs = snap.tombs,
        .known = *size == 0 || !snap.items.empty(),
        .whole = !goesOn,
        .mark = cached ? ContinuationMark{.Version = snap.version, .Start = start, .End = snap.items.size()}
                       : ContinuationMark{}};
  }
  dropSnapshotLocked(session);
  auto items = loadContinuationItemsStreamingLocked(session);
  if (!items) return std::unexpected(items.error());
  int64_t latest = *size;
  if (items->empty()) {
    auto info = fs_->Stat(sessionFile(session, kRolloutFile));
    if (!info) return std::unexpected(Classify(info.error(), "stat recovered rollout"));
    latest = info->size;
  }
  auto tombs = loadTombstonesLocked(session);
  if (!tombs) return std::unexpected(tombs.error());
  const bool known = !items->empty() || latest == 0;
  ContinuationLoad load{.held = nullptr, .items = std::move(*items), .all = {}, .tombs = std::move(*tombs), .known = known};
  load.all = load.items;
  return load;
}

base::Result<std::vector<ItemPtr>> LocalRolloutStore::loadContinuationItemsStreamingLocked(
    const std::string& session) {
  if (base::Error err = recoverAppendLocked(session)) return std::unexpected(err);
  std::vector<ItemPtr> items;
  auto opened = fs_->OpenFile(sessionFile(session, kRolloutFile), O_RDONLY, 0);
  if (!opened) {
    if (IsNotExist(opened.error())) return items;
    return std::unexpected(Classify(opened.error(), "open rollout continuation"));
  }
  base::Error err = ReadRolloutJSONL(
      **opened,
      [&](RolloutItem&& item) -> base::Error {
        // Only the continuation is held: a compact point releases everything before it.
        if (IsSuccessfulCompactPoint(&item)) items.clear();
        if (!items.empty()) item.SessionID.ShareFrom(items.back()->SessionID);
        items.push_back(std::make_shared<const RolloutItem>(std::move(item)));
        return {};
      },
      badLineLogger(session));
  (void)(*opened)->Close();
  if (err) return std::unexpected(err);
  return items;
}

base::Result<std::vector<ItemPtr>> LocalRolloutStore::UntilLastCompact(const base::Context& ctx,
                                                                       const std::string& sessionID) {
  if (base::Error err = badContinuationSessionID(sessionID)) return std::unexpected(err);
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return std::unexpected(held.error());
  auto load = readContinuationLocked(sessionID, {});
  if (!load) return std::unexpected(load.error());
  return withoutTombstoned(std::move(load->items), load->tombs);
}

base::Result<ContinuationSince> LocalRolloutStore::UntilLastCompactSince(const base::Context& ctx,
                                                                         const std::string& sessionID,
                                                                         const ContinuationMark& since) {
  if (base::Error err = badContinuationSessionID(sessionID)) return std::unexpected(err);
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return std::unexpected(held.error());
  auto load = readContinuationLocked(sessionID, since);
  if (!load) return std::unexpected(load.error());
  return ContinuationSince{.Items = withoutTombstoned(std::move(load->items), load->tombs),
                           .Whole = load->whole,
                           .Mark = load->mark,
                           .List = std::move(load->list)};
}

base::Result<LocalRolloutStore::ContinuationRead> LocalRolloutStore::ReadContinuationCache(
    const base::Context& ctx, const std::string& sessionID, const ContinuationMark& since) {
  if (base::Error err = badContinuationSessionID(sessionID)) return std::unexpected(err);
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return std::unexpected(held.error());
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  auto load = readContinuationLocked(sessionID, since);
  if (!load) return std::unexpected(load.error());
  if (!load->known) return ContinuationRead{};
  auto meta = loadMetaLocked(sessionID);
  if (!meta) return std::unexpected(meta.error());
  if (!continuationCovered(meta->Read, load->all, load->tombs)) return ContinuationRead{};
  return ContinuationRead{.Items = withoutTombstoned(std::move(load->items), load->tombs),
                          .Covered = true,
                          .Whole = load->whole,
                          .Mark = load->mark,
                          .List = std::move(load->list)};
}

LocalRolloutStore::RestoreResult LocalRolloutStore::RestoreContinuation(const base::Context& ctx,
                                                                        const std::string& sessionID,
                                                                        std::span<const ItemPtr> cloudItems) {
  RestoreResult out;
  if (base::Error err = badContinuationSessionID(sessionID)) {
    out.Err = err;
    return out;
  }
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  if (removedSession(sessionID)) {
    out.Err = ErrSessionRemoved;
    return out;
  }
  if (base::Error err = ctx.Err()) {
    out.Err = err;
    return out;
  }
  // A restore always leaves the folder (its read mark at least), so it makes it to lock it.
  auto held = lockSessionLocked(ctx, sessionID, true);
  if (!held) {
    out.Err = held.error();
    return out;
  }
  auto merged = mergeCloudItemsLocked(ctx, sessionID, cloudItems);
  if (!merged) {
    out.Err = merged.error();
    return out;
  }
  out.RestoredGroupIDs = std::move(merged->newGroupIDs);
  auto meta = loadMetaLocked(sessionID);
  if (!meta) {
    out.Err = meta.error();
    return out;
  }
  meta->Read = std::string(kRestoredReadState);
  if (base::Error err = storeMetaLocked(sessionID, std::move(*meta))) {
    out.Err = err;
    return out;
  }
  out.Items = withoutTombstoned(ItemsAfterLastCompact(merged->snap->items), merged->snap->tombs);
  return out;
}

base::Result<LocalRolloutStore::MergeResult> LocalRolloutStore::mergeCloudItemsLocked(
    const base::Context& ctx, const std::string& session, std::span<const ItemPtr> cloudItems) {
  auto loaded = loadSnapshotLocked(session);
  if (!loaded) return std::unexpected(loaded.error());
  SnapshotPtr snap = *loaded;
  std::unordered_set<int64_t> ids;
  ids.reserve(snap->items.size() + cloudItems.size());
  for (const ItemPtr& it : snap->items) ids.insert(it->ID);
  std::vector<ItemPtr> added;
  std::set<int64_t> groups;
  for (const ItemPtr& c : cloudItems) {
    if (!c || snap->tombs.contains(c->GroupID) || ids.contains(c->ID)) continue;
    base::Error err = c->Validate();
    // A cloud item of another session would be written into this session's log.
    if (!err && c->SessionID != session)
      err = base::Errorf("%w: session id %q differs from %q", ErrInvalidArgument, c->SessionID, session);
    if (err)
      return std::unexpected(
          base::Errorf("validate restored item %d in group %d: %w", c->ID, c->GroupID, err));
    // The snapshot keeps the item as the rebuilt log gives it back.
    std::string line;
    if (base::Error encErr = EncodeJSONL(*c, line))
      return std::unexpected(Classify(encErr, "encode rollout line"));
    auto written = DecodeJSONLLine(line);
    if (!written) return std::unexpected(Classify(written.error(), "encode rollout line"));
    ids.insert(c->ID);
    groups.insert(c->GroupID);
    if (!added.empty()) written->SessionID.ShareFrom(added.back()->SessionID);
    else if (!snap->items.empty()) written->SessionID.ShareFrom(snap->items.back()->SessionID);
    added.push_back(std::make_shared<const RolloutItem>(std::move(*written)));
  }
  if (added.empty() && !snap->items.empty()) return MergeResult{.snap = snap};
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  std::vector<ItemPtr> items = snap->items.list();
  items.insert(items.end(), added.begin(), added.end());
  std::stable_sort(items.begin(), items.end(), rolloutItemLess);
  if (base::Error err = ensureMetaLocked(session)) return std::unexpected(err);
  if (base::Error err = rewriteRolloutFileLocked(session, items)) {
    dropSnapshotLocked(session);
    return std::unexpected(err);
  }
  dropGroupIDsLocked(session);
  auto next = std::make_shared<Snapshot>();
  next->items = std::move(items);
  next->tombs = snap->tombs;
  next = cacheSnapshotLocked(session, std::move(next));
  return MergeResult{.snap = std::move(next),
                     .newGroupIDs = std::vector<int64_t>(groups.begin(), groups.end())};
}

base::Error LocalRolloutStore::rewriteRolloutFileLocked(const std::string& session,
                                                        std::span<const ItemPtr> items) {
  const std::string tmp = sessionFile(session, kRolloutTmpFile);
  auto opened = fs_->OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opened) return Classify(opened.error(), "create rollout tmp");
  std::unique_ptr<File> f = std::move(*opened);
  bool open = true;
  auto fail = [&](base::Error err) {
    if (open) (void)f->Close();
    (void)fs_->Remove(tmp);
    return err;
  };
  constexpr size_t kWriteBuffer = 64 * 1024;
  std::string buf;
  buf.reserve(kWriteBuffer * 2);
  for (const ItemPtr& it : items) {
    if (base::Error err = EncodeJSONL(*it, buf)) return fail(Classify(err, "encode rollout line"));
    if (buf.size() >= kWriteBuffer) {
      if (base::Error err = f->Write(buf)) return fail(Classify(err, "write rollout tmp"));
      buf.clear();
    }
  }
  if (base::Error err = f->Write(buf)) return fail(Classify(err, "flush rollout tmp"));
  if (base::Error err = f->Sync()) return fail(Classify(err, "sync rollout tmp"));
  open = false;
  if (base::Error err = f->Close()) return fail(Classify(err, "close rollout tmp"));
  // The journal kept from the last batch holds the old log's length: it goes first, so that no
  // repair cuts the rebuilt log back to it.
  if (base::Error err = clearJournalLocked(session)) return fail(err);
  if (base::Error err = fs_->Rename(tmp, sessionFile(session, kRolloutFile)))
    return fail(Classify(err, "publish rebuilt rollout"));
  // Mended: the rename is durable only once the folder is synchronised. The read slot written after
  // the rewrite marks the session restored, so a rewrite lost in a power cut would leave the old log
  // passing for the restored one; the failure is reported instead and the read slot not written.
  if (base::Error err = syncDirectory(sessionDir(session))) return Classify(err, "sync rollout dir");
  return {};
}

}  // namespace quillo::core::store::rollout
