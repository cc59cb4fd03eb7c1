// The local rollout store: one account's rollout logs on the local
// disk, one folder per session under a root folder.
//
//   <root>/<session id>/rollout.jsonl        the log, one RolloutItem a line, only ever appended to
//   <root>/<session id>/meta.json            tombstones, the sync slot and the read slot
//   <root>/<session id>/.rollout.append      the append journal: the committed length of the log
//
// Append writes a batch whole or not at all: the committed length is stored durably in the journal
// before the first byte, and the batch's new length once it is synchronised; whoever next finds a
// journal the log has grown past cuts the log back to it. The journal stays between the batches of
// a store (written over in place: a batch makes no new file and costs two synchronisations) and
// goes at the first read of another store, a repair, or ReleaseJournals at the server's end. A
// last line left torn by something the journal does not cover (a machine that lost power, a
// damaged disk) is cut back, and said, when the session is first opened. Reads of logs below 32
// MiB go through a snapshot cache (64 sessions, 128 MiB of content); larger logs are streamed and
// never cached. In the process, the
// operations on one session follow one another (a lock of the session's own, held for the whole
// operation, its file work included); those of different sessions run side by side, and the locks
// of what they share (the cache, the tables of sessions) are held for no file work. Against the
// stores of other processes (two servers on one data folder) each operation holds its session's
// folder locked (an advisory lock that goes with the process holding it, in any pid namespace), so
// that one writes a session at a time and a journal found under the lock is one its writer left
// when it died. The lock is waited for as long as the operation's context allows (its deadline, or
// a few seconds), then the operation answers that the session is in use by another server, naming
// the holder where the system does; on a file system that keeps no locks one server alone serves
// the data folder (its owner lock file). A cached snapshot serves only while the log has the size it
// had when the snapshot was made: another process's append makes the next read load the log again.
//
// The log is the record: a side file that does not parse (meta.json cut short, a journal that
// holds no length or one past the log's end) is set aside as "<name>.damaged" and the session is
// read from its log, cut back to its last whole line where a journal could not be applied.
//
//   auto store = rollout::NewLocalRolloutStore(dir);                 // creates dir
//   (*store)->Append(ctx, items);
//   auto page = (*store)->Query(ctx, {.SessionID = "s", .Limit = 20});
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/shared_prefix.h"
#include "quillo/core/store/rollout/capabilities.h"
#include "quillo/core/store/rollout/fs.h"
#include "quillo/core/store/rollout/rollout.h"
#include "quillo/core/store/rollout/sync.h"

namespace quillo::core::store::rollout {

// How long an operation whose context has no deadline waits for another server's hold of its
// session's folder.
inline constexpr base::Duration kSessionLockWait = std::chrono::seconds(5);
// The data folder's owner lock file: on a file system that keeps no locks, the one server that
// serves the folder ("pid 4242 on host h"), removed when its store goes.
inline constexpr std::string_view kOwnerLockFile = ".owner.lock";

// Size of rollout.jsonl at or above which a read streams the log instead of caching it.
inline constexpr int64_t kLargeRolloutBytes = 33'554'432;
// Limits of the snapshot cache: sessions, and content bytes (also the largest snapshot kept).
inline constexpr size_t kMaxCachedSnapshots = 64;
inline constexpr int64_t kMaxCachedContentBytes = 134'217'728;

// File names of a session folder.
inline constexpr std::string_view kRolloutFile = "rollout.jsonl";
inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kMetaTmpFile = ".meta.tmp";
inline constexpr std::string_view kAppendJournalFile = ".rollout.append";
inline constexpr std::string_view kAppendJournalTmpFile = ".rollout.append.tmp";
inline constexpr std::string_view kRolloutTmpFile = ".rollout.tmp";
inline constexpr std::string_view kLegacySyncFile = "syncer.json";

// The read slot a restore writes.
inline constexpr std::string_view kRestoredReadState = R"({"restored":true})";

// ItemIndex finds the first item of an id among a log's items, which are only ever appended to.
// Ids mostly rise along the log: while they do, the items are their own index (a binary search of
// them), and only a log with an id out of order is given a sorted list of its items, one pointer
// an item. Groups, too, mostly come one after the other: while no group id falls back, a group's
// items are found by a binary search of the items, else by going over them.
class ItemIndex {
 public:
  // Update takes in the items appended since the last Update (items begins with those).
  void Update(std::span<const ItemPtr> items);
  // Find is the first item of the id among items (those of the last Update), or null.
  const RolloutItem* Find(std::span<const ItemPtr> items, int64_t id) const;
  // Group is the items of the group among items (those of the last Update), in log order.
  std::vector<ItemPtr> Group(std::span<const ItemPtr> items, int64_t group) const;

