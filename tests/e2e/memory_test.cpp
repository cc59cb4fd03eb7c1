// Whole-program test of the bound account's memory pipeline: quillo_scripted_agent over standard
// input with memory generation on, an account bound by login over the fake backend, its memory
// database read back between the requests. The scripted agent answers the phase-1 agent's runs;
// a test consolidation stands in for the workspace's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/fs.h"
#include "quillo/memory/sqlite/sqlite.h"
#include "tests/e2e/scripted_agent_test_support.h"
#include "tests/e2e/scripted_memory.h"

namespace tests::e2e {
namespace {

namespace sqlite = quillo::memory::sqlite;

class MemoryE2ETest : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    // No credential at start: the account is bound by login and released by logout.
    env_.erase("QUILLO_VELO_SID");
    ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/config.json",
                                  R"({"runtime_api":{"base_url":")" + cloud_.URL() +
                                      R"("},"llm":{"custom_models":[{"provider":"p","model_name":"m",)"
                                      R"("endpoint":"https://llm.invalid/v1"}]},)"
                                      R"("memories":{"generate_memories":true,"min_rollout_idle_hours":0}})",
                                  0600));
  }

  // startWithDevice runs the program and completes a handshake that names this device.
  std::unique_ptr<ChildProcess> startWithDevice() {
    std::vector<std::string> argv = args();
    std::string path = BinaryPath(program_);
    if (!wrapper_.empty()) {
      argv.insert(argv.begin(), path);
      argv.insert(argv.begin(), wrapper_.begin() + 1, wrapper_.end());
      path = wrapper_.front();
    }
    auto child = std::make_unique<ChildProcess>(path, argv, env_);
    EXPECT_TRUE(child->Started());
    child->WriteStdin(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol_version":"2026-08-13",)"
        R"("client_info":{"name":"e2e","version":"1"},"device_id":"dev-1"}})"
        "\n");
    EXPECT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
    child->WriteStdin(std::string(kInitialized) + "\n");
    return child;
  }

  // wrapper_ is the program (and its flags) the server is started under; empty: none.
  std::vector<std::string> wrapper_;

  // The memory database lies beside the configuration file, in the account's folder.
  std::string accountDir() const { return home_ + "/.quillo/accounts/u1"; }
  std::string database() const { return accountDir() + "/memory.db"; }

  // rows answers one column of a query over the account's memory database, each row's values
  // joined by "|" ("" for a NULL); an error is a row of its own.
  std::vector<std::string> rows(const std::string& sql) {
    auto db =
        sqlite::DB::Open(base::Context::Background(), database(), {.BusyTimeout = std::chrono::seconds(5)});
    if (!db) return {"open: " + db.error().Text()};
    std::vector<std::string> out;
    {
      auto ctx = base::Context::Background();
      auto conn = (*db)->Acquire(ctx);
      if (!conn) return {"acquire: " + conn.error().Text()};
      auto r = conn->Query(ctx, sql);
      if (!r) return {"query: " + r.error().Text()};
      while (r->Next()) {
        std::string line;
        for (int i = 0; i < r->Width(); ++i) line += (i ? "|" : "") + r->Text(i);
        out.push_back(line);
      }
      if (auto err = r->Err()) out.push_back("rows: " + err.Text());
    }
    (void)(*db)->Close();
    return out;
  }

  // waitRows waits until the query answers at least n rows, asking again whenever a file of the
  // account's folder changes.
  std::vector<std::string> waitRows(const std::string& sql, size_t n) {
    std::vector<std::string> got;
    WaitOnFolder(accountDir(), [&] {
      got = rows(sql);
      return got.size() >= n;
    });
    return got;
  }

  // waitLogged waits until the server's log under home holds text, and answers the log.
  static std::string waitLogged(const std::string& home, const std::string& text) {
    std::string log;
    WaitOnFolder(home + "/logs/app-server", [&] {
      log = AppServerLog(home);
      return log.find(text) != std::string::npos;
    });
    return log;
  }

  // memoryLog is what the server logged of its memory pipeline so far.
  std::string memoryLog() const {
    std::string out;
    for (const auto& l : Lines(AppServerLog(home_))) {
      if (l.find("memory") != std::string::npos) out += l + "\n";
    }
    return out;
  }

  // loggedIn runs the program, names the device and binds the account: its memory pipeline starts.
  std::unique_ptr<ChildProcess> loggedIn() {
    auto child = startWithDevice();
    json login = Call(*child, 2, "account/login/start", R"({"velo_sid":"abc"})");
    EXPECT_TRUE(login.contains("result")) << login;
    return child;
  }

  // finishedSession starts a session and runs two turns in it: a candidate of the next pass.
  std::string finishedSession(ChildProcess& child, int& id) {
    const std::string sid = StartSession(child, id++);
    runToEnd(child, id++, sid, R"({"text":"one"})");
    runToEnd(child, id++, sid, R"({"text":"two"})");
    cloud_.SetGroupLength(sid, 2);
    return sid;
  }

  // passOf runs a turn in a new session, which asks for a pass over the others.
  void passOf(ChildProcess& child, int& id) {
    const std::string sid = StartSession(child, id++);
    runToEnd(child, id++, sid, R"({"text":"hi"})");
  }

  // stage1 is the stage-1 jobs as key|status|retries (and what else the columns name), by key.
  std::vector<std::string> stage1(const std::string& columns = "job_key, status, retry_remaining") {
    return rows("SELECT " + columns + " FROM jobs WHERE kind = 'memory_stage1' ORDER BY job_key");
  }

  // holdTwoJobs runs the program with phase-1 runs that hold, and has a pass claim the stage-1
  // jobs of two finished sessions (the running cap is 2): it answers the program and the sessions.
  std::unique_ptr<ChildProcess> holdTwoJobs(std::vector<std::string>& held, int& id) {
    env_[PhaseHoldEnv] = "1";
    auto child = loggedIn();
    env_.erase(PhaseHoldEnv);
    held = {finishedSession(*child, id), finishedSession(*child, id)};
    std::sort(held.begin(), held.end());
    passOf(*child, id);
    EXPECT_EQ(waitRows("SELECT job_key FROM jobs WHERE kind = 'memory_stage1' AND status = 'running'"
                       " ORDER BY job_key",
                       2),
              held)
        << memoryLog();
    return child;
  }

  // runToEnd runs one turn and waits for its stream's end.
  void runToEnd(ChildProcess& child, int id, const std::string& sid, const std::string& input) {
    json reply = Call(child, id, "run/start",
                      R"({"session_id":")" + sid + R"(","agent_input":)" + input +
                          R"(,"model":{"provider":"p","model_name":"m"}})");
    ASSERT_TRUE(reply.contains("result")) << reply;
    const std::string runID = reply["result"]["run_id"];
    ASSERT_TRUE(WaitFor(child, "stream.end", Event("stream.end", runID))) << child.Stdout();
  }
};

