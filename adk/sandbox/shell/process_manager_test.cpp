#include "adk/sandbox/shell/process_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "adk/sandbox/pty/streams.h"
#include "adk/sandbox/shell/process_internal.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace adk::sandbox::shell {
namespace process_manager_test {

using namespace std::chrono_literals;

// fakeChild stands for a child a test controls: its output pipe, when it exits, whether a kill works.
struct fakeChild {
  int pid = 4242;
  int writeFd = -1;
  base::Signal exited;
  std::atomic<int> code{0};
  std::atomic<bool> killFails{false};
  std::atomic<bool> killExits{true};
  std::atomic<int> kills{0};

  void Exit(int c) {
    code = c;
    if (writeFd >= 0) ::close(writeFd);
    writeFd = -1;
    exited.Fire();
  }
};

std::unique_ptr<pty::SpawnedProcess> fakeProcess(const std::shared_ptr<fakeChild>& f) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto p = std::make_unique<pty::SpawnedProcess>();
  p->PID = f->pid;
  p->Stdout = std::make_unique<pty::PipeReader>(fds[0]);
  f->writeFd = fds[1];
  p->Wait = [f](const base::Context& ctx) -> base::Error {
    if (internal::waitAny({f->exited, ctx.Done()}) == 1) return ctx.Err();
    return f->code == 0 ? base::Error() : base::Error(std::make_shared<pty::ExitError>(f->code << 8));
  };
  p->Kill = [f]() -> base::Error {
    ++f->kills;
    if (f->killFails) return base::New("kill process group -4242: operation not permitted");
    if (f->killExits) f->Exit(137);
    return {};
  };
  p->ExitCode = [f]() -> std::optional<int> {
    if (!f->exited.Fired()) return std::nullopt;
    return f->code.load();
  };
  return p;
}

class ProcessManagerTest : public ::testing::Test {
 protected:
  // newManager: real bash unless a fake child is given.
  std::shared_ptr<ProcessManager> newManager(std::shared_ptr<fakeChild> fake = nullptr) {
    ProcessManagerOptions o{.Clock = &clock};
    if (fake) {
      o.Spawn = [this, fake](const base::Context&, const manager::SpawnRequest& req)
          -> base::Result<std::unique_ptr<pty::SpawnedProcess>> {
        lastRequest = req;
        return fakeProcess(fake);
      };
    }
    return NewProcessManager(std::move(o));
  }
  ProcessStartOptions opts(std::string session = "s1") {
    return {.OwnerSessionID = std::move(session), .Workdir = work.path(), .Env = {"PATH=/usr/bin:/bin"},
            .PersistedOutputDir = out.Join("bash-output")};
  }
  // awaitOnThread runs an await that the test's clock decides, and reports when it has answered.
  struct pendingAwait {
    AwaitResult result;
    base::Signal done;
    std::jthread thread;
  };
  std::unique_ptr<pendingAwait> awaitOnThread(std::function<AwaitResult()> fn) {
    auto p = std::make_unique<pendingAwait>();
    p->thread = std::jthread([raw = p.get(), fn] {
      raw->result = fn();
      raw->done.Fire();
    });
    return p;
  }
  // advanceUntil moves the clock in steps until the signal fires.
  bool advanceUntil(const base::Signal& s, base::Duration step) {
    for (int i = 0; i < 2000; ++i) {
      if (s.WaitFor(10ms)) return true;
      clock.Advance(step);
    }
    return s.Fired();
  }

  base::FakeClock clock;
  testsupport::TempDir work{"pm-work-"};
  testsupport::TempDir out{"pm-out-"};
  manager::SpawnRequest lastRequest;
};

