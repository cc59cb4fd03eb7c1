// Reads of the local store, pagination, and the snapshot cache.
#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_set>

#include "base/fmt.h"
#include "base/json_record.h"
#include "base/kept_heap.h"
#include "quillo/core/store/rollout/local_store.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::store::rollout {

namespace {

base::Error badReadSessionID(const std::string& session) {
  if (ValidSessionID(session)) return {};
  return base::Errorf("%w: invalid session id %q", ErrInvalidArgument, session);
}

// groupLess orders items and group ids by group.
struct groupLess {
  bool operator()(const ItemPtr& a, int64_t g) const { return a->GroupID < g; }
  bool operator()(int64_t g, const ItemPtr& a) const { return g < a->GroupID; }
};

int64_t countLive(const std::vector<ItemPtr>& items, const TombstoneSet& tombs) {
  int64_t n = 0;
  for (const ItemPtr& it : items) n += IsLive(*it, tombs) ? 1 : 0;
  return n;
}

}  // namespace

// ---- Query

base::Result<RolloutPage> LocalRolloutStore::Query(const base::Context& ctx, const RolloutQuery& q) {
  std::lock_guard sessionHeld(sessionMutex(q.SessionID));
  if (q.SessionID.empty() || q.Limit <= 0)
    return std::unexpected(
        base::Errorf("%w: session id and a positive limit are required", ErrInvalidArgument));
  if (base::Error err = badReadSessionID(q.SessionID)) return std::unexpected(err);
  if (removedSession(q.SessionID)) return std::unexpected(ErrSessionRemoved);
  auto held = lockSessionLocked(ctx, q.SessionID, false);
  if (!held) return std::unexpected(held.error());
  auto size = statRolloutLocked(q.SessionID, "stat rollout");
  if (!size) return std::unexpected(size.error());
  if (*size >= kLargeRolloutBytes) return queryLargeRolloutLocked(q);
  auto snap = loadSnapshotLocked(q.SessionID);
  if (!snap) return std::unexpected(snap.error());
  auto page = PaginateByGroup((*snap)->items, (*snap)->tombs, q);
  if (!page) return page;
  page->Total = countLive((*snap)->items.list(), (*snap)->tombs);
  return page;
}

base::Result<RolloutPage> LocalRolloutStore::queryLargeRolloutLocked(const RolloutQuery& q) {
  const std::string& session = q.SessionID;
  if (base::Error err = recoverAppendLocked(session)) return std::unexpected(err);
  dropSnapshotLocked(session);
  auto cursor = ParsePageGroupID(q.Cursor, "cursor");
  if (!cursor) return std::unexpected(cursor.error());
  auto exclude = ParsePageGroupID(q.ExcludeGroupID, "excluded group id");
  if (!exclude) return std::unexpected(exclude.error());
  auto tombs = loadTombstonesLocked(session);
  if (!tombs) return std::unexpected(tombs.error());
  RolloutPage page;
  auto opened = fs_->OpenFile(sessionFile(session, kRolloutFile), O_RDONLY, 0);
  if (!opened) {
    if (IsNotExist(opened.error())) return page;
    return std::unexpected(Classify(opened.error(), "open rollout query"));
  }
  std::unique_ptr<File> f = std::move(*opened);
  std::map<int64_t, std::vector<ItemPtr>> held;  // at most Limit groups; the smallest first
  std::unordered_set<int64_t> seen;
  const size_t limit = static_cast<size_t>(q.Limit);
  base::Error err = ReadRolloutJSONL(
      *f,
      [&](RolloutItem&& item) -> base::Error {
        const bool live = IsLive(item, *tombs);
        if (live) ++page.Total;
        const bool eligible =
            item.GroupID != *exclude && (*cursor < 0 || item.GroupID < *cursor) && (q.IncludeDeleted || live);
        if (!eligible) return {};
        if (seen.insert(item.GroupID).second) {
          if (held.size() < limit) {
            held.emplace(item.GroupID, std::vector<ItemPtr>{});
          } else if (held.begin()->first < item.GroupID) {
            held.erase(held.begin());
            held.emplace(item.GroupID, std::vector<ItemPtr>{});
          }
        }
        if (auto bucket = held.find(item.GroupID); bucket != held.end())
          bucket->second.push_back(std::make_shared<const RolloutItem>(std::move(item)));
        return {};
      },
      badLineLogger(session));
  (void)f->Close();
  if (err) return std::unexpected(err);
  for (auto& [group, items] : held) {
    page.Items.insert(page.Items.end(), std::make_move_iterator(items.begin()),
                      std::make_move_iterator(items.end()));
  }
  if (seen.size() > held.size() && !held.empty()) {
    page.HasMore = true;
    page.NextCursor = std::to_string(held.begin()->first);
  }
  return page;
}

