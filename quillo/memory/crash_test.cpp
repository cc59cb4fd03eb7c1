#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "quillo/memory/store_testing.h"
#include "testsupport/wait.h"

namespace quillo::memory::crash_test {
namespace {

using testing::Ctx;

// claimingChild runs rounds over sessions "a" and "b" for ever: round r claims both at watermark
// r, creates run "run-r" for the two claims and completes each with an output, and then reports r
// on fd. Once it has reported round killAfter it kills itself at a file write of a later round
// that stepSeed picks. It never returns.
[[noreturn]] void claimingChild(const std::string& path, int fd, int32_t killAfter, uint32_t stepSeed) {
  static testing::ObservingVFS vfs;
  auto store = OpenStoreContext(Ctx(), path);
  if (!store) _exit(2);
  const std::string pad(3000, 'p');
  for (int32_t r = 1;; ++r) {
    const int64_t writesBefore = vfs.Writes();
    const std::string watermark = std::to_string(r);
    std::vector<Stage1Claim> claims;
    for (const char* session : {"a", "b"}) {
      auto c = (*store)->ClaimStage1Candidate(Ctx(), {.SessionID = session,
                                                      .InputWatermark = watermark,
                                                      .WorkerID = "child",
                                                      .RunID = "",
                                                      .Lease = std::chrono::hours(1),
                                                      .MaxRunning = 2});
      if (!c || c->Outcome != JobClaimOutcome::Claimed) _exit(3);
      Stage1Claim claim;
      static_cast<JobClaim&>(claim) = c->Claim;
      claims.push_back(std::move(claim));
    }
    if ((*store)->CreateRunForStage1Claims(Ctx(), "run-" + watermark, "automatic", claims)) _exit(4);
    for (const Stage1Claim& c : claims) {
      Stage1Output out{.RolloutSummary = "round " + watermark + pad, .RolloutSlug = "slug", .GeneratedAt = r};
      if (!(*store)->CompleteStage1(Ctx(), c, &out, false)) _exit(5);
    }
    const int64_t writes = vfs.Writes() - writesBefore;
    if (::write(fd, &r, sizeof r) != sizeof r) _exit(6);
    if (r == killAfter) {
      const int64_t at = vfs.Writes() + 1 + static_cast<int64_t>(stepSeed % std::max<int64_t>(writes, 1));
      vfs.OnWrite = [at](int64_t n) {
        if (n == at) {
          ::kill(::getpid(), SIGKILL);
          _exit(7);
        }
      };
    }
  }
}

int64_t number(testing::SecondConnection& raw, std::string_view sql) {
  auto row = raw.conn().QueryRow(Ctx(), sql);
  EXPECT_OK(row) << sql;
  return row ? row->Int(0) : -1;
}

TEST(MemoryStoreCrash, AKilledWriterLeavesWholeTransactionsAndRecoverableJobs) {
  std::mt19937 rng(20250101);  // seeded: the same kill points on every run
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitBound;
  for (int round = 0; round < 5; ++round) {
    testsupport::TempDir dir("memory-kill-");
    const std::string path = dir.Join("memory.db");
    const int32_t killAfter = 1 + static_cast<int32_t>(rng() % 8);
    const uint32_t stepSeed = static_cast<uint32_t>(rng());
    SCOPED_TRACE("round " + std::to_string(round) + ": kill after round " + std::to_string(killAfter) +
                 ", step seed " + std::to_string(stepSeed));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      claimingChild(path, fds[1], killAfter, stepSeed);
    }
    ::close(fds[1]);
    int32_t reported = 0;
    while (reported < killAfter) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      int32_t r = 0;
      if (::read(fds[0], &r, sizeof r) != sizeof r) break;
      reported = r;
    }
    // The child kills itself inside a later round; its end of the pipe closes with it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd hangup{.fd = fds[0], .events = 0, .revents = 0};
    (void)::poll(&hangup, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    ::kill(pid, SIGKILL);  // in case it did not
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << status;
    ASSERT_EQ(reported, killAfter) << "the child did not report in time";
    for (int32_t r = 0; ::read(fds[0], &r, sizeof r) == sizeof r;) reported = r;
    ::close(fds[0]);

    testing::SecondConnection raw(path);
    EXPECT_EQ(raw.Rows("PRAGMA integrity_check"), "ok\n");
    // A run was created with both its links or not at all.
    EXPECT_EQ(number(raw, "SELECT COUNT(*) FROM memory_runs r WHERE (SELECT COUNT(*) FROM memory_run_jobs l"
                          " WHERE l.run_id = r.run_id AND l.kind = 'memory_stage1') <> 2"),
              0);
    EXPECT_EQ(number(raw, "SELECT COUNT(*) FROM memory_run_jobs l WHERE NOT EXISTS"
                          " (SELECT 1 FROM memory_runs r WHERE r.run_id = l.run_id)"),
              0);
    const int64_t runs = number(raw, "SELECT COUNT(*) FROM memory_runs");
    EXPECT_GE(runs, reported);
    EXPECT_LE(runs, reported + 1);
    // A completion wrote its output, finished its job and armed the consolidation together.
    EXPECT_EQ(number(raw, "SELECT COUNT(*) FROM jobs j WHERE kind = 'memory_stage1' AND last_success_watermark IS NOT"
                          " NULL AND NOT EXISTS (SELECT 1 FROM stage1_outputs o WHERE o.source_session_id = j.job_key"
                          " AND o.watermark_message_id = j.last_success_watermark)"),
              0);
    EXPECT_EQ(number(raw, "SELECT COUNT(*) FROM stage1_outputs o WHERE NOT EXISTS (SELECT 1 FROM jobs j WHERE"
                          " j.kind = 'memory_stage1' AND j.job_key = o.source_session_id AND"
                          " j.last_success_watermark = o.watermark_message_id)"),
              0);
    const int64_t completions = number(
        raw, "SELECT COALESCE(SUM(CAST(last_success_watermark AS INTEGER)), 0) FROM jobs WHERE kind = 'memory_stage1'");
    EXPECT_GE(completions, 2 * reported);
    EXPECT_LE(completions, 2 * reported + 2);
    EXPECT_EQ(number(raw, "SELECT COALESCE(MAX(CAST(input_watermark AS INTEGER)), 0) FROM jobs"
                          " WHERE kind = 'memory_consolidate_global'"),
              completions);
    EXPECT_EQ(number(raw, "SELECT COUNT(*) FROM memory_run_jobs WHERE kind = 'memory_consolidate_global'"),
              completions);

    // Once their leases have ended, the jobs the child held are claimable again.
    base::FakeClock later(base::RealClock().Now() + std::chrono::hours(2));
    auto store = OpenStoreContext(Ctx(), path, {.Clock = &later});
    ASSERT_OK(store);
    auto held = (*store)->ListJobs(Ctx(), "memory_stage1", "");
    ASSERT_OK(held);
    int64_t running = 0;
    for (const auto& j : *held) running += j.Status == "running";
    auto recovered = (*store)->RecoverExpiredJobsCount(Ctx());
    ASSERT_OK(recovered);
    EXPECT_EQ(*recovered, running);
    for (const auto& j : *held) {
      if (j.Status != "running") continue;
      auto again = (*store)->ClaimStage1Candidate(Ctx(), {.SessionID = j.JobKey,
                                                          .InputWatermark = j.TargetWatermark(),
                                                          .WorkerID = "parent",
                                                          .Lease = std::chrono::minutes(1)});
      ASSERT_OK(again);
      EXPECT_EQ(again->Outcome, JobClaimOutcome::Claimed) << j.JobKey;
    }
    ASSERT_OK((*store)->Close());
  }
}

}  // namespace
}  // namespace quillo::memory::crash_test
