// One pass over a session: message drops of tombstoned groups, then at most one file-message
// drop, then at most one upload; the sync record, the watermark and restored groups.
#include <algorithm>
#include <string>

#include "base/fmt.h"
#include "quillo/core/store/rolloutsync/failure.h"
#include "quillo/core/store/rolloutsync/syncer.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::store::rolloutsync {

namespace {

constexpr std::chrono::seconds kDropTimeout{30};

bool passListed(const std::vector<int64_t>& list, int64_t g) {
  return std::find(list.begin(), list.end(), g) != list.end();
}

void passAppendUnique(std::vector<int64_t>& list, int64_t g) {
  if (!passListed(list, g)) list.push_back(g);
}

// passPendingDrops: the tombstoned groups not yet in done, ascending.
std::vector<int64_t> passPendingDrops(const rollout::TombstoneSet& tombs, const std::vector<int64_t>& done) {
  std::vector<int64_t> out;
  for (int64_t g : tombs) {
    if (!passListed(done, g)) out.push_back(g);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

base::Result<internal::syncMeta> Syncer::loadMetaLocked(const std::string& s) {
  auto raw = source_->LoadSyncState(ctx_, s);
  if (!raw) return std::unexpected(raw.error());
  return internal::DecodeSyncMeta(*raw);
}

base::Error Syncer::storeMetaLocked(const std::string& s, const internal::syncMeta& m) {
  return source_->StoreSyncState(ctx_, s, internal::EncodeSyncMeta(m));
}

base::Result<int64_t> Syncer::nextPendingGroupLocked(const std::string& s, const internal::syncMeta& m) {
  auto ids = source_->GroupIDs(ctx_, s);
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return 0;
  auto tombs = source_->TombstonedGroups(ctx_, s);
  if (!tombs) return std::unexpected(tombs.error());
  for (int64_t g : *ids) {
    if (g > m.LastSyncedGroup && !tombs->contains(g) && !passListed(m.Backfilled, g)) return g;
  }
  return 0;
}

void Syncer::synchronizeSessionPass(const std::string& s) {
  // An id the store refuses ends its pass for good: a retry would be refused the same way.
  if (!rollout::ValidSessionID(s)) {
    rer_over::pkg::logs::WithFields({"session_id", s})->Warn("rollout sync pass skipped: invalid session id");
    return;
  }
  // Phase 1: message drops of tombstoned groups, one per pass, before anything else.
  auto tombs = source_->TombstonedGroups(ctx_, s);
  if (!tombs) {
    recordSessionFailure(s, "delete", tombs.error(), true);
    retryAfter(s, jitter(opts_.RetryMinimum));
    return;
  }
  if (!tombs->empty()) {
    std::vector<int64_t> pending;
    {
      std::lock_guard mlk(metaMu_);
      auto meta = loadMetaLocked(s);
      if (!meta) {
        recordSessionFailure(s, "delete", meta.error(), true);
        retryAfter(s, jitter(opts_.RetryMinimum));
        return;
      }
      pending = passPendingDrops(*tombs, meta->SyncedDrops);
    }
    if (!pending.empty()) {
      dropPendingMessages(s, pending.front());
      return;
    }
  }

  // Phase 2: at most one file-message drop.
  fileDropAnswer files = dropPendingFilesBatch(s);
  if (files.more && files.delay <= base::Duration::zero()) {
    requestNextPass(s);
    return;
  }
  if (files.more) scheduleFileDropRetry(s, files.delay);

  // Phase 3: at most one upload.
  uploadNext(s);
}

// recordDrop notes in the sync record that the cloud dropped group g (into list: the message or
// the file-message drops).
base::Error Syncer::recordDrop(const std::string& s, std::vector<int64_t> internal::syncMeta::*list, int64_t g) {
  std::lock_guard mlk(metaMu_);
  auto meta = loadMetaLocked(s);
  if (!meta) return meta.error();
  passAppendUnique((*meta).*list, g);
  return storeMetaLocked(s, *meta);
}

void Syncer::dropPendingMessages(const std::string& s, int64_t g) {
  auto [dropCtx, cancel] = base::WithTimeout(ctx_, kDropTimeout);
  base::Error err = client_->DropMessagesByGroupID(dropCtx, s, std::to_string(g));
  cancel();
  if (!err) {
    base::Error stored = recordDrop(s, &internal::syncMeta::SyncedDrops, g);
    if (stored) {
      recordSessionFailure(s, "delete", stored, true);
      rer_over::pkg::logs::WithError(stored)->Errorf("persist sync watermark after drop, session=%s", s);
      retryAfter(s, jitter(opts_.RetryMinimum));
      return;
    }
    requestNextPass(s);
    return;
  }
  retryAfterFailure(s, g, "delete", err, "rollout tombstone drop failed; scheduling retry",
                    "rollout tombstone drop deferred: session not existed on cloud");
}

// retryAfterFailure counts a failed backend call of the pass and arranges what comes next: an
// upload already in progress is tried again after the conflict backoff without counting an
// attempt; a session the cloud does not know waits for the next wake-up; anything else counts an
// attempt and backs off. An attempt that cannot be stored still retries after the minimum, or a
// quiet session would never be tried again.
void Syncer::retryAfterFailure(const std::string& s, int64_t g, std::string_view operation, const base::Error& err,
                               std::string_view failed, std::string_view deferred) {
  recordSessionFailure(s, std::string(operation), err, false);
  rer_over::pkg::logs::WithFields({"session_id", s, "group_id", g, "reason", internal::syncFailureReason(err)})
      ->WithError(err)
      ->Warn(std::string(failed));
  if (ctx_.Err()) return;
  // A failed upload's group becomes the head group the record counts attempts for (the pass that
  // chose it stored nothing).
  if (operation == "upload") {
    if (base::Error stored = noteHeadGroup(s, g)) {
      recordSessionFailure(s, std::string(operation), stored, true);
      retryAfter(s, jitter(opts_.RetryMinimum));
      return;
    }
  }
  switch (internal::classifyUploadFailure(err)) {
    case internal::uploadFailureClass::conflict:
      retryAfter(s, jitter(opts_.ConflictBackoff));
      return;
    case internal::uploadFailureClass::sessionMissing:
      rer_over::pkg::logs::WithFields({"session_id", s, "group_id", g})->Warn(std::string(deferred));
      return;
    default:
      break;
  }
  auto delay = bumpAttempts(s);
  if (!delay) {
    recordSessionFailure(s, std::string(operation), delay.error(), true);
    retryAfter(s, jitter(opts_.RetryMinimum));
    return;
  }
  retryAfter(s, *delay);
}

base::Error Syncer::resetFileDropAttempts(const std::string& s) {
  std::lock_guard mlk(metaMu_);
  auto meta = loadMetaLocked(s);
  if (!meta) return meta.error();
  if (meta->FileDropAttempts == 0) return {};
  meta->FileDropAttempts = 0;
  return storeMetaLocked(s, *meta);
}

Syncer::fileDropAnswer Syncer::dropPendingFilesBatch(const std::string& s) {
  auto [retryPending, cursor] = fileRetryState(s);
  if (retryPending) return {};
  auto localFailure = [&](const base::Error& err) -> fileDropAnswer {
    recordSessionFailure(s, "delete", err, true);
    if (ctx_.Err()) return {};
    return {true, jitter(opts_.RetryMinimum)};
  };
  auto tombs = source_->TombstonedGroups(ctx_, s);
  if (!tombs) return localFailure(tombs.error());
  if (tombs->empty()) return {};
  std::vector<int64_t> pending;
  {
    std::lock_guard mlk(metaMu_);
    auto meta = loadMetaLocked(s);
    if (!meta) return localFailure(meta.error());
    pending = passPendingDrops(*tombs, meta->SyncedFileDrops);
  }
  auto resetAttempts = [&] {
    if (base::Error err = resetFileDropAttempts(s)) {
      recordSessionFailure(s, "delete", err, true);
      rer_over::pkg::logs::WithError(err)->Errorf("reset file drop attempts, session=%s", s);
    }
  };
  if (pending.empty()) {
    resetAttempts();
    return {};
  }
  // Start after the group tried last, so that one stuck group does not hold back the others.
  if (cursor > 0) {
    auto first = std::find_if(pending.begin(), pending.end(), [&](int64_t g) { return g > cursor; });
    if (first != pending.end()) std::rotate(pending.begin(), first, pending.end());
  }
  int64_t g = pending.front();
  advanceFileCursor(s, g);
  auto [dropCtx, cancel] = base::WithTimeout(ctx_, kDropTimeout);
  base::Error err = client_->DropFileMessagesByGroupID(dropCtx, s, std::to_string(g));
  cancel();
  if (!err) {
    base::Error stored = recordDrop(s, &internal::syncMeta::SyncedFileDrops, g);
    if (stored) {
      recordSessionFailure(s, "delete", stored, true);
      rer_over::pkg::logs::WithError(stored)->Errorf("persist synced_file_drops after file drop, session=%s",
                                                     s);
      return {true, jitter(opts_.RetryMinimum)};
    }
    if (pending.size() > 1) return {true, base::Duration::zero()};
    resetAttempts();
    return {};
  }
  recordSessionFailure(s, "delete", err, false);
  rer_over::pkg::logs::WithFields(
      {"session_id", s, "group_id", g, "reason", internal::syncFailureReason(err)})
      ->WithError(err)
      ->Warn("rollout tombstone file drop failed; scheduling retry");
  if (ctx_.Err()) return {};
  switch (internal::classifyUploadFailure(err)) {
    case internal::uploadFailureClass::conflict:
      return {true, jitter(opts_.ConflictBackoff)};
    case internal::uploadFailureClass::sessionMissing:
      rer_over::pkg::logs::WithFields({"session_id", s, "group_id", g})
          ->Warn("rollout tombstone file drop deferred: session not existed on cloud");
      return {};
    default:
      break;
  }
  base::Duration delay{0};
  base::Error stored;
  {
    std::lock_guard mlk(metaMu_);
    auto meta = loadMetaLocked(s);
    if (!meta) {
      stored = meta.error();
    } else {
      ++meta->FileDropAttempts;
      delay = jitter(backoff(meta->FileDropAttempts));
      stored = storeMetaLocked(s, *meta);
    }
  }
  if (stored) {
    recordSessionFailure(s, "delete", stored, true);
    return {true, jitter(opts_.RetryMinimum)};
  }
  return {true, delay};
}

void Syncer::uploadNext(const std::string& s) {
  for (;;) {
    // Prepare: a restored-group confirmation left over first, then the first pending group.
    int64_t g = 0;
    base::Error prepareErr;
    base::Duration prepareDelay = opts_.RetryMinimum;
    {
      std::lock_guard mlk(metaMu_);
      if (auto pb = pendingBackfills_.find(s); pb != pendingBackfills_.end()) {
        if (base::Error err = retryBackfillLocked(s)) {
          ++pb->second.attempts;
          prepareErr = err;
          prepareDelay = backoff(pb->second.attempts);
        }
      }
      if (!prepareErr) {
        auto meta = loadMetaLocked(s);
        if (!meta) {
          prepareErr = meta.error();
        } else if (auto next = nextPendingGroupLocked(s, *meta); !next) {
          prepareErr = next.error();
        } else if (*next != 0) {
          g = *next;
          // A head group changes the record only where it replaces another: the ordinary pass
          // (no head since the last upload) writes nothing before its upload, and the record
          // takes the head with the upload's failure (noteHeadGroup) or passes it with its success.
          if (meta->HeadGroup != g && meta->HeadGroup != 0) {
            meta->Attempts = 0;
            meta->HeadGroup = g;
            prepareErr = storeMetaLocked(s, *meta);
          }
        }
      }
    }
    if (prepareErr) {
      recordSessionFailure(s, "upload", prepareErr, true);
      retryAfter(s, jitter(prepareDelay));
      return;
    }
    if (g == 0) return;

    auto items = source_->GetByGroup(ctx_, s, g);
    if (!items) {
      recordSessionFailure(s, "upload", items.error(), true);
      retryAfter(s, jitter(opts_.RetryMinimum));
      return;
    }
    std::vector<MessageItem> messages;
    messages.reserve(items->size());
    for (const rollout::ItemPtr& item : *items) {
      auto msg = rollout::ToMessageItem(*item);
      if (!msg) {
        rer_over::pkg::logs::WithError(msg.error())
            ->Warnf("convert rollout item to message skipped, session=%s gid=%d", s, g);
        continue;
      }
      messages.push_back(std::move(*msg));
    }
    if (messages.empty()) {
      if (items->empty()) {
        rer_over::pkg::logs::WithFields({"session_id", s, "group_id", g})
            ->Warn("rollout group has no data yet; deferring without advancing watermark");
        return;
      }
      if (base::Error err = advanceSyncedGroupTo(s, g)) {
        recordSessionFailure(s, "upload", err, true);
        retryAfter(s, jitter(opts_.RetryMinimum));
        return;
      }
      requestNextPass(s);
      return;
    }
    auto tombs = source_->TombstonedGroups(ctx_, s);
    if (!tombs) {
      recordSessionFailure(s, "upload", tombs.error(), true);
      rer_over::pkg::logs::WithFields(
          {"session_id", s, "group_id", g, "reason", internal::syncMetricFailureReason(tombs.error(), true)})
          ->WithError(tombs.error())
          ->Warn("rollout group upload deferred: tombstone check failed");
      retryAfter(s, jitter(opts_.RetryMinimum));
      return;
    }
    if (tombs->contains(g)) continue;  // tombstoned meanwhile: the next pending group

    auto [uploadCtx, cancel] = base::WithTimeout(ctx_, opts_.UploadTimeout);
    auto uploaded = client_->UploadGroupToChunk(uploadCtx, s, std::to_string(g), messages);
    cancel();
    if (!uploaded) {
      retryAfterFailure(s, g, "upload", uploaded.error(), "rollout group chunk upload failed",
                        "rollout group chunk upload deferred: session not existed on cloud");
      return;
    }

    if (base::Error err = advanceSyncedGroupTo(s, g)) {
      recordSessionFailure(s, "upload", err, true);
      retryAfter(s, jitter(opts_.RetryMinimum));
      return;
    }
    if (!sessionIsHigh(s) && opts_.SuccessPacing > base::Duration::zero() && hasPendingGroup(s)) {
      paceAfter(s, jitter(opts_.SuccessPacing));
      return;
    }
    requestNextPass(s);
    return;
  }
}

bool Syncer::hasPendingGroup(const std::string& s) {
  std::lock_guard mlk(metaMu_);
  auto meta = loadMetaLocked(s);
  if (!meta) {
    recordSyncFailure("upload", meta.error(), true);
    return false;
  }
  auto next = nextPendingGroupLocked(s, *meta);
  return next && *next != 0;
}

base::Error Syncer::noteHeadGroup(const std::string& s, int64_t g) {
  std::lock_guard mlk(metaMu_);
  auto meta = loadMetaLocked(s);
  if (!meta) return meta.error();
  if (meta->HeadGroup == g) return {};
  meta->HeadGroup = g;
  meta->Attempts = 0;
  return storeMetaLocked(s, *meta);
}

base::Result<base::Duration> Syncer::bumpAttempts(const std::string& s) {
  std::lock_guard mlk(metaMu_);
  auto meta = loadMetaLocked(s);
  if (!meta) return std::unexpected(meta.error());
  ++meta->Attempts;
  base::Duration delay = jitter(backoff(meta->Attempts));
  meta->NextRetryAt = base::UnixMilli(opts_.Now() + std::chrono::duration_cast<base::Time::duration>(delay));
  if (base::Error err = storeMetaLocked(s, *meta)) return std::unexpected(err);
  return delay;
}

base::Error Syncer::advanceSyncedGroupTo(const std::string& s, int64_t g) {
  std::lock_guard mlk(metaMu_);
  auto meta = loadMetaLocked(s);
  if (!meta) return meta.error();
  auto next = nextPendingGroupLocked(s, *meta);
  if (!next) return next.error();
  // Only over the first pending group: a later one uploaded out of turn goes again in its turn.
  if (*next != 0 && *next != g) return {};
  if (meta->LastSyncedGroup < g) {
    meta->LastSyncedGroup = g;
    std::erase_if(meta->Backfilled, [&](int64_t b) { return b <= g; });
  }
  if (meta->HeadGroup == g) meta->HeadGroup = 0;
  meta->Attempts = 0;
  return storeMetaLocked(s, *meta);
}

base::Error Syncer::MarkBackfilled(const base::Context&, const std::string& sessionID, int64_t maxGroupID,
                                   const std::vector<int64_t>& groupIDs) {
  base::Error err;
  {
    std::lock_guard mlk(metaMu_);
    pendingBackfill& pb = pendingBackfills_[sessionID];
    pb.maxGroupID = std::max(pb.maxGroupID, maxGroupID);
    for (int64_t g : groupIDs) {
      if (g > 0) pb.groups.insert(g);
    }
    err = retryBackfillLocked(sessionID);
  }
  if (err) {
    (void)Notify(sessionID);  // best effort: the confirmation is retried by the session's next pass
    rer_over::pkg::logs::WithFields({"session_id", sessionID})
        ->WithError(err)
        ->Warn("rollout backfill confirmation failed; retained for retry");
  }
  releaseGroupIDs(sessionID);
  return err;
}

base::Error Syncer::retryBackfillLocked(const std::string& s) {
  auto it = pendingBackfills_.find(s);
  if (it == pendingBackfills_.end()) return {};
  if (base::Error err = markBackfilledLocked(s, it->second.maxGroupID, it->second.groups)) return err;
  pendingBackfills_.erase(it);
  return {};
}

base::Error Syncer::markBackfilledLocked(const std::string& s, int64_t maxGroupID,
                                         const std::unordered_set<int64_t>& groups) {
  auto meta = loadMetaLocked(s);
  if (!meta) return meta.error();
  auto tombs = source_->TombstonedGroups(ctx_, s);
  if (!tombs) return tombs.error();
  std::vector<int64_t> list;
  for (int64_t g : meta->Backfilled) {
    if (!tombs->contains(g)) list.push_back(g);
  }
  std::vector<int64_t> restored(groups.begin(), groups.end());
  std::sort(restored.begin(), restored.end());
  for (int64_t g : restored) {
    if (g > 0 && !tombs->contains(g) && !passListed(list, g)) list.push_back(g);
  }
  std::sort(list.begin(), list.end());
  meta->Backfilled.clear();
  for (int64_t g : list) {
    if (g > meta->LastSyncedGroup) meta->Backfilled.push_back(g);
  }
  if (meta->LastSyncedGroup < maxGroupID) {
    auto ids = source_->GroupIDs(ctx_, s);
    if (!ids) return ids.error();
    auto gapTombs = source_->TombstonedGroups(ctx_, s);
    if (!gapTombs) return gapTombs.error();
    bool gap = false;
    for (int64_t c : *ids) {
      if (c > meta->LastSyncedGroup && c <= maxGroupID && !gapTombs->contains(c) &&
          !passListed(meta->Backfilled, c)) {
        gap = true;
        break;
      }
    }
    if (!gap) {
      meta->LastSyncedGroup = maxGroupID;
      std::erase_if(meta->Backfilled, [&](int64_t b) { return b <= maxGroupID; });
    }
  }
  return storeMetaLocked(s, *meta);
}

}  // namespace quillo::core::store::rolloutsync