TEST_F(ProcessManagerTest, RunsACommandAndReadsItsResult) {
  auto m = newManager();
  auto id = m->Start("echo hello; echo oops >&2; exit 3", opts());
  ASSERT_OK(id);
  auto r = m->AwaitContextForSession(base::Context::Background(), "s1", *id, 0s);
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_NE(r.Output.find("hello"), std::string::npos);
  EXPECT_NE(r.Output.find("oops"), std::string::npos);
  EXPECT_EQ(r.Output.find("__QUILLO_DONE__"), std::string::npos);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.PersistedFilePath, "");  // small output need not be kept
  auto info = m->GetForSession("s1", *id);
  ASSERT_OK(info);
  EXPECT_EQ(info->Status, "completed");
  EXPECT_EQ(info->Command, "echo hello; echo oops >&2; exit 3");
  EXPECT_EQ(info->PID, std::stoi(*id));
  EXPECT_FALSE(m->Get(*id));  // another session's task is unknown
  EXPECT_EQ(m->Get(*id).error().Text(), "task " + *id + " not found");
  EXPECT_EQ(m->ListForSession("s1").size(), 1u);
  EXPECT_TRUE(m->List().empty());
  EXPECT_OK(m->Close());
}

TEST_F(ProcessManagerTest, DirectivesReachTheSinkNotTheOutput) {
  struct sink : Sink {
    void Emit(const Directive& d) override { types.push_back(d.Type); }
    std::vector<std::string> types;
  };
  auto s = std::make_shared<sink>();
  auto m = newManager();
  auto o = opts();
  o.Directives = s;
  auto id = m->Start("printf '::skill-directive::{\"type\":\"open\"}\\nvisible\\n'", o);
  ASSERT_OK(id);
  auto r = m->AwaitContextForSession(base::Context::Background(), "s1", *id, 0s);
  EXPECT_EQ(r.Output, "visible");
  EXPECT_EQ(s->types, std::vector<std::string>{"open"});
}

TEST_F(ProcessManagerTest, AFinishedTaskLetsGoOfWhatRanItAndKeepsItsResult) {
  // held stands for what the spawn entry's operations hold of a start (the sandbox's hand on the
  // child): needed until the domain is released, and not after.
  std::weak_ptr<int> heldSeen;
  ProcessManagerOptions mo{.Clock = &clock};
  mo.Spawn = [&heldSeen](const base::Context& ctx, const manager::SpawnRequest& req)
      -> base::Result<std::unique_ptr<pty::SpawnedProcess>> {
    auto p = manager::Spawn(ctx, req, {});
    auto held = std::make_shared<int>(0);
    heldSeen = held;
    if (p) (*p)->Kill = [kill = (*p)->Kill, held] { return kill(); };
    return p;
  };
  auto m = NewProcessManager(std::move(mo));
  struct sink : Sink {
    void Emit(const Directive&) override {}
  };
  auto s = std::make_shared<sink>();
  std::weak_ptr<Sink> sinkSeen = s;
  auto o = opts();
  o.Directives = std::move(s);
  auto id = m->Start("echo kept; exit 4", o);
  ASSERT_OK(id);
  o.Directives.reset();

  auto r = m->AwaitContextForSession(base::Context::Background(), "s1", *id, 0s);
  EXPECT_EQ(r.Status, "completed");
  EXPECT_TRUE(sinkSeen.expired()) << "the output filters outlived the output";
  EXPECT_FALSE(heldSeen.expired()) << "the domain is not released yet";
  m->ReleaseTaskDomainForSession("s1", *id);
  EXPECT_TRUE(heldSeen.expired()) << "the process handle kept its operations";

  // The result reads as before, for as long as the task is kept.
  for (const auto& again : {m->AwaitContextForSession(base::Context::Background(), "s1", *id, 0s),
                            m->SnapshotNowForSession("s1", *id)}) {
    EXPECT_EQ(again.Status, "completed");
    EXPECT_EQ(again.ExitCode, 4);
    EXPECT_EQ(again.Output, "kept");
  }
  EXPECT_EQ(m->SnapshotForSession("s1", *id).value_or(""), "kept");
  auto info = m->GetForSession("s1", *id);
  ASSERT_OK(info);
  EXPECT_EQ(info->Status, "completed");
  EXPECT_EQ(info->ExitCode, 4);
  EXPECT_EQ(m->KillForSession("s1", *id).Text(), "task " + *id + " is not running (status: completed)");
  m->ReleaseTaskDomainForSession("s1", *id);  // again: nothing left to do
  EXPECT_OK(m->Close());
}

