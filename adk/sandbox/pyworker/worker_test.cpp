#include "adk/sandbox/pyworker/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/pty/process_testing.h"
#include "adk/sandbox/pty/streams.h"
#include "adk/sandbox/pyruntime/pyruntime_testing.h"
#include "adk/sandbox/pyworker/executor.h"
#include "adk/sandbox/pyworker/pyworker_testing.h"
#include "adk/sandbox/pyworker/worker_internal.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/kept_descriptors.h"
#include "base/strings.h"
#include "testsupport/full_pool.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/poll.h"
#include "testsupport/wait.h"

namespace adk::sandbox::pyworker {
namespace {

using namespace std::chrono_literals;
using testing::FakeLauncher;
using testing::Lines;

bool isTimeout(std::future_status s) { return s == std::future_status::timeout; }

// workerFixture runs one worker over the fake program on a fake clock, recording what its
// handlers, observer and diagnostics hear.
class workerFixture : public ::testing::Test {
 protected:
  void build(std::string scenario, WorkerOptions extra = {}) {
    launcher.Scenario = std::move(scenario);
    WorkerOptions o = std::move(extra);
    o.PythonExe = "/usr/bin/python3";
    o.RuntimeRoot = "/usr";
    o.Workdir = "/";
    o.Clock = &clock;
    o.Launch = launcher();
    worker = std::make_unique<PythonWorker>(std::move(o));
    worker->SetCallbacks([this](const std::string&, const std::string&, const std::string& text) { stream.Add(text); },
                         [this](const base::Context&, const std::string&, const Json&) -> base::Result<bool> {
                           if (onPermission) onPermission();
                           return true;
                         });
    worker->SetDiagnosticHandler([this](const std::string& line) { diagnostics.Add(line); });
    worker->SetLifecycleObserver([this](const PythonLifecycleEvent& e) {
      std::lock_guard g(eventsMu);
      events.push_back(e.Type + "/" + e.Reason);
    });
    worker->SetRuntimeDiagnosticObserver([this](const shell::RuntimeDiagnostic& d) { runtimeEvents.Add(d.Event + "/" + d.Reason); });
  }
  std::future<base::Result<Json>> execAsync(std::string code, base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, code = std::move(code), ctx] { return worker->Execute(ctx, code, {}); });
  }
  std::vector<std::string> takeEvents() {
    std::lock_guard g(eventsMu);
    return std::exchange(events, {});
  }
  void TearDown() override {
    if (worker) {
      EXPECT_OK(worker->Close());
    }
  }

  base::FakeClock clock;
  FakeLauncher launcher;
  std::unique_ptr<PythonWorker> worker;
  Lines stream, diagnostics, runtimeEvents;
  std::function<void()> onPermission;
  std::mutex eventsMu;
  std::vector<std::string> events;
};

// ---- the protocol

using ProtocolTest = workerFixture;

TEST_F(ProtocolTest, AReplyOfAnotherIdIsSkippedAndOneWithoutImagesGetsAnEmptyList) {
  build("default");
  auto r = worker->Execute(base::Context::Background(), "reply", {});
  ASSERT_OK(r);
  EXPECT_EQ((*r)["output"], "mine");
  EXPECT_EQ((*r)["images"], Json::array());
  // The environment travels only when there is one.
  auto env = worker->Execute(base::Context::Background(), "env", {{"A", "1"}});
  ASSERT_OK(env);
  EXPECT_EQ((*env)["output"], R"({"A": "1"})");
  auto none = worker->Execute(base::Context::Background(), "env", {});
  ASSERT_OK(none);
  EXPECT_EQ((*none)["output"], "null");
}

// A start that fails is a warning, unless its caller gave up on it first (the turn interrupted, the
// server ending): then the line is no warning.
TEST_F(ProtocolTest, AStartIsAWarningOnlyWhenItsCallerStillWaitsForIt) {
  struct startCase {
    std::string name;
    bool runtime;  // the worker has a Python runtime to start
    bool cancel;   // the caller has given up before the start
    bool warned;
  };
  for (const startCase& c : {startCase{"no runtime", false, false, true},
                             startCase{"caller gone", true, true, false}}) {
    SCOPED_TRACE(c.name);
    build("silent");
    if (!c.runtime) worker = std::make_unique<PythonWorker>(WorkerOptions{.Clock = &clock});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (c.cancel) cancel();
    const std::string log = testsupport::CaptureLog([&] { EXPECT_FALSE(worker->Execute(ctx, "reply", {})); });
    EXPECT_NE(log.find("python worker start failed"), std::string::npos) << log;
    EXPECT_EQ(log.find(R"("level":"warning")") != std::string::npos, c.warned) << log;
    cancel();
  }
}

struct deadlineCase {
  std::string name, scenario;
  bool cancel;        // the caller cancels instead of the time-out passing
  bool answered;      // the worker answers the interrupt
  std::string err;
};

class DeadlineTest : public workerFixture, public ::testing::WithParamInterface<deadlineCase> {};

TEST_P(DeadlineTest, TheInterruptIsAnsweredOrTheWorkerIsKilled) {
  const deadlineCase& c = GetParam();
  build(c.scenario, {.ExecTimeout = 60s});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto f = execAsync("hang", ctx);
  ASSERT_TRUE(stream.Until("started"));
  ASSERT_TRUE(clock.BlockUntilWaiters(2));  // the request's time-out and the heartbeat tick
  if (c.cancel) {
    cancel();
  } else {
    clock.Advance(60s);
  }
  if (!c.answered) {
    // The worker ignores the interrupt: 5 s of grace later it is killed. The grace is armed by the
    // request's own task beside the heartbeat tick, so time moves on while both are pending. Once
    // the grace has run out the worker stops its tick and is killed, and the answer follows
    // without the clock, however long the kill takes under load.
    const auto until = std::chrono::steady_clock::now() + testsupport::kWaitBound;
    while (isTimeout(f.wait_for(0ms)) && std::chrono::steady_clock::now() < until) {
      if (clock.BlockUntilWaiters(2, 50ms)) clock.Advance(5s);
    }
  }
  ASSERT_FALSE(isTimeout(f.wait_for(testsupport::kWaitBound)));
  auto r = f.get();
  ASSERT_OK(r);
  EXPECT_EQ((*r)["err"], c.err);
  EXPECT_EQ((*r)["output"], "");
  EXPECT_EQ((*r)["images"], Json::array());
  EXPECT_EQ(worker->LifecycleSnapshot().State, c.answered ? "idle" : "stopped");
  EXPECT_EQ(worker->LifecycleSnapshot().PID != 0, c.answered);
  cancel();
}