// ---- Single reads

base::Result<std::vector<ItemPtr>> LocalRolloutStore::GetByGroup(const base::Context& ctx,
                                                                 const std::string& sessionID,
                                                                 int64_t groupID) {
  if (base::Error err = badReadSessionID(sessionID)) return std::unexpected(err);
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return std::unexpected(held.error());
  std::vector<ItemPtr> out;
  if (removedSession(sessionID)) return out;
  auto size = statRolloutLocked(sessionID, "stat rollout");
  if (!size) return std::unexpected(size.error());
  if (*size < 0) return out;
  if (*size < kLargeRolloutBytes) {
    auto snap = loadSnapshotLocked(sessionID);
    if (!snap) return std::unexpected(snap.error());
    return (*snap)->index().Group((*snap)->items, groupID);
  }
  if (base::Error err = recoverAppendLocked(sessionID)) return std::unexpected(err);
  dropSnapshotLocked(sessionID);
  auto opened = fs_->OpenFile(sessionFile(sessionID, kRolloutFile), O_RDONLY, 0);
  if (!opened) return std::unexpected(Classify(opened.error(), "open rollout group"));
  std::unique_ptr<File> f = std::move(*opened);
  base::Error err = ReadRolloutJSONL(
      *f,
      [&](RolloutItem&& item) -> base::Error {
        if (item.GroupID == groupID) out.push_back(std::make_shared<const RolloutItem>(std::move(item)));
        return {};
      },
      badLineLogger(sessionID));
  (void)f->Close();
  if (err) return std::unexpected(err);
  return out;
}

base::Result<ItemPtr> LocalRolloutStore::GetByID(const base::Context& ctx, const std::string& sessionID,
                                                 int64_t id) {
  if (base::Error err = badReadSessionID(sessionID)) return std::unexpected(err);
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return std::unexpected(held.error());
  auto snap = loadSnapshotLocked(sessionID);
  if (!snap) return std::unexpected(snap.error());
  for (const ItemPtr& it : (*snap)->items) {
    if (it->ID == id) return it;
  }
  return ItemPtr{};
}

base::Result<int64_t> LocalRolloutStore::Count(const base::Context& ctx, const std::string& sessionID) {
  if (base::Error err = badReadSessionID(sessionID)) return std::unexpected(err);
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return std::unexpected(held.error());
  auto snap = loadSnapshotLocked(sessionID);
  if (!snap) return std::unexpected(snap.error());
  return countLive((*snap)->items.list(), (*snap)->tombs);
}

base::Result<std::vector<std::string>> LocalRolloutStore::SessionIDs(const base::Context&) {
  std::vector<std::string> out;
  auto entries = fs_->ReadDir(root_);
  if (!entries) {
    if (IsNotExist(entries.error())) return out;
    return std::unexpected(Classify(entries.error(), "list sessions"));
  }
  for (const base::fs::FileInfo& e : *entries) {
    if (!e.IsDir() || removedSession(e.name)) continue;
    if (!fs_->Stat(sessionFile(e.name, kRolloutFile))) continue;
    // A folder a user copied or renamed ("xyz copy") names no session: every operation would refuse
    // it, so it is not listed, and said once.
    if (!ValidSessionID(e.name)) {
      bool first = false;
      {
        std::lock_guard g(sessionsMu_);
        first = strayFolders_.insert(e.name).second;
      }
      if (first) {
        rer_over::pkg::logs::WithFields({"folder", base::fs::Join({root_, e.name})})
            ->Warn("rollout: session folder skipped: its name is not a session id");
      }
      continue;
    }
    out.push_back(e.name);
  }
  return out;
}