TEST_F(MemoryE2ETest, TheBoundAccountsPipelineRunsPassesAndImportsAndGoesWithTheAccount) {
  // The consolidation publishes what it loads under the digest "D".
  env_[ConsolidationDigestEnv] = "D";
  auto child = startWithDevice();
  EXPECT_FALSE(base::fs::Exists(database()));
  json login = Call(*child, 2, "account/login/start", R"({"velo_sid":"abc"})");
  ASSERT_TRUE(login.contains("result")) << login;
  // Binding assembled the account's pipeline: its database exists.
  ASSERT_TRUE(base::fs::Exists(database()));

  // Two turns in A, then a run in B: the pass it asks for claims A's stage-1 job, distils A in a
  // phase session of the phase-1 agent, consolidates and publishes.
  const std::string a = StartSession(*child, 3);
  runToEnd(*child, 4, a, R"({"text":"one"})");
  runToEnd(*child, 5, a, R"({"text":"two"})");
  cloud_.SetGroupLength(a, 2);
  const std::string b = StartSession(*child, 6);
  runToEnd(*child, 7, b, R"({"text":"hi"})");
  auto done = waitRows(
      "SELECT trigger, status, p1_prepared, p2_consolidated, p3_published FROM memory_runs WHERE status = 'done'", 1);
  EXPECT_EQ(done, std::vector<std::string>{"automatic|done|1|1|1"}) << memoryLog();
  auto claimed = rows(
      "SELECT r.trigger, t.job_key FROM memory_trace t JOIN memory_runs r ON r.run_id = t.run_id "
      "WHERE t.phase = 'p1' AND t.status = 'claimed'");
  EXPECT_EQ(claimed, std::vector<std::string>{"automatic|" + a}) << memoryLog();
  auto outputs = rows(
      "SELECT source_session_id, rollout_slug, rollout_summary, watermark_message_id,"
      " selected_for_phase2_watermark FROM stage1_outputs");
  ASSERT_EQ(outputs.size(), 1u) << memoryLog();
  const std::string w = outputs[0].substr(outputs[0].rfind('|') + 1);
  EXPECT_FALSE(w.empty());
  EXPECT_EQ(outputs[0], a + "|task-remembered|# Task\nremembered|" + w + "|" + w);
  EXPECT_EQ(rows("SELECT phase, status, payload FROM memory_trace ORDER BY id"),
            (std::vector<std::string>{"p1|claimed|", R"(p1|done|{"noop":false,"watermark":")" + w + R"("})",
                                      "p2|started|", "p2|done|"}));
  EXPECT_EQ(rows("SELECT status FROM jobs WHERE kind = 'memory_consolidate_global'"),
            std::vector<std::string>{"done"});
  EXPECT_EQ(rows("SELECT revision FROM memory_publish_revisions"), std::vector<std::string>{"snapshot-1-D"});

  // A memory-import session whose run named no source is not queued: it waits for its memory.
  json imp = Call(*child, 8, "session/start", R"({"session_type":"tandem_memory_import"})");
  ASSERT_TRUE(imp.contains("result")) << imp;
  const std::string i = imp["result"]["session_id"];
  runToEnd(*child, 9, i, R"({"text":"remember"})");
  json status =
      Call(*child, 10, "memory/import/complete", R"({"session_id":")" + i + R"(","status_only":true})");
  ASSERT_TRUE(status.contains("result")) << status;
  EXPECT_EQ(status["result"]["session_id"], i);
  EXPECT_EQ(status["result"]["status"], "waiting_memory");
  const std::string watermark = status["result"].value("watermark", "");
  EXPECT_FALSE(watermark.empty());
  EXPECT_TRUE(rows("SELECT source_session_id FROM memory_import_tasks").empty());
  // Asked to import, the worker distils it, consolidates, and reports the publication once.
  json queued = Call(*child, 11, "memory/import/complete", R"({"session_id":")" + i + R"("})");
  ASSERT_TRUE(queued.contains("result")) << queued;
  EXPECT_EQ(waitRows("SELECT source_session_id, watermark, status FROM memory_import_tasks"
                     " WHERE status = 'published'",
                     1),
            std::vector<std::string>{i + "|" + watermark + "|published"})
      << memoryLog();

  // A memory-import run that names a source is queued at its end, and imported the same way.
  json imp2 = Call(*child, 12, "session/start", R"({"session_type":"tandem_memory_import"})");
  ASSERT_TRUE(imp2.contains("result")) << imp2;
  const std::string j = imp2["result"]["session_id"];
  runToEnd(*child, 13, j, R"({"text":"remember","memory_import_sources":{"cloud":false,"desktop":true}})");
  auto published =
      waitRows("SELECT source_session_id FROM memory_import_tasks WHERE status = 'published'", 2);
  EXPECT_EQ(published.size(), 2u) << memoryLog();
  EXPECT_EQ(rows("SELECT status FROM memory_import_tasks WHERE source_session_id = '" + j + "'"),
            std::vector<std::string>{"published"});
  int posts = 0;
  for (const auto& r : cloud_.Requests()) {
    if (r.Method == "POST" && r.Target.starts_with("/api/smartdesk/v1/my-quillo/imports/published")) ++posts;
  }
  EXPECT_EQ(posts, 2);
  json after = Call(*child, 14, "memory/import/complete", R"({"session_id":")" + i + R"(","status_only":true})");
  EXPECT_EQ(after["result"]["status"], "published") << after;

  // The logout releases the pipeline: its database is closed (SQLite folds the log back in).
  json logout = Call(*child, 15, "account/logout", "{}");
  ASSERT_TRUE(logout.contains("result")) << logout;
  EXPECT_FALSE(base::fs::Exists(database() + "-wal"));
  // The next binding opens it again, and the imports survived.
  json again = Call(*child, 16, "account/login/start", R"({"velo_sid":"abc"})");
  ASSERT_TRUE(again.contains("result")) << again;
  json later =
      Call(*child, 17, "memory/import/complete", R"({"session_id":")" + i + R"(","status_only":true})");
  EXPECT_EQ(later["result"]["status"], "published") << later;
  EXPECT_EQ(later["result"]["watermark"], watermark) << later;

  child->CloseStdin();
  auto exited = child->Wait();
  EXPECT_EQ(exited.exitCode, 0) << exited.err;
}