INSTANTIATE_TEST_SUITE_P(Cases, DeadlineTest,
                         ::testing::Values(deadlineCase{"answered", "default", false, true, "interrupted"},
                                           deadlineCase{"killed", "ignoreint", false, false,
                                                        "代码执行超时 (60s)，已强制终止。"},
                                           deadlineCase{"cancelled", "ignoreint", true, false, "代码执行被用户中断"}),
                         [](const auto& info) { return info.param.name; });

struct permissionCase {
  std::string name;
  base::Duration took;  // how long the permission question took
  base::Duration left;  // the time-out left after it: the deadline moved by at most 10 minutes
};

class PermissionPauseTest : public workerFixture, public ::testing::WithParamInterface<permissionCase> {};

TEST_P(PermissionPauseTest, ThePermissionMovesTheDeadlineByItsDurationUpToTenMinutes) {
  const permissionCase& c = GetParam();
  build("ignoreint", {.ExecTimeout = 30min});
  onPermission = [&] { clock.Advance(c.took); };
  auto f = execAsync("permission");
  ASSERT_TRUE(stream.Until("asked True"));
  ASSERT_TRUE(clock.BlockUntilWaiters(2));  // the re-armed time-out beside the heartbeat tick
  // One second before the moved deadline nothing happens; past it the interrupt's grace runs.
  clock.Advance(c.left - 1s);
  clock.Advance(5s);
  ASSERT_TRUE(clock.BlockUntilWaiters(2));  // the grace beside the heartbeat tick
  EXPECT_TRUE(isTimeout(f.wait_for(0s)));
  clock.Advance(5s);
  ASSERT_FALSE(isTimeout(f.wait_for(testsupport::kWaitBound)));
  auto r = f.get();
  ASSERT_OK(r);
  EXPECT_EQ((*r)["err"], "代码执行超时 (1800s)，已强制终止。");
}

INSTANTIATE_TEST_SUITE_P(Cases, PermissionPauseTest,
                         ::testing::Values(permissionCase{"FiveMinutes", 5min, 30min},
                                           permissionCase{"FifteenMinutes", 15min, 25min}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ProtocolTest, WithoutHeartbeatsTheMonitorInterruptsOnceNinetySecondsHavePassedAndAgainEachTick) {
  build("default", {.ExecTimeout = 10min});
  auto f = execAsync("count");
  ASSERT_TRUE(stream.Until("started"));
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  // Ticks at 30, 60 and 90 s: exactly 90 s without a heartbeat has not expired yet.
  clock.Advance(90s);
  EXPECT_TRUE(diagnostics.ch.TryRecv() == std::nullopt);
  clock.Advance(30s);
  EXPECT_EQ(diagnostics.Next(), "[python-heartbeat] timeout after 90s; requesting interrupt");
  EXPECT_EQ(stream.Next(), "int 1");
  clock.Advance(30s);
  EXPECT_EQ(diagnostics.Next(), "[python-heartbeat] timeout after 90s; requesting interrupt");
  EXPECT_EQ(stream.Next(), "int 2");
  EXPECT_OK(worker->Close());
  auto r = f.get();
  EXPECT_FALSE(r.has_value());
  worker.reset();
}

struct brokenOutputCase {
  std::string name, code, err;
  base::Error sentinel;
};

class BrokenOutputTest : public workerFixture, public ::testing::WithParamInterface<brokenOutputCase> {};

TEST_P(BrokenOutputTest, FailsTheRequestAndStopsTheWorkerAndTheNextRequestStartsAnother) {
  const brokenOutputCase& c = GetParam();
  build("default");
  auto r = worker->Execute(base::Context::Background(), c.code, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), c.err);
  EXPECT_TRUE(base::Is(r.error(), c.sentinel));
  auto s = worker->LifecycleSnapshot();
  EXPECT_EQ(s.State, "stopped");
  EXPECT_EQ(s.FailureCategory, "transport");
  // The next request starts a new process.
  EXPECT_OK(worker->Execute(base::Context::Background(), "pass", {}));
  EXPECT_EQ(worker->LifecycleSnapshot().LastRestartReason, "process_exit");
  EXPECT_EQ(*launcher.Launches, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenOutputTest,
    ::testing::Values(brokenOutputCase{"OutputCloses", "exit", "read python stdout: EOF", base::ErrEOF},
                      // What the worker wrote of its last line is read; it parses as nothing.
                      brokenOutputCase{"DiesInTheMiddleOfALine", "die", "read python stdout: EOF", base::ErrEOF},
                      // A cell writing to the worker's own output without end cannot grow the host's memory.
                      brokenOutputCase{"LineOverTheBound", "flood",
                                       "read python stdout: python worker output line is too long: more than "
                                       "16777216 bytes in one line; the worker restarts without its variables",
                                       ErrPythonWorkerLineTooLong}),
    [](const auto& info) { return info.param.name; });

// ---- line reading

// feedInChunks gives text to an assembler in chunks of size bytes, as a stream's reads would.
std::deque<std::string> feedInChunks(internal::lineAssembler& a, std::string_view text, size_t size,
                                     base::Error* err = nullptr) {
  std::deque<std::string> out;
  for (size_t at = 0; at < text.size(); at += size) {
    base::Error e = a.Feed(text.substr(at, size), out);
    if (e) {
      if (err) *err = e;
      return out;
    }
  }
  a.Finish(out);
  return out;
}

TEST(LineReaderTest, OutputLinesComeWholeAndErrorLinesInPiecesSoTheStreamKeepsDraining) {
  const std::string long70k(70000, 'x');
  const std::string text = long70k + "\nafter\nlast";
  internal::lineAssembler out;
  EXPECT_EQ(feedInChunks(out, text, 4096), (std::deque<std::string>{long70k + "\n", "after\n", "last"}));

  internal::lineAssembler err(64 * 1024);
  auto pieces = feedInChunks(err, text, 4096);
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], std::string(64 * 1024, 'x'));
  EXPECT_EQ(pieces[1], std::string(70000 - 64 * 1024, 'x') + "\n");
  EXPECT_EQ(pieces[2], "after\n");
}

