#include "adk/sandbox/pty/watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "adk/sandbox/pty/process_testing.h"
#include "adk/sandbox/pty/spawner.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace adk::sandbox::pty {
namespace {

using testing::WaitAllEnded;

TEST(ProcessWatcher, ReapsAChildThatNobodyWaitsForAndTellsItsExit) {
  auto p = Spawn({.Program = "sh", .Args = {"-c", "exit 3"}, .Cwd = "/"});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE((*p)->LoopWatched);
  ASSERT_TRUE((*p)->Exited.WaitFor(testsupport::kWaitBound));
  ASSERT_TRUE((*p)->ExitCode());
  EXPECT_EQ(*(*p)->ExitCode(), 3);
  // Reaped: no zombie is left under the pid.
  EXPECT_EQ(::waitpid((*p)->PID, nullptr, WNOHANG), -1);
  auto err = (*p)->Wait(base::Context::Background());
  EXPECT_EQ(err.Text(), "exit status 3");
}

TEST(ProcessWatcher, AChildStartedByAThreadThatEndedLivesOnUntilItIsKilled) {
  // The parent-death signal follows the thread that forked; the loop forks, so the end of the
  // asking thread does not end the child.
  std::unique_ptr<SpawnedProcess> p;
  std::thread([&] {
    auto got = Spawn({.Program = "sh", .Args = {"-c", "read x"}, .Cwd = "/", .OpenStdin = true});
    ASSERT_TRUE(got) << got.error().Text();
    p = std::move(*got);
  }).join();
  ASSERT_TRUE(p);
  // The child answers after the thread's end: it still reads its input.
  ASSERT_OK(p->Stdin->Write("line\n"));
  ASSERT_TRUE(p->Exited.WaitFor(testsupport::kWaitBound));
  EXPECT_EQ(p->ExitCode(), std::optional<int>(0));
}

TEST(ProcessWatcher, GuardsEachChildsGroupUntilItIsReaped) {
  auto& w = ProcessWatcher::Default();
  const size_t before = w.GuardedGroups();
  auto p = Spawn({.Program = "sh", .Args = {"-c", "read x"}, .Cwd = "/", .OpenStdin = true});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(w.GuardedGroups(), before + 1);
  ASSERT_OK((*p)->CloseStdin());
  ASSERT_TRUE((*p)->Exited.WaitFor(testsupport::kWaitBound));
  EXPECT_EQ(w.GuardedGroups(), before);
}

TEST(RunCaptured, ReadsBothStreamsToTheirEndsAndTheExitStatus) {
  // Both streams well past a pipe's buffer at once: a reader that took one stream after the other
  // would leave the child blocked on the other.
  auto got = RunCaptured(
      base::Context::Background(),
      {.Program = "sh",
       .Args = {"-c",
                "head -c 300000 /dev/zero | tr '\\0' o & head -c 200000 /dev/zero | tr '\\0' e >&2; "
                "wait; exit 5"},
       .Cwd = "/"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Stdout, std::string(300000, 'o'));
  EXPECT_EQ(got->Stderr, std::string(200000, 'e'));
  EXPECT_EQ(got->ExitCode, std::optional<int>(5));
  EXPECT_EQ(got->Err.Text(), "exit status 5");
}

TEST(RunCaptured, KeepsOnlyTheLimitOfEachStreamButReadsTheChildToItsEnd) {
  auto got = RunCaptured(
      base::Context::Background(),
      {.Program = "sh", .Args = {"-c", "head -c 500000 /dev/zero | tr '\\0' x; echo done >&2"}, .Cwd = "/"},
      {.MaxStdout = 10, .MaxStderr = 100});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Stdout, "xxxxxxxxxx");
  EXPECT_EQ(got->Stderr, "done\n");
  EXPECT_OK(got->Err);
}

TEST(RunCaptured, AnEndedContextKillsTheChildsDomainAndAnswersItsError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] { c(); });
  // The child and the one it started both hold the pipes: only the domain's kill ends the read.
  auto got = RunCaptured(ctx, {.Program = "sh", .Args = {"-c", "sleep 300 & echo $!; wait"}, .Cwd = "/"});
  canceller.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Err.Text(), "signal: killed");
  EXPECT_TRUE(WaitAllEnded(testing::LiveMembers(got->PID), testsupport::kWaitBound));
}

TEST(RunCaptured, AProgramThatCannotStartIsAnError) {
  auto got = RunCaptured(base::Context::Background(), {.Program = "/no/such/program", .Cwd = "/"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "fork/exec /no/such/program: no such file or directory");
}

}  // namespace
}  // namespace adk::sandbox::pty
