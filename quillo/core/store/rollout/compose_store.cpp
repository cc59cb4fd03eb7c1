// The compose rollout store over the local store, the cloud read leg and the syncer.
#include "quillo/core/store/rollout/compose_store.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <semaphore>
#include <unordered_map>
#include <unordered_set>

#include "base/fmt.h"
#include "base/signal.h"
#include "base/sync.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::store::rollout {

namespace {

// mergeRolloutItems joins local and cloud items: local items win by id, cloud items of tombstoned
// groups are dropped, and the result is ordered by group, create time and id.
std::vector<ItemPtr> mergeRolloutItems(std::span<const ItemPtr> local, std::span<const ItemPtr> cloud,
                                       const TombstoneSet& tombs) {
  std::unordered_map<int64_t, ItemPtr> byID;
  for (const ItemPtr& it : local) {
    if (it) byID[it->ID] = it;
  }
  for (const ItemPtr& it : cloud) {
    if (it && !tombs.contains(it->GroupID)) byID.try_emplace(it->ID, it);
  }
  std::vector<ItemPtr> out;
  out.reserve(byID.size());
  for (auto& [id, it] : byID) out.push_back(std::move(it));
  std::sort(out.begin(), out.end(), [](const ItemPtr& a, const ItemPtr& b) {
    if (a->GroupID != b->GroupID) return a->GroupID < b->GroupID;
    if (a->CreateTime != b->CreateTime) return a->CreateTime < b->CreateTime;
    return a->ID < b->ID;
  });
  return out;
}

// oldestGroupID is the smallest group id of the items as a cursor; empty when there is none.
std::string oldestGroupID(std::span<const ItemPtr> items) {
  bool found = false;
  int64_t oldest = 0;
  for (const ItemPtr& it : items) {
    if (!it) continue;
    if (!found || it->GroupID < oldest) oldest = it->GroupID;
    found = true;
  }
  return found ? std::to_string(oldest) : std::string();
}

std::string describePanic(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

int64_t elapsedMillis(const base::Clock& clock, base::Time since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - since).count();
}

}  // namespace

struct ComposeRolloutStore::core : std::enable_shared_from_this<ComposeRolloutStore::core> {
  explicit core(const base::Context& lifetime) : tasks(lifetime) {}
  struct countTotalEntry {
    int64_t total = 0;
    base::Time at{};
  };

  std::shared_ptr<RolloutStore> local;
  ContinuationCache* cache = nullptr;        // local, as the continuation cache
  ReadStateSource* readState = nullptr;      // local, when it offers the read slot
  TombstoneSource* tombstones = nullptr;     // local, when it offers its tombstones
  SessionRemover* cleaner = nullptr;         // local, when it removes sessions
  std::shared_ptr<RolloutStore> cloud;
  std::shared_ptr<Outbox> outbox;
  BackfillNotifier* backfill = nullptr;      // outbox, when it learns of restored groups
  const base::Clock* clock = nullptr;
  std::function<void(const std::string&)> onRestoreWait;

  std::mutex restoreMu;
  std::unordered_map<std::string, base::Signal> restoring;  // fired when the restore ends
  std::unordered_set<std::string> createdHere;              // MarkCreated, under restoreMu

  std::mutex countMu;
  std::unordered_map<std::string, countTotalEntry> countCache;
  std::unordered_set<std::string> countRefreshing;

  std::mutex warmMu;
  std::unordered_set<std::string> warming;
  std::counting_semaphore<kMaxPrewarms> warmSem{kMaxPrewarms};

  base::TaskGroup tasks;

  // ---- Writes

  base::Error append(const base::Context& ctx, std::span<const RolloutItem> items) {
    if (base::Error err = local->Append(ctx, items)) return err;
    if (items.empty()) return {};  // nothing committed, and no session to wake
    const std::string session = items.front().SessionID;
    std::vector<int64_t> groups;
    std::unordered_set<int64_t> seen;
    for (const RolloutItem& it : items) {
      if (seen.insert(it.GroupID).second) groups.push_back(it.GroupID);
    }
    if (base::Error err = outbox->Enqueue(ctx, session, groups))
      return base::Errorf("%w: enqueue outbox: %v", ErrBackendUnavailable, err);
    return {};
  }

