#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "quillo/memory/store_testing.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"

namespace quillo::memory::store_test {
namespace {

using testing::At;
using testing::Ctx;
using testing::kT0;
using MemoryStore = testing::StoreTest;

// The layout of a new file: every table, column, default and index.
constexpr std::string_view kSchemaGolden = R"(table jobs
  kind|TEXT|notnull=1|default=NULL|pk=1
  job_key|TEXT|notnull=1|default=NULL|pk=2
  status|TEXT|notnull=1|default=NULL|pk=0
  worker_id|TEXT|notnull=0|default=NULL|pk=0
  ownership_token|TEXT|notnull=0|default=NULL|pk=0
  started_at|INTEGER|notnull=0|default=NULL|pk=0
  finished_at|INTEGER|notnull=0|default=NULL|pk=0
  lease_until|INTEGER|notnull=0|default=NULL|pk=0
  retry_at|INTEGER|notnull=0|default=NULL|pk=0
  retry_remaining|INTEGER|notnull=1|default=3|pk=0
  last_error|TEXT|notnull=0|default=NULL|pk=0
  input_watermark|TEXT|notnull=0|default=NULL|pk=0
  pending_input_watermark|TEXT|notnull=0|default=NULL|pk=0
  last_success_watermark|TEXT|notnull=0|default=NULL|pk=0
  run_id|TEXT|notnull=0|default=NULL|pk=0
  holder|TEXT|notnull=0|default=NULL|pk=0
  index idx_jobs_kind_status_retry_lease origin=c unique=0: kind status retry_at lease_until
  index idx_jobs_run_id origin=c unique=0: run_id
  index sqlite_autoindex_jobs_1 origin=pk unique=1: kind job_key
table memory_import_receipts
  source_session_id|TEXT|notnull=0|default=NULL|pk=1
  watermark|TEXT|notnull=1|default=NULL|pk=0
  index sqlite_autoindex_memory_import_receipts_1 origin=pk unique=1: source_session_id
table memory_import_tasks
  source_session_id|TEXT|notnull=0|default=NULL|pk=1
  watermark|TEXT|notnull=1|default=NULL|pk=0
  status|TEXT|notnull=1|default=NULL|pk=0
  failures|INTEGER|notnull=1|default=0|pk=0
  next_attempt_at|INTEGER|notnull=1|default=0|pk=0
  lease_until|INTEGER|notnull=1|default=0|pk=0
  lease_token|TEXT|notnull=1|default=''|pk=0
  error_code|TEXT|notnull=1|default=''|pk=0
  index sqlite_autoindex_memory_import_tasks_1 origin=pk unique=1: source_session_id
table memory_publish_revisions
  sequence|INTEGER|notnull=0|default=NULL|pk=1
  revision|TEXT|notnull=1|default=NULL|pk=0
  payload|TEXT|notnull=1|default=NULL|pk=0
  summary|TEXT|notnull=1|default=NULL|pk=0
  status|TEXT|notnull=1|default=NULL|pk=0
  rollout_published|INTEGER|notnull=1|default=0|pk=0
  core_memory_published|INTEGER|notnull=1|default=0|pk=0
  input_watermark|TEXT|notnull=1|default=''|pk=0
  index sqlite_autoindex_memory_publish_revisions_1 origin=u unique=1: revision
table memory_run_jobs
  run_id|TEXT|notnull=1|default=NULL|pk=1
  kind|TEXT|notnull=1|default=NULL|pk=2
  job_key|TEXT|notnull=1|default=NULL|pk=3
  input_watermark|TEXT|notnull=1|default=NULL|pk=4
  created_at|INTEGER|notnull=1|default=NULL|pk=0
  index idx_memory_run_jobs_job origin=c unique=0: kind job_key input_watermark
  index sqlite_autoindex_memory_run_jobs_1 origin=pk unique=1: run_id kind job_key input_watermark
table memory_runs
  run_id|TEXT|notnull=0|default=NULL|pk=1
  trigger|TEXT|notnull=1|default=NULL|pk=0
  status|TEXT|notnull=1|default=NULL|pk=0
  started_at|INTEGER|notnull=1|default=NULL|pk=0
  finished_at|INTEGER|notnull=0|default=NULL|pk=0
  error|TEXT|notnull=0|default=NULL|pk=0
  p1_prepared|INTEGER|notnull=1|default=0|pk=0
  p1_failed|INTEGER|notnull=1|default=0|pk=0
  p1_skipped|INTEGER|notnull=1|default=0|pk=0
  p2_consolidated|INTEGER|notnull=1|default=0|pk=0
  p3_published|INTEGER|notnull=1|default=0|pk=0
  index sqlite_autoindex_memory_runs_1 origin=pk unique=1: run_id
table memory_trace
  id|INTEGER|notnull=0|default=NULL|pk=1
  run_id|TEXT|notnull=1|default=NULL|pk=0
  phase|TEXT|notnull=1|default=NULL|pk=0
  job_key|TEXT|notnull=0|default=NULL|pk=0
  status|TEXT|notnull=1|default=NULL|pk=0
  at|INTEGER|notnull=1|default=NULL|pk=0
  message|TEXT|notnull=0|default=NULL|pk=0
  payload|TEXT|notnull=0|default=NULL|pk=0
  index idx_memory_trace_run_at origin=c unique=0: run_id at
table sqlite_sequence
  name||notnull=0|default=NULL|pk=0
  seq||notnull=0|default=NULL|pk=0
table stage1_outputs
  source_session_id|TEXT|notnull=0|default=NULL|pk=1
  watermark_message_id|TEXT|notnull=1|default=NULL|pk=0
  rollout_summary|TEXT|notnull=1|default=NULL|pk=0
  rollout_slug|TEXT|notnull=1|default=NULL|pk=0
  source_updated_at|INTEGER|notnull=0|default=NULL|pk=0
  rollout_path|TEXT|notnull=0|default=NULL|pk=0
  workspace_dir|TEXT|notnull=0|default=NULL|pk=0
  generated_at|INTEGER|notnull=1|default=NULL|pk=0
  selected_for_phase2|INTEGER|notnull=1|default=0|pk=0
  selected_for_phase2_watermark|TEXT|notnull=0|default=NULL|pk=0
  index idx_stage1_generated_at origin=c unique=0: generated_at DESC
  index sqlite_autoindex_stage1_outputs_1 origin=pk unique=1: source_session_id
)";

std::string pragma(Store& store, std::string_view sql) {
  auto conn = store.BorrowDB()->Acquire(Ctx());
  if (!conn) return "error: " + conn.error().Text();
  return testing::RowsText(*conn, sql);
}

mode_t permissions(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST_F(MemoryStore, NewFileHasTheWholeSchemaAndConnectionSettings) {
  {
    auto conn = store_->BorrowDB()->Acquire(Ctx());
    ASSERT_OK(conn);
    EXPECT_EQ(testing::SchemaDump(*conn), kSchemaGolden);
  }
  EXPECT_EQ(pragma(*store_, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(pragma(*store_, "PRAGMA busy_timeout"), "5000\n");
  EXPECT_EQ(pragma(*store_, "PRAGMA foreign_keys"), "1\n");
  EXPECT_EQ(Raw().Rows("SELECT COUNT(*) FROM jobs"), "0\n");
}

TEST_F(MemoryStore, OpeningAgainChangesNothing) {
  ASSERT_OK(store_->EnqueueJob(Ctx(), "memory_stage1", "s1", "7"));
  const std::string schemaVersion = Raw().Rows("PRAGMA schema_version");
  const std::string jobs = Raw().Rows("SELECT * FROM jobs");
  Advance(100);
  Reopen();
  EXPECT_EQ(Raw().Rows("PRAGMA schema_version"), schemaVersion);
  EXPECT_EQ(Raw().Rows("SELECT * FROM jobs"), jobs);
  auto conn = store_->BorrowDB()->Acquire(Ctx());
  ASSERT_OK(conn);
  EXPECT_EQ(testing::SchemaDump(*conn), kSchemaGolden);
}

TEST_F(MemoryStore, AccountOpeningIsLoggedWithItsPath) {
  ASSERT_OK(store_->Close());
  std::string log = testsupport::CaptureLog([&] {
    auto s = OpenAccountStoreContext(Ctx(), AccountRoot(), {.Clock = &clock_, .NewID = ids_});
    EXPECT_OK(s);
  });
  EXPECT_NE(log.find("\"msg\":\"account memory database opened\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"component\":\"memory\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"operation\":\"open_store\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"path\":\"" + DBPath() + "\""), std::string::npos) << log;
}

TEST(MemoryStoreOpen, BlankInputsFailWithoutTouchingTheDisk) {
  testsupport::TempDir dir("memory-open-");
  auto byRoot = OpenAccountStoreContext(Ctx(), " \t");
  ASSERT_FALSE(byRoot);
  EXPECT_EQ(byRoot.error().Text(), "memory store: empty account directory");
  auto byPath = OpenStoreContext(Ctx(), "  ");
  ASSERT_FALSE(byPath);
  EXPECT_EQ(byPath.error().Text(), "memory store: empty db path");
  auto [ctx, cancel] = base::WithCancel(Ctx());
  cancel();
  auto cancelled = OpenStoreContext(ctx, dir.Join("x/memory.db"));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), base::Canceled);
  auto entries = base::fs::ReadDir(dir.path());
  ASSERT_OK(entries);
  EXPECT_TRUE(entries->empty());
}

TEST(MemoryStoreOpen, AFileInTheWayOfTheFolderFailsTheOpening) {
  testsupport::TempDir dir("memory-open-");
  ASSERT_OK(base::fs::WriteFile(dir.Join("accounts"), "not a folder"));
  auto s = OpenStoreContext(Ctx(), dir.Join("accounts/u1/memory.db"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("memory store: create dir " + dir.Join("accounts/u1") + ": ", 0), 0u)
      << s.error().Text();
}

TEST(MemoryStoreOpen, TheAccountFolderAndTheDatabaseFilesArePrivate) {
  testsupport::TempDir dir("memory-open-");
  // A folder and a file made by an earlier version, readable by others, are narrowed too.
  const std::string root = dir.Join("accounts/u2");
  ASSERT_OK(base::fs::MkdirAll(root, 0755));
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_OK(base::fs::WriteFile(dir.Join("accounts/u2/memory.db"), "", 0644));
  ASSERT_EQ(::chmod(dir.Join("accounts/u2/memory.db").c_str(), 0644), 0);
  for (const char* account : {"u1", "u2"}) {
    SCOPED_TRACE(account);
    const std::string accountRoot = dir.Join(std::string("accounts/") + account);
    auto s = OpenAccountStoreContext(Ctx(), accountRoot);
    ASSERT_OK(s);
    ASSERT_OK((*s)->EnqueueJob(Ctx(), "memory_stage1", "s1", "1"));  // the write-ahead log is in use
    EXPECT_EQ(permissions(accountRoot), 0700u);
    for (const char* f : {"memory.db", "memory.db-wal", "memory.db-shm"}) {
      EXPECT_EQ(permissions(accountRoot + "/" + f), 0600u) << f;
    }
    ASSERT_OK((*s)->Close());
  }
}

// An old file: jobs without pending_input_watermark and run_id, stage1_outputs without the four
// later columns, and a publication job that never finished.
void writeOldLayout(const std::string& path, std::string_view consolidation) {
  ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(path), 0700));
  testing::SecondConnection old(path);
  old.Exec(
      "CREATE TABLE jobs (kind TEXT NOT NULL, job_key TEXT NOT NULL, status TEXT NOT NULL, worker_id TEXT,"
      " ownership_token TEXT, started_at INTEGER, finished_at INTEGER, lease_until INTEGER, retry_at INTEGER,"
      " retry_remaining INTEGER NOT NULL DEFAULT 3, last_error TEXT, input_watermark TEXT,"
      " last_success_watermark TEXT, PRIMARY KEY (kind, job_key))");
  old.Exec(
      "CREATE TABLE stage1_outputs (source_session_id TEXT PRIMARY KEY, watermark_message_id TEXT NOT NULL,"
      " rollout_summary TEXT NOT NULL, rollout_slug TEXT NOT NULL, generated_at INTEGER NOT NULL,"
      " selected_for_phase2 INTEGER NOT NULL DEFAULT 0)");
  old.Exec("INSERT INTO stage1_outputs VALUES ('s1', '9', 'summary', 'slug', 100, 1)");
  old.Exec("INSERT INTO jobs (kind, job_key, status, input_watermark, last_success_watermark)"
           " VALUES ('memory_stage1', 's1', 'done', '9', '9')");
  old.Exec("INSERT INTO jobs (kind, job_key, status, worker_id, ownership_token, lease_until, retry_at,"
           " retry_remaining, input_watermark) VALUES ('memory_publish_global', 'global', 'running', 'w', 't',"
           " 5, 6, 1, '3')");
  if (!consolidation.empty()) old.Exec(consolidation);
}

TEST(MemoryStoreOpen, OldFilesGainTheLaterColumnsAndRetireThePublicationJob) {
  struct Case {
    std::string name;
    std::string consolidation;  // the consolidation job the old file holds, if any
    std::string want;           // status|input|last success|retries|retry_at|run_id of the consolidation
  };
  const Case cases[] = {
      {"no consolidation job", "", "queued|1|NULL|3|NULL|NULL"},
      {"a running consolidation stays running",
       "INSERT INTO jobs (kind, job_key, status, retry_remaining, retry_at, input_watermark, last_success_watermark)"
       " VALUES ('memory_consolidate_global', 'global', 'running', 1, 99, '41', '57')",
       "running|58|57|3|99|NULL"},
      {"a failed consolidation is queued again",
       "INSERT INTO jobs (kind, job_key, status, retry_remaining, retry_at, input_watermark, last_success_watermark)"
       " VALUES ('memory_consolidate_global', 'global', 'error', 0, 99, '60', '57')",
       "queued|61|57|3|NULL|NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("memory-old-");
    const std::string path = dir.Join("memory.db");
    writeOldLayout(path, c.consolidation);
    base::FakeClock clock(At(kT0));
    auto s = OpenStoreContext(Ctx(), path, {.Clock = &clock});
    ASSERT_OK(s);
    testing::SecondConnection raw(path);
    EXPECT_EQ(raw.Rows("SELECT name, type FROM pragma_table_info('jobs') WHERE cid >= 13"),
              "pending_input_watermark|TEXT\nrun_id|TEXT\nholder|TEXT\n");
    EXPECT_EQ(raw.Rows("SELECT name, type FROM pragma_table_info('stage1_outputs') WHERE cid >= 6"),
              "selected_for_phase2_watermark|TEXT\nsource_updated_at|INTEGER\nrollout_path|TEXT\n"
              "workspace_dir|TEXT\n");
    EXPECT_EQ(raw.Rows("SELECT * FROM stage1_outputs"), "s1|9|summary|slug|100|1|NULL|NULL|NULL|NULL\n");
    EXPECT_EQ(
        raw.Rows("SELECT pending_input_watermark, run_id, holder FROM jobs WHERE kind = 'memory_stage1'"),
        "NULL|NULL|NULL\n");
    EXPECT_EQ(raw.Rows("SELECT name FROM pragma_index_list('jobs') WHERE name = 'idx_jobs_run_id'"),
              "idx_jobs_run_id\n");
    EXPECT_EQ(raw.Rows("SELECT status, input_watermark, last_success_watermark, retry_remaining, retry_at, run_id"
                       " FROM jobs WHERE kind = 'memory_consolidate_global'"),
              c.want + "\n");
    EXPECT_EQ(raw.Rows("SELECT status, finished_at, worker_id, ownership_token, lease_until, retry_at,"
                       " retry_remaining, last_error FROM jobs WHERE kind = 'memory_publish_global'"),
              "done|" + std::to_string(kT0) + "|NULL|NULL|NULL|NULL|1|legacy publication retired; queued atomic P2\n");
  }
}

TEST(MemoryStoreOpen, AFinishedPublicationJobQueuesNothing) {
  testsupport::TempDir dir("memory-old-");
  const std::string path = dir.Join("memory.db");
  writeOldLayout(path, "");
  {
    testing::SecondConnection raw(path);
    raw.Exec("UPDATE jobs SET status = 'done' WHERE kind = 'memory_publish_global'");
  }
  auto s = OpenStoreContext(Ctx(), path);
  ASSERT_OK(s);
  testing::SecondConnection raw(path);
  EXPECT_EQ(raw.Rows("SELECT COUNT(*) FROM jobs WHERE kind = 'memory_consolidate_global'"), "0\n");
  EXPECT_EQ(raw.Rows("SELECT last_error FROM jobs WHERE kind = 'memory_publish_global'"), "NULL\n");
}

// A database SQLite calls damaged (cut short, or no database at all) is set aside with its journals,
// for the user, under a name the log gives, and a new one made: the memory works again, and the
// next opening finds nothing to set aside.
TEST(MemoryStoreOpen, ADamagedDatabaseIsSetAsideWithItsJournalsAndANewOneMade) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
  };
  const Case cases[] = {
      {"cut short",
       [](const std::string& path) {
         {
           auto s = OpenStoreContext(Ctx(), path);
           ASSERT_OK(s);
           for (int i = 0; i < 2000; ++i)
             ASSERT_OK((*s)->EnqueueJob(Ctx(), "memory_stage1", "session-" + std::to_string(i), "1"));
           ASSERT_OK((*s)->Close());
         }
         auto whole = base::fs::ReadFile(path);
         ASSERT_OK(whole);
         ASSERT_GT(whole->size(), 16384u);
         ASSERT_OK(base::fs::WriteFile(path, whole->substr(0, whole->size() / 2), 0600));
       }},
      {"not a database", [](const std::string& path) { ASSERT_OK(base::fs::WriteFile(path, "no sqlite", 0600)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("memory-damaged-");
    const std::string path = dir.Join("memory.db");
    c.damage(path);
    ASSERT_OK(base::fs::WriteFile(path + "-wal", "a journal", 0600));
    const std::string damaged = base::fs::ReadFile(path).value_or("");
    std::string log = testsupport::CaptureLog([&] {
      auto s = OpenStoreContext(Ctx(), path);
      ASSERT_OK(s);
      EXPECT_OK((*s)->EnqueueJob(Ctx(), "memory_stage1", "s1", "1"));
      EXPECT_OK((*s)->Close());
    });
    std::vector<std::string> aside;
    for (const auto& e : base::fs::ReadDir(dir.path()).value_or(std::vector<base::fs::FileInfo>{}))
      if (e.name.starts_with("memory.db.damaged-")) aside.push_back(e.name);
    // The file, its log and the index SQLite made of the log, under one name.
    std::sort(aside.begin(), aside.end());
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(aside, (std::vector<std::string>{aside[0], aside[0] + "-shm", aside[0] + "-wal"}));
    EXPECT_EQ(base::fs::ReadFile(dir.Join(aside[0])).value_or(""), damaged) << "the damaged file is kept as it was";
    EXPECT_EQ(base::fs::ReadFile(dir.Join(aside[0] + "-wal")).value_or(""), "a journal");
    EXPECT_NE(log.find("memory database damaged: set aside with its journals, a new one made"), std::string::npos)
        << log;
    EXPECT_NE(log.find("\"damaged\":\"" + dir.Join(aside[0]) + "\""), std::string::npos) << log;
    // The new database keeps what was written to it; the next opening sets nothing aside.
    log = testsupport::CaptureLog([&] {
      auto s = OpenStoreContext(Ctx(), path);
      ASSERT_OK(s);
      EXPECT_OK((*s)->Close());
    });
    EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
    testing::SecondConnection raw(path);
    EXPECT_EQ(raw.Rows("SELECT job_key FROM jobs WHERE kind = 'memory_stage1'"), "s1\n");
  }
}

// ---- the immediate transaction

const base::Error errRefused = base::New("refused");

TEST_F(MemoryStore, AFailingTransactionLeavesNothingAndItsErrorUnchanged) {
  base::Error err = store_->withImmediateTx(Ctx(), [](ImmediateTx& tx) -> base::Error {
    EXPECT_OK(tx.Exec(Ctx(), "INSERT INTO memory_runs (run_id, trigger, status, started_at) VALUES ('r', 't', 's', 1)"));
    return errRefused;
  });
  EXPECT_EQ(err, errRefused);
  EXPECT_EQ(Raw().Rows("SELECT COUNT(*) FROM memory_runs"), "0\n");
}

TEST_F(MemoryStore, ACancelledCallerStillRollsBack) {
  auto [ctx, cancel] = base::WithCancel(Ctx());
  base::Error err = store_->withImmediateTx(ctx, [&, cancel = cancel](ImmediateTx& tx) -> base::Error {
    EXPECT_OK(tx.Exec(ctx, "INSERT INTO memory_runs (run_id, trigger, status, started_at) VALUES ('r', 't', 's', 1)"));
    cancel();
    // What the function does next fails with the cancellation.
    auto res = tx.Exec(ctx, "INSERT INTO memory_runs (run_id, trigger, status, started_at) VALUES ('q', 't', 's', 1)");
    return res ? base::Error() : res.error();
  });
  EXPECT_EQ(err, base::Canceled);
  EXPECT_EQ(Raw().Rows("SELECT COUNT(*) FROM memory_runs"), "0\n");
  // The write lock is free again: another writer gets it at once.
  Raw().Exec("BEGIN IMMEDIATE");
  Raw().Exec("ROLLBACK");
  // A function that succeeds while its caller was cancelled is not committed either.
  base::Error late = store_->withImmediateTx(ctx, [](ImmediateTx&) { return base::Error(); });
  EXPECT_TRUE(late);
}

TEST_F(MemoryStore, AWriterElsewhereDelaysAStoreWriteUntilItLetsGo) {
  testing::ObservingVFS vfs;  // the connections opened from here on wait through it
  Reopen();
  testing::SecondConnection other(DBPath());
  other.Exec("BEGIN IMMEDIATE");
  other.Exec("INSERT INTO jobs (kind, job_key, status, input_watermark) VALUES ('k', 'j', 'queued', '5')");
  std::atomic<bool> done{false};
  base::Result<bool> changed = false;
  std::thread writer([&] {
    changed = store_->EnqueueJobVersioned(Ctx(), "k", "j", "5", "");
    done = true;
  });
  ASSERT_TRUE(vfs.Slept.WaitFor(testsupport::kWaitBound));  // the store waits for the lock
  EXPECT_FALSE(done.load());
  other.Exec("COMMIT");
  writer.join();
  // It decided on what the other writer committed: the watermark is not newer.
  ASSERT_OK(changed);
  EXPECT_FALSE(*changed);
  ASSERT_OK(store_->Close());
}

TEST_F(MemoryStore, AnotherConnectionReadsDuringAWrite) {
  testsupport::Gate inside, read;
  std::thread writer([&] {
    base::Error err = store_->withImmediateTx(Ctx(), [&](ImmediateTx& tx) -> base::Error {
      EXPECT_OK(tx.Exec(Ctx(), "INSERT INTO jobs (kind, job_key, status) VALUES ('k', 'j', 'queued')"));
      inside.Open();
      EXPECT_TRUE(read.Wait());
      return {};
    });
    EXPECT_OK(err);
  });
  ASSERT_TRUE(inside.Wait());
  EXPECT_EQ(Raw().Rows("SELECT COUNT(*) FROM jobs"), "0\n");
  read.Open();
  writer.join();
  EXPECT_EQ(Raw().Rows("SELECT COUNT(*) FROM jobs"), "1\n");
}

TEST(MemoryStoreOwnership, AGuardedWriteMustChangeExactlyOneRow) {
  EXPECT_OK(requireSingleOwnedRow({.RowsAffected = 1}, "x"));
  for (int64_t n : {0, 2}) {
    base::Error err = requireSingleOwnedRow({.RowsAffected = n}, "stage1 completion ownership lost");
    EXPECT_TRUE(base::Is(err, ErrOwnershipLost)) << n;
    EXPECT_EQ(err.Text(), "memory store: stage1 completion ownership lost: ownership lost");
  }
}

TEST_F(MemoryStore, AClosedStoreRefusesItsOperations) {
  ASSERT_OK(store_->Close());
  base::Error err = store_->EnqueueJob(Ctx(), "k", "j", "1");
  EXPECT_EQ(err.Text(), "memory store: acquire sqlite connection: sql: database is closed");
  auto jobs = store_->ListJobs(Ctx(), "", "");
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error(), sqlite::ErrDBClosed);
}

}  // namespace
}  // namespace quillo::memory::store_test