TEST_F(ProcessManagerTest, StartRefusalsLeaveNothingBehind) {
  testsupport::TempDir tmp{"pm-tmp-"};
  testsupport::ScopedEnv env("TMPDIR", tmp.path().c_str());
  auto fake = std::make_shared<fakeChild>();
  fake->pid = 0;
  auto m = newManager(fake);
  auto got = m->Start("echo hi", opts());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "start process: runtime returned an invalid process");
  // The script went with the refusal; only the server's private folder it lay in is left, with this
  // process's owner lock there.
  auto onlyThePrivateFolder = [&] {
    auto left = base::fs::ReadDir(tmp.path()).value_or(std::vector<base::fs::FileInfo>{{}});
    auto inside = base::fs::ReadDir(tmp.Join("quillo")).value_or(std::vector<base::fs::FileInfo>{{}});
    return left.size() == 1 && left[0].name == "quillo" && inside.size() == 1 && inside[0].name == "owners";
  };
  EXPECT_TRUE(onlyThePrivateFolder());
  EXPECT_TRUE(base::fs::ReadDir(out.Join("bash-output")).value_or(std::vector<base::fs::FileInfo>{{}}).empty());

  auto blank = opts();
  blank.PersistedOutputDir = " ";
  m = newManager(std::make_shared<fakeChild>());
  got = m->Start("echo hi", blank);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "prepare process output: prepare bash output directory: empty directory");
  EXPECT_TRUE(onlyThePrivateFolder());

  EXPECT_OK(m->Close());
  got = m->Start("echo hi", opts());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "process manager is closed");
}

TEST_F(ProcessManagerTest, WithoutAFolderOfItsOwnOutputGoesToTheServersPrivateTemporaryFolder) {
  testsupport::TempDir tmp{"pm-tmp-"};
  testsupport::ScopedEnv env("TMPDIR", tmp.path().c_str());
  auto o = opts();
  o.PersistedOutputDir.clear();
  auto m = newManager(std::make_shared<fakeChild>());
  ASSERT_OK(m->Start("echo hi", o));
  auto files = base::fs::ReadDir(tmp.Join("quillo/bash-output"));
  ASSERT_OK(files);
  EXPECT_EQ(files->size(), 1u);
  EXPECT_EQ(base::fs::Stat(tmp.Join("quillo")).value_or(base::fs::FileInfo{}).mode & 07777, 0700u);
  EXPECT_OK(m->Close());
  // A private folder that is a link elsewhere is refused, and nothing is written there: neither
  // the command's script nor its output.
  testsupport::TempDir other{"pm-other-"};
  testsupport::TempDir linked{"pm-tmp-"};
  testsupport::ScopedEnv env2("TMPDIR", linked.path().c_str());
  ASSERT_OK(base::fs::Symlink(other.path(), linked.Join("quillo")));
  m = newManager(std::make_shared<fakeChild>());
  auto got = m->Start("echo hi", o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("create temporary script directory: open " + linked.Join("quillo")))
      << got.error().Text();
  EXPECT_TRUE(base::fs::ReadDir(other.path()).value_or(std::vector<base::fs::FileInfo>{{}}).empty());
  EXPECT_OK(m->Close());
}

TEST_F(ProcessManagerTest, SpawnsUnconfinedWithoutBashEnvWhenNoProfileIsGiven) {
  auto fake = std::make_shared<fakeChild>();
  auto m = newManager(fake);
  auto o = opts();
  o.Env = {"BASH_ENV=/evil", "A=1", "bash_env=/evil"};
  const auto started = m->Start("echo hi", o);
  ASSERT_OK(started);
  const std::string tid = *started;
  EXPECT_EQ(lastRequest.Profile.Enforcement, "disabled");
  EXPECT_EQ(lastRequest.Profile.FileSystem.Kind, "unrestricted");
  EXPECT_EQ(lastRequest.Profile.Network, "enabled");
  EXPECT_EQ(lastRequest.Env, std::vector<std::string>{"A=1"});
  EXPECT_EQ(lastRequest.Program, CommandShell("")) << "the system's bash, resolved";
  EXPECT_TRUE(lastRequest.Program.starts_with('/')) << lastRequest.Program;
  EXPECT_EQ(lastRequest.Args.back(), work.path());
  EXPECT_EQ(base::fs::ReadFile(base::fs::Join({lastRequest.Cwd, "script.sh"})).value_or(""), "echo hi");
  fake->Exit(0);
  EXPECT_EQ(m->AwaitContext(base::Context::Background(), tid, 0s).Status, "not_found");
  EXPECT_EQ(m->AwaitContextForSession(base::Context::Background(), "s1", tid, 0s).ExitCode, 0);
  EXPECT_FALSE(base::fs::Exists(lastRequest.Cwd));  // the private script goes with the exit
}