base::Result<std::vector<int64_t>> LocalRolloutStore::GroupIDs(const base::Context& ctx,
                                                               const std::string& sessionID) {
  if (base::Error err = badReadSessionID(sessionID)) return std::unexpected(err);
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return std::unexpected(held.error());
  if (removedSession(sessionID)) return std::vector<int64_t>{};
  std::optional<std::vector<int64_t>> listed;
  {
    std::lock_guard cache(cacheMu_);
    if (auto cached = groupIDs_.find(sessionID); cached != groupIDs_.end()) listed = cached->second;
  }
  if (listed) {
    auto size = statRolloutLocked(sessionID, "stat rollout");
    if (!size) return std::unexpected(size.error());
    if (*size >= 0) return std::move(*listed);
    dropGroupIDsLocked(sessionID);
  }
  // A cached snapshot holds every item of the log: its groups are the log's, without reading it
  // (the syncer asks at every pass, and lets its own list go after it).
  if (SnapshotPtr snap = snapshotIfFreshLocked(sessionID)) return snap->groupIDs();
  if (base::Error err = recoverAppendLocked(sessionID)) return std::unexpected(err);
  auto opened = fs_->OpenFile(sessionFile(sessionID, kRolloutFile), O_RDONLY, 0);
  if (!opened) {
    if (IsNotExist(opened.error())) return std::vector<int64_t>{};
    return std::unexpected(Classify(opened.error(), "open rollout for group ids"));
  }
  auto ids = ReadRolloutGroupIDs(**opened);
  (void)(*opened)->Close();
  if (!ids) return std::unexpected(ids.error());
  std::lock_guard cache(cacheMu_);
  groupIDs_[sessionID] = *ids;
  return ids;
}

// ---- The log's check as the session is first opened

namespace {

// syncProgress is what the sync slot says of the groups the syncer has met (rolloutsync's record,
// of which only these members are read).
struct syncProgress {
  int64_t LastSyncedGroup = 0;
  int64_t HeadGroup = 0;
  std::vector<int64_t> SyncedDrops;
  std::vector<int64_t> Backfilled;
  static constexpr std::string_view kRecordName = "syncMeta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("last_synced_group", s.LastSyncedGroup);
    v("head_group", s.HeadGroup);
    v("synced_drops", s.SyncedDrops);
    v("backfilled", s.Backfilled);
  }
};

}  // namespace

// An empty log whose meta says the session held runs (groups it tombstoned, groups the syncer
// uploaded, chose or confirmed) lost its history to something outside the store (a copy cut
// short, a file emptied): it is set aside as "rollout.jsonl.damaged" and said, naming the session,
// so that the session is told damaged, and its history is read again from the cloud where the
// cloud holds it, instead of reading as one that never had any. A log emptied by the store itself
// (its first batch cut back by the journal) has no such meta. The meta stays: its tombstones and
// the syncer's watermark still hold for what comes back.
void LocalRolloutStore::setAsideEmptiedLogLocked(const std::string& session) {
  auto size = statRolloutLocked(session, "stat rollout");
  if (!size || *size != 0) return;
  auto meta = loadMetaLocked(session);
  if (!meta) return;
  std::string held;
  if (!meta->Tombstones.empty()) held = base::Sprintf("%d tombstoned groups", static_cast<int64_t>(meta->Tombstones.size()));
  if (auto sync = base::record::Decode<syncProgress>(meta->Sync.empty() ? std::string_view("{}") : meta->Sync)) {
    if (held.empty() && sync->LastSyncedGroup > 0) held = base::Sprintf("groups synced up to %d", sync->LastSyncedGroup);
    if (held.empty() && sync->HeadGroup > 0) held = base::Sprintf("group %d to upload", sync->HeadGroup);
    if (held.empty() && (!sync->SyncedDrops.empty() || !sync->Backfilled.empty())) held = "groups the cloud confirmed";
  }
  if (held.empty()) return;
  dropSnapshotLocked(session);
  dropGroupIDsLocked(session);
  const std::string path = sessionFile(session, kRolloutFile);
  const std::string aside = path + ".damaged";
  base::Error err = fs_->Rename(path, aside);
  if (!err) err = syncDirectory(sessionDir(session));
  auto l = rer_over::pkg::logs::WithFields({"session_id", session, "path", path, "damaged", aside, "meta", held});
  if (err) {
    l->WithError(err)->Warn("rollout: session damaged: its log is empty while its meta says it held runs");
    return;
  }
  l->Warn("rollout: session damaged: its log is empty while its meta says it held runs; the log is set aside");
}