  base::Error tombstoneGroup(const base::Context& ctx, const std::string& session, int64_t groupID) {
    if (base::Error err = local->TombstoneGroup(ctx, session, groupID)) return err;
    if (base::Error err = outbox->EnqueueDrop(ctx, session, {groupID}))
      return base::Errorf("%w: enqueue drop outbox: %v", ErrBackendUnavailable, err);
    return {};
  }

  // ---- Reads

  base::Result<RolloutPage> query(const base::Context& ctx, const RolloutQuery& q) {
    auto localPage = local->Query(ctx, q);
    if (!localPage) return localPage;
    std::unordered_set<int64_t> localGroups;
    for (const ItemPtr& it : localPage->Items) {
      if (it) localGroups.insert(it->GroupID);
    }
    const int localCount = static_cast<int>(localGroups.size());
    if (localPage->HasMore || localCount >= q.Limit) {
      localPage->Total = totalWithoutCloudLeg(ctx, q.SessionID, localPage->Total);
      return localPage;
    }
    RolloutQuery cloudQuery = q;
    cloudQuery.Limit = q.Limit - localCount;
    if (!localPage->Items.empty()) cloudQuery.Cursor = oldestGroupID(localPage->Items);
    auto cloudPage = cloud->Query(ctx, cloudQuery);
    if (!cloudPage) {
      if (localPage->Items.empty() || !base::Is(cloudPage.error(), ErrBackendUnavailable))
        return std::unexpected(cloudPage.error());
      return RolloutPage{.Items = std::move(localPage->Items),
                         .NextCursor = std::move(localPage->NextCursor),
                         .HasMore = localPage->HasMore,
                         .Complete = false,
                         .Total = totalWithoutCloudLeg(ctx, q.SessionID, localPage->Total)};
    }
    const TombstoneSet tombs = localTombstones(ctx, q.SessionID);
    const std::vector<ItemPtr> merged = mergeRolloutItems(localPage->Items, cloudPage->Items, tombs);
    auto page = PaginateByGroup(merged, tombs, q);
    if (!page) return page;
    if (cloudPage->HasMore && !page->HasMore) {
      page->NextCursor = cloudPage->NextCursor;
      page->HasMore = true;
    }
    page->Total = totalWithCloudLeg(q.SessionID, localPage->Total, cloudPage->Total);
    if (q.Cursor.empty() && localPage->Items.empty() && !cloudPage->Items.empty()) prewarmEmptySession(q.SessionID);
    page->Complete = true;
    return page;
  }

  base::Result<ItemPtr> getByID(const base::Context& ctx, const std::string& session, int64_t id) {
    auto got = local->GetByID(ctx, session, id);
    if (!got || *got) return got;
    return cloud->GetByID(ctx, session, id);
  }

  base::Result<std::vector<ItemPtr>> getByGroup(const base::Context& ctx, const std::string& session,
                                                int64_t groupID) {
    auto got = local->GetByGroup(ctx, session, groupID);
    if (!got || !got->empty()) return got;
    auto remote = cloud->GetByGroup(ctx, session, groupID);
    if (!remote) {
      if (base::Is(remote.error(), ErrBackendUnavailable)) return got;
      return remote;
    }
    return mergeRolloutItems(*got, *remote, localTombstones(ctx, session));
  }

  TombstoneSet localTombstones(const base::Context& ctx, const std::string& session) {
    if (tombstones == nullptr) return {};
    auto got = tombstones->TombstonedGroups(ctx, session);
    // A failed read only lets cloud items of tombstoned groups through; the page is still served.
    return got ? std::move(*got) : TombstoneSet{};
  }

  // ---- Continuation

