#include "adk/sandbox/pty/spawner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <map>
#include <thread>

#include "adk/sandbox/pty/process_testing.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/poll.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace adk::sandbox::pty {
namespace {

using testing::LiveMembers;
using testing::ReadAllText;
using testing::ReadUntil;
using testing::WaitAllEnded;

std::unique_ptr<SpawnedProcess> mustSpawn(SpawnRequest req) {
  if (req.Cwd.empty()) req.Cwd = "/";
  auto got = Spawn(req);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
  return got ? std::move(*got) : nullptr;
}

// waitEnd waits for the child's end, at most the tests' wait bound: one that outlives it (a start
// or an init that never hands its status back) is killed, and its wait says so.
base::Error waitEnd(SpawnedProcess& p) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
  base::Error err = p.Wait(ctx);
  cancel();
  if (!base::Is(err, base::DeadlineExceeded)) return err;
  (void)p.Kill();
  (void)p.Wait(base::Context::Background());
  return base::New("the process did not end within the wait bound");
}

// runToEnd reads the child's output and waits for it.
std::string runToEnd(SpawnedProcess& p, base::Error* waitErr = nullptr) {
  std::string out = ReadAllText(*p.Stdout);
  base::Error err = waitEnd(p);
  if (waitErr) *waitErr = err;
  return out;
}

TEST(Spawn, RefusesAnEmptyProgramOrDirectoryAndAnUnknownProgram) {
  auto noProgram = Spawn({});
  ASSERT_FALSE(noProgram.has_value());
  EXPECT_EQ(noProgram.error().Text(), "pty: program is required");
  auto noCwd = Spawn({.Program = "true"});
  ASSERT_FALSE(noCwd.has_value());
  EXPECT_EQ(noCwd.error().Text(), "pty: cwd is required");
  auto unknown = Spawn({.Program = "no-such-program-here", .Cwd = "/"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), R"(exec: "no-such-program-here": executable file not found in $PATH)");
  auto missing = Spawn({.Program = "/no/such/program", .Cwd = "/"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "fork/exec /no/such/program: no such file or directory");
  auto badDir = Spawn({.Program = "true", .Cwd = "/no/such/dir"});
  ASSERT_FALSE(badDir.has_value());
  EXPECT_EQ(badDir.error().Text(), "chdir /no/such/dir: no such file or directory");
}

TEST(Spawn, TheEnvironmentIsInheritedOrExactlyTheOneGiven) {
  auto inherited = mustSpawn({.Program = "sh", .Args = {"-c", "echo \"$PATH\""}});
  ASSERT_TRUE(inherited);
  EXPECT_EQ(base::TrimSpace(runToEnd(*inherited)), std::getenv("PATH"));

  auto empty = mustSpawn({.Program = "/usr/bin/env", .Env = std::map<std::string, std::string>{}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(runToEnd(*empty), "");

  auto sorted = mustSpawn(
      {.Program = "/usr/bin/env", .Env = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}}});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(runToEnd(*sorted), "A=1\nB=2\n");
}

TEST(Spawn, Arg0RenamesTheChildWhileProgramRuns) {
  auto p = mustSpawn({.Program = "cat", .Args = {"/proc/self/cmdline"}, .Arg0 = "renamed"});
  ASSERT_TRUE(p);
  EXPECT_EQ(runToEnd(*p), std::string("renamed\0/proc/self/cmdline\0", 27));
}

TEST(Spawn, WithoutAnInputPipeTheChildReadsEndOfFile) {
  auto p = mustSpawn({.Program = "cat"});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Stdin);
  EXPECT_OK(p->CloseStdin());
  base::Error err;
  EXPECT_EQ(runToEnd(*p, &err), "");
  EXPECT_OK(err);
  EXPECT_EQ(p->ExitCode(), 0);
}

