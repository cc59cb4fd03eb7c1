// The local store's layout, Append, and the append journal.
#include "quillo/core/store/rollout/local_store.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "base/detached.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/kept_heap.h"
#include "base/strings.h"
#include "quillo/internal/errors/errors.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::store::rollout {

base::Error Classify(const base::Error& cause, std::string_view op) {
  if (base::Is(cause, base::ErrPermission)) return base::Errorf("%w: %s: %v", ErrPermissionDenied, op, cause);
  return base::Errorf("%s: %w", op, cause);
}

bool IsNotExist(const base::Error& err) { return err && base::Is(err, base::ErrNotExist); }

base::Result<std::unique_ptr<LocalRolloutStore>> LocalRolloutStore::Open(const std::string& root,
                                                                         std::shared_ptr<FileSystem> fs) {
  if (root.empty()) return std::unexpected(base::Errorf("%w: empty root dir", ErrInvalidArgument));
  if (!fs) fs = std::make_shared<OSFileSystem>();
  if (base::Error err = fs->MkdirAll(root, 0755))
    return std::unexpected(base::Errorf("create rollout root: %w", err));
  std::unique_ptr<LocalRolloutStore> store(new LocalRolloutStore(root, std::move(fs)));
  store->takeOwnerLock();
  store->removeStaleJournalTemps();
  return store;
}

namespace {

// ownerIdentity names this server in an owner lock file: "pid 4242 on host h".
std::string ownerIdentity() {
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  return "pid " + std::to_string(::getpid()) + " on host " + host;
}

// ownerAlive reads an owner lock's text: its owner is alive when it is a process of this host that
// still runs (a stopped one too); an owner of another host is taken as alive.
bool ownerAlive(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.starts_with("pid ")) return false;
  t.remove_prefix(4);
  const size_t sp = t.find(" on host ");
  if (sp == std::string_view::npos) return false;
  int pid = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + sp, pid);
  if (ec != std::errc() || end != t.data() + sp || pid <= 0) return false;
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  if (t.substr(sp + 9) != host) return true;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void LocalRolloutStore::takeOwnerLock() {
  auto dir = fs_->OpenFile(root_, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return;  // each operation opens its folder again and says what fails
  auto probe = (*dir)->TryLock();
  (void)(*dir)->Close();
  if (!probe || *probe != LockState::Unsupported) return;
  const std::string path = base::fs::Join({root_, kOwnerLockFile});
  rer_over::pkg::logs::WithFields({"path", root_})
      ->Warn("rollout: the data folder's file system keeps no file locks; one server alone serves it");
  const std::string me = ownerIdentity();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto made = fs_->OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (made) {
      base::Error err = (*made)->Write(me + "\n");
      if (!err) err = (*made)->Sync();
      (void)(*made)->Close();
      if (err) {
        (void)fs_->Remove(path);
        break;
      }
      ownerFile_ = path;
      ownerText_ = me + "\n";
      return;
    }
    if (!base::Is(made.error(), base::ErrExist)) break;
    auto held = fs_->ReadFile(path);
    if (!held) break;
    if (ownerAlive(*held)) {
      ownerRefusal_ = base::Wrap(base::Sprintf("%s (%s)", internal::errors::ErrSessionInUse.Text(),
                                               std::string(base::TrimSpace(*held))),
                                 {internal::errors::ErrSessionInUse});
      rer_over::pkg::logs::WithFields({"path", path, "owner", std::string(base::TrimSpace(*held))})
          ->Warn("rollout: the data folder is served by another server");
      return;
    }
    // A dead owner's file: taken over.
    (void)fs_->Remove(path);
  }
  // Without a file of its own the store serves unlocked, as it did before: said, not refused.
  rer_over::pkg::logs::WithFields({"path", path})->Warn("rollout: owner lock not written");
}

