// Opening the memory database: its files, the schema with the migrations of older files, the
// retirement of the former publication job, and the immediate transaction every write of more
// than one statement runs in.
#include "quillo/memory/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "quillo/core/idgen/idgen.h"
#include "quillo/memory/holder.h"
#include "quillo/memory/ids.h"
#include "quillo/memory/paths.h"
#include "quillo/memory/store_internal.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::memory {

const base::Error ErrOwnershipLost = base::New("ownership lost");

namespace internal {

int64_t unixSeconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

base::Time fromUnix(int64_t s) { return base::Time{} + std::chrono::seconds(s); }

std::optional<base::Time> optTime(const sqlite::Rows& row, int col) {
  if (row.IsNull(col)) return std::nullopt;
  return fromUnix(row.Int(col));
}

base::Error rearmConsolidation(const base::Context& ctx, ImmediateTx& tx, std::string_view jobKey,
                               std::string_view watermark, std::string_view runID) {
  // Every right-hand side reads the row as it was, so the status tests see the old status.
  auto res = tx.Exec(ctx,
                     "UPDATE jobs SET"
                     " status = CASE WHEN status = 'running' THEN status ELSE 'queued' END,"
                     " input_watermark = ?,"
                     " retry_at = CASE WHEN status = 'running' THEN retry_at ELSE NULL END,"
                     " retry_remaining = MAX(retry_remaining, 3),"
                     " run_id = CASE WHEN ? = '' THEN run_id ELSE ? END"
                     " WHERE kind = 'memory_consolidate_global' AND job_key = ?",
                     {watermark, runID, runID, jobKey});
  if (!res) return res.error();
  return {};
}

base::Error linkRun(const base::Context& ctx, ImmediateTx& tx, std::string_view runID, std::string_view kind,
                    std::string_view jobKey, std::string_view watermark, int64_t now) {
  auto res = tx.Exec(ctx,
                     "INSERT OR IGNORE INTO memory_run_jobs (run_id, kind, job_key, input_watermark, created_at)"
                     " VALUES (?, ?, ?, ?, ?)",
                     {runID, kind, jobKey, watermark, now});
  if (!res) return res.error();
  return {};
}

}  // namespace internal

