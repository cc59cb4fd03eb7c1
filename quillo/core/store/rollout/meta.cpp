// The session metadata file meta.json, tombstones, the sync and read slots, the legacy
// sync file, and session removal.
#include <algorithm>
#include <optional>

#include "base/fmt.h"
#include "base/json_record.h"
#include "quillo/core/store/rollout/local_store.h"

namespace quillo::core::store::rollout {

namespace {

// badSessionID refuses a session id that cannot name a folder below the root
// before any path is formed from it.
base::Error badSessionID(const std::string& session) {
  if (ValidSessionID(session)) return {};
  return base::Errorf("%w: invalid session id %q", ErrInvalidArgument, session);
}

// storedMeta is meta.json: {"version":…,"tombstones":…[,"sync":…][,"read":…]}, the slots in the form of
// a line's raw values.
struct storedMeta {
  int64_t Version = 0;
  std::optional<std::vector<int64_t>> Tombstones;
  std::string Sync;  // raw JSON
  std::string Read;  // raw JSON
  static constexpr std::string_view kRecordName = "sessionMeta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version);
    v("tombstones", s.Tombstones);
    using base::record::EscapeHTML, base::record::OmitEmpty, base::record::Raw;
    v("sync", s.Sync, Raw | EscapeHTML | OmitEmpty);
    v("read", s.Read, Raw | EscapeHTML | OmitEmpty);
  }
};

}  // namespace

base::Result<LocalRolloutStore::SessionMeta> LocalRolloutStore::loadMetaLocked(const std::string& session) {
  auto data = fs_->ReadFile(sessionFile(session, kMetaFile));
  if (!data) {
    if (IsNotExist(data.error())) return SessionMeta{};
    return std::unexpected(Classify(data.error(), "read meta"));
  }
  if (data->empty()) return SessionMeta{};
  auto stored = base::record::Decode<storedMeta>(*data);
  if (!stored) {
    // The log is the record: a meta file that does not parse (cut short, a byte flipped) is set
    // aside and the session read without it, as one that was never written.
    setAsideLocked(session, kMetaFile, base::Errorf("%w: corrupt meta: %v", ErrCorruptData, stored.error()));
    return SessionMeta{};
  }
  SessionMeta meta;
  meta.Version = stored->Version;
  meta.TombstonesSet = stored->Tombstones.has_value();
  if (stored->Tombstones) meta.Tombstones = std::move(*stored->Tombstones);
  meta.Sync = std::move(stored->Sync);
  meta.Read = std::move(stored->Read);
  return meta;
}

base::Error LocalRolloutStore::storeMetaLocked(const std::string& session, SessionMeta meta, bool lasting) {
  if (removedSession(session)) return ErrSessionRemoved;
  if (meta.Version == 0) meta.Version = 1;
  storedMeta stored{.Version = meta.Version, .Tombstones = std::nullopt, .Sync = meta.Sync, .Read = meta.Read};
  if (meta.TombstonesSet) stored.Tombstones = meta.Tombstones;
  auto encoded = base::record::Marshal(stored);
  if (!encoded) return encoded.error();
  const std::string dir = sessionDir(session);
  if (base::Error err = fs_->MkdirAll(dir, 0755)) return base::Errorf("create session dir: %w", err);
  // A folder made just now was not locked by the operation: the write is.
  auto held = lockSessionLocked(session, false, kSessionLockWait);
  if (!held) return held.error();
  const std::string tmp = sessionFile(session, kMetaTmpFile);
  // A failed write takes its temporary file away (a full disk leaves none behind).
  if (base::Error err = fs_->WriteFile(tmp, *encoded, 0644)) {
    (void)fs_->Remove(tmp);
    return base::Errorf("write meta tmp: %w", err);
  }
  // A file whose loss would cost no more than the sync slot (no tombstone, no read slot: an upload
  // done again, which the cloud takes as done) is replaced without waiting for the disk, as the
  // sync slot changes with every turn; the rename alone keeps it whole against a killed process.
  lasting = lasting || !meta.Tombstones.empty() || !meta.Read.empty();
  if (!lasting) {
    if (base::Error err = fs_->Rename(tmp, sessionFile(session, kMetaFile))) {
      (void)fs_->Remove(tmp);
      return base::Errorf("publish meta: %w", err);
    }
    return {};
  }
  // Mended: the temporary file must be on the disk before it takes the name, or a power cut can
  // leave an empty or partial meta.json; a failure is reported and the old file kept.
  auto failTmp = [&](base::Error err) {
    (void)fs_->Remove(tmp);
    return base::Errorf("sync meta tmp: %w", err);
  };
  auto opened = fs_->OpenFile(tmp, O_WRONLY, 0);
  if (!opened) return failTmp(opened.error());
  base::Error synced = (*opened)->Sync();
  base::Error closed = (*opened)->Close();
  if (synced) return failTmp(synced);
  if (closed) return failTmp(closed);
  if (base::Error err = fs_->Rename(tmp, sessionFile(session, kMetaFile))) {
    (void)fs_->Remove(tmp);
    return base::Errorf("publish meta: %w", err);
  }
  // Mended: the rename is durable only once the folder is synchronised; until then a tombstone
  // reported stored can vanish in a power cut.
  if (base::Error err = syncDirectory(dir)) return base::Errorf("sync meta dir: %w", err);
  return {};
}

base::Error LocalRolloutStore::ensureMetaLocked(const std::string& session) {
  auto info = fs_->Stat(sessionFile(session, kMetaFile));
  if (info) return {};
  if (!IsNotExist(info.error())) return Classify(info.error(), "stat meta");
  return storeMetaLocked(session, SessionMeta{.Version = 1});
}

