// What the memory store's tests share: a store on a real file in a temporary directory with a fake
// clock and counted tokens, a second connection to the same file, a dump of the schema, and a VFS
// that watches SQLite's file writes and busy waits.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/signal.h"
#include "quillo/memory/holder.h"
#include "quillo/memory/sqlite/sqlite.h"
#include "quillo/memory/store.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::memory::testing {

// kT0 is 2025-01-01T00:00:00Z, where every test's clock starts.
inline constexpr int64_t kT0 = 1735689600;
inline base::Time At(int64_t unix) { return base::Time{} + std::chrono::seconds(unix); }
inline base::Context Ctx() { return base::Context::Background(); }

// CountedIDs hands out "token-1", "token-2", ...
inline std::function<std::string()> CountedIDs() {
  auto n = std::make_shared<std::atomic<int>>(0);
  return [n] { return "token-" + std::to_string(++*n); };
}

// RowsText runs a query and writes each row as its columns joined by "|" (NULL as "NULL"), one
// row a line.
inline std::string RowsText(sqlite::Conn& conn, std::string_view sql, sqlite::Args args = {}) {
  auto rows = conn.Query(Ctx(), sql, args);
  if (!rows) return "error: " + rows.error().Text();
  std::string out;
  while (rows->Next()) {
    std::string line;
    for (int c = 0; c < rows->Width(); ++c) {
      if (c > 0) line += "|";
      line += rows->IsNull(c) ? std::string("NULL") : rows->Text(c);
    }
    out += line + "\n";
  }
  if (base::Error err = rows->Err()) return "error: " + err.Text();
  return out;
}

// SecondConnection is another connection to the store's file, as another process would have.
class SecondConnection {
 public:
  explicit SecondConnection(const std::string& path) {
    auto db =
        sqlite::DB::Open(base::Context::Background(), path,
                         {.WAL = false, .BusyTimeout = std::chrono::milliseconds(0), .ForeignKeys = false});
    EXPECT_OK(db);
    if (db) db_ = std::move(*db);
    auto conn = db_->Acquire(Ctx());
    EXPECT_OK(conn);
    conn_.emplace(std::move(*conn));
  }
  sqlite::Conn& conn() { return *conn_; }
  std::string Rows(std::string_view sql, sqlite::Args args = {}) { return RowsText(*conn_, sql, args); }
  void Exec(std::string_view sql, sqlite::Args args = {}) { EXPECT_OK(conn_->Exec(Ctx(), sql, args)) << sql; }

 private:
  std::unique_ptr<sqlite::DB> db_;
  std::optional<sqlite::Conn> conn_;
};

