#include "quillo/memory/sqlite/sqlite.h"

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/chan.h"
#include "base/detached.h"
#include "base/fmt.h"

namespace quillo::memory::sqlite {

const base::Error ErrNoRows = base::New("sql: no rows in result set");
const base::Error ErrDBClosed = base::New("sql: database is closed");

int Code(const base::Error& err) {
  const auto* e = base::As<Error>(err);
  return e ? e->Code() : 0;
}

bool Malformed(const base::Error& err) {
  const int code = Code(err);
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

namespace {

base::Error sqliteError(sqlite3* db, int rc) {
  const int ext = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's message describes its latest failure; a code without one (a failed open
  // without a handle) gets SQLite's text of the code.
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error(std::make_shared<Error>(rc & 0xff, ext, std::move(msg)));
}

struct cachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool inUse = false;
};

// initialize sets SQLite up once, before its first use: the page cache takes pages as it needs
// them, instead of twenty at the first transaction of each database, which a small store held
// idle for the process's life.
void initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)sqlite3_initialize();
  });
}

}  // namespace

struct DB::Impl {
  sqlite3* db = nullptr;
  // The one connection: a holder has put the token in; releasing takes it out again.
  base::Chan<int> slot{1};
  bool closed = false;  // guarded by holding the slot
  // Prepared statements by their text, reused while the connection is held. A statement in use
  // (its rows still open) is not handed out twice: a second user of the same text gets one of its
  // own, finalized when it ends.
  std::unordered_map<std::string, cachedStatement> cache;

  void finalizeAll() {
    for (auto& [_, c] : cache) sqlite3_finalize(c.stmt);
    cache.clear();
  }
};

DB::DB() : impl_(std::make_unique<Impl>()) {}

DB::~DB() { (void)Close(); }  // a destructor has nobody to report to

base::Result<std::unique_ptr<DB>> DB::Open(const base::Context& ctx, const std::string& path,
                                           const Options& opts) {
  initialize();
  std::unique_ptr<DB> db(new DB());
  sqlite3* h = nullptr;
  // The handle is used by one holder at a time (the slot), so SQLite's own mutex is not needed.
  const int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = sqliteError(h, rc);
    sqlite3_close(h);
    return std::unexpected(err);
  }
  db->impl_->db = h;
  auto conn = db->Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto failed = [&opts](base::Error err) -> base::Result<std::unique_ptr<DB>> {
    if (opts.Failed) opts.Failed(err);
    return std::unexpected(std::move(err));
  };
  if (opts.WAL) {
    if (auto r = conn->Exec(ctx, "PRAGMA journal_mode=WAL"); !r) return failed(r.error());
  }
  if (opts.BusyTimeout.count() > 0) {
    if (int brc = sqlite3_busy_timeout(h, static_cast<int>(opts.BusyTimeout.count())); brc != SQLITE_OK)
      return failed(sqliteError(h, brc));
  }
  if (opts.ForeignKeys) {
    if (auto r = conn->Exec(ctx, "PRAGMA foreign_keys=ON"); !r) return failed(r.error());
  }
  return db;
}

base::Result<Conn> DB::Acquire(const base::Context& ctx) {
  if (base::Error err = impl_->slot.Send(ctx, 0)) return std::unexpected(err);
  if (impl_->closed) {
    release();
    return std::unexpected(ErrDBClosed);
  }
  return Conn(this);
}

void DB::release() { (void)impl_->slot.TryRecv(); }

base::Error DB::Close() {
  // Closing must finish, the destructor's too: the wait for the connection (held for a statement's
  // length) is never cut short, so the handle is always closed.
  if (base::Error err = impl_->slot.Send(base::Detached(), 0)) return err;
  base::Error result;
  if (!impl_->closed) {
    impl_->finalizeAll();
    if (int rc = sqlite3_close(impl_->db); rc != SQLITE_OK) {
      result = sqliteError(impl_->db, rc);
    } else {
      impl_->db = nullptr;
      impl_->closed = true;
    }
  }
  release();
  return result;
}