TEST(LineReaderTest, ALineOverTheBoundEndsTheReadingWithItsError) {
  const base::Error tooLong = base::New("too long");
  // Ten bytes with the line feed pass; eleven end the reading, for good.
  internal::lineAssembler a(10, tooLong);
  base::Error err;
  EXPECT_EQ(feedInChunks(a, "123456789\n1234567890\nafter\n", 4, &err), std::deque<std::string>{"123456789\n"});
  EXPECT_TRUE(base::Is(err, tooLong));
  std::deque<std::string> more;
  EXPECT_TRUE(base::Is(a.Feed("after\n", more), tooLong));
  EXPECT_TRUE(more.empty());
}

TEST(LineReaderTest, LinesArePutTogetherAcrossChunksAndSeveralComeOfOne) {
  // Every way of cutting the text into two chunks gives the same lines.
  const std::string text = "{\"a\":1}\n{\"b\":2}\n\n{\"c\":";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    internal::lineAssembler a;
    std::deque<std::string> out;
    EXPECT_OK(a.Feed(std::string_view(text).substr(0, cut), out));
    EXPECT_OK(a.Feed(std::string_view(text).substr(cut), out));
    EXPECT_EQ(out, (std::deque<std::string>{"{\"a\":1}\n", "{\"b\":2}\n", "\n"}));
    a.Finish(out);
    EXPECT_EQ(out.back(), "{\"c\":");
  }
}

// pipeReplies is a reply reader over a pipe the test writes, and a listener that tells when it has
// something to take.
class pipeReplies {
 public:
  explicit pipeReplies(size_t maxLine = MaxWorkerLineBytes, base::Error tooLong = base::New("too long")) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    writeFd_ = fds[1];
    auto pipe = std::make_unique<pty::PipeReader>(fds[0]);
    pipe_ = pipe.get();
    replies = std::make_shared<internal::replyReader>(std::move(pipe), pipe_, maxLine, std::move(tooLong));
    listen();
  }
  ~pipeReplies() {
    closeWriter();
    if (replies) (void)replies->Close();
  }
  void listen() {
    replies->Listen([w = wait_] { w->notify(); });
  }
  void write(std::string_view data) { ASSERT_EQ(::write(writeFd_, data.data(), data.size()), static_cast<ssize_t>(data.size())); }
  void closeWriter() {
    if (writeFd_ >= 0) ::close(std::exchange(writeFd_, -1));
  }
  // drained: the loop has read everything written so far.
  bool drained() {
    return testsupport::WaitUntil([&] { return pipe_->Buffered() == 0; });
  }
  // next is what the reader gives next, waiting for it; "<none>" past the bound.
  std::string next() {
    std::unique_lock l(wait_->mu);
    if (!wait_->cv.wait_for(l, testsupport::kWaitBound, [&] { return replies->Ready(); })) return "<none>";
    l.unlock();
    auto got = replies->Take();
    if (!got) return "<none>";
    return *got ? **got : "error: " + got->error().Text();
  }

  std::shared_ptr<internal::replyReader> replies;

 private:
  int writeFd_ = -1;
  pty::PipeReader* pipe_ = nullptr;
  std::shared_ptr<internal::requestWait> wait_ = std::make_shared<internal::requestWait>();
};

TEST(ReplyReaderTest, HalfALineWaitsForItsEndAndOneReadGivesEveryLineItHolds) {
  pipeReplies p;
  ASSERT_TRUE(p.replies);
  p.write(R"({"type": "stream_output", "te)");
  ASSERT_TRUE(p.drained());
  EXPECT_FALSE(p.replies->Ready());
  p.write("xt\": \"a\"}\n{\"id\": 1}\n{\"id\": 2}\n{\"id\"");
  EXPECT_EQ(p.next(), "{\"type\": \"stream_output\", \"text\": \"a\"}\n");
  EXPECT_EQ(p.next(), "{\"id\": 1}\n");
  EXPECT_EQ(p.next(), "{\"id\": 2}\n");
  // The writer goes in the middle of a line: what came of it is read, then the end.
  p.write(": 3");
  p.closeWriter();
  EXPECT_EQ(p.next(), "{\"id\": 3");
  EXPECT_EQ(p.next(), "error: EOF");
  EXPECT_EQ(p.next(), "error: EOF");
}

TEST(ReplyReaderTest, LinesNobodyTookStayForTheNextListener) {
  pipeReplies p;
  ASSERT_TRUE(p.replies);
  p.write("one\ntwo\n");
  EXPECT_EQ(p.next(), "one\n");
  p.replies->Listen(nullptr);
  // Told at once: the line read before waits for it.
  p.listen();
  EXPECT_EQ(p.next(), "two\n");
  p.write("three\n");
  EXPECT_EQ(p.next(), "three\n");
  // Closed under its listener: the reading ends, and so does the wait.
  EXPECT_OK(p.replies->Close());
  EXPECT_EQ(p.next(), "error: " + base::ErrClosed.Text());
}

TEST(ReplyReaderTest, ALineOverTheBoundEndsTheReadingAfterTheLinesBeforeIt) {
  const base::Error tooLong = base::New("too long");
  pipeReplies p(10, tooLong);
  ASSERT_TRUE(p.replies);
  p.write("123456789\n1234567890\nafter\n");
  EXPECT_EQ(p.next(), "123456789\n");
  EXPECT_EQ(p.next(), "error: too long");
  EXPECT_EQ(p.next(), "error: too long");
}