TEST_F(ProcessManagerTest, StalledAtAPromptIsStoppedAfterTheWindow) {
  auto m = newManager();
  auto id = m->Start("printf 'Overwrite? '; sleep 1000", opts());
  ASSERT_OK(id);
  // The prompt is in the output before the clock moves: a budget of 4 bytes answers at once.
  auto seen = m->AwaitContextForSessionWithBudget(base::Context::Background(), "s1", *id, 0s, {.MaxTokens = 1});
  ASSERT_EQ(seen.Status, "output_limit");
  for (int i = 0; i < 40 && m->GetForSession("s1", *id)->Status == "running"; ++i) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(5s);
  }
  auto r = m->AwaitContextForSession(base::Context::Background(), "s1", *id, 0s);
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Error, DiagInteractivePrompt);
  EXPECT_EQ(DiagInteractivePrompt.size(), 336u);
  EXPECT_EQ(m->GetForSession("s1", *id)->Status, "killed");
}

TEST_F(ProcessManagerTest, KillRequestsAtOnceAndRecordsTheExit) {
  auto m = newManager();
  auto id = m->Start("printf 'started\\n'; sleep 1000", opts());
  ASSERT_OK(id);
  auto budget = m->AwaitContextForSessionWithBudget(base::Context::Background(), "s1", *id, 0s, {.MaxTokens = 2});
  EXPECT_EQ(budget.Status, "output_limit");
  EXPECT_EQ(budget.Error, "");
  EXPECT_EQ(budget.Output, "started");
  EXPECT_EQ(m->Kill(*id).Text(), "task " + *id + " not found");  // another session's
  ASSERT_OK(m->KillForSession("s1", *id));
  auto info = m->GetForSession("s1", *id);
  EXPECT_TRUE(info->Status == "termination_requested" || info->Status == "killed") << info->Status;
  if (info->Status == "termination_requested") {
    EXPECT_EQ(info->ExitCode, -1);
    EXPECT_EQ(info->Error, DiagTerminationRequested);
  }
  auto again = m->KillForSession("s1", *id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(), "task " + *id + " is not running (status: " + info->Status + ")");
  auto r = m->AwaitContextForSession(base::Context::Background(), "s1", *id, 0s);
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(m->GetForSession("s1", *id)->Status, "killed");
}