// A memory database cut short (a copy that stopped, a disk that failed) would keep the memory off
// at every start ("database disk image is malformed"): the next start sets it aside with its
// journals, for the user, names it in the log and makes a new one, so that the memory works again
// from that start; the start after it finds nothing to set aside.
TEST_F(MemoryE2ETest, ACutDatabaseIsSetAsideWithItsJournalsAndTheMemoryWorksAgain) {
  env_[ConsolidationDigestEnv] = "D";
  int id = 3;
  auto passDone = [&](ChildProcess& child) {
    (void)finishedSession(child, id);
    passOf(child, id);
    return waitRows("SELECT status FROM memory_runs WHERE status = 'done'", 1);
  };
  auto stop = [](ChildProcess& child) {
    child.CloseStdin();
    auto exited = child.Wait();
    EXPECT_EQ(exited.exitCode, 0) << exited.err;
  };
  {
    auto child = loggedIn();
    EXPECT_EQ(passDone(*child), std::vector<std::string>{"done"}) << memoryLog();
    stop(*child);
  }
  // Its first page alone is left: the schema, without a page of any table.
  auto whole = base::fs::ReadFile(database());
  ASSERT_OK(whole);
  ASSERT_GT(whole->size(), 4096u);
  const std::string cut = whole->substr(0, 4096);
  ASSERT_OK(base::fs::WriteFile(database(), cut, 0600));
  // The credential the login stored binds the account at each start, and the pipeline with it.
  {
    auto child = startWithDevice();
    const std::string said = "memory database damaged: set aside with its journals, a new one made";
    const std::string log = waitLogged(home_, said);
    ASSERT_NE(log.find(said), std::string::npos) << memoryLog();
    std::vector<std::string> aside;
    for (const auto& e : base::fs::ReadDir(accountDir()).value_or(std::vector<base::fs::FileInfo>{}))
      if (e.name.starts_with("memory.db.damaged-") && !e.name.ends_with("-wal") && !e.name.ends_with("-shm"))
        aside.push_back(e.name);
    ASSERT_EQ(aside.size(), 1u) << memoryLog();
    EXPECT_EQ(base::fs::ReadFile(accountDir() + "/" + aside[0]).value_or(""), cut) << "kept as it was found";
    EXPECT_NE(log.find("damaged=" + accountDir() + "/" + aside[0]), std::string::npos) << memoryLog();
    // The sessions of the first start are candidates again in the new database: a turn's own
    // request for a pass may have run one over them before the last turn's.
    EXPECT_FALSE(passDone(*child).empty()) << memoryLog();
    stop(*child);
  }
  const std::vector<std::string> done = rows("SELECT status FROM memory_runs WHERE status = 'done'");
  ASSERT_FALSE(done.empty());
  auto child = startWithDevice();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const std::string& line : Lines(AppServerLog(home_))) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(WaitOnFolder(home_ + "/logs/app-server", [&] { return count("account memory database opened") >= 3; }))
      << memoryLog();
  EXPECT_EQ(rows("SELECT status FROM memory_runs WHERE status = 'done'"), done) << "the new database is kept";
  EXPECT_EQ(count("memory database damaged"), 1) << memoryLog();
  stop(*child);
}