// A cell's messages are handled in the order it wrote them, one write or many: a permission
// question in the middle of a burst is answered before what follows it is handled, and the
// answer reaches the cell.
TEST_F(ProtocolTest, APermissionQuestionInTheMiddleOfOneWriteIsAnsweredBeforeWhatFollows) {
  build("default");
  onPermission = [&] { stream.Add("permission"); };
  auto r = worker->Execute(base::Context::Background(), "burst", {});
  ASSERT_OK(r);
  EXPECT_EQ((*r)["output"], "granted True");
  EXPECT_EQ(stream.Next(), "before");
  EXPECT_EQ(stream.Next(), "permission");
  EXPECT_EQ(stream.Next(), "after");
}

// A worker's pipes are written and read on the process loop and its replies handled by the
// request's caller: with every thread of the task pool taken, several workers still start, their
// cells get their output, their permission questions and their answers, and a ping its pong.
TEST(WorkerThreadsTest, RunningCellsOfManyWorkersTakeNoThreadOfThePool) {
  constexpr int kWorkers = 6;
  base::FakeClock clock;
  FakeLauncher launcher;
  Lines stream;
  std::vector<std::unique_ptr<PythonWorker>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<PythonWorker>(WorkerOptions{
        .PythonExe = "/usr/bin/python3", .RuntimeRoot = "/usr", .Workdir = "/", .Clock = &clock, .Launch = launcher()}));
    workers.back()->SetCallbacks(
        [&stream](const std::string&, const std::string&, const std::string& text) { stream.Add(text); },
        [&stream](const base::Context&, const std::string&, const Json&) -> base::Result<bool> {
          stream.Add("permission");
          return true;
        });
  }
  {
    testsupport::FullTaskPool full;
    std::vector<std::future<base::Result<Json>>> cells;
    for (auto& w : workers) {
      cells.push_back(std::async(std::launch::async, [&w] { return w->Execute(base::Context::Background(), "burst", {}); }));
    }
    for (auto& c : cells) {
      ASSERT_FALSE(isTimeout(c.wait_for(testsupport::kWaitBound)));
      auto r = c.get();
      ASSERT_OK(r);
      EXPECT_EQ((*r)["output"], "granted True");
    }
    EXPECT_TRUE(workers.front()->TryPing(base::Context::Background()).Responded);
  }
  int befores = 0, permissions = 0, afters = 0;
  for (int i = 0; i < 3 * kWorkers; ++i) {
    const std::string got = stream.Next();
    befores += got == "before";
    permissions += got == "permission";
    afters += got == "after";
  }
  EXPECT_EQ(befores, kWorkers);
  EXPECT_EQ(permissions, kWorkers);
  EXPECT_EQ(afters, kWorkers);
  for (auto& w : workers) EXPECT_OK(w->Close());
}

// ---- start-up

using StartupTest = workerFixture;

TEST_F(StartupTest, WithoutAnInterpreterOrRootTheRuntimeIsUnavailable) {
  for (auto [exe, root] : {std::pair{"", "/usr"}, std::pair{"/usr/bin/python3", ""}}) {
    PythonWorker w({.PythonExe = exe, .RuntimeRoot = root, .Clock = &clock, .Launch = launcher()});
    auto r = w.Execute(base::Context::Background(), "pass", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrManagedPythonUnavailable));
    EXPECT_EQ(r.error().Text(),
              "managed python runtime is unavailable: configure both python executable path and runtime root");
    EXPECT_TRUE(base::Is(w.Reset(base::Context::Background()), ErrManagedPythonUnavailable));
    auto s = w.LifecycleSnapshot();
    EXPECT_EQ(s.State, "unavailable");
    EXPECT_EQ(s.FailureCategory, "unavailable");
  }
  EXPECT_EQ(*launcher.Launches, 0);
}

TEST_F(StartupTest, ControlRequestsNeverStartAWorker) {
  build("default");
  EXPECT_EQ(worker->Reset(base::Context::Background()).Text(), "python executor not running");
  auto r = worker->Inspect(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "python executor not running");
  EXPECT_EQ(*launcher.Launches, 0);
  ASSERT_OK(worker->Execute(base::Context::Background(), "pass", {}));
  EXPECT_OK(worker->Reset(base::Context::Background()));
}

struct startupCase {
  std::string name, scenario, err;  // err: the error's text holds it
  std::string runtimeEvent;         // a runtime diagnostic it emits, when any
};

class StartupFailureTest : public workerFixture, public ::testing::WithParamInterface<startupCase> {};