// SchemaDump describes every table (columns with type, not-null flag, default and key position)
// and every index (with its origin and columns) of a database, and the connection settings.
inline std::string SchemaDump(sqlite::Conn& conn) {
  std::string out;
  auto tables = conn.Query(Ctx(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  if (!tables) return "error: " + tables.error().Text();
  std::vector<std::string> names;
  while (tables->Next()) names.push_back(tables->Text(0));
  tables->Close();
  for (const auto& t : names) {
    out += "table " + t + "\n";
    out += RowsText(conn, "SELECT '  ' || name, type, 'notnull=' || \"notnull\", 'default=' || IFNULL(dflt_value, 'NULL'),"
                          " 'pk=' || pk FROM pragma_table_info(?) ORDER BY cid",
                    {t});
    auto idx = conn.Query(Ctx(), "SELECT name, origin, \"unique\" FROM pragma_index_list(?) ORDER BY name", {t});
    if (!idx) return "error: " + idx.error().Text();
    std::vector<std::array<std::string, 3>> indexes;
    while (idx->Next()) indexes.push_back({idx->Text(0), idx->Text(1), idx->Text(2)});
    idx->Close();
    for (const auto& [name, origin, unique] : indexes) {
      out += "  index " + name + " origin=" + origin + " unique=" + unique + ":";
      auto cols = conn.Query(
          Ctx(), "SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", {name});
      if (!cols) return "error: " + cols.error().Text();
      while (cols->Next()) out += " " + cols->Text(0) + (cols->Int(1) ? " DESC" : "");
      out += "\n";
    }
  }
  return out;
}

// HeldChild is a child process that waits until it is ended, standing in for another server that
// holds claims; Holder is its holder text: a lock in lockDir it holds (taken before the fork and
// left to it), or without a folder the text that names it by its pid. The child only blocks on a
// pipe, which is safe after a fork of a threaded test.
class HeldChild {
 public:
  explicit HeldChild(const std::string& lockDir = "") {
    std::unique_ptr<HolderLock> lock;
    if (!lockDir.empty()) {
      auto taken = HolderLock::Take(lockDir);
      EXPECT_TRUE(taken.has_value()) << (taken ? "" : taken.error().Text());
      if (taken) lock = std::move(*taken);
    }
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    EXPECT_GE(pid_, 0);
    if (pid_ == 0) {
      ::close(fds[1]);
      char c;
      while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    hold_ = fds[1];
    if (lock) {
      holder_ = lock->Holder();
      lock->HandOver();
    } else {
      holder_ = HolderOf(pid_).value_or("");
    }
    EXPECT_FALSE(holder_.empty());
  }
  ~HeldChild() { End(); }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  const std::string& Holder() const { return holder_; }
  pid_t Pid() const { return pid_; }
  // Kill kills the child and waits for its end without reaping it: it stays a zombie until End.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  // End lets the child go and reaps it.
  void End() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string holder_;
};

// EndedHolder is the holder text of a process that has ended.
inline std::string EndedHolder(const std::string& lockDir = "") {
  HeldChild child(lockDir);
  std::string holder = child.Holder();
  child.End();
  return holder;
}

// StoreTest opens a store for account "u1" under a temporary memory root, with the fake clock at
// kT0 and counted tokens.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    if (store_) {
      ASSERT_OK(store_->Close());
    }
    store_.reset();
    auto s = OpenAccountStoreContext(Ctx(), AccountRoot(), {.Clock = &clock_, .NewID = ids_});
    ASSERT_OK(s);
    store_ = std::move(*s);
  }
  std::string AccountRoot() const { return dir_.Join("accounts/u1"); }
  std::string DBPath() const { return dir_.Join("accounts/u1/memory.db"); }
  // Raw is a second connection to the file, opened on first use.
  SecondConnection& Raw() {
    if (!raw_) raw_ = std::make_unique<SecondConnection>(DBPath());
    return *raw_;
  }
  void Advance(int64_t seconds) { clock_.Advance(std::chrono::seconds(seconds)); }
  // Job is a job's row as status|input|pending|last success|retries|retry at|last error|run id;
  // empty when there is none.
  std::string Job(std::string_view kind, std::string_view key) {
    return Raw().Rows(
        "SELECT status, input_watermark, pending_input_watermark, last_success_watermark, retry_remaining, retry_at,"
        " last_error, run_id FROM jobs WHERE kind = ? AND job_key = ?",
        {kind, key});
  }
  // Claim is a job's claim columns: worker|token|started|finished|lease until.
  std::string Claim(std::string_view kind, std::string_view key) {
    return Raw().Rows(
        "SELECT worker_id, ownership_token, started_at, finished_at, lease_until FROM jobs"
        " WHERE kind = ? AND job_key = ?",
        {kind, key});
  }
  // Links are the run-job links as run|kind|key|watermark|created, ordered.
  std::string Links() {
    return Raw().Rows(
        "SELECT run_id, kind, job_key, input_watermark, created_at FROM memory_run_jobs"
        " ORDER BY run_id, kind, job_key, input_watermark");
  }
  int64_t Now() const { return std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count(); }

  testsupport::TempDir dir_{"memory-store-"};
  base::FakeClock clock_{At(kT0)};
  std::function<std::string()> ids_ = CountedIDs();
  std::unique_ptr<Store> store_;
  std::unique_ptr<SecondConnection> raw_;
};