TEST(Spawn, InputReachesTheChildAndClosingItOnceEndsIt) {
  auto p = mustSpawn({.Program = "cat", .OpenStdin = true});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Stdin);
  EXPECT_OK(p->Stdin->Write("hello"));
  EXPECT_OK(p->CloseStdin());
  EXPECT_FALSE(p->Stdin);
  EXPECT_OK(p->CloseStdin()) << "a second close closes nothing";
  EXPECT_EQ(runToEnd(*p), "hello");
}

// fdIdentity is "device:inode" of one of this process's descriptors, as stat -L prints it.
std::string fdIdentity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(Spawn, TheErrorStreamGoesToThePipeTheNullDeviceOrTheServersOwn) {
  const std::string script = "stat -L -c %d:%i /proc/self/fd/2; echo err >&2";
  auto null =
      mustSpawn({.Program = "sh", .Args = {"-c", script}, .StderrTo = SpawnRequest::ErrorStream::Null});
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->Stderr);
  struct stat devnull {};
  ASSERT_EQ(::stat("/dev/null", &devnull), 0);
  EXPECT_EQ(base::TrimSpace(runToEnd(*null)),
            std::to_string(devnull.st_dev) + ":" + std::to_string(devnull.st_ino));

  auto inherited = mustSpawn({.Program = "sh",
                              .Args = {"-c", "stat -L -c %d:%i /proc/self/fd/2"},
                              .StderrTo = SpawnRequest::ErrorStream::Inherit});
  ASSERT_TRUE(inherited);
  EXPECT_FALSE(inherited->Stderr);
  EXPECT_EQ(base::TrimSpace(runToEnd(*inherited)), fdIdentity(2));

  auto piped = mustSpawn({.Program = "sh", .Args = {"-c", "echo err >&2"}});
  ASSERT_TRUE(piped);
  ASSERT_TRUE(piped->Stderr);
  EXPECT_EQ(ReadAllText(*piped->Stderr), "err\n");
  EXPECT_EQ(runToEnd(*piped), "");
}

TEST(Spawn, InheritStdinGivesTheChildTheServersInput) {
  const std::string script = "stat -L -c %d:%i /proc/self/fd/0";
  auto inherited = mustSpawn({.Program = "sh", .Args = {"-c", script}, .InheritStdin = true});
  ASSERT_TRUE(inherited);
  EXPECT_EQ(base::TrimSpace(runToEnd(*inherited)), fdIdentity(0));
  auto piped = mustSpawn({.Program = "sh", .Args = {"-c", "cat"}, .OpenStdin = true, .InheritStdin = true});
  ASSERT_TRUE(piped);
  EXPECT_OK(piped->Stdin->Write("from the pipe"));
  EXPECT_OK(piped->CloseStdin());
  EXPECT_EQ(runToEnd(*piped), "from the pipe") << "a pipe asked for wins";
}

TEST(Spawn, MergedStreamsKeepTheOrderTheyWereWrittenIn) {
  auto p = mustSpawn({.Program = "sh", .Args = {"-c", "echo out1; echo err1 >&2; echo out2"}, .MergeStderr = true});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Stderr);
  EXPECT_EQ(runToEnd(*p), "out1\nerr1\nout2\n");
  EXPECT_OK(p->CloseStreams());
}

TEST(Spawn, ExitStatusIsKnownOnlyAfterWait) {
  auto p = mustSpawn({.Program = "sh", .Args = {"-c", "read x; exit 3"}, .OpenStdin = true});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ExitCode(), std::nullopt);
  ASSERT_OK(p->CloseStdin());
  base::Error err;
  runToEnd(*p, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "exit status 3");
  ASSERT_NE(base::As<ExitError>(err), nullptr);
  EXPECT_EQ(p->ExitCode(), 3);
  EXPECT_EQ(p->Wait(base::Context::Background()), err) << "later waits return the same error";
}

// pidfdsOpen counts the process descriptors this process holds.
int pidfdsOpen() {
  int n = 0;
  for (const auto& e : base::fs::ReadDir("/proc/self/fd").value_or(std::vector<base::fs::FileInfo>{})) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + e.name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target) == "anon_inode:[pidfd]")
      ++n;
  }
  return n;
}