TEST_P(StartupFailureTest, AStartThatFailsLeavesNoProcess) {
  const startupCase& c = GetParam();
  build(c.scenario);
  auto f = execAsync("pass");
  if (c.scenario == "silent") {
    // Each start-up step arms its own limit on the worker's task: time moves on until one ran out.
    for (int i = 0; i < 100 && isTimeout(f.wait_for(50ms)); ++i) {
      ASSERT_TRUE(clock.BlockUntilWaiters(1));
      clock.Advance(10s);
    }
  }
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
  auto s = worker->LifecycleSnapshot();
  EXPECT_EQ(s.State, "stopped");
  EXPECT_EQ(s.PID, 0);
  if (!c.runtimeEvent.empty()) {
    EXPECT_TRUE(runtimeEvents.Until(c.runtimeEvent));
  }
  auto events = takeEvents();
  EXPECT_NE(std::find(events.begin(), events.end(), "worker_start_failed/failure"), events.end());
  // The next request tries a whole start again.
  if (c.scenario != "silent") {
    EXPECT_FALSE(worker->Execute(base::Context::Background(), "pass", {}).has_value());
    EXPECT_EQ(*launcher.Launches, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailureTest,
    ::testing::Values(
        startupCase{"PrintBeforeReady", "print",
                    R"(parse ready message: invalid character 'h' looking for beginning of value (line: "hello"))"},
        startupCase{"PolicyVersion", "v3", "python ready policy identity mismatch",
                    "python.policy.identity.failed/identity_mismatch"},
        startupCase{"Silence", "silent", "python startup timed out after 10s"},
        // The traceback is read before the process is gone, so the failure shows it.
        startupCase{"Traceback", "traceback",
                    "python did not send ready: EOF (stderr: Traceback (most recent call last):\n"
                    "ZeroDivisionError: boom)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StartupTest, TheRuntimeIsPreparedBeforeEveryStartAndItsFailureStopsTheStart) {
  auto prepared = std::make_shared<std::atomic<int>>(0);
  auto fail = std::make_shared<std::atomic<bool>>(true);
  build("default", {.PrepareRuntime = [prepared, fail](const base::Context&) -> base::Error {
          ++*prepared;
          return *fail ? base::New("no python3 interpreter runs here") : base::Error();
        }});
  auto r = worker->Execute(base::Context::Background(), "pass", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "prepare python runtime: no python3 interpreter runs here");
  EXPECT_EQ(*launcher.Launches, 0);
  *fail = false;
  ASSERT_OK(worker->Execute(base::Context::Background(), "pass", {}));
  ASSERT_OK(worker->Execute(base::Context::Background(), "pass", {}));  // the process runs: no start
  EXPECT_EQ(*prepared, 2);
  EXPECT_EQ(*launcher.Launches, 1);
}

TEST_F(StartupTest, AManagedWorkerWithoutAProfileDoesNotStart) {
  build("default", {.RequireProfile = true});
  auto r = worker->Execute(base::Context::Background(), "pass", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "managed python worker has no permission profile");
  EXPECT_EQ(*launcher.Launches, 0);
}

TEST_F(StartupTest, LogMessagesReachTheDiagnosticHandler) {
  build("default");
  ASSERT_OK(worker->Execute(base::Context::Background(), "log", {}));
  EXPECT_EQ(diagnostics.Next(), "[python-warn] careful");
  EXPECT_EQ(diagnostics.Next(), "[python-info] no level");  // and the empty message reports nothing
  // A ping consumes the logs that arrive meanwhile.
  EXPECT_TRUE(worker->TryPing(base::Context::Background()).Responded);
  EXPECT_TRUE(diagnostics.ch.TryRecv() == std::nullopt);
}

TEST_F(StartupTest, StandardErrorReachesTheDiagnosticHandlerLineByLine) {
  build("default");
  ASSERT_OK(worker->Execute(base::Context::Background(), "stderr", {}));
  EXPECT_EQ(diagnostics.Next(), "one");
  // A line longer than the bound comes in pieces, so that the stream keeps being drained.
  EXPECT_EQ(diagnostics.Next(), std::string(64 * 1024, 'y'));
  EXPECT_EQ(diagnostics.Next(), "yyy");
}

// ---- lifecycle

using LifecycleTest = workerFixture;

TEST_F(LifecycleTest, PingsReportTheirEventsAndLeaveTheLastActivity) {
  build("default");
  auto skipped = worker->TryPing(base::Context::Background());
  EXPECT_TRUE(skipped.Skipped);
  EXPECT_EQ(skipped.Reason, "stopped");
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"ping/stopped"});

  ASSERT_OK(worker->Execute(base::Context::Background(), "pass", {}));
  const base::Time active = worker->LifecycleSnapshot().LastActivityAt;
  takeEvents();
  clock.Advance(30s);
  auto ping = worker->TryPing(base::Context::Background());
  EXPECT_TRUE(ping.Responded);
  EXPECT_EQ(ping.Reason, "pong");
  EXPECT_EQ(ping.Snapshot.LastPingAt, clock.Now());
  EXPECT_EQ(ping.Snapshot.LastActivityAt, active);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"activity_started/ping", "activity_result/success", "ping/pong"}));
}

TEST_F(LifecycleTest, APingPastItsDeadlineDiscardsTheProcess) {
  build("noping");
  ASSERT_OK(worker->Execute(base::Context::Background(), "pass", {}));
  takeEvents();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s, clock);
  auto f = std::async(std::launch::async, [&, c = ctx] { return worker->TryPing(c); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(3s);
  auto ping = f.get();
  cancel();
  EXPECT_FALSE(ping.Responded);
  EXPECT_FALSE(ping.Skipped);
  EXPECT_EQ(ping.Reason, "failure");
  EXPECT_TRUE(base::Is(ping.Err, base::DeadlineExceeded));
  EXPECT_EQ(ping.Snapshot.State, "stopped");
  EXPECT_EQ(ping.Snapshot.FailureCategory, "transport");
  EXPECT_TRUE(runtimeEvents.Until("python.worker.ping.failed/ping_timeout"));
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"activity_started/ping", "worker_stopped/process_exit",
                                                    "activity_result/failure", "ping/failure"}));
  // The next request starts a new process after the discarded one.
  ASSERT_OK(worker->Execute(base::Context::Background(), "pass", {}));
  EXPECT_EQ(worker->LifecycleSnapshot().LastRestartReason, "process_exit");
}

TEST_F(LifecycleTest, AReapAtExactlyTheLimitAndTheRestartAfterIt) {
  build("default");
  ASSERT_OK(worker->Execute(base::Context::Background(), "pass", {}));
  const base::Time last = worker->LifecycleSnapshot().LastActivityAt;
  EXPECT_EQ(worker->LifecycleSnapshot().LastRestartReason, "initial_start");
  auto early = worker->ReapIdleAt(last + 5min - 1ns, 5min);
  EXPECT_TRUE(early.Skipped);
  EXPECT_EQ(early.Reason, "not_idle");
  auto reap = worker->ReapIdleAt(last + 5min, 5min);
  EXPECT_TRUE(reap.Reaped);
  EXPECT_EQ(reap.Snapshot.State, "stopped");
  EXPECT_EQ(reap.Snapshot.IdleReapCount, 1u);
  EXPECT_TRUE(runtimeEvents.Until("python.worker.idle_reaped/idle_timeout"));
  EXPECT_EQ(worker->ReapIdleAt(last + 10min, 5min).Reason, "stopped");
  takeEvents();
  ASSERT_OK(worker->Execute(base::Context::Background(), "pass", {}));
  auto s = worker->LifecycleSnapshot();
  EXPECT_EQ(s.RestartCount, 1u);
  EXPECT_EQ(s.LastRestartReason, "idle_reap");
  EXPECT_TRUE(runtimeEvents.Until("python.worker.restarted/restart_after_idle_reap"));
  auto events = takeEvents();
  EXPECT_NE(std::find(events.begin(), events.end(), "worker_started/idle_reap"), events.end());
}