// A server killed while it runs two stage-1 jobs leaves them running under an hour's lease; the
// next server's start releases them, so its passes run new work at once and the two jobs again
// once their retry delay has passed.
TEST_F(MemoryE2ETest, AKilledServersJobsAreReleasedAtTheNextStartAndRetriedOnce) {
  env_[MovableClockEnv] = "1";
  int id = 3;
  std::vector<std::string> held;
  auto killed = holdTwoJobs(held, id);
  ASSERT_FALSE(HasFailure());
  const pid_t pid = killed->Pid();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM jobs WHERE kind = 'memory_stage1' AND holder LIKE '% lock:" +
                 std::to_string(pid) + ":%'"),
            std::vector<std::string>{"2"});
  killed->Signal(SIGKILL);
  EXPECT_EQ(killed->Wait().signal, SIGKILL);

  // The credential the login stored binds the account at start, and with it the pipeline starts.
  auto child = startWithDevice();
  ASSERT_FALSE(HasFailure());
  const std::string why = "memory jobs: released: holder process " + std::to_string(pid) + " ended";
  // The release is the pipeline's first step once the account is bound, which may end after the
  // handshake.
  EXPECT_NE(waitLogged(home_, "released_count=2").find("released_count=2"), std::string::npos) << memoryLog();
  EXPECT_EQ(
      stage1("job_key, status, retry_remaining, last_error, ownership_token IS NULL"),
      (std::vector<std::string>{held[0] + "|error|2|" + why + "|1", held[1] + "|error|2|" + why + "|1"}))
      << memoryLog();

  // A new session's job runs in the next pass; the released ones wait for their retry.
  const std::string fresh = finishedSession(*child, id);
  passOf(*child, id);
  EXPECT_EQ(waitRows("SELECT job_key FROM jobs WHERE kind = 'memory_stage1' AND status = 'done'", 1),
            std::vector<std::string>{fresh})
      << memoryLog();
  EXPECT_EQ(rows("SELECT job_key, status FROM jobs WHERE job_key IN ('" + held[0] + "', '" + held[1] +
                 "') ORDER BY job_key"),
            (std::vector<std::string>{held[0] + "|error", held[1] + "|error"}));

  // An hour later, a pass runs each of them once more.
  const std::string clock = StartSession(*child, id++);
  runToEnd(*child, id++, clock, R"({"text":"clock +3600"})");
  passOf(*child, id);
  EXPECT_EQ(
      waitRows("SELECT job_key, retry_remaining FROM jobs WHERE kind = 'memory_stage1' AND status = 'done'"
               " ORDER BY job_key",
               3)
          .size(),
      3u)
      << memoryLog();
  std::vector<std::string> want = {held[0] + "|done|2", held[1] + "|done|2", fresh + "|done|3"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stage1(), want);

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The account's disk fills while a pass's stage-1 jobs run: their results are refused and so are
// their failures, and the live server still holds the jobs. Once space is back its next pass
// writes the failures and releases them, rather than the end of their hour-long lease: no job
// stays running.
TEST_F(MemoryE2ETest, JobsThatFailedOnAFullDiskAreReleasedAtTheNextPassOnceSpaceIsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the account a small disk";
  const std::string disk = home_ + "/.quillo/accounts";
  ASSERT_OK(base::fs::MkdirAll(disk, 0700));
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0) << std::strerror(errno);
  struct unmount {
    std::string path;
    ~unmount() { (void)::umount2(path.c_str(), MNT_DETACH); }
  } mounted{disk};
  int id = 3;
  std::vector<std::string> held;
  auto child = holdTwoJobs(held, id);
  ASSERT_FALSE(HasFailure());

  FillDisk(disk + "/filler");
  const std::string release = StartSession(*child, id++);
  runToEnd(*child, id++, release, R"({"text":"release phase runs"})");
  // Both runs answered, and neither their result nor their failure could be written.
  auto refused = [&] {
    size_t n = 0;
    for (const std::string& line : Lines(AppServerLog(home_)))
      if (line.find("operation=stage1_result_write") != std::string::npos) ++n;
    return n;
  };
  EXPECT_TRUE(WaitOnFolder(home_ + "/logs/app-server", [&] { return refused() >= 2; })) << memoryLog();

  // Space given back, the jobs are still the live server's, until its next pass.
  ASSERT_OK(base::fs::Remove(disk + "/filler"));
  EXPECT_EQ(stage1("job_key, status"), (std::vector<std::string>{held[0] + "|running", held[1] + "|running"}))
      << memoryLog();
  passOf(*child, id);
  EXPECT_EQ(waitRows("SELECT job_key, status FROM jobs WHERE kind = 'memory_stage1' AND status = 'error'"
                     " ORDER BY job_key",
                     2),
            (std::vector<std::string>{held[0] + "|error", held[1] + "|error"}))
      << memoryLog();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM jobs WHERE status = 'running'"), std::vector<std::string>{"0"})
      << memoryLog();
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A second server on the same data keeps its hands off the claims of the first while that one
// runs; once the first is gone, the second's next pass releases them.
TEST_F(MemoryE2ETest, ASecondServersStartLeavesTheLiveServersClaimsAlone) {
  int id = 3;
  std::vector<std::string> held;
  auto first = holdTwoJobs(held, id);
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> claims = stage1("job_key, status, ownership_token, holder");

  // The second logs apart, so that its own pass can be seen to end.
  const std::string secondHome = home_ + "/second";
  env_["log_dir"] = secondHome + "/logs";
  auto second = startWithDevice();  // bound at start by the stored credential
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(stage1("job_key, status, ownership_token, holder"), claims);
  // Its pass finds the cap taken by the first's jobs, and releases nothing either.
  finishedSession(*second, id);
  passOf(*second, id);
  const std::string log = waitLogged(secondHome, "memory orchestration finished");
  EXPECT_NE(log.find("claimed_count=0"), std::string::npos) << log;
  EXPECT_EQ(log.find("memory job claims of ended processes released"), std::string::npos) << log;
  EXPECT_EQ(stage1("job_key, status, ownership_token, holder"), claims);

  const pid_t pid = first->Pid();
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait().signal, SIGKILL);
  passOf(*second, id);
  const std::string why = "memory jobs: released: holder process " + std::to_string(pid) + " ended";
  EXPECT_EQ(
      waitRows(
          "SELECT job_key, status, last_error FROM jobs WHERE kind = 'memory_stage1' AND status = 'error'"
          " ORDER BY job_key",
          2),
      (std::vector<std::string>{held[0] + "|error|" + why, held[1] + "|error|" + why}))
      << memoryLog();
  second->CloseStdin();
  EXPECT_EQ(second->Wait().exitCode, 0);
}