  base::Result<std::vector<ItemPtr>> untilLastCompact(const base::Context& ctx, const std::string& session) {
    auto read = untilLastCompactSince(ctx, session, {});
    if (!read) return std::unexpected(read.error());
    return std::move(read->Items);
  }

  // untilLastCompactSince is the continuation, or (when the local copy covers the session) the
  // items after since; a restore gives the whole continuation.
  base::Result<ContinuationSince> untilLastCompactSince(const base::Context& ctx, const std::string& session,
                                                        const ContinuationMark& since) {
    for (;;) {
      auto read = cache->ReadContinuationCache(ctx, session, since);
      if (!read) return std::unexpected(read.error());
      std::unique_lock lock(restoreMu);
      auto inFlight = restoring.find(session);
      if (inFlight == restoring.end()) {
        if (read->Covered)
          return ContinuationSince{.Items = std::move(read->Items),
                                   .Whole = read->Whole,
                                   .Mark = read->Mark,
                                   .List = std::move(read->List)};
        if (createdHere.contains(session)) {
          lock.unlock();
          return local->UntilLastCompactSince(ctx, session, since);
        }
        base::Signal done;
        restoring.emplace(session, done);
        lock.unlock();
        struct finish {
          core* c;
          const std::string& session;
          base::Signal done;
          ~finish() {
            {
              std::lock_guard l(c->restoreMu);
              c->restoring.erase(session);
            }
            done.Fire();
          }
        } finisher{this, session, done};
        auto restored = restoreContinuation(ctx, session);
        if (!restored) return std::unexpected(restored.error());
        return ContinuationSince{.Items = std::move(*restored)};
      }
      base::Signal done = inFlight->second;
      lock.unlock();
      base::Signal woken;
      base::Subscription onDone = done.OnFire([woken] { woken.Fire(); });
      base::Subscription onEnd = ctx.Done().OnFire([woken] { woken.Fire(); });
      if (onRestoreWait) onRestoreWait(session);
      woken.Wait();
      if (!done.Fired()) return std::unexpected(ctx.Err());
    }
  }

  base::Result<std::vector<ItemPtr>> restoreContinuation(const base::Context& ctx, const std::string& session) {
    auto read = cache->ReadContinuationCache(ctx, session);
    if (!read) return std::unexpected(read.error());
    if (read->Covered) return std::move(read->Items);
    const base::Time start = clock->Now();
    auto fetched = cloud->UntilLastCompact(ctx, session);
    auto log = rer_over::pkg::logs::WithContext(ctx)->WithFields({"operation", "rollout.read.continuation",
                                                                   "session_id", session, "mode", "full_reset",
                                                                   "cloud_ms", elapsedMillis(*clock, start)});
    if (!fetched) {
      log->WithError(fetched.error())->WithFields({"stage", "fetch"})->Warn("rollout continuation restore failed");
      return std::unexpected(fetched.error());
    }
    RestoreResult restored = cache->RestoreContinuation(ctx, session, *fetched);
    if (backfill != nullptr && !restored.RestoredGroupIDs.empty()) {
      // The syncer only skips uploading these groups; a failure costs an upload, not data.
      (void)backfill->MarkBackfilled(ctx, session, restored.RestoredGroupIDs.back(), restored.RestoredGroupIDs);
    }
    log = log->WithFields({"total_ms", elapsedMillis(*clock, start), "restored_groups",
                           static_cast<int64_t>(restored.RestoredGroupIDs.size())});
    if (restored.Err) {
      log->WithError(restored.Err)
          ->WithFields({"stage", "publish", "covered", false})
          ->Warn("rollout continuation restore failed");
      return std::unexpected(restored.Err);
    }
    log->WithFields({"covered", true})->Info("rollout continuation restore");
    return std::move(restored.Items);
  }

  // ---- Background prewarm