namespace {

using internal::unixSeconds;

// The schema in the order it is made; every statement makes only what is missing.
constexpr std::array<std::string_view, 12> kSchema = {
    "CREATE TABLE IF NOT EXISTS memory_publish_revisions ("
    " sequence INTEGER PRIMARY KEY AUTOINCREMENT,"
    " revision TEXT UNIQUE NOT NULL,"
    " payload TEXT NOT NULL,"
    " summary TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " rollout_published INTEGER NOT NULL DEFAULT 0,"
    " core_memory_published INTEGER NOT NULL DEFAULT 0,"
    " input_watermark TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS memory_import_receipts ("
    " source_session_id TEXT PRIMARY KEY,"
    " watermark TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS memory_import_tasks ("
    " source_session_id TEXT PRIMARY KEY,"
    " watermark TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " failures INTEGER NOT NULL DEFAULT 0,"
    " next_attempt_at INTEGER NOT NULL DEFAULT 0,"
    " lease_until INTEGER NOT NULL DEFAULT 0,"
    " lease_token TEXT NOT NULL DEFAULT '',"
    " error_code TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS stage1_outputs ("
    " source_session_id TEXT PRIMARY KEY,"
    " watermark_message_id TEXT NOT NULL,"
    " rollout_summary TEXT NOT NULL,"
    " rollout_slug TEXT NOT NULL,"
    " source_updated_at INTEGER,"
    " rollout_path TEXT,"
    " workspace_dir TEXT,"
    " generated_at INTEGER NOT NULL,"
    " selected_for_phase2 INTEGER NOT NULL DEFAULT 0,"
    " selected_for_phase2_watermark TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_stage1_generated_at ON stage1_outputs (generated_at DESC)",
    "CREATE TABLE IF NOT EXISTS jobs ("
    " kind TEXT NOT NULL,"
    " job_key TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " worker_id TEXT,"
    " ownership_token TEXT,"
    " started_at INTEGER,"
    " finished_at INTEGER,"
    " lease_until INTEGER,"
    " retry_at INTEGER,"
    " retry_remaining INTEGER NOT NULL DEFAULT 3,"
    " last_error TEXT,"
    " input_watermark TEXT,"
    " pending_input_watermark TEXT,"
    " last_success_watermark TEXT,"
    " run_id TEXT,"
    " holder TEXT,"
    " PRIMARY KEY (kind, job_key))",
    "CREATE INDEX IF NOT EXISTS idx_jobs_kind_status_retry_lease ON jobs (kind, status, retry_at, lease_until)",
    "CREATE TABLE IF NOT EXISTS memory_runs ("
    " run_id TEXT PRIMARY KEY,"
    " trigger TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " started_at INTEGER NOT NULL,"
    " finished_at INTEGER,"
    " error TEXT,"
    " p1_prepared INTEGER NOT NULL DEFAULT 0,"
    " p1_failed INTEGER NOT NULL DEFAULT 0,"
    " p1_skipped INTEGER NOT NULL DEFAULT 0,"
    " p2_consolidated INTEGER NOT NULL DEFAULT 0,"
    " p3_published INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS memory_trace ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " run_id TEXT NOT NULL,"
    " phase TEXT NOT NULL,"
    " job_key TEXT,"
    " status TEXT NOT NULL,"
    " at INTEGER NOT NULL,"
    " message TEXT,"
    " payload TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_memory_trace_run_at ON memory_trace (run_id, at)",
    "CREATE TABLE IF NOT EXISTS memory_run_jobs ("
    " run_id TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " job_key TEXT NOT NULL,"
    " input_watermark TEXT NOT NULL,"
    " created_at INTEGER NOT NULL,"
    " PRIMARY KEY (run_id, kind, job_key, input_watermark))",
    "CREATE INDEX IF NOT EXISTS idx_memory_run_jobs_job ON memory_run_jobs (kind, job_key, input_watermark)",
};

// The columns files of earlier versions lack, in the order they are added. The statements are
// whole constants: no name is ever spliced into SQL.
struct columnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view add;
};
constexpr std::array<columnMigration, 7> kColumnMigrations = {{
    {"jobs", "pending_input_watermark", "ALTER TABLE jobs ADD COLUMN pending_input_watermark TEXT"},
    {"jobs", "run_id", "ALTER TABLE jobs ADD COLUMN run_id TEXT"},
    {"stage1_outputs", "selected_for_phase2_watermark",
     "ALTER TABLE stage1_outputs ADD COLUMN selected_for_phase2_watermark TEXT"},
    {"stage1_outputs", "source_updated_at", "ALTER TABLE stage1_outputs ADD COLUMN source_updated_at INTEGER"},
    {"stage1_outputs", "rollout_path", "ALTER TABLE stage1_outputs ADD COLUMN rollout_path TEXT"},
    {"stage1_outputs", "workspace_dir", "ALTER TABLE stage1_outputs ADD COLUMN workspace_dir TEXT"},
    // Who holds a running job's claim ("<ownership token> <holder>", holder.h); files of earlier
    // versions hold NULL, and their claims wait for their lease.
    {"jobs", "holder", "ALTER TABLE jobs ADD COLUMN holder TEXT"},
}};

base::Error migrateColumn(const base::Context& ctx, ImmediateTx& tx, const columnMigration& m) {
  auto rows = tx.Query(ctx, "SELECT name FROM pragma_table_info(?)", {m.table});
  if (!rows) return base::Errorf("memory store: inspect %s schema: %w", m.table, rows.error());
  bool found = false;
  while (!found && rows->Next()) found = rows->Text(0) == m.column;  // byte-wise, case-sensitive
  if (base::Error err = rows->Err()) return base::Errorf("memory store: iterate %s schema: %w", m.table, err);
  rows->Close();
  if (found) return {};
  if (auto res = tx.Exec(ctx, m.add); !res) {
    return base::Errorf("memory store: add %s.%s: %w", m.table, m.column, res.error());
  }
  return {};
}

