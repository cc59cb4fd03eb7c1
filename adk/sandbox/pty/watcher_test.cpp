#include "adk/sandbox/pty/watcher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include "adk/sandbox/pty/process_testing.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pty/streams.h"
#include "base/strings.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

extern char** environ;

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

// The server of the next test: it holds a command in a namespace of its own with background
// children (one that made a session of its own), a command without one whose background child
// only the guard can end, and a process group it did not spawn (so not guarded). It prints their
// pids and waits for its end. Run only by that test.
TEST(ProcessGuardServer, DISABLED_HoldsCommands) {
  auto ns = Spawn({.Program = "sh",
                   .Args = {"-c", "sleep 300 & setsid sh -c 'echo up; exec sleep 300' & read x"},
                   .Cwd = "/",
                   .OpenStdin = true,
                   .PidNamespace = true});
  auto plain = Spawn(
      {.Program = "sh", .Args = {"-c", "sleep 300 & echo up; read x"}, .Cwd = "/", .OpenStdin = true});
  ASSERT_TRUE(ns && plain);
  ASSERT_TRUE(testing::ReadUntil(*(*ns)->Stdout, "up"));
  ASSERT_TRUE(testing::ReadUntil(*(*plain)->Stdout, "up"));
  posix_spawnattr_t attr;
  ASSERT_EQ(posix_spawnattr_init(&attr), 0);
  ASSERT_EQ(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP), 0);
  ASSERT_EQ(posix_spawnattr_setpgroup(&attr, 0), 0);
  pid_t unguarded = 0;
  const char* argv[] = {"sleep", "300", nullptr};
  ASSERT_EQ(posix_spawnp(&unguarded, "sleep", nullptr, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);
  std::string out = "unguarded " + std::to_string(unguarded) + "\nguarded";
  for (int pid : testing::Descendants((*ns)->PID)) out += " " + std::to_string(pid);
  for (int pid : testing::Descendants((*plain)->PID)) out += " " + std::to_string(pid);
  out += "\nready\n";
  ASSERT_EQ(::write(1, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

// A server killed with SIGKILL while its process group gets SIGINT (a desktop ending it): every
// process it guarded is gone within seconds, the group it did not guard lives on.
TEST(ProcessWatcher, AKilledServerLeavesNoGuardedProcessAndSparesTheRest) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  ASSERT_EQ(posix_spawn_file_actions_init(&fa), 0);
  ASSERT_EQ(posix_spawn_file_actions_adddup2(&fa, in[0], 0), 0);
  ASSERT_EQ(posix_spawn_file_actions_adddup2(&fa, out[1], 1), 0);
  posix_spawnattr_t attr;
  ASSERT_EQ(posix_spawnattr_init(&attr), 0);
  ASSERT_EQ(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP), 0);
  ASSERT_EQ(posix_spawnattr_setpgroup(&attr, 0), 0);
  const char* argv[] = {"adk_tests", "--gtest_also_run_disabled_tests",
                        "--gtest_filter=ProcessGuardServer.DISABLED_HoldsCommands", nullptr};
  // The server runs its one test whatever shard of the suite this one is.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("GTEST_SHARD_INDEX=") && !std::string_view(*e).starts_with("GTEST_TOTAL_SHARDS="))
      env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t server = 0;
  ASSERT_EQ(posix_spawn(&server, "/proc/self/exe", &fa, &attr, const_cast<char**>(argv), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  PipeReader fromServer(out[0]);
  std::string said;
  const bool ready = testing::ReadUntil(fromServer, "ready\n", &said);
  std::vector<int> guarded;
  int unguarded = 0;
  for (const auto& line : base::Split(said, "\n")) {
    auto words = base::Fields(line);
    if (words.size() >= 2 && words[0] == "unguarded") unguarded = std::stoi(words[1]);
    if (!words.empty() && words[0] == "guarded")
      for (size_t i = 1; i < words.size(); ++i) guarded.push_back(std::stoi(words[i]));
  }
  ASSERT_EQ(::kill(-server, SIGINT), 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  ::close(in[1]);
  ASSERT_TRUE(ready) << said;
  ASSERT_GT(unguarded, 0) << said;
  // Both commands' shells and background children, the namespace's init and its setsid child.
  EXPECT_GE(guarded.size(), 6u) << said;
  const bool ended = WaitAllEnded(guarded, std::chrono::seconds(10));
  EXPECT_TRUE(ended) << said;
  if (!ended)
    for (int pid : guarded) (void)::kill(pid, SIGKILL);  // what outlived the server is not left
  testing::procStat st;
  EXPECT_TRUE(testing::readProcStat(unguarded, &st) && st.state != 'Z') << "the unguarded group was killed";
  (void)::kill(unguarded, SIGKILL);
  EXPECT_TRUE(WaitAllEnded({unguarded}, testsupport::kWaitBound));
}

// A watch is called while its descriptor is ready for what it was last asked to wait for, and
// never while it asks for nothing, though the descriptor is ready for everything (written to and
// read to its end).
TEST(ProcessWatcher, AWatchWaitsForWhatItWasLastAskedForAndForNothingWhenAskedSo) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sp), 0);
  auto& w = ProcessWatcher::Default();
  std::mutex mu;
  std::condition_variable ran;
  int runs = 0;
  auto count = [&] {
    std::lock_guard g(mu);
    return runs;
  };
  // runsPast waits until fn ran n times more than it had.
  auto runsPast = [&](int n) {
    std::unique_lock g(mu);
    const int target = runs + n;
    return ran.wait_for(g, testsupport::kWaitBound, [&] { return runs >= target; });
  };
  const auto h = w.Watch(sp[0], [&] {
    {
      std::lock_guard g(mu);
      ++runs;
    }
    ran.notify_all();
    return true;
  });
  ASSERT_NE(h, 0u);
  // Nothing to read yet: Write alone calls it.
  ASSERT_TRUE(w.Want(h, ProcessWatcher::Interest::Write));
  EXPECT_TRUE(runsPast(3));
  ASSERT_TRUE(w.Want(h, ProcessWatcher::Interest::None));
  ASSERT_EQ(::shutdown(sp[1], SHUT_WR), 0);
  // A round of the loop that began before None may still call it once; none after that does.
  w.Run([] {});
  w.Run([] {});
  const int parked = count();
  for (int i = 0; i < 3; ++i) w.Run([] {});
  EXPECT_EQ(count(), parked);
  ASSERT_TRUE(w.Want(h, ProcessWatcher::Interest::Read));
  EXPECT_TRUE(runsPast(3));
  w.Unwatch(h);
  EXPECT_FALSE(w.Want(h, ProcessWatcher::Interest::Read));
  ::close(sp[0]);
  ::close(sp[1]);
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

TEST(RunCaptured, AnErrorStreamThatEndsAfterTheOutputIsReadToItsEnd) {
  auto got = RunCaptured(base::Context::Background(),
                         {.Program = "sh",
                          .Args = {"-c", "echo out; exec >&-; head -c 300000 /dev/zero | tr '\\0' e >&2; echo end >&2"},
                          .Cwd = "/"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Stdout, "out\n");
  EXPECT_EQ(got->Stderr, std::string(300000, 'e') + "end\n");
  EXPECT_OK(got->Err);
}

TEST(RunCaptured, AProgramThatCannotStartIsAnError) {
  auto got = RunCaptured(base::Context::Background(), {.Program = "/no/such/program", .Cwd = "/"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "fork/exec /no/such/program: no such file or directory");
}

}  // namespace
}  // namespace adk::sandbox::pty