// A child that ended holds no descriptor of the server while its handle is kept (a shell keeps
// its finished tasks for a later look): ten kept give back every pidfd, and still answer.
TEST(Spawn, TheHandleOfAnEndedChildHoldsNoDescriptor) {
  const int before = pidfdsOpen();
  std::vector<std::unique_ptr<SpawnedProcess>> kept;
  for (int i = 0; i < 10; ++i) {
    auto p = mustSpawn({.Program = "true"});
    ASSERT_TRUE(p);
    runToEnd(*p);
    ASSERT_OK(p->CloseStreams());
    kept.push_back(std::move(p));
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pidfdsOpen() <= before; }))
      << pidfdsOpen() << " pidfds held, " << before << " before";
  for (auto& p : kept) {
    EXPECT_OK(waitEnd(*p));
    EXPECT_EQ(p->ExitCode(), 0);
  }
}

TEST(Spawn, WaitGivesUpWhenTheContextEnds) {
  auto p = mustSpawn({.Program = "sleep", .Args = {"100"}});
  ASSERT_TRUE(p);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(p->Wait(ctx), base::Canceled);
  EXPECT_EQ(p->ExitCode(), std::nullopt);
  EXPECT_OK(p->Kill());
  EXPECT_EQ(waitEnd(*p).Text(), "signal: killed");
}

// refusePidfds makes every later pidfd_open of this process (all its threads) fail as it does
// for a process out of descriptors; false when the filter could not be installed.
bool refusePidfds() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {.len = static_cast<unsigned short>(std::size(filter)), .filter = filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0) return false;
  return ::syscall(SYS_pidfd_open, ::getpid(), 0) < 0 && errno == EMFILE;
}

// A child whose pidfd could not be opened is waited for by looking for its end: the wait still
// gives the child's status, ends with its context (the child keeps running), and Kill ends the
// child meanwhile. The process that cannot open pidfds is a child of the test's.
TEST(Spawn, AChildWithoutAPidfdIsWaitedForUntilTheContextEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto withoutPidfds = [] {
    std::string failed;
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) failed += what + "; ";
    };
    if (!refusePidfds()) ::_exit(100);
    auto exits = Spawn({.Program = "sh", .Args = {"-c", "exit 3"}, .Cwd = "/"});
    if (!exits) ::_exit(101);
    auto [bounded, cancelBound] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
    const base::Error exitErr = (*exits)->Wait(bounded);
    expect(exitErr.Text() == "exit status 3", "the ended child's wait gave \"" + exitErr.Text() + "\"");
    expect((*exits)->ExitCode() == 3, "the ended child has no exit code 3");

    auto sleeps = Spawn({.Program = "sleep", .Args = {"100"}, .Cwd = "/"});
    if (!sleeps) ::_exit(102);
    SpawnedProcess& p = **sleeps;
    testsupport::Gate waited;
    base::Error waitErr;
    std::thread waiting([&] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
      waitErr = p.Wait(ctx);
      waited.Open();
    });
    if (!waited.Wait(testsupport::kWaitBound)) {
      (void)::kill(p.PID, SIGKILL);
      const std::string_view why = "the wait outlived its context";
      (void)!::write(STDERR_FILENO, why.data(), why.size());
      ::_exit(1);  // the waiting thread is left blocked
    }
    waiting.join();
    expect(base::Is(waitErr, base::DeadlineExceeded),
           "the running child's wait gave \"" + waitErr.Text() + "\"");
    expect(!p.ExitCode().has_value() && ::kill(p.PID, 0) == 0, "the child did not keep running");
    expect(!p.Kill(), "Kill failed");
    waitErr = p.Wait(bounded);
    expect(waitErr.Text() == "signal: killed", "the killed child's wait gave \"" + waitErr.Text() + "\"");
    cancelBound();
    (void)!::write(STDERR_FILENO, failed.data(), failed.size());
    ::_exit(failed.empty() ? 0 : 1);
  };
  EXPECT_EXIT(withoutPidfds(), ::testing::ExitedWithCode(0), "^$");
}