// retireLegacyPublication finishes an unfinished job of the former publication kind and queues the
// consolidation, which now publishes, in its place.
base::Error retireLegacyPublication(const base::Context& ctx, ImmediateTx& tx, int64_t now) {
  auto legacy = tx.QueryRowContext(
      ctx, "SELECT 1 FROM jobs WHERE kind = 'memory_publish_global' AND job_key = 'global' AND status <> 'done'");
  if (!legacy) return base::Is(legacy.error(), sqlite::ErrNoRows) ? base::Error() : legacy.error();
  legacy->Close();

  auto current = tx.QueryRowContext(ctx,
                                    "SELECT COALESCE(input_watermark, '0'), COALESCE(last_success_watermark, '0')"
                                    " FROM jobs WHERE kind = 'memory_consolidate_global' AND job_key = 'global'");
  if (!current && base::Is(current.error(), sqlite::ErrNoRows)) {
    auto res = tx.Exec(ctx,
                       "INSERT INTO jobs (kind, job_key, status, retry_remaining, input_watermark)"
                       " VALUES ('memory_consolidate_global', 'global', 'queued', 3, '1')");
    if (!res) return res.error();
  } else if (!current) {
    return current.error();
  } else {
    const std::string input = current->Text(0);
    const std::string lastSuccess = current->Text(1);
    current->Close();
    const std::string& higher = compareDecimalIDs(input, lastSuccess) >= 0 ? input : lastSuccess;
    if (base::Error err = internal::rearmConsolidation(ctx, tx, GlobalJobKey, incrementDecimal(higher), "")) {
      return err;
    }
  }
  auto res = tx.Exec(ctx,
                     "UPDATE jobs SET status = 'done', finished_at = ?, worker_id = NULL, ownership_token = NULL,"
                     " holder = NULL, lease_until = NULL, retry_at = NULL,"
                     " last_error = 'legacy publication retired; queued atomic P2'"
                     " WHERE kind = 'memory_publish_global' AND job_key = 'global' AND status <> 'done'",
                     {now});
  if (!res) return res.error();
  return {};
}

// prepareDatabaseFiles makes the database file private before SQLite opens it: a new file is
// created 0600 (SQLite gives its -wal and -shm files the database file's mode), and an existing
// file, -wal or -shm readable by others is narrowed to its owner.
base::Error prepareDatabaseFiles(const std::string& path) {
  const int fd = base::fs::RetryEINTR([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); });
  if (fd < 0) return base::PathErr("open", path, errno);
  ::close(fd);
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    struct stat st;
    if (::stat(f.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::PathErr("stat", f, errno);
    }
    if ((st.st_mode & 077) == 0) continue;
    if (::chmod(f.c_str(), st.st_mode & 0700) != 0) return base::PathErr("chmod", f, errno);
  }
  return {};
}

// setAsideDamaged renames a database SQLite calls damaged, with its journals, to
// "<file>.damaged-<UTC time>" (its journals "-wal", "-shm" and "-journal" beside that name, so that
// the set still opens as one database), kept for the user; the name it took.
base::Result<std::string> setAsideDamaged(const std::string& file, base::Time now) {
  std::string stamp = base::FormatRFC3339UTC(now);
  std::erase(stamp, ':');
  std::string aside = file + ".damaged-" + stamp;
  for (int n = 2; base::fs::Exists(aside); ++n) aside = file + ".damaged-" + stamp + "-" + std::to_string(n);
  for (std::string_view journal : {"", "-wal", "-shm", "-journal"}) {
    const std::string from = file + std::string(journal);
    if (!base::fs::Exists(from)) continue;
    const std::string to = aside + std::string(journal);
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(base::PathErr("rename", from + " " + to, errno));
  }
  if (base::Error err = base::fs::SyncDir(base::fs::Dir(file))) return std::unexpected(err);
  return aside;
}

}  // namespace

