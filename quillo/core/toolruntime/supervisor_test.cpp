#include "quillo/core/toolruntime/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "testsupport/gate.h"

namespace quillo::core::runs {
namespace {

using std::chrono::seconds;

// fakeWorker is one session's worker pair with scripted snapshots and results; it records calls.
class fakeWorker final : public PythonWorkerSupervised, public PythonRuntimeDiagnosticReceiver {
 public:
  PythonRuntimeDiagnosticReceiver* Diagnostics() override { return this; }
  PythonWorkerSnapshot PythonWorkerSnapshotOf(PythonChannel ch) override {
    std::lock_guard g(mu);
    return snaps[int(ch)];
  }
  PythonIdleReapResult ReapIdlePythonWorker(base::Time, base::Duration idle, PythonChannel ch) override {
    std::lock_guard g(mu);
    calls.push_back(std::string("reap:") + std::string(PythonChannelName(ch)) + ":" +
                    std::to_string(std::chrono::duration_cast<seconds>(idle).count()));
    return reap;
  }
  void SetPythonWorkerLifecycleObserver(PythonLifecycleObserver o) override {
    std::lock_guard g(mu);
    lifecycle = std::move(o);
  }
  PythonPingResult TryPingPythonWorker(const base::Context&, PythonChannel ch) override {
    {
      std::lock_guard g(mu);
      calls.push_back("ping:" + std::string(PythonChannelName(ch)));
    }
    pinged.Open();
    return ping;
  }
  void SetPythonWorkerRuntimeDiagnosticObserver(RuntimeDiagnosticObserverFunc o) override {
    std::lock_guard g(mu);
    diag = std::move(o);
  }
  std::vector<std::string> Calls() {
    std::lock_guard g(mu);
    return calls;
  }
  bool Attached() {
    std::lock_guard g(mu);
    return bool(lifecycle) && bool(diag);
  }