// A worker stands idle between runs until it is reaped: what the server holds for it (its
// process's streams and descriptor) is counted as kept, as much as it opened, and no longer once
// it is reaped or closed. (Counted after a first start and reap: the first start of the process
// also makes the process loop's own descriptors, which stay.)
TEST_F(LifecycleTest, WhatAStandingWorkerHoldsIsCountedAsKeptUntilItIsReaped) {
  build("default");
  const int64_t kept = base::KeptDescriptors();
  ASSERT_OK(worker->Execute(base::Context::Background(), "pass", {}));
  const int64_t held = base::KeptDescriptors() - kept;
  EXPECT_GE(held, 3);
  ASSERT_TRUE(worker->ReapIdleAt(worker->LifecycleSnapshot().LastActivityAt + 5min, 5min).Reaped);
  EXPECT_EQ(base::KeptDescriptors(), kept);
  const auto open = pty::testing::OpenDescriptors();
  ASSERT_OK(worker->Execute(base::Context::Background(), "pass", {}));
  EXPECT_EQ(base::KeptDescriptors() - kept, held);
  EXPECT_EQ(pty::testing::OpenedSince(open), held);
  ASSERT_OK(worker->Close());
  EXPECT_EQ(base::KeptDescriptors(), kept);
}

TEST_F(LifecycleTest, AKillHangingPastTheCloseWaitLeavesTerminationUnconfirmedUntilItEnds) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  launcher.WrapKill = [released](std::function<base::Error()> kill) {
    return [kill, released] {
      released.wait();
      return kill();
    };
  };
  build("default");
  ASSERT_OK(worker->Execute(base::Context::Background(), "pass", {}));
  auto f = std::async(std::launch::async, [&] { return worker->Close(); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(3s);
  base::Error err = f.get();
  EXPECT_TRUE(base::Is(err, ErrPythonWorkerTerminationUnconfirmed));
  EXPECT_TRUE(worker->LifecycleSnapshot().TerminationUnconfirmed);
  EXPECT_EQ(worker->LifecycleSnapshot().State, "closed");
  EXPECT_TRUE(diagnostics.Until("python worker termination unconfirmed after bounded shutdown reap"));
  EXPECT_TRUE(runtimeEvents.Until("python.worker.termination.unconfirmed/shutdown_reap_timeout"));
  release->set_value();
  // Closing again waits for the outstanding reap, which now ends.
  EXPECT_OK(worker->Close());
  EXPECT_FALSE(worker->LifecycleSnapshot().TerminationUnconfirmed);
}

// ---- the executor

TEST(PythonExecutorTest, ABadChannelIsReportedAndCloseJoinsBothWorkersErrors) {
  base::FakeClock clock;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  FakeLauncher launcher;
  launcher.WrapKill = [released](std::function<base::Error()> kill) {
    return [kill, released] {
      released.wait();
      return kill();
    };
  };
  PythonExecutor exec({.PythonExe = "/usr/bin/python3",
                       .RuntimeRoot = "/usr",
                       .Workdir = "/",
                       .ManagedProfile = domain::DisabledProfile(),
                       .Clock = &clock,
                       .Launch = launcher()});
  auto ping = exec.Ping(base::Context::Background(), static_cast<PythonChannel>(2));
  EXPECT_EQ(ping.Err.Text(), "python executor: invalid channel 2");
  EXPECT_EQ(ping.Reason, "invalid_channel");
  EXPECT_TRUE(ping.Skipped);
  auto reap = exec.ReapIdle(clock.Now(), 0s, static_cast<PythonChannel>(2));
  EXPECT_EQ(reap.Reason, "invalid_channel");
  EXPECT_EQ(PythonChannelName(static_cast<PythonChannel>(7)), "unknown");
  EXPECT_EQ(exec.Snapshot().For(static_cast<PythonChannel>(7)).State, "");

  ASSERT_OK(exec.ExecuteFullAccess(base::Context::Background(), "pass", {}));
  EXPECT_EQ(exec.Snapshot().Managed.State, "stopped");  // the full-access run leaves the managed worker alone
  ASSERT_OK(exec.ExecuteManaged(base::Context::Background(), "pass", {}));
  EXPECT_TRUE(exec.Snapshot().Running());
  auto f = std::async(std::launch::async, [&] { return exec.Close(); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(3s);  // the full-access worker's wait
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(3s);  // the managed worker's
  base::Error err = f.get();
  EXPECT_TRUE(base::Is(err, ErrPythonWorkerTerminationUnconfirmed));
  EXPECT_EQ(err.Text(), "python worker termination is unconfirmed\npython worker termination is unconfirmed");
  release->set_value();
  EXPECT_OK(exec.Close());
}

// eventLog records what a lifecycle observer hears, as "type/reason state".
struct eventLog {
  std::mutex mu;
  std::vector<std::string> seen;
  PythonLifecycleObserver observer() {
    return [this](const PythonLifecycleEvent& e) {
      std::lock_guard g(mu);
      seen.push_back(e.Type + "/" + e.Reason + " " + e.Snapshot.State);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard g(mu);
    return std::exchange(seen, {});
  }
};

std::string describe(const PythonPingResult& p) {
  return base::Sprintf("ping skipped=%t responded=%t reason=%s state=%s", p.Skipped, p.Responded, p.Reason,
                       p.Snapshot.State);
}
std::string describe(const PythonIdleReapResult& r) {
  return base::Sprintf("reap skipped=%t reaped=%t reason=%s state=%s", r.Skipped, r.Reaped, r.Reason, r.Snapshot.State);
}

struct unusedCase {
  std::string name;
  std::string pythonExe;  // empty: no runtime configured
  bool closed;
};

class UnusedExecutorTest : public ::testing::TestWithParam<unusedCase> {};

// An executor whose workers were never asked for anything answers snapshots, pings and idle reaps,
// and tells its observer, exactly as a worker made with the same options answers them, and
// launches nothing.
TEST_P(UnusedExecutorTest, AnswersAsAFreshWorkerDoesAndLaunchesNothing) {
  const unusedCase& c = GetParam();
  base::FakeClock clock;
  FakeLauncher launcher;
  eventLog execEvents, workerEvents;
  PythonExecutor exec({.PythonExe = c.pythonExe,
                       .RuntimeRoot = "/usr",
                       .Workdir = "/",
                       .ManagedProfile = domain::DisabledProfile(),
                       .Clock = &clock,
                       .Launch = launcher()});
  exec.SetLifecycleObserver(execEvents.observer());
  PythonWorker fresh({.PythonExe = c.pythonExe,
                      .RuntimeRoot = "/usr",
                      .Workdir = "/",
                      .Channel = PythonChannel::Managed,
                      .Profile = domain::DisabledProfile(),
                      .RequireProfile = true,
                      .Clock = &clock,
                      .Launch = launcher()});
  fresh.SetLifecycleObserver(workerEvents.observer());
  if (c.closed) {
    EXPECT_OK(exec.Close());
    EXPECT_OK(fresh.Close());
    // The executor's two workers were closed, each told once.
    auto closedEvents = execEvents.take();
    ASSERT_EQ(closedEvents.size(), 2u);
    EXPECT_EQ(closedEvents[0], closedEvents[1]);
    EXPECT_EQ(std::vector<std::string>{closedEvents[0]}, workerEvents.take());
  }
  for (PythonChannel ch : {PythonChannel::FullAccess, PythonChannel::Managed}) {
    SCOPED_TRACE(PythonChannelName(ch));
    EXPECT_EQ(exec.Snapshot().For(ch).State, fresh.LifecycleSnapshot().State);
    EXPECT_EQ(describe(exec.Ping(base::Context::Background(), ch)), describe(fresh.TryPing(base::Context::Background())));
    EXPECT_EQ(describe(exec.ReapIdle(clock.Now(), 0s, ch)), describe(fresh.ReapIdleAt(clock.Now(), 0s)));
    EXPECT_EQ(execEvents.take(), workerEvents.take());
  }
  exec.Interrupt();
  EXPECT_OK(exec.Close());
  EXPECT_EQ(launcher.Launches->load(), 0);
  if (c.closed) {
    // A worker asked for after Close is a closed one: it answers so and starts nothing.
    auto r = exec.ExecuteManaged(base::Context::Background(), "pass", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "python executor is closed");
    EXPECT_EQ(exec.Snapshot().Managed.State, "closed");
    EXPECT_EQ(launcher.Launches->load(), 0);
  }
  EXPECT_OK(fresh.Close());
}

INSTANTIATE_TEST_SUITE_P(States, UnusedExecutorTest,
                         ::testing::Values(unusedCase{"Stopped", "/usr/bin/python3", false},
                                           unusedCase{"Unavailable", "", false},
                                           unusedCase{"Closed", "/usr/bin/python3", true}),
                         [](const auto& info) { return info.param.name; });

// What is set on the executor before its first cell reaches the worker made for that cell.
TEST(PythonExecutorTest, AWorkerMadeOnItsFirstCellGetsTheCallbacksAndObserverSetBefore) {
  base::FakeClock clock;
  FakeLauncher launcher;
  launcher.Scenario = "default";
  eventLog events;
  Lines stream;
  PythonExecutor exec({.PythonExe = "/usr/bin/python3",
                       .RuntimeRoot = "/usr",
                       .Workdir = "/",
                       .ManagedProfile = domain::DisabledProfile(),
                       .Clock = &clock,
                       .Launch = launcher()});
  exec.SetLifecycleObserver(events.observer());
  exec.SetCallbacks([&](const std::string&, const std::string&, const std::string& text) { stream.Add(text); }, nullptr);
  auto f = std::async(std::launch::async, [&] { return exec.ExecuteManaged(base::Context::Background(), "hang", {}); });
  ASSERT_TRUE(stream.Until("started"));
  EXPECT_EQ(exec.Snapshot().Managed.State, "busy");
  EXPECT_EQ(exec.Snapshot().FullAccess.State, "stopped");  // the other channel is still not made
  exec.Interrupt();
  auto r = f.get();
  ASSERT_OK(r);
  EXPECT_EQ((*r)["err"], "interrupted");
  auto seen = events.take();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& e) { return e.starts_with("worker_started/"); }))
      << ::testing::PrintToString(seen);
  EXPECT_EQ(launcher.Launches->load(), 1);
  EXPECT_OK(exec.Close());
}

// The executors of sessions of one configuration hold one copy of what that configuration gives;
// each launch still gets the session's own folders beside it.
TEST(PythonExecutorTest, SessionsOfOneConfigurationShareItsOptionsAndEachLaunchGetsItsOwnFolders) {
  base::FakeClock clock;
  FakeLauncher fake;
  std::mutex mu;
  std::vector<std::string> launches;
  Launcher recording = [&, inner = fake()](const base::Context& ctx, const LaunchRequest& req) {
    {
      std::lock_guard g(mu);
      launches.push_back(base::Sprintf("%s %s %s %s [%s] %t", req.PythonExe, req.BootstrapWorkdir, req.ConfinedDir,
                                       req.SandboxDataDir, base::Join(req.EnvironmentAllowlist, ","),
                                       req.NamespaceNetwork));
    }
    return inner(ctx, req);
  };
  auto options = [&](std::string workdir, std::string confined) {
    return ExecutorOptions{.PythonExe = "/usr/bin/python3",
                           .RuntimeRoot = "/usr",
                           .Workdir = std::move(workdir),
                           .ManagedProfile = domain::DisabledProfile(),
                           .SandboxDataDir = "/var/lib/sandbox-data",
                           .Clock = &clock,
                           .Launch = recording,
                           .ManagedConfinedDir = std::move(confined),
                           .EnvironmentAllowlist = {"LANG", "TZ"},
                           .NamespaceNetwork = true};
  };
  const size_t before = internal::internedSharedOptions();
  {
    const std::string tmp = std::filesystem::temp_directory_path().string();
    PythonExecutor a(options("/", tmp)), b(options(tmp, "/"));
    EXPECT_EQ(a.Shared(), b.Shared());
    EXPECT_EQ(internal::internedSharedOptions(), before + 1);
    ASSERT_OK(a.ExecuteManaged(base::Context::Background(), "pass", {}));
    ASSERT_OK(b.ExecuteManaged(base::Context::Background(), "pass", {}));
    ASSERT_OK(a.ExecuteFullAccess(base::Context::Background(), "pass", {}));
    EXPECT_EQ(launches, (std::vector<std::string>{
                            "/usr/bin/python3 / " + tmp + " /var/lib/sandbox-data [LANG,TZ] true",
                            "/usr/bin/python3 " + tmp + " / /var/lib/sandbox-data [LANG,TZ] true",
                            "/usr/bin/python3 /  /var/lib/sandbox-data [LANG,TZ] true",  // no confined folder
                        }));
    EXPECT_OK(a.Close());
    EXPECT_OK(b.Close());
  }
  EXPECT_EQ(internal::internedSharedOptions(), before);  // the last holder gone, the value goes
}

struct configurationCase {
  std::string name;
  std::function<void(ExecutorOptions&)> change;
};

class OtherConfigurationTest : public ::testing::TestWithParam<configurationCase> {};

// A configuration that differs in any shared field gets a value of its own; equal full-access
// profiles made apart are one configuration.
TEST_P(OtherConfigurationTest, GetsItsOwnSharedOptions) {
  auto options = [] {
    return ExecutorOptions{.PythonExe = "/usr/bin/python3",
                           .RuntimeRoot = "/usr",
                           .FullAccessProfile = domain::DisabledProfile(),
                           .SandboxDataDir = "/var/lib/sandbox-data",
                           .EnvironmentAllowlist = {"LANG"}};
  };
  ExecutorOptions other = options(), otherAgain = options();
  GetParam().change(other);
  GetParam().change(otherAgain);
  PythonExecutor a(options()), again(options()), b(std::move(other)), bAgain(std::move(otherAgain));
  EXPECT_EQ(a.Shared(), again.Shared());
  EXPECT_NE(a.Shared(), b.Shared());
  EXPECT_EQ(b.Shared(), bAgain.Shared());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, OtherConfigurationTest,
    ::testing::Values(
        configurationCase{"PythonExe", [](ExecutorOptions& o) { o.PythonExe = "/opt/python/bin/python3"; }},
        configurationCase{"RuntimeRoot", [](ExecutorOptions& o) { o.RuntimeRoot = "/opt/python"; }},
        configurationCase{"SandboxDataDir", [](ExecutorOptions& o) { o.SandboxDataDir = "/srv/sandbox"; }},
        configurationCase{"EnvironmentAllowlist", [](ExecutorOptions& o) { o.EnvironmentAllowlist.push_back("TZ"); }},
        configurationCase{"NoFullAccessProfile", [](ExecutorOptions& o) { o.FullAccessProfile = {}; }},
        configurationCase{"NamespaceNetwork", [](ExecutorOptions& o) { o.NamespaceNetwork = true; }},
        configurationCase{"ExecTimeout", [](ExecutorOptions& o) { o.ExecTimeout = 5s; }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace adk::sandbox::pyworker

namespace adk::sandbox::pyworker {
namespace {

// ---- the real worker program over a prepared runtime

class RealWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rt.error.empty()) GTEST_SKIP() << rt.error;
    boot = pyruntime::testing::Scratch::Get().Fresh("worker");
  }
  domain::PermissionProfile confined() const {
    return {.Enforcement = "managed",
            .FileSystem = {.Kind = "restricted",
                           .Entries = {{.Path = domain::SpecialOf("root"), .Access = "read"},
                                       {.Path = domain::PathOf(domain::NewHostPathURI(boot).value()),
                                        .Access = "write"}}},
            .Network = "restricted"};
  }
  const pyruntime::testing::Runtime& rt = pyruntime::testing::TestRuntime();
  std::string boot;
};

TEST_F(RealWorkerTest, AFullAccessWorkerKeepsItsStateBetweenCells) {
  PythonWorker w({.PythonExe = rt.exe, .RuntimeRoot = rt.root, .Workdir = boot, .Channel = PythonChannel::FullAccess});
  ASSERT_OK(w.Execute(base::Context::Background(), "x = 41", {}));
  auto r = w.Execute(base::Context::Background(), "print(x + 1)", {});
  ASSERT_OK(r);
  EXPECT_EQ((*r)["output"], "42\n");
  EXPECT_EQ((*r)["images"], Json::array());
  EXPECT_EQ(w.LifecycleSnapshot().State, "idle");
  EXPECT_OK(w.Close());
}

TEST_F(RealWorkerTest, AManagedWorkerAnswersAnInterruptDuringABlockingWaitAndLives) {
  const auto& support = manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  PythonWorker w({.PythonExe = rt.exe,
                  .RuntimeRoot = rt.root,
                  .Workdir = boot,
                  .Channel = PythonChannel::Managed,
                  .Profile = confined(),
                  .RequireProfile = true});
  Lines stream;
  w.SetCallbacks([&](const std::string&, const std::string&, const std::string& text) { stream.Add(text); }, nullptr);
  auto f = std::async(std::launch::async, [&] {
    return w.Execute(base::Context::Background(), "import threading\nprint('sleeping', flush=True)\nthreading.Event().wait(60)", {});
  });
  for (std::string got = stream.Next(); got.find("sleeping") == std::string::npos; got = stream.Next()) {
    ASSERT_NE(got, "<none>");
  }
  const int64_t pid = w.LifecycleSnapshot().PID;
  w.Interrupt();
  auto r = f.get();
  ASSERT_OK(r);
  EXPECT_EQ((*r)["err"], "代码执行被用户中断");
  // The cell ran on a task that has ended since: the worker outlives it.
  auto again = w.Execute(base::Context::Background(), "print('still here')", {});
  ASSERT_OK(again);
  EXPECT_EQ((*again)["output"], "still here\n");
  EXPECT_EQ(w.LifecycleSnapshot().PID, pid);
  EXPECT_OK(w.Close());
}

}  // namespace
}  // namespace adk::sandbox::pyworker
