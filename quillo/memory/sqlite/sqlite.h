// A thin owner of one SQLite connection: the database handle, its one connection handed out to one
// holder at a time (the wait for it bounded by the caller's context), statements with bound
// parameters only, and rows read column by column.
//
//   auto db = sqlite::DB::Open(ctx, path, {.WAL = true, .BusyTimeout = 5000ms, .ForeignKeys = true});
//   auto conn = (*db)->Acquire(ctx);
//   auto res = conn->Exec(ctx, "UPDATE jobs SET status = ? WHERE job_key = ?", {"done", key});
//   auto rows = conn->Query(ctx, "SELECT job_key FROM jobs WHERE kind = ?", {kind});
//   while (rows->Next()) keys.push_back(rows->Text(0));
//   if (auto err = rows->Err()) ...
//
// SQL text is always a constant of the caller's code; every outside value goes in as a parameter.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillo::memory::sqlite {

// ErrNoRows is what QueryRow answers when the query gave no row; callers test for it by identity.
extern const base::Error ErrNoRows;
// ErrDBClosed is what Acquire answers once the handle is closed.
extern const base::Error ErrDBClosed;

// Error is a failure that SQLite reported; its text is SQLite's message ("database is locked").
class Error : public base::ErrorValue {
 public:
  Error(int code, int extendedCode, std::string message)
      : code_(code), extended_(extendedCode), message_(std::move(message)) {}
  // Code is the primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  int Code() const { return code_; }
  int ExtendedCode() const { return extended_; }
  std::string Text() const override { return message_; }
  std::string TypeName() const override { return "sqlite::Error"; }

 private:
  int code_;
  int extended_;
  std::string message_;
};

// Code is the SQLite result code of err, 0 when err is no SQLite error.
int Code(const base::Error& err);
// Malformed: err is SQLite's word that the file is damaged ("database disk image is malformed") or
// no database at all ("file is not a database").
bool Malformed(const base::Error& err);

// Value is one bound parameter. Text is bound by copy, so the argument only has to live through
// the call; a bool binds as 0 or 1, an absent optional as NULL.
class Value {
 public:
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(std::string_view s) : v_(s) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}
  Value(const char* s) : v_(std::string_view(s)) {}
  Value(double d) : v_(d) {}
  template <std::integral T>
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <class T>
  Value(const std::optional<T>& o) : v_(nullptr) {
    if (o) *this = Value(*o);
  }

  const std::variant<std::nullptr_t, int64_t, double, std::string_view>& get() const { return v_; }

 private:
  std::variant<std::nullptr_t, int64_t, double, std::string_view> v_;
};
using Args = std::initializer_list<Value>;

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertID = 0;
};

class Conn;
class DB;

// Rows is the result of a query, read one row at a time; it belongs to the connection it came from
// and must end (Close or destruction) before that connection is released.
class Rows {
 public:
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Next moves to the next row; false at the end or on a failure, which Err then holds.
  bool Next();
  base::Error Err() const { return err_; }
  // Close ends the statement early (destruction does the same).
  void Close() { release(); }

  // Width is the number of columns of a row.
  int Width() const;
  // Column reads of the current row: NULL reads as 0 or empty text.
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Float(int col) const;
  std::string Text(int col) const;
  // OptInt is none for NULL.
  std::optional<int64_t> OptInt(int col) const;

 private:
  friend class Conn;
  // inUse marks a statement of the connection's cache as taken; null for one of its own.
  Rows(sqlite3_stmt* stmt, bool* inUse) : stmt_(stmt), inUse_(inUse) {}
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  bool* inUse_ = nullptr;
  bool done_ = false;
  base::Error err_;
};

// Conn is the database's one connection while its holder has it; it goes back when destroyed.
class Conn {
 public:
  Conn(Conn&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Conn& operator=(Conn&&) = delete;
  Conn(const Conn&) = delete;
  ~Conn();

  // Exec runs one statement to its end and reports the rows it changed. A context that has ended
  // runs nothing and answers its error.
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, Args args = {});
  // Query starts one statement; read it with Next.
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, Args args = {});
  // QueryRow is Query moved onto its first row: ErrNoRows when there is none.
  base::Result<Rows> QueryRow(const base::Context& ctx, std::string_view sql, Args args = {});
  // InTransaction is true between BEGIN and the end of that transaction.
  bool InTransaction() const;

 private:
  friend class DB;
  explicit Conn(DB* db) : db_(db) {}
  base::Result<Rows> start(const base::Context& ctx, std::string_view sql, Args args);

  DB* db_;
};

struct Options {
  // WAL turns on the write-ahead log (journal_mode=WAL).
  bool WAL = false;
  // BusyTimeout is how long a statement waits for another connection's lock; 0 waits not at all.
  std::chrono::milliseconds BusyTimeout{0};
  // ForeignKeys turns on foreign-key enforcement.
  bool ForeignKeys = false;
  // Failed is called with the error of an option that failed, while the connection still stands
  // (closing it removes the write-ahead log SQLite has read); null: nothing is called.
  std::function<void(const base::Error&)> Failed;
};

// DB is one open database file behind exactly one connection.
class DB {
 public:
  // Open opens path, creating the file when it is missing, and applies the options in their order.
  static base::Result<std::unique_ptr<DB>> Open(const base::Context& ctx, const std::string& path,
                                                const Options& opts = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Acquire waits for the connection until ctx ends.
  base::Result<Conn> Acquire(const base::Context& ctx);
  // Close waits for the connection and closes the handle; later Acquires answer ErrDBClosed.
  base::Error Close();

  struct Impl;

 private:
  DB();
  friend class Conn;
  void release();

  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::memory::sqlite