Store::Store(std::unique_ptr<sqlite::DB> db, StoreOptions opts) : db_(std::move(db)), opts_(std::move(opts)) {}

Store::~Store() { (void)Close(); }  // a destructor has nobody to report to

base::Error Store::Close() {
  if (!db_) return {};
  base::Error err = db_->Close();
  // Its claims are no one's now: other processes may release them at once.
  holderLock_.reset();
  return err;
}

base::Time Store::currentTime() const { return opts_.Clock ? opts_.Clock->Now() : base::RealClock().Now(); }

int64_t Store::nowUnix() const { return unixSeconds(currentTime()); }

std::string Store::holderOf(std::string_view token) const {
  const std::string& holder =
      !opts_.Holder.empty() ? opts_.Holder : holderLock_ ? holderLock_->Holder() : SelfHolder();
  if (holder.empty()) return "";
  return std::string(token) + " " + holder;
}

std::string Store::nextID() const {
  if (opts_.NewID) return opts_.NewID();
  // The kernel's random source; should it fail, a version-7 id, which always comes out.
  if (auto id = core::idgen::NewRandomV4()) return *id;
  return core::idgen::newV7();
}

base::Error requireSingleOwnedRow(const sqlite::ExecResult& res, std::string_view description) {
  if (res.RowsAffected == 1) return {};
  return base::Errorf("memory store: %s: %w", description, ErrOwnershipLost);
}

base::Error Store::withConn(const base::Context& ctx, const std::function<base::Error(sqlite::Conn&)>& fn) {
  if (!db_) return base::New("memory store: store is not configured");
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  return fn(*conn);
}

base::Error Store::withImmediateTx(const base::Context& ctx, const TxFunc& fn) {
  if (!db_) return base::New("memory store: store is not configured");
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Errorf("memory store: acquire sqlite connection: %w", conn.error());
  if (auto res = conn->Exec(ctx, "BEGIN IMMEDIATE"); !res) {
    return base::Errorf("memory store: begin immediate: %w", res.error());
  }
  // The rollback ignores the caller's cancellation, so that a cancelled caller still leaves the
  // database unlocked; SQLite may have ended the transaction itself after a failed statement.
  auto rollback = [&]() -> base::Error {
    if (!conn->InTransaction()) return {};
    auto [rctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(5));
    auto res = conn->Exec(rctx, "ROLLBACK");
    cancel();
    if (!res) return base::Errorf("memory store: rollback: %w", res.error());
    return {};
  };
  ImmediateTx tx(*conn);
  base::Error err;
  try {
    err = fn(tx);
  } catch (...) {
    (void)rollback();  // the exception is what the caller learns
    throw;
  }
  if (!err) {
    auto res = conn->Exec(ctx, "COMMIT");
    if (res) return {};
    err = base::Errorf("memory store: commit immediate: %w", res.error());
  }
  if (base::Error rbErr = rollback()) return base::Join(err, rbErr);
  return err;
}