// ObservingVFS wraps the process's default SQLite VFS while it lives (connections opened meanwhile
// use it): it counts the writes, truncations and syncs of their files, calling OnWrite before each
// with its number, and fires Slept when SQLite waits out another connection's lock. One at a time.
class ObservingVFS {
 public:
  ObservingVFS() {
    real_ = sqlite3_vfs_find(nullptr);
    std::memset(&vfs_, 0, sizeof vfs_);
    vfs_.iVersion = 2;
    vfs_.szOsFile = static_cast<int>(sizeof(file) + static_cast<size_t>(real_->szOsFile));
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = "memory-test-observing";
    vfs_.pAppData = this;
    vfs_.xOpen = &xOpen;
    vfs_.xDelete = [](sqlite3_vfs* v, const char* n, int s) { return real(v)->xDelete(real(v), n, s); };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* n, int f, int* o) { return real(v)->xAccess(real(v), n, f, o); };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* n, int size, char* out) {
      return real(v)->xFullPathname(real(v), n, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* n) { return real(v)->xDlOpen(real(v), n); };
    vfs_.xDlError = [](sqlite3_vfs* v, int n, char* m) { real(v)->xDlError(real(v), n, m); };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* h, const char* s) { return real(v)->xDlSym(real(v), h, s); };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* h) { real(v)->xDlClose(real(v), h); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return real(v)->xRandomness(real(v), n, out); };
    vfs_.xSleep = [](sqlite3_vfs* v, int us) {
      self(v)->Slept.Fire();
      return real(v)->xSleep(real(v), us);
    };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* t) { return real(v)->xCurrentTime(real(v), t); };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* m) { return real(v)->xGetLastError(real(v), n, m); };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* t) { return real(v)->xCurrentTimeInt64(real(v), t); };
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~ObservingVFS() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  ObservingVFS(const ObservingVFS&) = delete;
  ObservingVFS& operator=(const ObservingVFS&) = delete;

  std::function<void(int64_t)> OnWrite;
  base::Signal Slept;
  int64_t Writes() const { return writes_.load(); }

 private:
  struct file {
    sqlite3_file base;
    sqlite3_file* real;
    ObservingVFS* owner;
  };
  static ObservingVFS* self(sqlite3_vfs* v) { return static_cast<ObservingVFS*>(v->pAppData); }
  static sqlite3_vfs* real(sqlite3_vfs* v) { return self(v)->real_; }
  static file* of(sqlite3_file* f) { return reinterpret_cast<file*>(f); }
  static sqlite3_file* inner(sqlite3_file* f) { return of(f)->real; }
  void counted() {
    const int64_t n = ++writes_;
    if (OnWrite) OnWrite(n);
  }

  static int xOpen(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    file* sf = of(f);
    sf->real = reinterpret_cast<sqlite3_file*>(sf + 1);
    sf->owner = self(v);
    sf->base.pMethods = nullptr;
    const int rc = real(v)->xOpen(real(v), name, sf->real, flags, outFlags);
    if (sf->real->pMethods) sf->base.pMethods = &kMethods;
    return rc;
  }

  static inline const sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); },
      [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return inner(f)->pMethods->xRead(inner(f), p, n, o); },
      [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
        of(f)->owner->counted();
        return inner(f)->pMethods->xWrite(inner(f), p, n, o);
      },
      [](sqlite3_file* f, sqlite3_int64 size) {
        of(f)->owner->counted();
        return inner(f)->pMethods->xTruncate(inner(f), size);
      },
      [](sqlite3_file* f, int flags) {
        of(f)->owner->counted();
        return inner(f)->pMethods->xSync(inner(f), flags);
      },
      [](sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); },
      [](sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); },
      [](sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); },
      [](sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); },
      [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); },
      [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); },
      [](sqlite3_file* f, int pg, int sz, int extend, void volatile** pp) {
        return inner(f)->pMethods->xShmMap(inner(f), pg, sz, extend, pp);
      },
      [](sqlite3_file* f, int offset, int n, int flags) {
        return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
      },
      [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); },
      [](sqlite3_file* f, int deleteFlag) { return inner(f)->pMethods->xShmUnmap(inner(f), deleteFlag); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** pp) { return inner(f)->pMethods->xFetch(inner(f), o, n, pp); },
      [](sqlite3_file* f, sqlite3_int64 o, void* p) { return inner(f)->pMethods->xUnfetch(inner(f), o, p); },
  };

  sqlite3_vfs vfs_;
  sqlite3_vfs* real_ = nullptr;
  std::atomic<int64_t> writes_{0};
};

}  // namespace quillo::memory::testing