TEST_F(ProcessManagerTest, UnconfirmedKillBecomesKilledWhenTheExitComes) {
  auto fake = std::make_shared<fakeChild>();
  fake->killExits = false;
  auto m = newManager(fake);
  const auto started = m->Start("sleep 1000", opts());
  ASSERT_OK(started);
  const std::string tid = *started;
  ASSERT_OK(m->KillForSession("s1", tid));
  EXPECT_EQ(m->GetForSession("s1", tid)->Status, "termination_requested");
  clock.Advance(15s);
  auto info = m->GetForSession("s1", tid);
  EXPECT_EQ(info->Status, "termination_unconfirmed");
  EXPECT_EQ(info->Error, DiagKillWaitTimeout);
  auto snap = m->SnapshotNowForSession("s1", tid);
  EXPECT_EQ(snap.Status, "termination_unconfirmed");
  EXPECT_EQ(snap.Error, DiagKillWaitTimeout);
  EXPECT_EQ(m->AwaitContextForSession(base::Context::Background(), "s1", tid, 0s).Status,
            "termination_unconfirmed");  // answers at once
  // The retry handle, started before the exit, returns once the exit is recorded.
  auto handles = m->TerminationHandles();
  ASSERT_EQ(handles.size(), 1u);
  auto retry = awaitOnThread([&] {
    EXPECT_OK(handles[0]->Close());
    return AwaitResult{};
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(2));  // the watcher's tick and the retry's deadline: it is waiting
  fake->Exit(0);
  ASSERT_TRUE(retry->done.WaitFor(testsupport::kWaitBound));
  info = m->GetForSession("s1", tid);
  ASSERT_OK(info);
  EXPECT_EQ(info->Status, "killed");
  EXPECT_EQ(info->Error, "");
  EXPECT_EQ(m->AwaitContextForSession(base::Context::Background(), "s1", tid, 0s).Status, "completed");
}

TEST_F(ProcessManagerTest, CloseReportsAnUnkillableTask) {
  auto fake = std::make_shared<fakeChild>();
  fake->killFails = true;
  std::vector<RuntimeDiagnostic> diags;
  std::mutex diagsMu;
  auto m = newManager(fake);
  m->SetRuntimeDiagnosticObserver([&](const RuntimeDiagnostic& d) {
    std::lock_guard l(diagsMu);
    diags.push_back(d);
  });
  const auto started = m->Start("sleep 1000", opts());
  ASSERT_OK(started);
  const std::string tid = *started;
  auto closing = awaitOnThread([&] {
    (void)m->Close();  // read below
    return AwaitResult{};
  });
  ASSERT_TRUE(advanceUntil(closing->done, 1s));
  auto err = m->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "managed process shutdown cleanup is unconfirmed (1 task(s) retained for reaping)");
  EXPECT_TRUE(base::Is(err, ErrManagedProcessTerminationUnconfirmed));
  auto handles = m->TerminationHandles();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0]->Key(), "proc:" + tid);
  EXPECT_EQ(handles[0]->Describe(), "bash process " + tid);
  EXPECT_EQ(m->GetForSession("s1", tid)->Status, "termination_unconfirmed");
  {
    std::lock_guard l(diagsMu);
    std::vector<std::string> events;
    for (const auto& d : diags) events.push_back(d.Event + "/" + d.Reason);
    EXPECT_EQ(events.front(), "bash.termination.requested/termination_requested");
    EXPECT_NE(std::find(events.begin(), events.end(), "bash.shutdown_retry.failed/shutdown_kill_failure"),
              events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "bash.shutdown_retry.failed/shutdown_timeout"), events.end());
  }
  // The handle retries once the child can be ended.
  fake->killFails = false;
  EXPECT_OK(handles[0]->Close());
  EXPECT_TRUE(m->TerminationHandles().empty());
}

TEST_F(ProcessManagerTest, CloseWithoutTasksAndTwice) {
  auto m = newManager();
  EXPECT_OK(m->Close());
  EXPECT_OK(m->Close());
  EXPECT_TRUE(m->TerminationHandles().empty());
}

TEST_F(ProcessManagerTest, AwaitBudgetCutsSmallPreviewsOnly) {
  auto m = newManager();
  auto id = m->Start("head -c 30000 /dev/zero | tr '\\0' a", opts());
  ASSERT_OK(id);
  ASSERT_EQ(m->AwaitContextForSession(base::Context::Background(), "s1", *id, 0s).Status, "completed");
  auto cut = m->AwaitContextForSessionWithBudget(base::Context::Background(), "s1", *id, 0s, {.MaxTokens = 4999});
  EXPECT_EQ(cut.Output, std::string(19996, 'a') + "\n…[输出已按本次 max_tokens 截断]");
  auto whole = m->AwaitContextForSessionWithBudget(base::Context::Background(), "s1", *id, 0s, {.MaxTokens = 5000});
  EXPECT_EQ(whole.Output, std::string(20000, 'a') + std::string("\n\n... [输出过长，已截断] ..."));
  EXPECT_EQ(whole.PersistedFileSize, 30000);  // over the character threshold: the file is kept
  EXPECT_TRUE(base::fs::Exists(whole.PersistedFilePath));
}