// ---- Conn

Conn::~Conn() {
  if (db_) db_->release();
}

bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_->impl_->db) == 0; }

base::Result<Rows> Conn::start(const base::Context& ctx, std::string_view sql, Args args) {
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  auto& impl = *db_->impl_;
  sqlite3_stmt* stmt = nullptr;
  bool* inUse = nullptr;  // the cache's elements stay where they are while others are added
  auto it = impl.cache.find(std::string(sql));
  if (it != impl.cache.end() && !it->second.inUse) {
    stmt = it->second.stmt;
    inUse = &it->second.inUse;
    *inUse = true;
  } else {
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(impl.db, sql.data(), static_cast<int>(sql.size()),
                                      it == impl.cache.end() ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(sqliteError(impl.db, rc));
    if (stmt == nullptr) return std::unexpected(base::New("sqlite: empty statement"));
    if (std::string_view(tail, sql.data() + sql.size() - tail).find_first_not_of(" \t\r\n;") !=
        std::string_view::npos) {
      sqlite3_finalize(stmt);
      return std::unexpected(base::New("sqlite: one statement at a time"));
    }
    if (it == impl.cache.end()) {
      inUse = &impl.cache.emplace(std::string(sql), cachedStatement{stmt, true}).first->second.inUse;
    }
  }
  Rows rows(stmt, inUse);
  int i = 1;
  for (const Value& v : args) {
    int rc = SQLITE_OK;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            rc = sqlite3_bind_null(stmt, i);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            rc = sqlite3_bind_int64(stmt, i, x);
          } else if constexpr (std::is_same_v<T, double>) {
            rc = sqlite3_bind_double(stmt, i, x);
          } else {
            rc = sqlite3_bind_text64(stmt, i, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          }
        },
        v.get());
    if (rc != SQLITE_OK) return std::unexpected(sqliteError(impl.db, rc));
    ++i;
  }
  return rows;
}

base::Result<ExecResult> Conn::Exec(const base::Context& ctx, std::string_view sql, Args args) {
  auto rows = start(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
  }
  if (base::Error err = rows->Err()) return std::unexpected(err);
  sqlite3* h = db_->impl_->db;
  return ExecResult{.RowsAffected = sqlite3_changes64(h), .LastInsertID = sqlite3_last_insert_rowid(h)};
}

base::Result<Rows> Conn::Query(const base::Context& ctx, std::string_view sql, Args args) {
  return start(ctx, sql, args);
}

base::Result<Rows> Conn::QueryRow(const base::Context& ctx, std::string_view sql, Args args) {
  auto rows = start(ctx, sql, args);
  if (!rows) return rows;
  if (!rows->Next()) {
    if (base::Error err = rows->Err()) return std::unexpected(err);
    return std::unexpected(ErrNoRows);
  }
  return rows;
}

// ---- Rows

Rows::Rows(Rows&& o) noexcept : stmt_(o.stmt_), inUse_(o.inUse_), done_(o.done_), err_(std::move(o.err_)) {
  o.stmt_ = nullptr;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = o.stmt_;
    inUse_ = o.inUse_;
    done_ = o.done_;
    err_ = std::move(o.err_);
    o.stmt_ = nullptr;
  }
  return *this;
}

Rows::~Rows() { release(); }

void Rows::release() {
  if (!stmt_) return;
  if (inUse_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *inUse_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

bool Rows::Next() {
  if (!stmt_ || done_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc != SQLITE_DONE) err_ = sqliteError(sqlite3_db_handle(stmt_), rc);
  return false;
}

int Rows::Width() const { return sqlite3_column_count(stmt_); }
bool Rows::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Rows::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Rows::Float(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Rows::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<int64_t> Rows::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

}  // namespace quillo::memory::sqlite