void LocalRolloutStore::ReleaseJournals() {
  std::vector<std::string> kept;
  {
    std::lock_guard g(sessionsMu_);
    for (const auto& [session, state] : sessions_)
      if (state->journalAt >= 0) kept.push_back(session);
  }
  for (const std::string& session : kept) {
    std::lock_guard sessionHeld(sessionMutex(session));
    sessionState& state = stateOf(session);
    auto held = lockSessionLocked(session, false, base::Duration::zero());
    if (!held || state.journalAt < 0) continue;
    // Each holds its log's length: a removal that does not last (a power cut) leaves a journal a
    // repair has nothing to cut for.
    if (auto size = statRolloutLocked(session, "stat rollout"); size && *size == state.journalAt)
      (void)fs_->Remove(sessionFile(session, kAppendJournalFile));
    state.journalAt = -1;
  }
}

LocalRolloutStore::~LocalRolloutStore() {
  if (ownerFile_.empty()) return;
  // Only this store's own file goes (one that another server wrote since stays).
  auto held = fs_->ReadFile(ownerFile_);
  if (held && *held == ownerText_) (void)fs_->Remove(ownerFile_);
}

void LocalRolloutStore::removeStaleJournalTemps() {
  auto entries = fs_->ReadDir(root_);
  if (!entries) return;  // the folders are read again by every operation; nothing is lost
  // A temporary file younger than this may be a live writer's (another server's, mid-write).
  const base::Time olderThan = base::RealClock().Now() - std::chrono::minutes(1);
  for (const base::fs::FileInfo& e : *entries) {
    if (!e.IsDir() || !ValidSessionID(e.name)) continue;
    std::vector<std::string> stale;
    // A journal not yet named is never a live one under the lock; a meta file's temporary goes
    // once it is older than any live write, as the server's other temporaries do.
    if (const std::string tmp = sessionFile(e.name, kAppendJournalTmpFile); fs_->Stat(tmp))
      stale.push_back(tmp);
    const std::string metaTmp = sessionFile(e.name, kMetaTmpFile);
    if (auto info = fs_->Stat(metaTmp); info && info->mod_time < olderThan) stale.push_back(metaTmp);
    if (stale.empty()) continue;
    std::lock_guard sessionHeld(sessionMutex(e.name));
    // Under the session's lock no writer is between making the file and naming it; a session
    // another server holds keeps its files until a later start.
    auto held = lockSessionLocked(e.name, false, base::Duration::zero());
    if (!held) continue;
    for (const std::string& tmp : stale) {
      base::Error err = fs_->Remove(tmp);
      if (err && !IsNotExist(err)) {
        rer_over::pkg::logs::WithFields({"path", tmp})
            ->WithError(err)
            ->Warn("rollout: stale temporary file not removed");
      }
    }
  }
}

base::Result<std::unique_ptr<LocalRolloutStore>> NewLocalRolloutStore(const std::string& root) {
  return LocalRolloutStore::Open(root, std::make_shared<OSFileSystem>());
}

std::string LocalRolloutStore::sessionDir(const std::string& session) const {
  return base::fs::Join({root_, session});
}

std::string LocalRolloutStore::sessionFile(const std::string& session, std::string_view name) const {
  return base::fs::Join({root_, session, name});
}

base::Result<int64_t> LocalRolloutStore::statRolloutLocked(const std::string& session, std::string_view op) {
  auto info = fs_->Stat(sessionFile(session, kRolloutFile));
  if (info) return info->size;
  if (IsNotExist(info.error())) return -1;
  return std::unexpected(Classify(info.error(), op));
}

LocalRolloutStore::sessionState& LocalRolloutStore::stateOf(const std::string& session) {
  std::lock_guard g(sessionsMu_);
  std::unique_ptr<sessionState>& st = sessions_[session];
  if (!st) st = std::make_unique<sessionState>();
  return *st;
}

bool LocalRolloutStore::removedSession(const std::string& session) {
  std::lock_guard g(sessionsMu_);
  return removed_.contains(session);
}

LocalRolloutStore::sessionLock::~sessionLock() {
  if (!state_ || --state_->depth > 0) return;
  (void)state_->dir->Close();  // closing lets the lock go; nothing was written through it
  state_->dir.reset();
}