  void prewarmEmptySession(const std::string& session) {
    {
      std::lock_guard l(warmMu);
      if (!warming.insert(session).second) return;
    }
    if (!warmSem.try_acquire()) {
      forgetWarming(session);
      rer_over::pkg::logs::WithFields({"session_id", session})
          ->Debug("rollout read: background prewarm skipped (global concurrency full)");
      return;
    }
    const bool started = tasks.Go([self = shared_from_this(), session](const base::Context& groupCtx) {
      auto [ctx, cancel] = base::WithTimeout(groupCtx, kPrewarmTimeout, *self->clock);
      try {
        auto got = self->untilLastCompact(ctx, session);
        if (!got) {
          rer_over::pkg::logs::WithFields({"session_id", session, "reason", got.error().Text()})
              ->Info("rollout read: background prewarm failed; run/start will full-restore instead");
        }
      } catch (...) {
        rer_over::pkg::logs::WithFields({"session_id", session, "panic", describePanic(std::current_exception())})
            ->Error("rollout: background prewarm panicked");
      }
      cancel();
      self->warmSem.release();
      self->forgetWarming(session);
    });
    if (!started) {  // the store is closed: the task was dropped unrun
      warmSem.release();
      forgetWarming(session);
    }
  }

  void forgetWarming(const std::string& session) {
    std::lock_guard l(warmMu);
    warming.erase(session);
  }

  // ---- Totals

  // cachedCloudTotal: the cached total (0 without one) and whether it is fresh.
  std::pair<int64_t, bool> cachedCloudTotal(const std::string& session) {
    std::lock_guard l(countMu);
    auto it = countCache.find(session);
    if (it == countCache.end()) return {0, false};
    return {it->second.total, clock->Now() - it->second.at <= kCloudTotalFresh};
  }

  int64_t totalWithoutCloudLeg(const base::Context& ctx, const std::string& session, int64_t localTotal) {
    auto [cached, fresh] = cachedCloudTotal(session);
    if (!fresh && readState != nullptr) {
      // Only sessions restored from the cloud (their read slot is set) have cloud history to count.
      auto state = readState->LoadReadState(ctx, session);
      if (state && !state->empty()) refreshCloudTotalAsync(session);
    }
    return std::max(localTotal, cached);
  }

  int64_t totalWithCloudLeg(const std::string& session, int64_t localTotal, int64_t cloudTotal) {
    std::lock_guard l(countMu);
    const base::Time now = clock->Now();
    if (auto it = countCache.find(session);
        it != countCache.end() && now - it->second.at <= kCloudTotalFresh && cloudTotal < it->second.total) {
      cloudTotal = it->second.total;
    }
    countCache[session] = countTotalEntry{.total = cloudTotal, .at = now};
    evictCountCacheLocked(now);
    return std::max(localTotal, cloudTotal);
  }

  void evictCountCacheLocked(base::Time now) {
    if (countCache.size() <= kCloudTotalCacheSweepSize) return;
    std::erase_if(countCache, [&](const auto& entry) { return now - entry.second.at > kCloudTotalFresh; });
  }

  void refreshCloudTotalAsync(const std::string& session) {
    {
      std::lock_guard l(countMu);
      if (!countRefreshing.insert(session).second) return;
    }
    const bool started = tasks.Go([self = shared_from_this(), session](const base::Context& groupCtx) {
      auto [ctx, cancel] = base::WithTimeout(groupCtx, kCloudTotalRefreshTimeout, *self->clock);
      try {
        auto page = self->cloud->Query(ctx, {.SessionID = session, .Limit = kCloudTotalRefreshGroups});
        if (page) {
          std::lock_guard l(self->countMu);
          self->countCache[session] = countTotalEntry{.total = page->Total, .at = self->clock->Now()};
        }
      } catch (...) {
        rer_over::pkg::logs::WithFields({"session_id", session, "panic", describePanic(std::current_exception())})
            ->Error("rollout: background cloud total refresh panicked");
      }
      cancel();
      self->forgetRefreshing(session);
    });
    if (!started) forgetRefreshing(session);  // the store is closed: the task was dropped unrun
  }

