#include "quillo/memory/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "base/context.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::memory::sqlite::sqlite_test {
namespace {

base::Context Ctx() { return base::Context::Background(); }

std::unique_ptr<DB> openDB(const std::string& path) {
  auto db = DB::Open(base::Context::Background(), path,
                     {.WAL = true, .BusyTimeout = std::chrono::milliseconds(100), .ForeignKeys = true});
  EXPECT_OK(db);
  return db ? std::move(*db) : nullptr;
}

TEST(MemorySQLite, ParametersBindEveryKindAndTextStaysBytewise) {
  testsupport::TempDir dir("memory-sqlite-");
  auto db = openDB(dir.Join("t.db"));
  auto conn = db->Acquire(Ctx());
  ASSERT_OK(conn);
  ASSERT_OK(conn->Exec(Ctx(), "CREATE TABLE t (i INTEGER, d REAL, s TEXT, n TEXT)"));
  const std::string withNul("a\0b'; DROP TABLE t; --", 22);
  std::optional<std::string> none;
  auto res = conn->Exec(Ctx(), "INSERT INTO t VALUES (?, ?, ?, ?)", {int64_t{1} << 40, 1.5, withNul, none});
  ASSERT_OK(res);
  EXPECT_EQ(res->RowsAffected, 1);
  EXPECT_EQ(res->LastInsertID, 1);
  auto row = conn->QueryRow(Ctx(), "SELECT i, d, s, n, typeof(n) FROM t WHERE s = ?", {withNul});
  ASSERT_OK(row);
  EXPECT_EQ(row->Int(0), int64_t{1} << 40);
  EXPECT_EQ(row->Float(1), 1.5);
  EXPECT_EQ(row->Text(2), withNul);
  EXPECT_TRUE(row->IsNull(3));
  EXPECT_EQ(row->Text(3), "");
  EXPECT_EQ(row->OptInt(3), std::nullopt);
  EXPECT_EQ(row->Text(4), "null");
  EXPECT_EQ(row->Width(), 5);
}

TEST(MemorySQLite, QueryRowWithoutARowIsErrNoRows) {
  testsupport::TempDir dir("memory-sqlite-");
  auto db = openDB(dir.Join("t.db"));
  auto conn = db->Acquire(Ctx());
  ASSERT_OK(conn);
  ASSERT_OK(conn->Exec(Ctx(), "CREATE TABLE t (k TEXT PRIMARY KEY)"));
  auto row = conn->QueryRow(Ctx(), "SELECT k FROM t WHERE k = ?", {"x"});
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), ErrNoRows);
  EXPECT_EQ(row.error().Text(), "sql: no rows in result set");
}

TEST(MemorySQLite, FailuresCarrySQLitesCodeAndMessage) {
  testsupport::TempDir dir("memory-sqlite-");
  auto db = openDB(dir.Join("t.db"));
  auto conn = db->Acquire(Ctx());
  ASSERT_OK(conn);
  ASSERT_OK(conn->Exec(Ctx(), "CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_OK(conn->Exec(Ctx(), "INSERT INTO t VALUES (?)", {"a"}));
  auto dup = conn->Exec(Ctx(), "INSERT INTO t VALUES (?)", {"a"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(Code(dup.error()), SQLITE_CONSTRAINT);
  EXPECT_EQ(dup.error().Text(), "UNIQUE constraint failed: t.k");
  auto bad = conn->Exec(Ctx(), "SELEKT 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Code(bad.error()), SQLITE_ERROR);
  // One statement at a time: a second one is refused, not run.
  auto two = conn->Exec(Ctx(), "INSERT INTO t VALUES ('b'); DROP TABLE t");
  ASSERT_FALSE(two);
  EXPECT_EQ(conn->QueryRow(Ctx(), "SELECT COUNT(*) FROM t")->Int(0), 1);
}

TEST(MemorySQLite, TheSameStatementNestedInItsOwnIterationGetsASecondCopy) {
  testsupport::TempDir dir("memory-sqlite-");
  auto db = openDB(dir.Join("t.db"));
  auto conn = db->Acquire(Ctx());
  ASSERT_OK(conn);
  ASSERT_OK(conn->Exec(Ctx(), "CREATE TABLE t (k INTEGER)"));
  for (int i = 1; i <= 3; ++i) ASSERT_OK(conn->Exec(Ctx(), "INSERT INTO t VALUES (?)", {i}));
  constexpr std::string_view q = "SELECT k FROM t WHERE k >= ? ORDER BY k";
  auto outer = conn->Query(Ctx(), q, {1});
  ASSERT_OK(outer);
  std::vector<int64_t> pairs;
  while (outer->Next()) {
    auto inner = conn->Query(Ctx(), q, {outer->Int(0)});
    ASSERT_OK(inner);
    while (inner->Next()) pairs.push_back(outer->Int(0) * 10 + inner->Int(0));
  }
  ASSERT_OK(outer->Err());
  EXPECT_EQ(pairs, (std::vector<int64_t>{11, 12, 13, 22, 23, 33}));
  // Reused afterwards with fresh parameters.
  auto again = conn->QueryRow(Ctx(), q, {3});
  ASSERT_OK(again);
  EXPECT_EQ(again->Int(0), 3);
}

TEST(MemorySQLite, OneHolderAtATimeAndTheWaitEndsWithItsContext) {
  testsupport::TempDir dir("memory-sqlite-");
  auto db = openDB(dir.Join("t.db"));
  auto held = db->Acquire(Ctx());
  ASSERT_OK(held);

  auto [ctx, cancel] = base::WithCancel(Ctx());
  testsupport::Gate waiting;
  base::Error waitErr;
  std::thread waiter([&] {
    waiting.Open();
    auto c = db->Acquire(ctx);
    waitErr = c ? base::Error() : c.error();
  });
  ASSERT_TRUE(waiting.Wait());
  cancel();
  waiter.join();
  EXPECT_EQ(waitErr, base::Canceled);

  // A cancelled context runs no statement either.
  auto r = held->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::Canceled);

  std::optional<Conn> second;
  std::thread next([&] {
    auto c = db->Acquire(Ctx());
    if (c) second.emplace(std::move(*c));
  });
  { auto release = std::move(*held); }
  next.join();
  EXPECT_TRUE(second.has_value());
}

TEST(MemorySQLite, ClosedHandleRefusesNewHolders) {
  testsupport::TempDir dir("memory-sqlite-");
  auto db = openDB(dir.Join("t.db"));
  ASSERT_OK(db->Close());
  auto c = db->Acquire(Ctx());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ErrDBClosed);
  EXPECT_OK(db->Close());
}

TEST(MemorySQLite, OpenFailureIsSQLitesError) {
  testsupport::TempDir dir("memory-sqlite-");
  auto db = DB::Open(base::Context::Background(), dir.Join("missing/t.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(Code(db.error()), SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace quillo::memory::sqlite::sqlite_test