TEST_F(ProcessManagerTest, AwaitAnswersForUnknownAndCancelled) {
  auto fake = std::make_shared<fakeChild>();
  auto m = newManager(fake);
  const auto started = m->Start("sleep 1000", opts());
  ASSERT_OK(started);
  const std::string tid = *started;
  auto other = m->AwaitContextForSession(base::Context::Background(), "s2", tid, 1s);
  EXPECT_EQ(other.Status, "not_found");
  EXPECT_EQ(other.Output, "未找到 PID 为 " + tid + " 的进程");
  EXPECT_EQ(other.ExitCode, 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto c = m->AwaitContextForSession(ctx, "s1", tid, 0s);
  EXPECT_EQ(c.Status, "cancelled");
  EXPECT_EQ(c.Output, "等待已取消");
  auto timed =
      awaitOnThread([&] { return m->AwaitContextForSession(base::Context::Background(), "s1", tid, 2s); });
  ASSERT_TRUE(advanceUntil(timed->done, 1s));
  EXPECT_EQ(timed->result.Status, "timeout");
  EXPECT_EQ(m->SnapshotNowForSession("s1", tid).Status, "timeout");
  fake->Exit(0);
}

TEST_F(ProcessManagerTest, AwaitTerminatesAndReportsUnconfirmedAfterTheWindow) {
  auto fake = std::make_shared<fakeChild>();
  fake->killExits = false;
  auto m = newManager(fake);
  const auto started = m->Start("sleep 1000", opts());
  ASSERT_OK(started);
  const std::string tid = *started;
  auto pending = awaitOnThread([&] {
    return m->AwaitContextForSessionWithBudget(base::Context::Background(), "s1", tid, 1s,
                                               {.Terminate = true});
  });
  ASSERT_TRUE(advanceUntil(pending->done, 1s));
  EXPECT_EQ(pending->result.Status, "terminated");
  EXPECT_EQ(pending->result.Error, DiagKillWaitTimeout);
  EXPECT_EQ(pending->result.ExitCode, -1);
  EXPECT_EQ(fake->kills.load(), 1);
  fake->Exit(0);
}

TEST_F(ProcessManagerTest, AwaitTerminationConfirmedByTheExit) {
  auto fake = std::make_shared<fakeChild>();
  auto m = newManager(fake);
  const auto started = m->Start("sleep 1000", opts());
  ASSERT_OK(started);
  const std::string tid = *started;
  auto pending = awaitOnThread([&] {
    return m->AwaitContextForSessionWithBudget(base::Context::Background(), "s1", tid, 1s,
                                               {.Terminate = true});
  });
  ASSERT_TRUE(advanceUntil(pending->done, 1s));
  EXPECT_EQ(pending->result.Status, "terminated");
  EXPECT_EQ(pending->result.Error, "");
  EXPECT_EQ(pending->result.ExitCode, 137);
}

TEST_F(ProcessManagerTest, RetentionNeedsAReleasedDomain) {
  auto m = newManager();
  auto id = m->Start("echo x", opts());
  ASSERT_OK(id);
  ASSERT_EQ(m->AwaitContextForSession(base::Context::Background(), "s1", *id, 0s).Status, "completed");
  clock.Advance(301s);
  EXPECT_OK(m->GetForSession("s1", *id));  // never released: still listed
  m->Cleanup();
  EXPECT_OK(m->GetForSession("s1", *id));
  m->ReleaseTaskDomainForSession("s1", *id);
  m->Cleanup();
  EXPECT_FALSE(m->GetForSession("s1", *id));
}

TEST_F(ProcessManagerTest, PidFileHoldsTheDigits) {
  auto fake = std::make_shared<fakeChild>();
  auto m = newManager(fake);
  const auto started = m->Start("sleep 1000", opts());
  ASSERT_OK(started);
  const std::string tid = *started;
  ASSERT_OK(m->PersistPIDFileForSession("s1", tid, out.Join("pid")));
  EXPECT_EQ(base::fs::ReadFile(out.Join("pid")).value_or(""), "4242");  // the pid, not the id
  EXPECT_EQ(m->PersistPIDFile(tid, out.Join("pid")).Text(), "task " + tid + " not found");
  fake->Exit(0);
}

// The login environment is awaited until the capture has read it: not at all before a capture
// was started, and no longer than the caller's context.
TEST_F(ProcessManagerTest, TheLoginEnvironmentIsAwaitedUntilTheCaptureHasReadIt) {
  base::Signal gate;
  ProcessManagerOptions o{.Clock = &clock};
  o.CaptureLoginEnvironment = [gate](const base::Context&, const std::string&) {
    gate.Wait();
    return std::vector<std::string>{"PATH=/login/bin"};
  };
  auto m = NewProcessManager(std::move(o));
  EXPECT_EQ(m->AwaitLoginEnvironment(base::Context::Background()), std::vector<std::string>{});
  m->StartLoginEnvironmentCapture("/bin/bash");
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(m->AwaitLoginEnvironment(ended), std::vector<std::string>{});
  std::vector<std::string> got;
  std::thread waiter([&] { got = m->AwaitLoginEnvironment(base::Context::Background()); });
  gate.Fire();
  waiter.join();
  EXPECT_EQ(got, std::vector<std::string>{"PATH=/login/bin"});
}

TEST_F(ProcessManagerTest, AnAwaitOfAnEndedTaskAnswersThatTaskWhenItsPidWasReused) {
  // Two children under one pid, one after the other, as the system hands pids out again.
  auto first = std::make_shared<fakeChild>();
  auto second = std::make_shared<fakeChild>();
  std::shared_ptr<fakeChild> next = first;
  ProcessManagerOptions o{.Clock = &clock};
  o.Spawn = [&](const base::Context&,
                const manager::SpawnRequest&) -> base::Result<std::unique_ptr<pty::SpawnedProcess>> {
    return fakeProcess(next);
  };
  auto m = NewProcessManager(std::move(o));
  auto a = m->Start("echo first", opts());
  ASSERT_OK(a);
  ASSERT_EQ(::write(first->writeFd, "first\n", 6), 6);
  first->Exit(0);
  ASSERT_EQ(m->AwaitContextForSession(base::Context::Background(), "s1", *a, 0s).Status, "completed");
  next = second;
  auto b = m->Start("sleep 1000", opts());
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(m->GetForSession("s1", *b)->PID, 4242);  // the pid is still told as it is
  auto r = m->AwaitContextForSession(base::Context::Background(), "s1", *a, 1s);
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.Output, "first");
  EXPECT_EQ(m->SnapshotNowForSession("s1", *b).Status, "timeout");
  second->Exit(0);
}