TEST(Spawn, KillEndsTheWholeProcessDomain) {
  auto p = mustSpawn({.Program = "sh", .Args = {"-c", "sleep 100 & echo started; sleep 100"}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(ReadUntil(*p->Stdout, "started"));
  std::vector<int> members = LiveMembers(p->PID);
  EXPECT_GE(members.size(), 2u);
  EXPECT_OK(p->Kill());
  EXPECT_TRUE(WaitAllEnded(members, testsupport::kWaitBound));
  EXPECT_TRUE(LiveMembers(p->PID).empty());
  EXPECT_EQ(waitEnd(*p).Text(), "signal: killed");
  EXPECT_EQ(p->ExitCode(), -1);
  EXPECT_OK(p->Kill()) << "a reaped child: nothing is sent to its pid";
}

TEST(Spawn, AReapedChildWithoutAGroupCannotBeSignalled) {
  auto p = mustSpawn({.Program = "true"});
  ASSERT_TRUE(p);
  ASSERT_OK(waitEnd(*p));
  EXPECT_EQ(p->Signal(SIGTERM), ErrProcessDone);
  EXPECT_OK(p->Kill());
}

TEST(Spawn, KillAfterWaitReachesOnlyAGroupThatOutlivedItsLeader) {
  // Without a namespace of its own, what the child left runs on in its group.
  auto p = mustSpawn({.Program = "sh", .Args = {"-c", "sleep 100 & echo started"}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(ReadUntil(*p->Stdout, "started"));
  ASSERT_OK(waitEnd(*p));
  std::vector<int> members = LiveMembers(p->PID);
  ASSERT_EQ(members.size(), 1u) << "the background sleep outlived its leader";
  EXPECT_OK(p->Kill());
  EXPECT_TRUE(WaitAllEnded(members, testsupport::kWaitBound));
}

TEST(Spawn, AChildThatLeftItsGroupIsKilledAlone) {
  // The child joins the test's own process group: the kill must not reach the group.
  auto p = mustSpawn({.Program = "python3",
                      .Args = {"-c",
                               "import os,sys,time; os.setpgid(0, os.getpgid(os.getppid())); "
                               "print('moved', flush=True); sys.stdin.read()"},
                      .OpenStdin = true});
  ASSERT_TRUE(p);
  ASSERT_TRUE(ReadUntil(*p->Stdout, "moved"));
  EXPECT_OK(p->Kill());
  EXPECT_EQ(waitEnd(*p).Text(), "signal: killed");
  EXPECT_OK(internal::KillDomain(0, false));
}

// sessionLeftBehind is the descendant of pid that left pid's group (a setsid one), 0 when none.
int sessionLeftBehind(int pid) {
  for (int d : testing::Descendants(pid)) {
    testing::procStat st;
    if (d != pid && testing::readProcStat(d, &st) && st.pgrp != pid) return d;
  }
  return 0;
}

// A descendant that made a session of its own ends with the child's domain: when the domain is
// killed and when the child itself ends.
TEST(Spawn, ADescendantThatLeftTheGroupEndsWithTheChild) {
  struct endCase {
    const char* name;
    bool kill;
  };
  for (const endCase& c : {endCase{"killed", true}, endCase{"exited", false}}) {
    SCOPED_TRACE(c.name);
    auto p = mustSpawn({.Program = "sh",
                        .Args = {"-c", "setsid sh -c 'echo started; exec sleep 300' & read x; exit 0"},
                        .OpenStdin = true,
                        .PidNamespace = true});
    ASSERT_TRUE(p);
    ASSERT_TRUE(ReadUntil(*p->Stdout, "started"));
    const int left = sessionLeftBehind(p->PID);
    ASSERT_NE(left, 0) << "the setsid child is not below the child";
    if (c.kill) {
      EXPECT_OK(p->Kill());
    } else {
      ASSERT_OK(p->CloseStdin());
    }
    EXPECT_TRUE(WaitAllEnded({left}, testsupport::kWaitBound));
    const base::Error err = waitEnd(*p);
    if (c.kill) {
      EXPECT_EQ(err.Text(), "signal: killed");
    } else {
      EXPECT_OK(err);
    }
    (void)::kill(left, SIGKILL);  // one that outlived the test's bound
  }
}

TEST(Spawn, ASignalToTheChildReachesItsWholePipeline) {
  auto p = mustSpawn({.Program = "sh", .Args = {"-c", "sleep 300 | sleep 301 & echo started; wait"}, .PidNamespace = true});
  ASSERT_TRUE(p);
  ASSERT_TRUE(ReadUntil(*p->Stdout, "started"));
  std::vector<int> all = testing::Descendants(p->PID);
  ASSERT_GE(all.size(), 3u);
  EXPECT_OK(p->Signal(SIGTERM));
  const bool ended = WaitAllEnded(all, testsupport::kWaitBound);
  EXPECT_TRUE(ended);
  if (!ended) (void)p->Kill();
  EXPECT_EQ(waitEnd(*p).Text(), ended ? "signal: terminated" : "signal: killed");
}

// The output ends as soon as the child closes it, while it still runs: nothing between the server
// and the child (the namespace's init) holds the pipe open.
TEST(Spawn, TheOutputEndsWhenTheChildClosesItThoughItStillRuns) {
  for (bool ns : {true, false}) {
    SCOPED_TRACE(ns ? "in a namespace" : "without");
    auto p = mustSpawn(
        {.Program = "sh", .Args = {"-c", "exec >&- 2>&-; read x; exit 0"}, .OpenStdin = true, .PidNamespace = ns});
    ASSERT_TRUE(p);
    testsupport::Gate ended;
    std::thread reader([&] {
      (void)ReadAllText(*p->Stdout);
      (void)ReadAllText(*p->Stderr);
      ended.Open();
    });
    EXPECT_TRUE(ended.Wait()) << "the output stayed open after the child closed it";
    ASSERT_OK(p->CloseStdin());
    reader.join();
    EXPECT_OK(waitEnd(*p));
  }
}

TEST(Spawn, ADescriptorOpenedWithoutCloseOnExecDoesNotReachTheChild) {
  // No O_CLOEXEC: a fork would hand them on. One low, one above what the start itself opens.
  const int low = ::open("/dev/null", O_RDONLY);
  const int high = ::fcntl(low, F_DUPFD, 900);
  ASSERT_GE(low, 3);
  ASSERT_GE(high, 900);
  for (int fd : {low, high}) {
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo clean";
    for (bool ns : {true, false}) {
      SCOPED_TRACE(std::to_string(fd) + (ns ? " in a namespace" : " without"));
      auto p = mustSpawn({.Program = "sh", .Args = {"-c", probe}, .PidNamespace = ns});
      ASSERT_TRUE(p);
      EXPECT_EQ(runToEnd(*p), "clean\n");
    }
  }
  ::close(low);
  ::close(high);
}

// pidNamespaceOf is the pid namespace a process is in, as its link reads.
std::string pidNamespaceOf(const std::string& pid) {
  char buf[128];
  const ssize_t n = ::readlink(("/proc/" + pid + "/ns/pid").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A program looks itself up in /proc by the pid it knows (sanitizers, process libraries, ps):
// in a pid namespace of its own, /proc must be the namespace's.
TEST(Spawn, AProgramFindsItselfInProcByItsOwnPid) {
  for (bool ns : {true, false}) {
    SCOPED_TRACE(ns ? "in a namespace" : "without");
    auto p = mustSpawn({.Program = "sh",
                        .Args = {"-c", "cat /proc/$$/comm"},
                        .PidNamespace = ns});
    ASSERT_TRUE(p);
    base::Error err;
    EXPECT_EQ(runToEnd(*p, &err), "sh\n");
    EXPECT_OK(err);
  }
}

// A system that makes a user namespace but refuses its map (a security module that takes an
// unprivileged one's rights) still runs the program, without a namespace, and keeps doing so.
TEST(Spawn, ANamespaceTheSystemRefusesToSetUpLeavesTheProgramToRunWithoutOne) {
  internal::RefuseUserNamespaceMapForTest(true);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto p = mustSpawn({.Program = "sh", .Args = {"-c", "readlink /proc/self/ns/pid"}, .PidNamespace = true});
    ASSERT_TRUE(p);
    EXPECT_EQ(runToEnd(*p), pidNamespaceOf("self") + "\n");
  }
  internal::RefuseUserNamespaceMapForTest(false);
  auto p = mustSpawn({.Program = "sh", .Args = {"-c", "readlink /proc/self/ns/pid"}, .PidNamespace = true});
  ASSERT_TRUE(p);
  const std::string own = runToEnd(*p);
  EXPECT_NE(own, pidNamespaceOf("self") + "\n") << "a system that allows it gives the child a namespace";
}

// The init of a namespace is a program of its own (no memory of the server's, no descriptor but
// its status pipe), undumpable, and the command has no CAP_SYS_PTRACE: the command, root or not,
// can neither trace it nor open its memory. What it hands back is the program's exact status.
TEST(Spawn, TheInitOfANamespaceIsAProgramThatTheCommandCannotReach) {
  const std::string probe =
      "import ctypes, os\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]\n"
      "print('attach', 'done' if libc.ptrace(16, 1, None, None) == 0 else 'refused')\n"
      "try:\n"
      "    open('/proc/1/mem', 'r+b', buffering=0).close(); print('mem opened')\n"
      "except OSError:\n"
      "    print('mem refused')\n"
      "print('ppid', os.getppid())\n"
      "import sys; sys.stdin.read()\n";
  // Unbuffered (-u): its lines are read while it waits on its input.
  auto p = mustSpawn(
      {.Program = "/usr/bin/python3", .Args = {"-u", "-c", probe}, .OpenStdin = true, .PidNamespace = true});
  ASSERT_TRUE(p);
  std::string seen;
  ASSERT_TRUE(ReadUntil(*p->Stdout, "ppid", &seen)) << seen;
  std::string comm;
  std::ifstream(base::Sprintf("/proc/%d/comm", p->PID)) >> comm;
  EXPECT_EQ(comm, std::string(InitProgramName).substr(0, 15)) << "the init runs a program of its own";
  if (auto fds = base::fs::ReadDir(base::Sprintf("/proc/%d/fd", p->PID))) {  // only root may look
    EXPECT_EQ(fds->size(), 1u) << "the init holds its status pipe alone";
  }
  ASSERT_OK(p->CloseStdin());
  base::Error err;
  const std::string out = seen + runToEnd(*p, &err);
  EXPECT_OK(err);
  EXPECT_NE(out.find("attach refused"), std::string::npos) << out;
  EXPECT_NE(out.find("mem refused"), std::string::npos) << out;
  EXPECT_NE(out.find("ppid 1\n"), std::string::npos) << "the init is the program's parent: " << out;

  const struct {
    const char* script;
    const char* want;
  } ends[] = {{"exit 3", "exit status 3"},
              {"kill -TERM $$", "signal: terminated"},
              {"kill -KILL $$", "signal: killed"},
              // An orphan the init reaps first (the background child of a subshell that ended) is
              // not the program: its status is not the one handed back.
              {"(true &); sleep 0.2; exit 7", "exit status 7"}};
  for (const auto& e : ends) {
    auto q = mustSpawn({.Program = "sh", .Args = {"-c", e.script}, .PidNamespace = true});
    ASSERT_TRUE(q);
    runToEnd(*q, &err);
    // An init that hands back no status fails the first case, within the wait bound, not each.
    ASSERT_EQ(err.Text(), e.want) << e.script;
  }
}

// A program started from its descriptor runs as the descriptor has it; its path only names it.
TEST(Spawn, AProgramGivenByItsDescriptorRunsWhateverItsPathNames) {
  const int fd = ::open("/bin/echo", O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto p = mustSpawn({.Program = "/nonexistent/echo", .Args = {"pinned"}, .ProgramFd = fd});
  ::close(fd);
  ASSERT_TRUE(p);
  base::Error err;
  EXPECT_EQ(runToEnd(*p, &err), "pinned\n");
  EXPECT_OK(err);
}

TEST(Spawn, ChildrenStartWithDefaultSignalsWhateverTheServerBlocks) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  auto status = mustSpawn({.Program = "grep", .Args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  auto sleeper = mustSpawn({.Program = "sleep", .Args = {"100"}});
  ::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(status && sleeper);
  EXPECT_EQ(runToEnd(*status), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_OK(sleeper->Signal(SIGTERM));
  EXPECT_EQ(waitEnd(*sleeper).Text(), "signal: terminated");
}

TEST(Spawn, ChildrenInheritNoDescriptorOfEachOther) {
  auto first = mustSpawn({.Program = "cat", .OpenStdin = true});
  auto second = mustSpawn({.Program = "sleep", .Args = {"100"}, .OpenStdin = true});
  ASSERT_TRUE(first && second);
  ASSERT_OK(first->Stdin->Write("x"));
  ASSERT_OK(first->CloseStdin());
  // Had the second child kept the first's input open, the first would never see its end.
  EXPECT_EQ(runToEnd(*first), "x");
  EXPECT_OK(second->Kill());
  EXPECT_TRUE(waitEnd(*second));
}

TEST(Spawn, ExtraFilesArriveAsDescriptorsFromThree) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto p = mustSpawn(
      {.Program = "sh", .Args = {"-c", "echo extra >&3; ls /proc/self/fd | wc -l"}, .ExtraFiles = {fds[1]}});
  ::close(fds[1]);
  ASSERT_TRUE(p);
  PipeReader extra(fds[0]);
  EXPECT_EQ(ReadAllText(extra), "extra\n");
  // 0, 1, 2, 3 and the directory ls reads.
  EXPECT_EQ(base::TrimSpace(runToEnd(*p)), "5");
}

// What descriptor fd of this process is ("pipe:[123]", "anon_inode:[eventfd]"); empty when closed.
static std::string linkOf(int fd) {
  char buf[256];
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The event descriptors this process holds: what a stream's wake is. Counted by kind, as the
// process's other threads (its process loop among them) open and close descriptors of their own
// meanwhile, closing an earlier test's pipes and pidfds as its children end.
static size_t eventDescriptors() {
  size_t n = 0;
  for (const auto& e : base::fs::ReadDir("/proc/self/fd").value_or(std::vector<base::fs::FileInfo>{}))
    if (linkOf(std::atoi(e.name.c_str())) == "anon_inode:[eventfd]") ++n;
  return n;
}

// A stream holds its own descriptor only until a read of it waits: the streams the process loop
// reads (without waiting) would otherwise hold a wake descriptor each for their process's life.
// The wait a read makes is still ended by Close.
TEST(Spawn, AStreamHoldsAWakeDescriptorOnlyOnceAReadWaits) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string pipe = linkOf(fds[0]);
  const size_t before = eventDescriptors();
  auto reader = std::make_unique<PipeReader>(fds[0]);
  EXPECT_EQ(eventDescriptors(), before) << "a stream made";
  char buf[16];
  auto ready = reader->ReadReady(buf);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, 0u);
  EXPECT_EQ(eventDescriptors(), before) << "a read that does not wait";
  base::Result<size_t> got = 0;
  std::jthread waiting([&] { got = reader->Read(buf); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return eventDescriptors() == before + 1; }, std::chrono::seconds(5)))
      << eventDescriptors() << " event descriptors, " << before << " before";
  EXPECT_OK(reader->Close());
  waiting.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), base::ErrClosed);
  EXPECT_EQ(eventDescriptors(), before) << "its wake closed";
  EXPECT_NE(linkOf(fds[0]), pipe) << "the stream's descriptor closed";
  ::close(fds[1]);
}

// threadRecord opens the system call record of the calling process's thread tid (kept open, so
// that it can be read while no descriptor is left); sitsInPoll reads it until the thread sits in
// poll, for 5 s at most.
int threadRecord(pid_t tid) {
  return ::open(("/proc/self/task/" + std::to_string(tid) + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
}
bool sitsInPoll(int record) {
  return testsupport::WaitUntil(
      [record] {
        char text[32] = {};
        const ssize_t n = ::pread(record, text, sizeof text - 1, 0);
        const long nr = n > 0 ? std::strtol(text, nullptr, 10) : -1;
        return nr == SYS_poll || nr == SYS_ppoll;
      },
      std::chrono::seconds(5));
}

// A read that began to wait when the process had no descriptor left (so no wake descriptor could be
// made for it) still ends when the stream is closed, although its other end stays open. (What runs
// while no descriptor is left does without any: the sanitizers' own checks need one.)
TEST(Spawn, AReadThatWaitsWithoutAWakeDescriptorStillEndsOnClose) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto reader = std::make_unique<PipeReader>(fds[0]);
  char buf[16];
  ASSERT_TRUE(reader->ReadReady(buf).has_value());
  testsupport::Gate go;
  std::atomic<pid_t> tid = 0;
  base::Result<size_t> got = 0;
  std::jthread waiting([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    char into[16];
    if (go.Wait()) got = reader->Read(into);
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tid != 0; }, std::chrono::seconds(5)));
  const int syscallOf = threadRecord(tid);
  ASSERT_GE(syscallOf, 0);
  const size_t events = eventDescriptors();
  // Every descriptor the (lowered) limit allows is taken while the read begins to wait.
  struct rlimit was;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit low = was;
  low.rlim_cur = static_cast<rlim_t>(std::max(fds[1], syscallOf)) + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  fillers.reserve(low.rlim_cur);
  for (int fd; (fd = ::dup(fds[1])) >= 0;) fillers.push_back(fd);
  go.Open();
  const bool inWait = sitsInPoll(syscallOf);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ::close(syscallOf);
  EXPECT_TRUE(inWait) << "the read did not wait";
  EXPECT_EQ(eventDescriptors(), events) << "a wake descriptor was made after all";
  testsupport::Gate closed;
  std::jthread closer([&] {
    EXPECT_OK(reader->Close());
    closed.Open();
  });
  const bool ended = closed.Wait(std::chrono::seconds(5));
  EXPECT_TRUE(ended) << "the close waited for the read";
  if (!ended) (void)!::write(fds[1], "x", 1);  // the read ends, and so can the test
  closer.join();
  waiting.join();
  if (ended) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), base::ErrClosed);
  }
  ::close(fds[1]);
}