  std::mutex mu;
  PythonWorkerSnapshot snaps[2] = {{.State = "stopped"}, {.State = "stopped"}};
  PythonIdleReapResult reap{.Reaped = true};
  PythonPingResult ping{.Responded = true};
  PythonLifecycleObserver lifecycle;
  RuntimeDiagnosticObserverFunc diag;
  std::vector<std::string> calls;
  testsupport::Gate pinged;
};

class SupervisorTest : public ::testing::Test {
 protected:
  PythonWorkerSupervisorConfig config() {
    return {.Observer = [this](const PythonWorkerSupervisorEvent& e) {
              std::lock_guard g(mu);
              events.push_back(e.Type + "/" + e.Reason);
            },
            .RuntimeDiagnosticObserver =
                [this](const RuntimeDiagnostic& d) {
                  std::lock_guard g(mu);
                  events.push_back("diag:" + d.Event + "/" + d.Reason + "/" + d.State);
                },
            .Clock = &clock};
  }
  std::vector<std::string> Events() {
    std::lock_guard g(mu);
    return std::exchange(events, {});
  }
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(SupervisorTest, ZeroOrNegativeConfigurationTakesTheDefaults) {
  for (base::Duration d : {base::Duration::zero(), base::Duration(-seconds(5))}) {
    PythonWorkerSupervisor s({.IdleTimeout = d, .TickInterval = d, .PingTimeout = d, .MemoryCacheTTL = d});
    auto c = s.Config();
    EXPECT_EQ(c.IdleTimeout, seconds(300));
    EXPECT_EQ(c.TickInterval, seconds(30));
    EXPECT_EQ(c.PingTimeout, seconds(3));
    EXPECT_EQ(c.MemoryThreshold, 150u * 1024 * 1024);
    EXPECT_EQ(c.MemoryCacheTTL, seconds(30));
  }
}

TEST_F(SupervisorTest, AdmissionComparesAvailableMemoryWithTheThreshold) {
  struct tc {
    const char* name;
    base::Result<uint64_t> sample;
    bool admitted;
    std::vector<std::string> events;
  } cases[] = {
      {"exactly the threshold", 1000u, true, {"admission/allowed"}},
      {"one byte less", 999u, false,
       {"low_memory/valid_sample", "admission_denied/low_memory",
        "diag:python.memory_admission.rejected/low_memory/admission_rejected"}},
      {"sampler error", std::unexpected(base::New("no stats")), true, {"admission/allowed"}},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.MemoryThreshold = 1000;
    cfg.Sampler = [&c](const base::Context&) { return c.sample; };
    PythonWorkerSupervisor s(cfg);
    base::Error err = s.AdmitPython(base::Context::Background());
    EXPECT_EQ(!err, c.admitted) << c.name;
    if (!c.admitted) {
      EXPECT_TRUE(base::Is(err, ErrPythonAdmissionDeferred)) << c.name;
    }
    EXPECT_EQ(Events(), c.events) << c.name;
  }
}

TEST_F(SupervisorTest, TheMemorySampleIsReusedForItsLifetimeEvenWhenItFailed) {
  int samples = 0;
  auto cfg = config();
  cfg.Sampler = [&](const base::Context&) -> base::Result<uint64_t> {
    ++samples;
    return std::unexpected(base::New("no stats"));
  };
  PythonWorkerSupervisor s(cfg);
  EXPECT_FALSE(s.AdmitPython(base::Context::Background()));
  clock.Advance(seconds(29));
  EXPECT_FALSE(s.AdmitPython(base::Context::Background()));
  EXPECT_EQ(samples, 1);
  clock.Advance(seconds(1));
  s.SetAvailableMemorySampler([&](const base::Context&) -> base::Result<uint64_t> {
    ++samples;
    return 1u;
  });
  EXPECT_TRUE(base::Is(s.AdmitPython(base::Context::Background()), ErrPythonAdmissionDeferred));
  EXPECT_EQ(samples, 2);
}

TEST_F(SupervisorTest, TickReapsPingsAndSkipsByWorkerState) {
  const base::Time now = clock.Now();
  struct tc {
    const char* name;
    PythonWorkerSnapshot snap;
    PythonPingResult ping;
    std::vector<std::string> calls;
    std::vector<std::string> events;
  } cases[] = {
      {"idle exactly the timeout", {.State = "idle", .LastActivityAt = now - seconds(300)}, {.Responded = true},
       {"reap:full_access:300"}, {"idle_reap/idle"}},
      {"idle a second less: pinged", {.State = "idle", .LastActivityAt = now - seconds(299)}, {.Responded = true},
       {"ping:full_access"}, {}},
      {"never active: pinged", {.State = "idle"}, {.Responded = true}, {"ping:full_access"}, {}},
      {"activity after the tick: pinged", {.State = "idle", .LastActivityAt = now + seconds(900)},
       {.Responded = true}, {"ping:full_access"}, {}},
      {"busy", {.State = "busy"}, {}, {}, {"busy_skip/active"}},
      {"stopped", {.State = "stopped"}, {}, {}, {}},
      {"unavailable", {.State = "unavailable"}, {}, {}, {}},
      {"ping fails: forced reap", {.State = "idle"}, {.Err = base::New("broken pipe")},
       {"ping:full_access", "reap:full_access:0"}, {"ping_fail/failure"}},
      {"no answer but busy", {.State = "idle"}, {.Skipped = true, .Reason = "busy"}, {"ping:full_access"},
       {"busy_skip/ping"}},
  };
  for (const auto& c : cases) {
    PythonWorkerSupervisor s(config());
    auto w = std::make_shared<fakeWorker>();
    w->snaps[0] = c.snap;
    w->ping = c.ping;
    s.Register("s1", w);
    s.Tick(base::Context::Background(), now);
    EXPECT_EQ(w->Calls(), c.calls) << c.name;
    EXPECT_EQ(Events(), c.events) << c.name;
  }
}

TEST_F(SupervisorTest, RegisteringAgainDetachesTheFirstWorkerAndStopForgetsAll) {
  PythonWorkerSupervisor s(config());
  auto first = std::make_shared<fakeWorker>();
  auto second = std::make_shared<fakeWorker>();
  s.Register("s1", first);
  EXPECT_TRUE(first->Attached());
  s.Register("s1", second);
  EXPECT_FALSE(first->Attached());
  EXPECT_TRUE(second->Attached());
  s.Stop();  // never started
  EXPECT_FALSE(second->Attached());
  second->snaps[0] = {.State = "busy"};
  s.Tick(base::Context::Background(), clock.Now());
  EXPECT_TRUE(Events().empty());
}

TEST_F(SupervisorTest, LifecycleEventsBecomeSupervisorEvents) {
  PythonWorkerSupervisor s(config());
  auto w = std::make_shared<fakeWorker>();
  s.Register("s1", w);
  struct tc {
    PythonLifecycleEvent ev;
    std::vector<std::string> want;
  } cases[] = {
      {{.Type = "ping", .Reason = "failure"}, {"ping_fail/failure"}},
      {{.Type = "ping", .Reason = "ok"}, {}},
      {{.Type = "worker_reaped", .Reason = "idle_reap"}, {"idle_reap/idle"}},
      {{.Type = "worker_started", .Reason = "idle_reap"}, {"restarted/idle_reap"}},
      {{.Type = "worker_started", .Reason = "initial_start"}, {"started/initial_start"}},
      {{.Type = "worker_started", .Reason = "initial_start", .Snapshot = {.RestartCount = 1}},
       {"restarted/initial_start"}},
      {{.Type = "worker_start_failed", .Reason = "spawn"}, {"start_failed/failure"}},
      {{.Type = "other"}, {}},
  };
  for (const auto& c : cases) {
    w->lifecycle(c.ev);
    EXPECT_EQ(Events(), c.want) << c.ev.Type << "/" << c.ev.Reason;
  }
}

// scriptedTicker hands the loop the ticks a test sends.
class scriptedTicker final : public PythonWorkerSupervisorTicker {
 public:
  explicit scriptedTicker(base::Chan<base::Time> ch, base::Signal stopped = {})
      : ch_(std::move(ch)), stopped_(std::move(stopped)) {}
  base::Chan<base::Time>& C() override { return ch_; }
  void Stop() override { stopped_.Fire(); }