TEST_F(ProcessManagerTest, EachManagerGivesATaskItsPidAsItsIDTheFirstTime) {
  // The ids a manager gave are its own: a manager made later, in the same process, starts afresh.
  for (int made = 0; made < 2; ++made) {
    auto fake = std::make_shared<fakeChild>();
    auto m = newManager(fake);
    auto id = m->Start("echo hi", opts());
    ASSERT_OK(id);
    EXPECT_EQ(*id, "4242") << "manager " << made;
    fake->Exit(0);
    EXPECT_OK(m->Close());
  }
}

TEST_F(ProcessManagerTest, ATaskKilledFromOutsideIsToldWithTheSignal) {
  auto m = newManager();
  auto id = m->Start("echo started; sleep 1000", opts());
  ASSERT_OK(id);
  auto up = m->AwaitContextForSessionWithBudget(base::Context::Background(), "s1", *id, 0s, {.MaxTokens = 1});
  ASSERT_EQ(up.Status, "output_limit");
  const auto info = m->GetForSession("s1", *id);
  ASSERT_OK(info);
  // The whole group, as a kill -9 of the job does: nothing is left holding the output open.
  ASSERT_EQ(::kill(-static_cast<pid_t>(info->PID), SIGKILL), 0);
  auto r = m->AwaitContextForSession(base::Context::Background(), "s1", *id, 0s);
  EXPECT_EQ(r.Status, "terminated");
  EXPECT_EQ(r.Error, "signal: killed");
  EXPECT_EQ(r.ExitCode, 137);
  EXPECT_EQ(r.Output, "started");
  EXPECT_EQ(m->GetForSession("s1", *id)->Status, "killed");
  m->ReleaseTaskDomainForSession("s1", *id);  // the sleep the shell left
}

TEST(KillProcessTree, GoneProcessesAreNoError) {
  EXPECT_OK(KillProcessTree(0));
  EXPECT_OK(KillProcessTree(4194303));  // above any pid this machine hands out
}

}  // namespace process_manager_test
}  // namespace adk::sandbox::shell