namespace {

// sessionInUse is the answer to an operation that did not get its session's folder: who holds it,
// where the system says, and the operation's own end when that came first.
base::Error sessionInUse(const std::string& holder, const base::Error& ended) {
  std::string text = internal::errors::ErrSessionInUse.Text();
  if (!holder.empty()) text += " (" + holder + ")";
  std::vector<base::Error> causes{internal::errors::ErrSessionInUse};
  if (ended) causes.push_back(ended);
  return base::Wrap(std::move(text), std::move(causes));
}

}  // namespace

base::Result<LocalRolloutStore::sessionLock> LocalRolloutStore::lockSessionLocked(const std::string& session,
                                                                                  bool create,
                                                                                  base::Duration wait) {
  return lockSessionLocked(base::Detached(), session, create, wait);
}

base::Result<LocalRolloutStore::sessionLock> LocalRolloutStore::lockSessionLocked(
    const base::Context& ctx, const std::string& session, bool create, std::optional<base::Duration> wait) {
  if (ownerRefusal_) return std::unexpected(ownerRefusal_);
  sessionState& state = stateOf(session);
  if (state.depth > 0) {
    ++state.depth;
    return sessionLock(&state);
  }
  // The wait ends with the operation's context: at its deadline, else after kSessionLockWait.
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start + wait.value_or(kSessionLockWait);
  if (auto d = ctx.Deadline(); d && !wait) {
    const auto left =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(*d - base::RealClock().Now());
    deadline = start + std::max(left, std::chrono::steady_clock::duration::zero());
  }
  const std::string dir = sessionDir(session);
  // A folder removed (and perhaps made again) while this store waited for its lock is no longer the
  // session's: the lock is taken again on what the path names now.
  for (int attempt = 0;; ++attempt) {
    if (create) {
      if (base::Error err = fs_->MkdirAll(dir, 0755)) return std::unexpected(base::Errorf("create session dir: %w", err));
    }
    auto opened = fs_->OpenFile(dir, O_RDONLY | O_DIRECTORY, 0);
    if (!opened) {
      if (!create && IsNotExist(opened.error())) return sessionLock();
      return std::unexpected(Classify(opened.error(), "open session dir for lock"));
    }
    std::unique_ptr<File> f = std::move(*opened);
    auto fail = [&](base::Error err) -> base::Result<sessionLock> {
      (void)f->Close();
      return std::unexpected(std::move(err));
    };
    // Another server's hold is waited for a little at a time, so that the operation's end is seen.
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
      auto got = f->TryLock();
      if (!got) return fail(Classify(got.error(), "lock session dir"));
      // A file system without locks is served by one server (the owner lock): the folder is this
      // store's.
      if (*got != LockState::Busy) break;
      const auto now = std::chrono::steady_clock::now();
      if (now < state.heldElsewhereUntil) return fail(sessionInUse(f->LockHolder(), {}));
      const base::Error ended = ctx.Err();
      if (now >= deadline || base::Is(ended, base::DeadlineExceeded)) {
        if (!wait) state.heldElsewhereUntil = now + kSessionLockWait;
        return fail(sessionInUse(f->LockHolder(), base::DeadlineExceeded));
      }
      if (ended) return fail(sessionInUse(f->LockHolder(), ended));
      (void)ctx.Done().WaitFor(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    state.heldElsewhereUntil = {};
    auto mine = f->Stat();
    auto named = fs_->Stat(dir);
    if (mine && named && base::fs::SameFile(*mine, *named)) {
      state.dir = std::move(f);
      state.depth = 1;
      return sessionLock(&state);
    }
    (void)f->Close();
    if (!mine) return std::unexpected(Classify(mine.error(), "stat session dir for lock"));
    if (!named && !IsNotExist(named.error())) return std::unexpected(Classify(named.error(), "stat session dir"));
    if (!named && !create) return sessionLock();
    if (attempt == 8) return std::unexpected(base::Errorf("lock session dir %s: it keeps being replaced", dir));
  }
}

namespace {

// lineIdentity is the form an item takes in the log: its line. Two items are the same item when
// their lines are the same, so content and extra compare in their compact, escaped form.
bool sameRolloutLine(const RolloutItem& stored, const RolloutItem& incoming) {
  if (stored == incoming) return true;
  std::string a, b;
  if (EncodeJSONL(stored, a) || EncodeJSONL(incoming, b)) return false;
  return a == b;
}

}  // namespace

// ---- Append

base::Error LocalRolloutStore::Append(const base::Context& ctx, std::span<const RolloutItem> items) {
  if (items.empty()) return {};
  std::unordered_set<int64_t> ids;
  ids.reserve(items.size());
  for (const RolloutItem& item : items) {
    if (base::Error err = item.Validate()) return err;
    if (!ids.insert(item.ID).second)
      return base::Errorf("%w: duplicate id %d in batch", ErrInvalidArgument, item.ID);
    // The first item's session names the files written: an item of another session would land in
    // that session's log.
    if (item.SessionID != items.front().SessionID)
      return base::Errorf("%w: items of sessions %q and %q in one batch", ErrInvalidArgument,
                          items.front().SessionID, item.SessionID);
  }
  const std::string& session = items.front().SessionID;

  std::lock_guard sessionHeld(sessionMutex(session));
  if (removedSession(session)) return ErrSessionRemoved;
  // Held from the load to the last byte: another process's append is either wholly in what is
  // loaded or waits for this one.
  auto held = lockSessionLocked(ctx, session, true);
  if (!held) return held.error();
  bool listed = false;
  {
    std::lock_guard cache(cacheMu_);
    listed = groupIDs_.contains(session);
  }
  if (listed) {
    auto size = statRolloutLocked(session, "stat rollout");
    if (size && *size < 0) dropGroupIDsLocked(session);
  }
  // The cached snapshot is extended in place; without one the log is loaded.
  const SnapshotPtr snap = snapshotIfFreshLocked(session);
  std::vector<ItemPtr> current;
  ItemIndex loadedIndex;
  if (!snap) {
    auto loaded = loadItemsLocked(session);
    if (!loaded) return loaded.error();
    current = std::move(*loaded);
    loadedIndex.Update(current);
  }
  const ItemIndex& index = snap ? snap->index() : loadedIndex;
  const std::vector<ItemPtr>& indexed = snap ? snap->items.list() : current;

  std::string batch;
  std::vector<ItemPtr> added;
  // The session's items hold its id once: the id of those stored, or of the first one written.
  SessionText sessionText = !indexed.empty() ? indexed.back()->SessionID : SessionText();
  for (const RolloutItem& item : items) {
    if (const RolloutItem* found = index.Find(indexed, item.ID)) {
      if (sameRolloutLine(*found, item)) continue;
      return base::Errorf("%w: id %d already exists with different content", ErrDuplicateAppend, item.ID);
    }
    const size_t mark = batch.size();
    if (base::Error err = EncodeJSONL(item, batch)) return err;
    // The snapshot keeps the item as a later load of the log gives it back, as long as the
    // session's history: in the kept heap, as a load's items are.
    ItemPtr kept;
    {
      base::KeptScope keptScope;
      auto written = DecodeJSONLLine(std::string_view(batch).substr(mark));
      if (!written) return written.error();
      if (sessionText.empty()) sessionText = written->SessionID;
      written->SessionID.ShareFrom(sessionText);
      kept = std::make_shared<const RolloutItem>(std::move(*written));
    }
    added.push_back(std::move(kept));
  }
  if (added.empty()) {
    if (cachedSnapshotLocked(session)) return {};
    return refreshSnapshotLocked(session, std::move(current));
  }

  // The files are this session's alone: the other sessions' operations go on meanwhile, this
  // session's wait for sessionHeld.
  if (base::Error err = fs_->MkdirAll(sessionDir(session), 0755))
    return base::Errorf("create session dir: %w", err);
  if (base::Error err = ensureMetaLocked(session)) return err;
  if (base::Error err = appendBatchLocked(session, batch)) {
    dropSnapshotLocked(session);
    dropGroupIDsLocked(session);
    return base::Join(err, recoverAppendLocked(session));
  }
  {
    std::lock_guard cache(cacheMu_);
    if (auto cached = groupIDs_.find(session); cached != groupIDs_.end()) {
      std::vector<int64_t>& list = cached->second;
      for (const ItemPtr& it : added) list.push_back(it->GroupID);
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
  }
  if (snap) {
    extendSnapshotLocked(session, snap, added);
    return {};
  }
  current.insert(current.end(), added.begin(), added.end());
  // The batch is committed: a snapshot that cannot be built (its tombstones unreadable) is only
  // dropped, so that the next read loads the log again, and the append reports success.
  if (refreshSnapshotLocked(session, std::move(current))) dropSnapshotLocked(session);
  return {};
}

void LocalRolloutStore::groupIDRelease::ReleaseGroupIDs(const std::string& sessionID) {
  std::lock_guard sessionHeld(store_.sessionMutex(sessionID));
  store_.dropGroupIDsLocked(sessionID);
}

// ---- Append journal

base::Error LocalRolloutStore::syncDirectory(const std::string& dir) {
  auto f = fs_->OpenFile(dir, O_RDONLY, 0);
  if (!f) return f.error();
  base::Error err = (*f)->Sync();
  (void)(*f)->Close();
  return err;
}

namespace {

// kJournalDigits is the width of the journal's length: zero-padded, every length takes the same
// bytes, so that the journal kept between batches is written over in place, never made anew.
constexpr size_t kJournalDigits = 19;

std::string journalText(int64_t length) {
  std::string digits = std::to_string(length);
  if (digits.size() < kJournalDigits) digits.insert(0, kJournalDigits - digits.size(), '0');
  return digits;
}

// parseJournalOffset reads the whole journal as a signed 64-bit decimal number, trimming nothing.
bool parseJournalOffset(std::string_view text, int64_t& out) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

// A batch costs two synchronisations and no new file: the journal that holds the log's committed
// length stays between batches (its length the log's own, which a repair leaves as it is), so a
// batch writes its lines and synchronises the log, then writes the new length over the old in the
// journal and synchronises it. Only where no such journal is there (a session's first batch in
// this store, after a repair or another server's removal) is one published first, as a new file.
base::Error LocalRolloutStore::appendBatchLocked(const std::string& session, std::string_view batch) {
  auto opened = fs_->OpenFile(sessionFile(session, kRolloutFile), O_RDWR | O_CREAT | O_APPEND, 0644);
  // Kept as the system said it, as every later step of the batch is: a refusal is told in the
  // system's words (a log or folder without write permission, a read-only disk), not as a path.
  if (!opened) return base::Errorf("open rollout for append: %w", opened.error());
  std::unique_ptr<File> f = std::move(*opened);
  auto done = [&](base::Error err) {
    (void)f->Close();
    return err;
  };
  auto committed = f->Size();
  if (!committed) return done(base::Errorf("stat rollout for append: %w", committed.error()));
  char last = '\n';
  if (*committed > 0) {
    auto n = f->ReadAt(std::span<char>(&last, 1), *committed - 1);
    if (!n) return done(base::Errorf("read rollout tail: %w", n.error()));
    if (*n != 1) return done(base::Errorf("read rollout tail: %w", base::ErrUnexpectedEOF));
  }
  if (base::Error err = holdJournalLocked(session, *committed)) return done(err);
  int64_t length = *committed;
  if (last != '\n') {
    if (base::Error err = f->Write("\n")) return done(base::Errorf("terminate legacy rollout row: %w", err));
    ++length;
  }
  if (base::Error err = f->Write(batch)) return done(base::Errorf("append rollout: %w", err));
  if (base::Error err = f->Sync()) return done(base::Errorf("sync rollout: %w", err));
  length += static_cast<int64_t>(batch.size());
  base::Error err = advanceJournalLocked(session, length);
  if (err) {
    // The journal may hold the new length or the old: the batch is taken back here, so that a
    // failed append never leaves its lines behind whichever a repair then finds.
    base::Error cut = f->Truncate(*committed);
    if (!cut) cut = f->Sync();
    if (cut) err = base::Join(err, base::Errorf("truncate uncommitted rollout batch: %w", cut));
  }
  return done(err);
}

base::Error LocalRolloutStore::holdJournalLocked(const std::string& session, int64_t committed) {
  auto held = fs_->ReadFile(sessionFile(session, kAppendJournalFile));
  int64_t at = -1;
  if (held && held->size() == kJournalDigits && parseJournalOffset(*held, at) && at == committed) return {};
  return beginAppendLocked(session, committed);
}

base::Error LocalRolloutStore::advanceJournalLocked(const std::string& session, int64_t length) {
  sessionState& state = stateOf(session);
  state.journalAt = -1;
  auto opened = fs_->OpenFile(sessionFile(session, kAppendJournalFile), O_WRONLY, 0);
  if (!opened) return base::Errorf("open rollout append journal: %w", opened.error());
  std::unique_ptr<File> f = std::move(*opened);
  if (base::Error err = f->Write(journalText(length))) {
    (void)f->Close();
    return base::Errorf("write rollout append journal: %w", err);
  }
  if (base::Error err = f->Sync()) {
    (void)f->Close();
    return base::Errorf("sync rollout append journal: %w", err);
  }
  // The length is on the disk: a failed close loses nothing.
  (void)f->Close();
  state.journalAt = length;
  return {};
}

base::Error LocalRolloutStore::beginAppendLocked(const std::string& session, int64_t committed) {
  stateOf(session).journalAt = -1;
  const std::string tmp = sessionFile(session, kAppendJournalTmpFile);
  auto fail = [&](base::Error err) {
    (void)fs_->Remove(tmp);
    return err;
  };
  auto opened = fs_->OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opened) return fail(base::Errorf("create rollout append journal: %w", opened.error()));
  std::unique_ptr<File> f = std::move(*opened);
  if (base::Error err = f->Write(journalText(committed))) {
    (void)f->Close();
    return fail(base::Errorf("write rollout append journal: %w", err));
  }
  if (base::Error err = f->Sync()) {
    (void)f->Close();
    return fail(base::Errorf("sync rollout append journal: %w", err));
  }
  if (base::Error err = f->Close()) return fail(base::Errorf("close rollout append journal: %w", err));
  if (base::Error err = fs_->Rename(tmp, sessionFile(session, kAppendJournalFile)))
    return fail(base::Errorf("publish rollout append journal: %w", err));
  if (base::Error err = syncDirectory(sessionDir(session))) return err;
  if (committed == 0) return syncDirectory(root_);
  return {};
}

base::Error LocalRolloutStore::finishAppendLocked(const std::string& session) {
  stateOf(session).journalAt = -1;
  if (base::Error err = fs_->Remove(sessionFile(session, kAppendJournalFile)))
    return base::Errorf("clear rollout append journal: %w", err);
  return syncDirectory(sessionDir(session));
}

base::Error LocalRolloutStore::recoverAppendLocked(const std::string& session) {
  if (base::Error err = recoverJournalLocked(session)) return err;
  const bool opening = !stateOf(session).tailChecked;
  if (base::Error err = repairTornTailLocked(session)) return err;
  if (opening) setAsideEmptiedLogLocked(session);
  return {};
}

void LocalRolloutStore::setAsideLocked(const std::string& session, std::string_view name,
                                       const base::Error& why) {
  const std::string path = sessionFile(session, name);
  const std::string aside = path + ".damaged";
  base::Error err = fs_->Rename(path, aside);
  if (!err) err = syncDirectory(sessionDir(session));
  auto l = rer_over::pkg::logs::WithFields({"session_id", session, "path", path, "damaged", aside})
               ->WithError(why);
  if (err) {
    l->WithFields({"rename_err", err.Text()})->Warn("rollout: damaged file not set aside");
  } else {
    l->Warn("rollout: damaged file set aside; the session is read from its log");
  }
}

BadLineFunc LocalRolloutStore::badLineLogger(const std::string& session) {
  return [this, session](int64_t offset, const base::Error& why) {
    if (!stateOf(session).badLines.insert(offset).second) return;
    rer_over::pkg::logs::WithFields(
        {"session_id", session, "path", sessionFile(session, kRolloutFile), "offset", offset})
        ->WithError(why)
        ->Warn("rollout: line skipped");
  };
}

base::Error LocalRolloutStore::recoverJournalLocked(const std::string& session) {
  // The journal this store keeps between batches holds the log's length while nobody else has
  // written the log: nothing to repair.
  sessionState& state = stateOf(session);
  if (state.journalAt >= 0) {
    auto size = statRolloutLocked(session, "stat rollout");
    if (size && *size == state.journalAt) return {};
    state.journalAt = -1;
  }
  auto journal = fs_->ReadFile(sessionFile(session, kAppendJournalFile));
  if (!journal) {
    if (IsNotExist(journal.error())) return {};
    return base::Errorf("read rollout append journal: %w", journal.error());
  }
  // A journal that cannot be applied (no length, or one past the log's end) says nothing of
  // where the batch began: the log is cut back to its last whole line and the journal set aside.
  auto unusable = [&](base::Error why) {
    dropSnapshotLocked(session);
    dropGroupIDsLocked(session);
    setAsideLocked(session, kAppendJournalFile, why);
    stateOf(session).tailChecked = false;
    return base::Error();
  };
  int64_t offset = 0;
  if (!parseJournalOffset(*journal, offset))
    return unusable(base::Errorf("%w: invalid rollout append journal offset", ErrCorruptData));
  dropSnapshotLocked(session);
  dropGroupIDsLocked(session);
  // A journal that holds the log's own length (a server's kept one, left where its folder refused
  // the removal) has nothing to cut: the log is not opened for writing, so that a folder or a disk
  // that refuses writes still reads.
  if (auto size = statRolloutLocked(session, "stat rollout"); size && *size == offset)
    return releaseRepairedJournalLocked(session, offset);
  auto opened = fs_->OpenFile(sessionFile(session, kRolloutFile), O_WRONLY, 0);
  if (!opened) {
    if (IsNotExist(opened.error())) return finishAppendLocked(session);
    return Classify(opened.error(), "open rollout for append recovery");
  }
  std::unique_ptr<File> f = std::move(*opened);
  auto done = [&](base::Error err) {
    (void)f->Close();
    return err;
  };
  auto size = f->Size();
  if (!size) return done(base::Errorf("stat rollout for append recovery: %w", size.error()));
  if (*size < offset) {
    (void)f->Close();
    return unusable(base::Errorf("%w: rollout shorter than committed offset %d", ErrCorruptData, offset));
  }
  if (base::Error err = f->Truncate(offset))
    return done(base::Errorf("truncate uncommitted rollout batch: %w", err));
  if (base::Error err = f->Sync()) return done(base::Errorf("sync recovered rollout: %w", err));
  (void)f->Close();
  return releaseRepairedJournalLocked(session, offset);
}

base::Error LocalRolloutStore::releaseRepairedJournalLocked(const std::string& session, int64_t length) {
  base::Error err = finishAppendLocked(session);
  if (!err) return {};
  // The log has the journal's length on the disk: a journal that stays (its folder refuses the
  // removal) cuts nothing at any later repair, so the session is read and appended to as it is,
  // the journal kept as this store's own until a removal succeeds.
  rer_over::pkg::logs::WithFields({"session_id", session, "path", sessionFile(session, kAppendJournalFile)})
      ->WithError(err)
      ->Warn("rollout: append journal kept; it holds the log's length");
  stateOf(session).journalAt = length;
  return {};
}

namespace {

// kTailChunk is how much of the log's end is read at a time while looking for its last line.
constexpr int64_t kTailChunk = 65536;

}  // namespace

// repairTornTailLocked cuts a last line that is no JSON (cut short, garbled) back to the end of the
// line before it, so that what is appended next starts on a line of its own and nothing after the
// last whole record reads as part of it. The cut is made under the journal, so a crash in the
// middle of it is finished by the next repair. A last line that is whole JSON stays, also an
// unterminated one (an older writer's; the next append terminates it). A log that cannot be
// checked or cut is still read (readers skip the torn line): that is logged, not returned.
base::Error LocalRolloutStore::repairTornTailLocked(const std::string& session) {
  if (std::exchange(stateOf(session).tailChecked, true)) return {};
  const std::string path = sessionFile(session, kRolloutFile);
  auto warn = [&](const base::Error& err) {
    rer_over::pkg::logs::WithFields({"path", path})->WithError(err)->Warn("rollout: torn tail not checked");
    return base::Error();
  };
  auto opened = fs_->OpenFile(path, O_RDONLY, 0);
  if (!opened) return IsNotExist(opened.error()) ? base::Error() : warn(opened.error());
  std::unique_ptr<File> f = std::move(*opened);
  auto size = f->Size();
  if (!size) {
    (void)f->Close();
    return warn(size.error());
  }
  // The last line starts after the line feed before it (the log's final line feed, if any, ends
  // it): look for that line feed backwards, a chunk at a time, then read the line once.
  int64_t start = 0;
  std::string chunk;
  base::Error readErr;
  for (int64_t to = *size - 1; to > 0 && !readErr;) {
    const int64_t from = std::max<int64_t>(0, to - kTailChunk);
    chunk.resize(static_cast<size_t>(to - from));
    auto n = f->ReadAt(std::span<char>(chunk.data(), chunk.size()), from);
    if (!n || *n != chunk.size()) {
      readErr = n ? base::ErrUnexpectedEOF : n.error();
      break;
    }
    if (const size_t nl = chunk.rfind('\n'); nl != std::string::npos) {
      start = from + static_cast<int64_t>(nl) + 1;
      break;
    }
    to = from;
  }
  std::string tail(static_cast<size_t>(*size - start), '\0');
  if (!readErr && !tail.empty()) {
    auto n = f->ReadAt(std::span<char>(tail.data(), tail.size()), start);
    if (!n || *n != tail.size()) readErr = n ? base::ErrUnexpectedEOF : n.error();
  }
  (void)f->Close();
  if (readErr) return warn(base::Errorf("read rollout tail: %w", readErr));
  const std::string_view line = base::TrimSpace(std::string_view(tail));
  if (line.empty() || !base::json::Valid(line)) return {};

  rer_over::pkg::logs::WithFields({"path", path, "offset", start, "bytes", static_cast<int64_t>(tail.size())})
      ->Warn("rollout: torn tail cut back");
  dropSnapshotLocked(session);
  dropGroupIDsLocked(session);
  auto w = fs_->OpenFile(path, O_WRONLY, 0);
  if (!w) return warn(Classify(w.error(), "open rollout for tail cut"));
  std::unique_ptr<File> out = std::move(*w);
  if (base::Error err = beginAppendLocked(session, start)) {
    (void)out->Close();
    return warn(err);
  }
  if (base::Error err = out->Truncate(start)) {
    // Nothing was cut: the journal goes again, and the log is read as it is.
    (void)out->Close();
    return base::Join(warn(base::Errorf("truncate torn rollout tail: %w", err)), finishAppendLocked(session));
  }
  base::Error err = out->Sync();
  (void)out->Close();
  // A cut that may not last stays under its journal: the next repair makes it again.
  if (err) return base::Errorf("sync rollout after tail cut: %w", err);
  return finishAppendLocked(session);
}

base::Error LocalRolloutStore::clearJournalLocked(const std::string& session) {
  stateOf(session).journalAt = -1;
  base::Error err = fs_->Remove(sessionFile(session, kAppendJournalFile));
  if (IsNotExist(err)) return {};
  if (err) return base::Errorf("clear rollout append journal: %w", err);
  return syncDirectory(sessionDir(session));
}

base::Error LocalRolloutStore::removeAppendFilesLocked(const std::string& session) {
  stateOf(session).journalAt = -1;
  for (std::string_view name : {kAppendJournalFile, kAppendJournalTmpFile}) {
    base::Error err = fs_->Remove(sessionFile(session, name));
    if (err && !IsNotExist(err)) return err;
  }
  (void)fs_->Remove(sessionDir(session));
  return {};
}

}  // namespace quillo::core::store::rollout