 private:
  base::Chan<base::Time> ch_;
  base::Signal stopped_;
};

TEST_F(SupervisorTest, StartRunsOneLoopThatStopEndsAndStartRestarts) {
  base::Chan<base::Time> ticks(1);
  std::atomic<int> tickers = 0;
  auto cfg = config();
  cfg.NewTicker = [&](base::Duration d) {
    EXPECT_EQ(d, seconds(30));
    ++tickers;
    return std::make_unique<scriptedTicker>(ticks);
  };
  PythonWorkerSupervisor s(cfg);
  auto w = std::make_shared<fakeWorker>();
  w->snaps[1] = {.State = "idle"};
  s.Register("s1", w);
  s.Start(base::Context::Background());
  s.Start(base::Context::Background());
  EXPECT_EQ(tickers, 1);
  ASSERT_FALSE(ticks.Send(base::Context::Background(), clock.Now()));
  ASSERT_TRUE(w->pinged.Wait());
  s.Stop();
  EXPECT_EQ(w->Calls(), std::vector<std::string>{"ping:managed"});
  s.Start(base::Context::Background());
  EXPECT_EQ(tickers, 2);
  s.Stop();
}

TEST_F(SupervisorTest, TheLoopEndsWithItsOwnersContext) {
  base::Chan<base::Time> ticks(1);
  base::Signal stopped;
  auto cfg = config();
  cfg.NewTicker = [&](base::Duration) { return std::make_unique<scriptedTicker>(ticks, stopped); };
  PythonWorkerSupervisor s(cfg);
  auto [owner, end] = base::WithCancel(base::Context::Background());
  s.Start(owner);
  end();
  EXPECT_TRUE(stopped.WaitFor(testsupport::kWaitBound)) << "the tick loop outlived its owner's context";
  s.Stop();
}

TEST(SupervisorClockTicker, TicksOnTheClock) {
  base::FakeClock clock;
  auto t = NewClockTicker(clock, seconds(30));
  clock.Advance(seconds(30));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
  auto got = t->C().Recv(ctx);
  cancel();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, clock.Now());
  t->Stop();
}

}  // namespace
}  // namespace quillo::core::runs