// ---- Snapshot cache

base::Result<std::vector<ItemPtr>> LocalRolloutStore::loadItemsLocked(const std::string& session) {
  if (base::Error err = recoverAppendLocked(session)) return std::unexpected(err);
  std::vector<ItemPtr> items;
  auto opened = fs_->OpenFile(sessionFile(session, kRolloutFile), O_RDONLY, 0);
  if (!opened) {
    if (IsNotExist(opened.error())) return items;
    return std::unexpected(Classify(opened.error(), "open rollout"));
  }
  base::Error err = ReadRolloutJSONL(
      **opened,
      [&](RolloutItem&& item) -> base::Error {
        // A log's items are all of its session: they hold its id once.
        if (!items.empty()) item.SessionID.ShareFrom(items.back()->SessionID);
        items.push_back(std::make_shared<const RolloutItem>(std::move(item)));
        return {};
      },
      badLineLogger(session));
  (void)(*opened)->Close();
  if (err) return std::unexpected(err);
  return items;
}

LocalRolloutStore::SnapshotPtr LocalRolloutStore::cachedSnapshotLocked(const std::string& session) {
  std::lock_guard cache(cacheMu_);
  auto it = snap_.find(session);
  return it == snap_.end() ? nullptr : it->second;
}

LocalRolloutStore::SnapshotPtr LocalRolloutStore::snapshotIfFreshLocked(const std::string& session) {
  SnapshotPtr snap = cachedSnapshotLocked(session);
  if (!snap) return nullptr;
  auto info = fs_->Stat(sessionFile(session, kRolloutFile));
  if (!info && IsNotExist(info.error())) {
    dropSnapshotLocked(session);
    dropGroupIDsLocked(session);
    return nullptr;
  }
  // A log of another size was written by another process's store since (or cut back by its
  // repair): the snapshot is not what the log holds.
  if (info && info->size != snap->logBytes) {
    dropSnapshotLocked(session);
    dropGroupIDsLocked(session);
    return nullptr;
  }
  return snap;
}

base::Result<LocalRolloutStore::SnapshotPtr> LocalRolloutStore::loadSnapshotLocked(
    const std::string& session) {
  base::KeptScope kept;  // the snapshot is kept for the session's later reads
  if (removedSession(session)) return std::make_shared<Snapshot>();
  if (SnapshotPtr snap = snapshotIfFreshLocked(session)) {
    std::lock_guard cache(cacheMu_);
    snap->lastAccess = ++snapClock_;
    return snap;
  }
  auto items = loadItemsLocked(session);
  if (!items) return std::unexpected(items.error());
  auto tombs = loadTombstonesLocked(session);
  if (!tombs) return std::unexpected(tombs.error());
  auto snap = std::make_shared<Snapshot>();
  snap->items = std::move(*items);
  snap->tombs = std::move(*tombs);
  return cacheSnapshotLocked(session, std::move(snap));
}

size_t LocalRolloutStore::continuationStartLocked(Snapshot& snap) {
  for (size_t i = snap.items.size(); i > snap.compactScanned; --i) {
    if (IsSuccessfulCompactPoint(snap.items[i - 1].get())) {
      snap.lastCompact = i - 1;
      break;
    }
  }
  snap.compactScanned = snap.items.size();
  return snap.lastCompact == std::string::npos ? 0 : snap.lastCompact;
}