TEST(Spawn, StreamsCloseOnceAndCloseEndsABlockedRead) {
  auto p = mustSpawn({.Program = "sleep", .Args = {"100"}});
  ASSERT_TRUE(p);
  base::Result<size_t> got = 0;
  std::jthread reader([&] {
    char buf[16];
    got = p->Stdout->Read(buf);
  });
  base::ReadCloser* out = p->Stdout.get();
  EXPECT_OK(out->Close());
  reader.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), base::ErrClosed);
  int aborted = 0;
  p->AbortOutput = [&] { ++aborted; };
  EXPECT_OK(p->CloseStreams());
  EXPECT_OK(p->CloseStreams());
  EXPECT_EQ(aborted, 2);
  EXPECT_FALSE(p->Stdout);
  EXPECT_FALSE(p->Stderr);
  EXPECT_OK(p->Resize(0, 0));
  EXPECT_OK(p->Kill());
  EXPECT_TRUE(waitEnd(*p));
}

TEST(Spawn, WritingToAGoneReaderIsAnError) {
  auto p = mustSpawn({.Program = "true", .OpenStdin = true});
  ASSERT_TRUE(p);
  ASSERT_OK(waitEnd(*p));
  base::Error err = p->Stdin->Write(std::string(1 << 17, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write |1: broken pipe");
}

}  // namespace
}  // namespace adk::sandbox::pty