  void forgetRefreshing(const std::string& session) {
    std::lock_guard l(countMu);
    countRefreshing.erase(session);
  }
};

ComposeRolloutStore::ComposeRolloutStore(std::shared_ptr<core> c) : c_(std::move(c)) {}

ComposeRolloutStore::~ComposeRolloutStore() { Close(); }

void ComposeRolloutStore::Close() { c_->tasks.Close(); }

base::Error ComposeRolloutStore::Append(const base::Context& ctx, std::span<const RolloutItem> items) {
  return c_->append(ctx, items);
}

base::Result<std::vector<ItemPtr>> ComposeRolloutStore::GetByGroup(const base::Context& ctx,
                                                                   const std::string& sessionID, int64_t groupID) {
  return c_->getByGroup(ctx, sessionID, groupID);
}

base::Result<ItemPtr> ComposeRolloutStore::GetByID(const base::Context& ctx, const std::string& sessionID,
                                                   int64_t id) {
  return c_->getByID(ctx, sessionID, id);
}

base::Result<RolloutPage> ComposeRolloutStore::Query(const base::Context& ctx, const RolloutQuery& q) {
  return c_->query(ctx, q);
}

base::Error ComposeRolloutStore::TombstoneGroup(const base::Context& ctx, const std::string& sessionID,
                                                int64_t groupID) {
  return c_->tombstoneGroup(ctx, sessionID, groupID);
}

base::Result<std::vector<ItemPtr>> ComposeRolloutStore::UntilLastCompact(const base::Context& ctx,
                                                                         const std::string& sessionID) {
  return c_->untilLastCompact(ctx, sessionID);
}

base::Result<ContinuationSince> ComposeRolloutStore::UntilLastCompactSince(const base::Context& ctx,
                                                                           const std::string& sessionID,
                                                                           const ContinuationMark& since) {
  return c_->untilLastCompactSince(ctx, sessionID, since);
}

void ComposeRolloutStore::MarkCreated(const std::string& sessionID) {
  std::lock_guard l(c_->restoreMu);
  c_->createdHere.insert(sessionID);
}

base::Error ComposeRolloutStore::RemoveSession(const base::Context& ctx, const std::string& sessionID) {
  {
    std::lock_guard l(c_->restoreMu);
    c_->createdHere.erase(sessionID);
  }
  if (c_->cleaner == nullptr) return {};
  return c_->cleaner->RemoveSession(ctx, sessionID);
}

base::Result<std::shared_ptr<ComposeRolloutStore>> NewComposeRolloutStore(std::shared_ptr<RolloutStore> local,
                                                                         std::shared_ptr<RolloutStore> cloud,
                                                                         std::shared_ptr<Outbox> outbox,
                                                                         ComposeOptions opts) {
  if (!local || !cloud)
    return std::unexpected(base::Errorf("%w: compose store requires local and cloud", ErrInvalidArgument));
  if (!outbox) return std::unexpected(base::Errorf("%w: compose store requires outbox", ErrInvalidArgument));
  const RolloutCapabilities offered = local->Capabilities();
  auto* cache = offered.Cache;
  if (cache == nullptr)
    return std::unexpected(
        base::Errorf("%w: local store does not support continuation caching", ErrInvalidArgument));
  auto c = std::make_shared<ComposeRolloutStore::core>(opts.Lifetime);
  c->cache = cache;
  c->readState = offered.ReadState;
  c->tombstones = offered.Tombstones;
  c->cleaner = offered.Remover;
  c->backfill = outbox->Backfill();
  c->local = std::move(local);
  c->cloud = std::move(cloud);
  c->outbox = std::move(outbox);
  c->clock = opts.Clock != nullptr ? opts.Clock : &base::RealClock();
  c->onRestoreWait = std::move(opts.OnRestoreWait);
  return std::make_shared<ComposeRolloutStore>(std::move(c));
}

}  // namespace quillo::core::store::rollout