LocalRolloutStore::SnapshotPtr LocalRolloutStore::cacheSnapshotLocked(const std::string& session,
                                                                      SnapshotPtr snap) {
  // What the cached snapshot found of its compact points holds for a new one that begins with the
  // same items (an append): it tests only the others.
  if (SnapshotPtr cached = cachedSnapshotLocked(session); cached && cached != snap) {
    const Snapshot& old = *cached;
    const size_t scanned = std::min(old.compactScanned, old.items.size());
    if (snap->compactScanned == 0 && scanned <= snap->items.size() &&
        std::equal(old.items.begin(), old.items.begin() + static_cast<std::ptrdiff_t>(scanned),
                   snap->items.begin())) {
      snap->compactScanned = scanned;
      snap->lastCompact = old.lastCompact;
    }
  }
  snap->logBytes = logBytesLocked(session);
  snap->version = newSnapshotVersion();
  int64_t bytes = 0;
  for (const ItemPtr& it : snap->items) bytes += static_cast<int64_t>(it->Content.size());
  std::lock_guard cache(cacheMu_);
  dropSnapshotCacheLocked(session);
  snap->contentBytes = bytes;
  if (bytes > kMaxCachedContentBytes) return snap;
  snap->lastAccess = ++snapClock_;
  snap_[session] = snap;
  snapBytes_ += bytes;
  evictSnapshotsCacheLocked();
  return snap;
}

void LocalRolloutStore::extendSnapshotLocked(const std::string& session, const SnapshotPtr& snap,
                                             std::span<const ItemPtr> added) {
  // Unless another session's operation evicted it meanwhile: the next read then loads the log.
  if (cachedSnapshotLocked(session) != snap) return;
  int64_t bytes = 0;
  for (const ItemPtr& it : added) bytes += static_cast<int64_t>(it->Content.size());
  snap->extend(added);
  snap->logBytes = logBytesLocked(session);
  std::lock_guard cache(cacheMu_);
  // Evicted while it grew: its bytes were taken off the cache's count as they were then.
  if (auto it = snap_.find(session); it == snap_.end() || it->second != snap) return;
  snap->contentBytes += bytes;
  snapBytes_ += bytes;
  // Grown past what one snapshot may hold, it serves no one: the next read loads the log.
  if (snap->contentBytes > kMaxCachedContentBytes) return dropSnapshotCacheLocked(session);
  snap->lastAccess = ++snapClock_;
  evictSnapshotsCacheLocked();
}

int64_t LocalRolloutStore::logBytesLocked(const std::string& session) {
  auto size = statRolloutLocked(session, "stat rollout");
  return size ? *size : -2;
}

uint64_t LocalRolloutStore::newSnapshotVersion() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

void LocalRolloutStore::evictSnapshotsCacheLocked() {
  while (!snap_.empty() && (snap_.size() > kMaxCachedSnapshots || snapBytes_ > kMaxCachedContentBytes)) {
    auto oldest = std::min_element(snap_.begin(), snap_.end(), [](const auto& a, const auto& b) {
      return a.second->lastAccess < b.second->lastAccess;
    });
    snapBytes_ -= oldest->second->contentBytes;
    snap_.erase(oldest);
  }
}

void ItemIndex::Update(std::span<const ItemPtr> items) {
  for (size_t i = seen_; i < items.size(); ++i) {
    const RolloutItem* item = items[i].get();
    if (groupsRising_ && (!item || (i > 0 && items[i - 1]->GroupID > item->GroupID))) groupsRising_ = false;
    if (rising_) {
      if (item && (i == 0 || items[i - 1]->ID < item->ID)) continue;
      // The first id out of order: the items so far, which rise, become the sorted list.
      rising_ = false;
      sorted_.reserve(items.size());
      for (size_t j = 0; j < i; ++j) sorted_.push_back(items[j].get());
    }
    if (!item) continue;
    auto at = std::lower_bound(sorted_.begin(), sorted_.end(), item->ID,
                               [](const RolloutItem* a, int64_t id) { return a->ID < id; });
    // Of the items of one id, the first in the log is the one kept.
    if (at != sorted_.end() && (*at)->ID == item->ID) continue;
    sorted_.insert(at, item);
  }
  seen_ = items.size();
}