base::Result<TombstoneSet> LocalRolloutStore::loadTombstonesLocked(const std::string& session) {
  auto meta = loadMetaLocked(session);
  if (!meta) return std::unexpected(meta.error());
  return TombstoneSet(meta->Tombstones.begin(), meta->Tombstones.end());
}

base::Error LocalRolloutStore::storeTombstonesLocked(const std::string& session, const TombstoneSet& tombs) {
  auto meta = loadMetaLocked(session);
  if (!meta) return meta.error();
  meta->Tombstones.assign(tombs.begin(), tombs.end());
  std::sort(meta->Tombstones.begin(), meta->Tombstones.end());
  meta->TombstonesSet = true;
  return storeMetaLocked(session, std::move(*meta));
}

base::Error LocalRolloutStore::migrateLegacySyncStateLocked(const std::string& session, SessionMeta& meta) {
  const std::string legacy = sessionFile(session, kLegacySyncFile);
  auto data = fs_->ReadFile(legacy);
  if (!data) {
    if (IsNotExist(data.error())) return {};
    return Classify(data.error(), "read legacy syncer.json");
  }
  if (meta.Sync.empty() && !data->empty()) {
    meta.Sync = std::move(*data);
    if (base::Error err = storeMetaLocked(session, meta)) return err;
  }
  if (base::Error err = fs_->Remove(legacy); err && !IsNotExist(err))
    return Classify(err, "remove legacy syncer.json");
  return {};
}

base::Error LocalRolloutStore::TombstoneGroup(const base::Context& ctx, const std::string& sessionID,
                                              int64_t groupID) {
  if (base::Error err = badSessionID(sessionID)) return err;
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return held.error();
  SnapshotPtr snap = snapshotIfFreshLocked(sessionID);
  TombstoneSet tombs;
  if (snap) {
    tombs = snap->tombs;
  } else {
    auto loaded = loadTombstonesLocked(sessionID);
    if (!loaded) return loaded.error();
    tombs = std::move(*loaded);
  }
  tombs.insert(groupID);
  if (base::Error err = storeTombstonesLocked(sessionID, tombs)) {
    dropSnapshotLocked(sessionID);
    return err;
  }
  if (snap) {
    snap->tombs = std::move(tombs);
    snap->version = newSnapshotVersion();  // a continuation read before no longer names what it holds
  }
  return {};
}

base::Result<TombstoneSet> LocalRolloutStore::TombstonedGroups(const base::Context& ctx,
                                                               const std::string& sessionID) {
  if (base::Error err = badSessionID(sessionID)) return std::unexpected(err);
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return std::unexpected(held.error());
  if (SnapshotPtr snap = snapshotIfFreshLocked(sessionID)) return snap->tombs;
  return loadTombstonesLocked(sessionID);
}

base::Result<std::string> LocalRolloutStore::LoadSyncState(const base::Context& ctx,
                                                           const std::string& sessionID) {
  if (base::Error err = badSessionID(sessionID)) return std::unexpected(err);
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return std::unexpected(held.error());
  if (removedSession(sessionID)) return std::string();
  auto meta = loadMetaLocked(sessionID);
  if (!meta) return std::unexpected(meta.error());
  if (base::Error err = migrateLegacySyncStateLocked(sessionID, *meta)) return std::unexpected(err);
  return std::move(meta->Sync);
}

base::Error LocalRolloutStore::StoreSyncState(const base::Context& ctx, const std::string& sessionID,
                                              std::string_view state) {
  if (base::Error err = badSessionID(sessionID)) return err;
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return held.error();
  if (removedSession(sessionID)) return {};
  auto meta = loadMetaLocked(sessionID);
  if (!meta) return meta.error();
  if (meta->Sync == state) return {};
  meta->Sync.assign(state);
  return storeMetaLocked(sessionID, std::move(*meta), false);
}

base::Result<std::string> LocalRolloutStore::LoadReadState(const base::Context& ctx,
                                                           const std::string& sessionID) {
  if (base::Error err = badSessionID(sessionID)) return std::unexpected(err);
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return std::unexpected(held.error());
  auto meta = loadMetaLocked(sessionID);
  if (!meta) return std::unexpected(meta.error());
  return std::move(meta->Read);
}

base::Error LocalRolloutStore::StoreReadState(const base::Context& ctx, const std::string& sessionID,
                                              std::string_view state) {
  if (base::Error err = badSessionID(sessionID)) return err;
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return held.error();
  auto meta = loadMetaLocked(sessionID);
  if (!meta) return meta.error();
  meta->Read.assign(state);
  return storeMetaLocked(sessionID, std::move(*meta));
}

base::Error LocalRolloutStore::RemoveSession(const base::Context& ctx, const std::string& sessionID) {
  if (!ValidSessionID(sessionID)) return ErrInvalidArgument;
  std::lock_guard sessionHeld(sessionMutex(sessionID));
  auto held = lockSessionLocked(ctx, sessionID, false);
  if (!held) return held.error();
  {
    std::lock_guard g(sessionsMu_);
    removed_.insert(sessionID);
  }
  base::Error failure;
  for (std::string_view name : {kRolloutFile, kMetaFile, kLegacySyncFile}) {
    base::Error err = fs_->Remove(sessionFile(sessionID, name));
    if (err && !IsNotExist(err) && !failure) failure = err;
  }
  dropSnapshotLocked(sessionID);
  dropGroupIDsLocked(sessionID);
  (void)fs_->Remove(sessionDir(sessionID));
  if (failure) return failure;
  return removeAppendFilesLocked(sessionID);
}

}  // namespace quillo::core::store::rollout