base::Result<std::unique_ptr<Store>> OpenStoreContext(const base::Context& ctx, std::string_view path,
                                                      StoreOptions opts) {
  // A damaged database would keep the memory off at every start: it is set aside for the user
  // (nothing in it is lost) and a new one made, which the memory fills again. It is set aside while
  // its connection still stands, so that what SQLite does as the connection closes (it removes the
  // write-ahead log it has read) leaves the set as it was found.
  const std::string file(path);
  const base::Time now = opts.Clock ? opts.Clock->Now() : base::RealClock().Now();
  std::optional<base::Result<std::string>> aside;
  auto setAside = [&](const base::Error& err) {
    if (sqlite::Malformed(err)) aside = setAsideDamaged(file, now);
  };
  auto open = [&ctx, path, &setAside](StoreOptions opts) -> base::Result<std::unique_ptr<Store>> {
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    if (base::TrimSpace(path).empty()) return std::unexpected(base::New("memory store: empty db path"));
    const std::string file(path);
    const std::string dir = base::fs::Dir(file);
    // Missing folders are made private: the database holds the user's distilled memory.
    if (base::Error err = base::fs::MkdirAll(dir, 0700)) {
      return std::unexpected(base::Errorf("memory store: create dir %s: %w", dir, err));
    }
    if (base::Error err = prepareDatabaseFiles(file)) {
      return std::unexpected(base::Errorf("memory store: open %s: %w", file, err));
    }
    auto db = sqlite::DB::Open(ctx, file,
                               {.WAL = true,
                                .BusyTimeout = std::chrono::milliseconds(5000),
                                .ForeignKeys = true,
                                .Failed = setAside});
    if (!db) return std::unexpected(base::Errorf("memory store: open %s: %w", file, db.error()));
    std::unique_ptr<Store> store(new Store(std::move(*db), std::move(opts)));
    store->holderDir_ = HolderLockDir(file);
    if (store->opts_.Holder.empty()) {
      auto lock = HolderLock::Take(store->holderDir_);
      if (lock) {
        store->holderLock_ = std::move(*lock);
      } else {
        rer_over::pkg::logs::WithFields({"component", "memory", "operation", "open_store", "path", file})
            ->WithError(lock.error())
            ->Warn("memory job holder lock not taken; claims name this process by its pid");
      }
    }
    const int64_t now = store->nowUnix();
    base::Error err = store->withImmediateTx(ctx, [&](ImmediateTx& tx) -> base::Error {
      for (std::string_view stmt : kSchema) {
        if (auto res = tx.Exec(ctx, stmt); !res) return base::Errorf("memory store: schema: %w", res.error());
      }
      for (const auto& m : kColumnMigrations) {
        if (base::Error e = migrateColumn(ctx, tx, m)) return e;
      }
      if (auto res = tx.Exec(ctx, "CREATE INDEX IF NOT EXISTS idx_jobs_run_id ON jobs (run_id)"); !res) {
        return base::Errorf("memory store: migration index: %w", res.error());
      }
      return retireLegacyPublication(ctx, tx, now);
    });
    if (err) {
      setAside(err);
      (void)store->Close();  // the opening's error is what the caller needs
      return std::unexpected(err);
    }
    return store;
  };
  const StoreOptions kept = opts;
  auto store = open(std::move(opts));
  if (store || !aside) return store;
  auto l = rer_over::pkg::logs::WithFields({"component", "memory", "operation", "open_store", "path", file})
               ->WithError(store.error());
  if (!*aside) {
    l->WithFields({"rename_err", aside->error().Text()})->Warn("memory database damaged and not set aside");
    return store;
  }
  l->WithFields({"damaged", **aside})->Warn("memory database damaged: set aside with its journals, a new one made");
  aside.reset();
  return open(kept);
}

base::Result<std::unique_ptr<Store>> OpenAccountStoreContext(const base::Context& ctx, std::string_view accountRoot,
                                                             StoreOptions opts) {
  if (base::TrimSpace(accountRoot).empty()) {
    return std::unexpected(base::New("memory store: empty account directory"));
  }
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  // The account folder holds the user's memory: private to the user, also when it existed.
  const std::string root(accountRoot);
  if (base::Error err = base::fs::MkdirPrivate(root)) {
    return std::unexpected(base::Errorf("memory store: create dir %s: %w", root, err));
  }
  const std::string path = base::fs::Join({root, DatabaseFileName});
  auto store = OpenStoreContext(ctx, path, std::move(opts));
  if (!store) return store;
  rer_over::pkg::logs::WithFields({"component", "memory", "operation", "open_store", "path", path})
      ->Info("account memory database opened");
  return store;
}

}  // namespace quillo::memory