const RolloutItem* ItemIndex::Find(std::span<const ItemPtr> items, int64_t id) const {
  if (rising_) {
    items = items.first(std::min(seen_, items.size()));
    auto at = std::lower_bound(items.begin(), items.end(), id, [](const ItemPtr& a, int64_t v) { return a->ID < v; });
    return at != items.end() && (*at)->ID == id ? at->get() : nullptr;
  }
  auto at = std::lower_bound(sorted_.begin(), sorted_.end(), id, [](const RolloutItem* a, int64_t v) { return a->ID < v; });
  return at != sorted_.end() && (*at)->ID == id ? *at : nullptr;
}

std::vector<ItemPtr> ItemIndex::Group(std::span<const ItemPtr> items, int64_t group) const {
  items = items.first(std::min(seen_, items.size()));
  if (groupsRising_) {
    auto [from, to] = std::equal_range(items.begin(), items.end(), group, groupLess{});
    return std::vector<ItemPtr>(from, to);
  }
  std::vector<ItemPtr> out;
  for (const ItemPtr& it : items)
    if (it && it->GroupID == group) out.push_back(it);
  return out;
}

const ItemIndex& LocalRolloutStore::Snapshot::index() {
  if (!byID) {
    byID.emplace();
    byID->Update(items);
  }
  return *byID;
}

const std::vector<int64_t>& LocalRolloutStore::Snapshot::groupIDs() {
  if (!groups) {
    groups.emplace();
    for (const ItemPtr& it : items)
      if (groups->empty() || groups->back() != it->GroupID) groups->push_back(it->GroupID);
    std::sort(groups->begin(), groups->end());
    groups->erase(std::unique(groups->begin(), groups->end()), groups->end());
  }
  return *groups;
}

void LocalRolloutStore::Snapshot::extend(std::span<const ItemPtr> added) {
  std::vector<ItemPtr>& list = items.Grown(added.size());
  bool sorted = true;
  for (const ItemPtr& it : added) {
    list.push_back(it);
    if (!groups) continue;
    if (groups->empty() || groups->back() < it->GroupID) groups->push_back(it->GroupID);
    else if (groups->back() != it->GroupID) {
      groups->push_back(it->GroupID);
      sorted = false;
    }
  }
  if (byID) byID->Update(items);
  if (!sorted) {
    std::sort(groups->begin(), groups->end());
    groups->erase(std::unique(groups->begin(), groups->end()), groups->end());
  }
}

base::Error LocalRolloutStore::refreshSnapshotLocked(const std::string& session, std::vector<ItemPtr> items) {
  TombstoneSet tombs;
  if (SnapshotPtr cached = cachedSnapshotLocked(session)) {
    tombs = cached->tombs;
  } else {
    auto loaded = loadTombstonesLocked(session);
    if (!loaded) return loaded.error();
    tombs = std::move(*loaded);
  }
  auto snap = std::make_shared<Snapshot>();
  snap->items = std::move(items);
  snap->tombs = std::move(tombs);
  cacheSnapshotLocked(session, std::move(snap));
  return {};
}

void LocalRolloutStore::dropSnapshotLocked(const std::string& session) {
  std::lock_guard cache(cacheMu_);
  dropSnapshotCacheLocked(session);
}

void LocalRolloutStore::dropSnapshotCacheLocked(const std::string& session) {
  auto it = snap_.find(session);
  if (it == snap_.end()) return;
  snapBytes_ -= it->second->contentBytes;
  snap_.erase(it);
}

void LocalRolloutStore::dropGroupIDsLocked(const std::string& session) {
  std::lock_guard cache(cacheMu_);
  groupIDs_.erase(session);
}

LocalRolloutStore::CacheStats LocalRolloutStore::SnapshotCacheStats() {
  std::lock_guard cache(cacheMu_);
  return CacheStats{.Sessions = snap_.size(), .ContentBytes = snapBytes_};
}

bool LocalRolloutStore::SnapshotCached(const std::string& sessionID) {
  std::lock_guard cache(cacheMu_);
  return snap_.contains(sessionID);
}

}  // namespace quillo::core::store::rollout