 private:
  size_t seen_ = 0;
  bool groupsRising_ = true;               // no group id of the items seen falls below the one before
  bool rising_ = true;                     // the ids of the items seen rise: they are their own index
  std::vector<const RolloutItem*> sorted_;  // else the first item of each id, by id
};

// LocalRolloutStore is the store itself for its reads and writes, its continuation cache, its read
// slots and its tombstones; the removal of a session and the release of cached group-id lists are
// parts it hands out (Capabilities().Remover, Releaser()).
class LocalRolloutStore : public RolloutStore,
                          public SyncSource,
                          public ContinuationCache,
                          public ReadStateSource,
                          public TombstoneSource {
 public:
  // Open makes the store over root with the given file system, creating root (mode 0755).
  static base::Result<std::unique_ptr<LocalRolloutStore>> Open(const std::string& root,
                                                               std::shared_ptr<FileSystem> fs);
  // The owner lock file, where this store wrote one, goes with the store.
  ~LocalRolloutStore() override;
  // ReleaseJournals removes the journals this store keeps between batches (its server ends), so
  // that none is left to whoever looks at the folders later; a later batch publishes its own.
  void ReleaseJournals();

  // RolloutStore.
  RolloutCapabilities Capabilities() override {
    return {
        .Cache = this, .ReadState = this, .Tombstones = this, .Remover = &remover_, .CreatedSessions = nullptr};
  }
  base::Error Append(const base::Context& ctx, std::span<const RolloutItem> items) override;
  base::Result<std::vector<ItemPtr>> GetByGroup(const base::Context& ctx, const std::string& sessionID,
                                                int64_t groupID) override;
  base::Result<ItemPtr> GetByID(const base::Context& ctx, const std::string& sessionID, int64_t id) override;
  base::Result<RolloutPage> Query(const base::Context& ctx, const RolloutQuery& q) override;
  base::Error TombstoneGroup(const base::Context& ctx, const std::string& sessionID,
                             int64_t groupID) override;
  base::Result<std::vector<ItemPtr>> UntilLastCompact(const base::Context& ctx,
                                                      const std::string& sessionID) override;
  // A read since a mark of the cached snapshot gives the items appended to it since; a snapshot
  // made anew (loaded, restored, grown past the cache, a log streamed) or tombstoned starts over.
  base::Result<ContinuationSince> UntilLastCompactSince(const base::Context& ctx, const std::string& sessionID,
                                                        const ContinuationMark& since) override;

  // Reads.
  base::Result<int64_t> Count(const base::Context& ctx, const std::string& sessionID);
  base::Result<std::vector<std::string>> SessionIDs(const base::Context& ctx) override;
  base::Result<std::vector<int64_t>> GroupIDs(const base::Context& ctx, const std::string& sessionID) override;
  // Releaser drops a session's cached group-id list.
  GroupIDReleaser* Releaser() override { return &releaser_; }

  // Metadata.
  base::Result<TombstoneSet> TombstonedGroups(const base::Context& ctx, const std::string& sessionID) override;
  base::Result<std::string> LoadSyncState(const base::Context& ctx, const std::string& sessionID) override;
  base::Error StoreSyncState(const base::Context& ctx, const std::string& sessionID,
                             std::string_view state) override;
  base::Result<std::string> LoadReadState(const base::Context& ctx, const std::string& sessionID) override;
  base::Error StoreReadState(const base::Context& ctx, const std::string& sessionID,
                             std::string_view state) override;
  // RemoveSession deletes the session's files and refuses its writes for the life of the store.
  base::Error RemoveSession(const base::Context& ctx, const std::string& sessionID);

  // Continuation reads and restore.
  using ContinuationRead = rollout::ContinuationRead;
  using ContinuationCache::ReadContinuationCache;
  base::Result<ContinuationRead> ReadContinuationCache(const base::Context& ctx, const std::string& sessionID,
                                                       const ContinuationMark& since) override;
  using RestoreResult = rollout::RestoreResult;
  RestoreResult RestoreContinuation(const base::Context& ctx, const std::string& sessionID,
                                    std::span<const ItemPtr> cloudItems) override;

  // Diagnostics of the snapshot cache (for tests and benchmarks).
  struct CacheStats {
    size_t Sessions = 0;
    int64_t ContentBytes = 0;
  };
  CacheStats SnapshotCacheStats();
  bool SnapshotCached(const std::string& sessionID);

  const std::string& Root() const { return root_; }

 private:
  // snapshotItems is a snapshot's items as one list a continuation read may hand out whole (a
  // reader then holds the list instead of a copy of its item references): changed in place while
  // the snapshot alone holds it, else copied first, so that a list handed out never changes.
  class snapshotItems {
   public:
    using List = std::vector<ItemPtr>;
    const List& list() const { return *list_; }
    List::const_iterator begin() const { return list_->begin(); }
    List::const_iterator end() const { return list_->end(); }
    const ItemPtr* data() const { return list_->data(); }
    size_t size() const { return list_->size(); }
    bool empty() const { return list_->empty(); }
    const ItemPtr& operator[](size_t i) const { return (*list_)[i]; }
    const ItemPtr& back() const { return list_->back(); }
    snapshotItems& operator=(List items) {
      list_ = std::make_shared<List>(std::move(items));
      return *this;
    }
    // Shared is the list for a reader to hold.
    std::shared_ptr<const List> Shared() const { return list_; }
    // Grown is the list to append more to: the snapshot's own, with room for them (a sixteenth
    // more when it must grow: a session's log grows by a few items an append).
    List& Grown(size_t more) { return base::AppendTo(list_, more); }

   private:
    std::shared_ptr<List> list_ = std::make_shared<List>();
  };

  // A snapshot is read and changed only by the operations of its session, which follow one another
  // (readers take copies of its item references, or its list whole): an append extends the cached
  // one. Only contentBytes and lastAccess, which the eviction of any session reads, are guarded by
  // cacheMu_.
  struct Snapshot {
    snapshotItems items;
    TombstoneSet tombs;
    int64_t contentBytes = 0;
    int64_t lastAccess = 0;
    // The last successful compact point among the first compactScanned items (npos: none), so
    // that a continuation read tests only the items added since.
    size_t compactScanned = 0;
    size_t lastCompact = std::string::npos;
    // version names what a continuation read sees of the snapshot: set when it is cached and when
    // its tombstones change, kept while appends extend it (a mark of it then names its first items).
    uint64_t version = 0;
    // What an append and the syncer ask of the items, made on first use and extended with them:
    // the item of each id, and the distinct group ids in ascending order.
    std::optional<ItemIndex> byID;
    std::optional<std::vector<int64_t>> groups;
    // logBytes is the size of the log the items were read from or written to (-2: not known, so
    // never fresh).
    int64_t logBytes = -2;

    const ItemIndex& index();
    const std::vector<int64_t>& groupIDs();
    // extend appends items whose ids are new, keeping what was made of the items up to date.
    void extend(std::span<const ItemPtr> added);
  };
  using SnapshotPtr = std::shared_ptr<Snapshot>;

  struct SessionMeta {
    int64_t Version = 0;
    std::vector<int64_t> Tombstones;
    bool TombstonesSet = false;  // written as a list (else null)
    std::string Sync;            // raw JSON, empty when absent
    std::string Read;            // raw JSON, empty when absent
  };

  LocalRolloutStore(std::string root, std::shared_ptr<FileSystem> fs)
      : root_(std::move(root)), fs_(std::move(fs)) {}

  // sessionState is what the store keeps of one session for its life (never dropped). mu is held
  // by every operation on the session from its start to its end; the rest is guarded by mu.
  struct sessionState {
    std::mutex mu;
    std::unique_ptr<File> dir;  // the folder, while an operation holds it locked
    int depth = 0;              // the operations holding it (the outer one and those it calls)
    bool tailChecked = false;   // the last line was checked since the store opened
    std::set<int64_t> badLines;  // offsets of the log's bad lines said so far
    // journalAt is the length the journal this store keeps between batches holds, the log's own
    // after the last batch (-1: no journal of this store's is known to stand).
    int64_t journalAt = -1;
    // Another server kept the folder past an operation's whole wait: until then the next ones that
    // find it held answer at once, so that a run's many writes (and the shutdown behind them) do not
    // each wait again.
    std::chrono::steady_clock::time_point heldElsewhereUntil{};
  };
  // stateOf is the session's state, made on first use.
  sessionState& stateOf(const std::string& session);
  bool removedSession(const std::string& session);

  // sessionLock is a session's folder held locked against other processes' stores (a shared
  // count: a nested operation of the same session holds the lock its caller took); empty when the
  // folder did not exist, as there was nothing to guard.
  class sessionLock {
   public:
    sessionLock() = default;
    explicit sessionLock(sessionState* state) : state_(state) {}
    sessionLock(sessionLock&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    sessionLock& operator=(sessionLock&&) = delete;
    ~sessionLock();

   private:
    sessionState* state_ = nullptr;
  };
  // lockSessionLocked locks the session's folder, waiting for another process's operation on it
  // until ctx's deadline (without one kSessionLockWait; wait when given): past it, or once ctx ends, the
  // answer is internal::errors::ErrSessionInUse naming the holder where the system does. With
  // create it makes the folder first, else a missing folder gives an empty lock.
  base::Result<sessionLock> lockSessionLocked(const base::Context& ctx, const std::string& session,
                                              bool create, std::optional<base::Duration> wait = std::nullopt);
  // lockSessionLocked without a caller's context (the open's sweep, a write nested in an operation
  // that found no folder to lock) waits as long as wait at most.
  base::Result<sessionLock> lockSessionLocked(const std::string& session, bool create, base::Duration wait);
  // takeOwnerLock makes this store the one server of a data folder whose file system keeps no
  // locks (the owner lock file, naming it); a live owner's file makes every operation refuse.
  void takeOwnerLock();

  // The helpers named "*Locked" run inside an operation on the session (its sessionMutex held);
  // where they touch the cache they take cacheMu_ themselves, for that alone.

  // removeStaleJournalTemps removes the temporary files a writer killed before it named them left
  // (.rollout.append.tmp; .meta.tmp older than a minute), each under its session's lock.
  void removeStaleJournalTemps();

  std::string sessionDir(const std::string& session) const;
  std::string sessionFile(const std::string& session, std::string_view name) const;
  // statRollout stats rollout.jsonl: the size, or -1 when it does not exist.
  base::Result<int64_t> statRolloutLocked(const std::string& session, std::string_view op);
  base::Error appendBatchLocked(const std::string& session, std::string_view batch);
  // holdJournalLocked makes the journal hold committed on the disk before a batch's first byte:
  // the journal kept from the last batch where it holds that length, else one published anew.
  base::Error holdJournalLocked(const std::string& session, int64_t committed);
  // advanceJournalLocked writes the committed length of a batch synchronised over the journal's.
  base::Error advanceJournalLocked(const std::string& session, int64_t length);
  base::Error beginAppendLocked(const std::string& session, int64_t committed);
  base::Error finishAppendLocked(const std::string& session);
  // clearJournalLocked removes the journal, durably, before the log is replaced whole.
  base::Error clearJournalLocked(const std::string& session);
  // recoverAppendLocked repairs an interrupted append (the journal), then, once per session in
  // the store's life, a torn last line (repairTornTailLocked).
  base::Error recoverAppendLocked(const std::string& session);
  base::Error recoverJournalLocked(const std::string& session);
  // releaseRepairedJournalLocked removes the journal once the log has its length on the disk; one
  // that cannot be removed stays as this store's kept journal (it holds the log's length).
  base::Error releaseRepairedJournalLocked(const std::string& session, int64_t length);
  base::Error repairTornTailLocked(const std::string& session);
  // setAsideEmptiedLogLocked sets aside a log emptied while its meta says it held runs (read.cpp).
  void setAsideEmptiedLogLocked(const std::string& session);
  base::Error removeAppendFilesLocked(const std::string& session);
  // setAsideLocked renames a side file that does not parse to "<name>.damaged" beside it (an older
  // one replaced) and says so with its path: the log, which is the record, is read without it.
  void setAsideLocked(const std::string& session, std::string_view name, const base::Error& why);
  // badLineLogger says each line of the session's log that does not parse once, with its offset.
  BadLineFunc badLineLogger(const std::string& session);
  base::Error syncDirectory(const std::string& dir);
  base::Result<SessionMeta> loadMetaLocked(const std::string& session);
  // storeMetaLocked replaces meta.json; lasting (implied by tombstones or a read slot) waits for
  // the disk, so that a power cut leaves the old file or the new one.
  base::Error storeMetaLocked(const std::string& session, SessionMeta meta, bool lasting = true);
  base::Error ensureMetaLocked(const std::string& session);
  base::Result<TombstoneSet> loadTombstonesLocked(const std::string& session);
  base::Error storeTombstonesLocked(const std::string& session, const TombstoneSet& tombs);
  base::Error migrateLegacySyncStateLocked(const std::string& session, SessionMeta& meta);
  base::Result<std::vector<ItemPtr>> loadItemsLocked(const std::string& session);
  SnapshotPtr snapshotIfFreshLocked(const std::string& session);
  base::Result<SnapshotPtr> loadSnapshotLocked(const std::string& session);
  base::Error refreshSnapshotLocked(const std::string& session, std::vector<ItemPtr> items);
  SnapshotPtr cacheSnapshotLocked(const std::string& session, SnapshotPtr snap);
  // extendSnapshotLocked appends items to the session's cached snapshot snap, as a refresh with
  // its items and them would, without copying it.
  void extendSnapshotLocked(const std::string& session, const SnapshotPtr& snap, std::span<const ItemPtr> added);
  void evictSnapshotsCacheLocked();
  // logBytesLocked is the log's size for a snapshot's logBytes (-1: no log; -2: not known).
  int64_t logBytesLocked(const std::string& session);
  // newSnapshotVersion is a snapshot version no store of the process has given.
  static uint64_t newSnapshotVersion();
  // continuationStartLocked is where ItemsAfterLastCompact of the snapshot's items begins.
  static size_t continuationStartLocked(Snapshot& snap);
  // cachedSnapshotLocked is the session's snapshot in the cache (null: none).
  SnapshotPtr cachedSnapshotLocked(const std::string& session);
  void dropSnapshotLocked(const std::string& session);
  void dropSnapshotCacheLocked(const std::string& session);
  void dropGroupIDsLocked(const std::string& session);
  base::Result<RolloutPage> queryLargeRolloutLocked(const RolloutQuery& q);
  // ContinuationLoad is a continuation as read: the items to hand out (all of it, or those after
  // the mark read since when whole is false), and all of it while the operation lasts (in the
  // snapshot held, or in items).
  struct ContinuationLoad {
    SnapshotPtr held;
    std::vector<ItemPtr> items;
    std::shared_ptr<const std::vector<ItemPtr>> list;  // the whole continuation as the snapshot's list
    std::span<const ItemPtr> all;
    TombstoneSet tombs;
    bool known = false;
    bool whole = true;
    ContinuationMark mark;
  };
  base::Result<ContinuationLoad> readContinuationLocked(const std::string& session, const ContinuationMark& since);
  base::Result<std::vector<ItemPtr>> loadContinuationItemsStreamingLocked(const std::string& session);
  struct MergeResult {
    SnapshotPtr snap;
    std::vector<int64_t> newGroupIDs;
  };
  base::Result<MergeResult> mergeCloudItemsLocked(const base::Context& ctx, const std::string& session,
                                                  std::span<const ItemPtr> cloudItems);
  base::Error rewriteRolloutFileLocked(const std::string& session, std::span<const ItemPtr> items);

  // sessionMutex is what every operation on one session holds, first and throughout: the
  // session's file work is done under it alone.
  std::mutex& sessionMutex(const std::string& session) { return stateOf(session).mu; }

  // The parts the store hands out.
  class sessionRemoval final : public SessionRemover {
   public:
    explicit sessionRemoval(LocalRolloutStore& store) : store_(store) {}
    base::Error RemoveSession(const base::Context& ctx, const std::string& sessionID) override {
      return store_.RemoveSession(ctx, sessionID);
    }

   private:
    LocalRolloutStore& store_;
  };
  class groupIDRelease final : public GroupIDReleaser {
   public:
    explicit groupIDRelease(LocalRolloutStore& store) : store_(store) {}
    void ReleaseGroupIDs(const std::string& sessionID) override;

   private:
    LocalRolloutStore& store_;
  };

  const std::string root_;
  const std::shared_ptr<FileSystem> fs_;
  // The tables of sessions: held only to look up or change an entry.
  std::mutex sessionsMu_;
  std::unordered_map<std::string, std::unique_ptr<sessionState>> sessions_;
  std::set<std::string> removed_;
  std::set<std::string> strayFolders_;  // folders SessionIDs skipped and has said so once
  // The folder's file system keeps no locks: ownerFile_ is the owner lock this store wrote (empty:
  // none), ownerRefusal_ what every operation answers while another live server owns the folder.
  std::string ownerFile_;
  std::string ownerText_;
  base::Error ownerRefusal_;
  // The cache: held only to look up or change it, never over file work (the "*CacheLocked" helpers
  // are called with it held).
  std::mutex cacheMu_;
  std::unordered_map<std::string, SnapshotPtr> snap_;
  std::unordered_map<std::string, std::vector<int64_t>> groupIDs_;
  int64_t snapClock_ = 0;
  int64_t snapBytes_ = 0;
  sessionRemoval remover_{*this};
  groupIDRelease releaser_{*this};
};

// NewLocalRolloutStore makes the store over root with the operating system's files. An empty root
// gives "rollout: invalid argument: empty root dir"; a root that cannot be created gives
// "create rollout root: ...".
base::Result<std::unique_ptr<LocalRolloutStore>> NewLocalRolloutStore(const std::string& root);

// Classify words a file error of the store: a permission failure becomes
// "rollout: permission denied: <op>: <cause>" (ErrPermissionDenied, the cause no longer testable),
// any other "<op>: <cause>" with the cause kept.
base::Error Classify(const base::Error& cause, std::string_view op);
// IsNotExist: the error is, or wraps, the not-exist condition.
bool IsNotExist(const base::Error& err);

}  // namespace quillo::core::store::rollout