// A server in a pid namespace of its own (as a desktop package may start each launch) claims jobs
// as pid 1 there; killed, it leaves claims that the next server, started outside, releases at
// once: a claim's holder is a lock on a file of the data folder, which goes with its process
// whatever namespace it ran in.
TEST_F(MemoryE2ETest, AServerKilledInItsOwnPidNamespaceLeavesNoClaimThatBlocksTheNextStart) {
  const std::string unshare = "/usr/bin/unshare";
  wrapper_ = {unshare, "--pid", "--fork", "--map-root-user"};
  {
    ChildProcess probe(unshare, {"--pid", "--fork", "--map-root-user", "true"}, env_);
    ChildResult r = probe.Wait();
    if (!r.exited || r.exitCode != 0)
      GTEST_SKIP() << "no pid namespace to be had here: " << r.exitCode << " " << r.signal << " " << r.err;
  }
  int id = 3;
  std::vector<std::string> held;
  auto killed = holdTwoJobs(held, id);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM jobs WHERE kind = 'memory_stage1' AND holder LIKE '% lock:1:%'"),
            std::vector<std::string>{"2"});
  // The server is unshare's one child; killed, it ends its namespace, and unshare ends after it.
  auto children = base::fs::ReadFile("/proc/" + std::to_string(killed->Pid()) + "/task/" +
                                     std::to_string(killed->Pid()) + "/children");
  if (!children) GTEST_SKIP() << "the kernel does not list a process's children";
  const pid_t server = static_cast<pid_t>(std::stol(*children));
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ChildResult ended = killed->Wait();
  EXPECT_FALSE(ended.timedOut);

  wrapper_.clear();
  auto child = startWithDevice();
  ASSERT_FALSE(HasFailure());
  const std::string why = "memory jobs: released: holder process 1 ended";
  EXPECT_NE(waitLogged(home_, "released_count=2").find("released_count=2"), std::string::npos) << memoryLog();
  EXPECT_EQ(stage1("job_key, status, last_error"),
            (std::vector<std::string>{held[0] + "|error|" + why, held[1] + "|error|" + why}))
      << memoryLog();
  // The running cap is free: a new session's job runs in the next pass.
  const std::string fresh = finishedSession(*child, id);
  passOf(*child, id);
  EXPECT_EQ(waitRows("SELECT job_key FROM jobs WHERE kind = 'memory_stage1' AND status = 'done'", 1),
            std::vector<std::string>{fresh})
      << memoryLog();
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
