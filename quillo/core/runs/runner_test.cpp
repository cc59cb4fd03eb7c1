#include "quillo/core/runs/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "adk/extagent/hostops/exec_context.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/kept_descriptors.h"
#include "quillo/core/config.h"
#include "quillo/core/runs/testing_parts.h"
#include "quillo/core/store/memory_store.h"
#include "quillo/core/store/rollout/rollout.h"
#include "quillo/core/toolruntime/sandbox_config.h"
#include "quillo/core/tracing/client_tracing.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::runs {
namespace {

using std::chrono::seconds;

// recordingManager is a session runtime that records what the runner does with it.
class recordingManager final : public SessionContextManager,
                               public PythonWorkerSupervised,
                               public SessionRunControls {
 public:
  recordingManager() { OfferParts({.Python = this, .Run = this}); }
  PythonWorkerSnapshot PythonWorkerSnapshotOf(PythonChannel) override { return {.State = "stopped"}; }
  // A reap with no idle limit ends the idle worker; its workers were last used a moment ago.
  PythonIdleReapResult ReapIdlePythonWorker(base::Time, base::Duration idle, PythonChannel ch) override {
    std::lock_guard g(mu);
    if (idle == base::Duration::zero()) workers[static_cast<size_t>(ch)].Set(0);
    return {};
  }
  void SetPythonWorkerLifecycleObserver(PythonLifecycleObserver o) override {
    std::lock_guard g(mu);
    supervised = bool(o);
  }
  PythonPingResult TryPingPythonWorker(const base::Context&, PythonChannel) override { return {.Responded = true}; }
  void LoadHistory(const ContinuationHistory& h) override {
    std::lock_guard g(mu);
    history.clear();
    for (const auto& ev : h.Events) {
      const auto* in = rer_over::ollmagent::agui::v3::As<rer_over::ollmagent::agui::v3::UserInput>(ev.get());
      history.push_back(in ? in->JSON : "?");
    }
  }
  void SetConnectorInfos(std::vector<sessions::ConnectorInfo> c) override {
    std::lock_guard g(mu);
    connectors = std::move(c);
  }
  base::Error CloseWithError() override {
    if (beforeClose) beforeClose();
    std::lock_guard g(mu);
    ++closes;
    return closeErr;
  }
  std::vector<CleanupHandle> TerminationHandles() override { return handles; }
  void EndIdleHostRoads() override {
    std::lock_guard g(mu);
    ++roadsEnded;
    kept.Set(0);
  }

  std::function<void()> beforeClose;
  std::mutex mu;
  bool supervised = false;
  int roadsEnded = 0;
  base::DescriptorHold kept;  // what its host roads keep, as a confined helper's would
  base::DescriptorHold workers[2];  // what its idle Python workers keep, by channel
  std::vector<std::string> history;
  std::vector<sessions::ConnectorInfo> connectors;
  int closes = 0;
  base::Error closeErr;
  std::vector<CleanupHandle> handles;
};

class RunnerTest : public ::testing::Test {
 protected:
  SessionAgentRunnerOptions options() {
    return {.Cfg = &cfg,
            .Sessions = sessions,
            .DataDir = tmp.Join("data"),
            .ReadHistory = [this](const base::Context& ctx, const std::string&)
                -> base::Result<ContinuationHistory> { return readHistory(ctx); },
            .Parts = std::make_shared<testing::FuncParts>([this](const SessionRuntimeSetup& b) {
              auto m = std::make_shared<recordingManager>();
              std::lock_guard g(mu);
              builds.push_back(b);
              built.push_back(m);
              return m;
            }),
            .WorkspaceFolderProvider = [this] { return tmp.Join("out"); },
            .Clock = &clock};
  }
  std::shared_ptr<sessions::Session> newSession(const std::string& id) {
    auto s = sessions->Create({.SessionID = id, .WorkspaceDir = tmp.Join("ws-" + id)});
    EXPECT_OK(s);
    return s.value_or(nullptr);
  }
  // idleSessions makes the sessions idle, by id, for the minutes given (the one named "busy" with a
  // run in progress), each with its runtime in r; keep sets what each runtime keeps open. A runtime
  // that could not be made is left out of what it returns.
  std::map<std::string, std::shared_ptr<recordingManager>> idleSessions(
      SessionAgentRunner& r, const std::vector<std::pair<std::string, int>>& idle,
      const std::function<void(recordingManager&)>& keep) {
    const base::Time now = base::RealClock().Now();
    std::map<std::string, std::shared_ptr<recordingManager>> rt;
    for (const auto& [id, minutes] : idle) {
      auto s = newSession(id);
      EXPECT_OK(r.EnsureSession(ctx, id, "r"));
      if (auto m = std::static_pointer_cast<recordingManager>(r.Registry()->Get(id))) {
        keep(*m);
        rt[id] = std::move(m);
      }
      if (id == "busy") s->SetRunInProgress(true);
      std::unique_lock g(s->mu);
      s->ActiveAt = now - std::chrono::minutes(minutes);
    }
    return rt;
  }
  base::Result<ContinuationHistory> readHistory(const base::Context&) {
    return ContinuationHistory{
        {std::make_shared<rer_over::ollmagent::agui::v3::UserInput>("run-" + std::to_string(++reads))}};
  }

  testsupport::TempDir tmp;
  // Resolving a runtime creates the speech-to-text cache root: keep it in the test's directory.
  testsupport::ScopedEnv home{"HOME", tmp.Join("home").c_str()};
  testsupport::ScopedEnv cache{"XDG_CACHE_HOME", tmp.Join("cache").c_str()};
  Config cfg;
  base::FakeClock clock;
  std::shared_ptr<sessions::RuntimeSessionRegistry> sessions = std::make_shared<sessions::RuntimeSessionRegistry>();
  std::atomic<int> reads = 0;
  std::mutex mu;
  std::vector<SessionRuntimeSetup> builds;
  std::vector<std::shared_ptr<recordingManager>> built;
  base::Context ctx = base::Context::Background();
};

TEST_F(RunnerTest, AnEqualConfigurationReusesTheRuntimeWithTheNewHistory) {
  auto s = newSession("s1");
  s->Connectors = {{.ID = "c1", .Name = "Mail", .AuthType = "oauth"}};
  SessionAgentRunner r(options());
  auto first = r.EnsureSession(ctx, "s1", "r1");
  ASSERT_OK(first);
  auto second = r.EnsureSession(ctx, "s1", "r2");
  ASSERT_OK(second);
  EXPECT_EQ(*first, *second);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]->history, std::vector<std::string>{"run-2"});
  ASSERT_EQ(built[0]->connectors.size(), 1u);
  EXPECT_EQ(built[0]->connectors[0].Name, "Mail");
  EXPECT_EQ(built[0]->connectors[0].AuthType, "") << "the agent does not see how a connector signs in";
  EXPECT_TRUE(built[0]->supervised);
  EXPECT_EQ(builds[0].RunID, "r1");
  EXPECT_EQ(builds[0].Config.workdir, tmp.Join("ws-s1"));
  EXPECT_EQ(builds[0].Config.workspaceFolder, tmp.Join("out"));
  EXPECT_EQ(builds[0].Config.readRoots.back(), tmp.Join("data/experts"));
  EXPECT_EQ(builds[0].Context.Mode, "expert");
  EXPECT_EQ(builds[0].Shell.CCRegionProvider(), "");
  EXPECT_EQ(builds[0].Operator.SessionTimeout, std::chrono::seconds(3300));
  ASSERT_TRUE(builds[0].Operator.AdmitPython);
  ASSERT_TRUE(builds[0].Operator.SkillList);
}

TEST_F(RunnerTest, TheSessionRegionComesBeforeTheConfiguredOne) {
  cfg.BackendAPI.XCCRegion = " eu ";
  auto withRegion = sessions->Create({.SessionID = "s1", .CCRegion = " ap "});
  ASSERT_OK(withRegion);
  auto without = newSession("s2");
  SessionAgentRunner r(options());
  EXPECT_EQ(r.resolveSessionCCRegion(*withRegion), "ap");
  EXPECT_EQ(r.resolveSessionCCRegion(without), "eu");
  EXPECT_EQ(r.resolveSessionCCRegion(nullptr), "eu");
}

TEST_F(RunnerTest, AChangedConfigurationRetiresTheOldRuntime) {
  newSession("s1");
  SessionAgentRunner r(options());
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r1"));
  sessions::SessionRunConfig rc;
  rc.WorkSpaceDir = tmp.Join("elsewhere");
  ASSERT_OK(sessions->ApplyRunConfig("s1", rc));
  auto again = r.EnsureSession(ctx, "s1", "r2");
  ASSERT_OK(again);
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(*again, built[1]);
  EXPECT_EQ(built[0]->closes, 1);
  EXPECT_FALSE(built[0]->supervised) << "the old runtime is unregistered from the supervisor";
  EXPECT_EQ(builds[1].Config.workdir, tmp.Join("elsewhere"));
  EXPECT_EQ(r.Registry()->Get("s1"), built[1]);

  // A stale runtime that fails to close fails the run and stays removed.
  built[1]->closeErr = base::New("stuck");
  rc.WorkSpaceDir = tmp.Join("third");
  ASSERT_OK(sessions->ApplyRunConfig("s1", rc));
  auto failed = r.EnsureSession(ctx, "s1", "r3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "close stale session runtime: stuck");
  EXPECT_EQ(r.Registry()->Get("s1"), nullptr);
}

// What every session of the server's configuration has alike counts as the session's own folders
// do: two sessions keep their runtimes while it stays, and each retires its runtime once it changed
// (the task-output folder here), the first one's new configuration taken for the other's too.
TEST_F(RunnerTest, AChangeOfWhatTheSessionsHaveAlikeRetiresEachRuntime) {
  newSession("s1");
  newSession("s2");
  SessionAgentRunner r(options());
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r1"));
  ASSERT_OK(r.EnsureSession(ctx, "s2", "r2"));
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r3"));
  ASSERT_OK(r.EnsureSession(ctx, "s2", "r4"));
  ASSERT_EQ(built.size(), 2u) << "both kept while nothing changed";

  r.SetWorkspaceFolderProvider([this] { return tmp.Join("out-2"); });
  auto first = r.EnsureSession(ctx, "s1", "r5");
  ASSERT_OK(first);
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(*first, built[2]);
  EXPECT_EQ(builds[2].Config.workspaceFolder, tmp.Join("out-2"));
  auto second = r.EnsureSession(ctx, "s2", "r6");
  ASSERT_OK(second);
  ASSERT_EQ(built.size(), 4u) << "the other session's runtime was built with the old folder";
  EXPECT_EQ(*second, built[3]);
  EXPECT_EQ(built[0]->closes, 1);
  EXPECT_EQ(built[1]->closes, 1);
  ASSERT_OK(r.EnsureSession(ctx, "s2", "r7"));
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r8"));
  EXPECT_EQ(built.size(), 4u) << "each kept again under the new configuration";
  EXPECT_EQ(r.Registry()->Get("s1"), built[2]);
  EXPECT_EQ(r.Registry()->Get("s2"), built[3]);
}

TEST_F(RunnerTest, AStaleRuntimeClosingHoldsUpNoOtherSession) {
  newSession("s1");
  newSession("s2");
  testsupport::Gate closing, release, otherEnsured;
  SessionAgentRunner r(options());
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r1"));
  auto stale = built[0];
  stale->beforeClose = [&] {
    closing.Open();
    EXPECT_TRUE(release.Wait());
  };
  sessions::SessionRunConfig rc;
  rc.WorkSpaceDir = tmp.Join("elsewhere");
  ASSERT_OK(sessions->ApplyRunConfig("s1", rc));
  base::Result<std::shared_ptr<SessionContextManager>> again = nullptr, other = nullptr;
  {
    std::jthread one([&] { again = r.EnsureSession(ctx, "s1", "r2"); });
    ASSERT_TRUE(closing.Wait());
    std::jthread two([&] {
      other = r.EnsureSession(ctx, "s2", "r3");
      otherEnsured.Open();
    });
    EXPECT_TRUE(otherEnsured.Wait()) << "the other session waited for the stale runtime's close";
    release.Open();
  }
  ASSERT_OK(again);
  ASSERT_OK(other);
  EXPECT_EQ(stale->closes, 1);
  EXPECT_NE(*again, stale);
  EXPECT_EQ(r.Registry()->Get("s1"), *again);
  EXPECT_EQ(r.Registry()->Get("s2"), *other);
}

TEST_F(RunnerTest, SlowWorkOnOneSessionsRuntimeHoldsUpNoOtherSession) {
  newSession("s1");
  newSession("s2");
  enum class blockedIn { build, clear };
  struct tc {
    const char* name;
    blockedIn at;
    bool builtFirst, reconfigure, removal;
  } cases[] = {
      {"a slow build", blockedIn::build, false, false, false},
      {"a blocking clear while a changed configuration replaces the runtime", blockedIn::clear, true, true, false},
      {"a blocking clear while the runtime is removed", blockedIn::clear, true, false, true},
  };
  for (const auto& c : cases) {
    testsupport::Gate entered, release, otherEnsured;
    std::atomic<bool> armed = false;
    auto block = [&] {
      if (!armed) return;
      entered.Open();
      EXPECT_TRUE(release.Wait());
    };
    auto o = options();
    o.Parts = std::make_shared<testing::FuncParts>(
        [&c, &block, parts = o.Parts](const SessionRuntimeSetup& b) -> std::shared_ptr<SessionContextManager> {
          if (c.at == blockedIn::build && b.SessionID == "s1") block();
          return parts->NewSessionRuntime(b);
        });
    o.ClearMemoryExhaustion = [&c, &block](const std::string& id) {
      if (c.at == blockedIn::clear && id == "s1") block();
    };
    SessionAgentRunner r(o);
    if (c.builtFirst) {
      ASSERT_OK(r.EnsureSession(ctx, "s1", "r1")) << c.name;
    }
    if (c.reconfigure) {
      sessions::SessionRunConfig rc;
      rc.WorkSpaceDir = tmp.Join("elsewhere");
      ASSERT_OK(sessions->ApplyRunConfig("s1", rc));
    }
    armed = true;
    base::Result<std::shared_ptr<SessionContextManager>> first = nullptr, other = nullptr;
    base::Error removed;
    {
      std::jthread one([&] {
        if (c.removal) {
          removed = r.RemoveSessionRuntime("s1");
        } else {
          first = r.EnsureSession(ctx, "s1", "r2");
        }
      });
      ASSERT_TRUE(entered.Wait()) << c.name;
      std::jthread two([&] {
        other = r.EnsureSession(ctx, "s2", "r3");
        otherEnsured.Open();
      });
      EXPECT_TRUE(otherEnsured.Wait()) << c.name << ": the other session waited for the slow work";
      release.Open();
    }
    ASSERT_OK(first) << c.name;
    EXPECT_OK(removed) << c.name;
    ASSERT_OK(other) << c.name;
    EXPECT_EQ(r.Registry()->Get("s2"), *other) << c.name;
    EXPECT_EQ(r.Registry()->Get("s1"), c.removal ? nullptr : *first) << c.name;
    EXPECT_OK(r.Close()) << c.name;
  }
}

TEST_F(RunnerTest, TwoEnsuresOfASessionWhoseRuntimeIsBeingBuiltBuildItOnce) {
  newSession("s1");
  testsupport::Gate building, release;
  std::atomic<int> calls = 0;
  auto o = options();
  o.Parts = std::make_shared<testing::FuncParts>(
      [&, parts = o.Parts](const SessionRuntimeSetup& b) -> std::shared_ptr<SessionContextManager> {
        if (++calls == 1) {
          building.Open();
          EXPECT_TRUE(release.Wait());
        }
        return parts->NewSessionRuntime(b);
      });
  SessionAgentRunner r(o);
  base::Result<std::shared_ptr<SessionContextManager>> a = nullptr, b = nullptr;
  {
    std::jthread first([&] { a = r.EnsureSession(ctx, "s1", "r1"); });
    ASSERT_TRUE(building.Wait());
    std::jthread second([&] { b = r.EnsureSession(ctx, "s1", "r2"); });
    release.Open();
  }
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(*a, *b);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]->history, std::vector<std::string>{"run-2"}) << "the second ensure reused it with its history";
  EXPECT_EQ(r.Registry()->Get("s1"), built[0]);
}

TEST_F(RunnerTest, ARemovalDuringABuildLeavesNoRuntimeOpenOrSupervised) {
  newSession("s1");
  testsupport::Gate building, release;
  auto o = options();
  o.Parts = std::make_shared<testing::FuncParts>(
      [&, parts = o.Parts](const SessionRuntimeSetup& b) -> std::shared_ptr<SessionContextManager> {
        building.Open();
        EXPECT_TRUE(release.Wait());
        return parts->NewSessionRuntime(b);
      });
  SessionAgentRunner r(o);
  base::Result<std::shared_ptr<SessionContextManager>> got = nullptr;
  base::Error removed;
  {
    std::jthread ensure([&] { got = r.EnsureSession(ctx, "s1", "r1"); });
    ASSERT_TRUE(building.Wait());
    std::jthread remove([&] { removed = r.RemoveSessionRuntime("s1"); });
    release.Open();
  }
  EXPECT_OK(removed);
  // The removal came after the build, or cancelled it: either way nothing of the session is left.
  if (!got) {
    EXPECT_TRUE(base::Is(got.error(), base::Canceled)) << got.error().Text();
  }
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]->closes, 1);
  EXPECT_FALSE(built[0]->supervised);
  EXPECT_EQ(r.Registry()->Get("s1"), nullptr);
}

TEST_F(RunnerTest, ConcurrentCallsForASessionReadOneAtATimeAndShareTheRuntime) {
  newSession("s1");
  testsupport::Gate reading, release;
  std::atomic<int> inFlight = 0, most = 0;
  auto o = options();
  o.ReadHistory = [&](const base::Context&, const std::string&) -> base::Result<ContinuationHistory> {
    int now = ++inFlight;
    most = std::max(most.load(), now);
    reading.Open();
    EXPECT_TRUE(release.Wait());
    --inFlight;
    return ContinuationHistory{};
  };
  SessionAgentRunner r(o);
  base::Result<std::shared_ptr<SessionContextManager>> a, b;
  std::thread first([&] { a = r.EnsureSession(ctx, "s1", "r1"); });
  ASSERT_TRUE(reading.Wait());
  std::thread second([&] { b = r.EnsureSession(ctx, "s1", "r2"); });
  release.Open();
  first.join();
  second.join();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(built.size(), 1u);
}

TEST_F(RunnerTest, CloseDuringAHistoryReadFailsTheReaderAndTheWaiter) {
  newSession("s1");
  testsupport::Gate reading;
  auto o = options();
  o.ReadHistory = [&](const base::Context& c, const std::string&) -> base::Result<ContinuationHistory> {
    reading.Open();
    auto [w, cancel] = base::WithTimeout(c, testsupport::kWaitBound);
    (void)base::Chan<int>(1).Recv(w);  // until the read is cancelled
    cancel();
    return std::unexpected(c.Err());
  };
  SessionAgentRunner r(o);
  base::Result<std::shared_ptr<SessionContextManager>> a, b;
  std::thread reader([&] { a = r.EnsureSession(ctx, "s1", "r1"); });
  ASSERT_TRUE(reading.Wait());
  std::thread waiter([&] { b = r.EnsureSession(ctx, "s1", "r2"); });
  EXPECT_OK(r.Close());
  reader.join();
  waiter.join();
  for (auto* got : {&a, &b}) {
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().Text(), "session agent runner is closed");
  }
  EXPECT_TRUE(built.empty());
}

// What a session's history reads keep lasts as long as its runtime: reads before the runtime is
// retired go on from each other (one lineage), the store is told to let go of the session's
// records when it is, and the first read after starts over.
TEST_F(RunnerTest, ARetiredRuntimeLetsGoOfWhatItsHistoryReadsKept) {
  // lineageStore hands out one shared list of records, of one lineage, at every read.
  class lineageStore final : public store::InMemoryConversationStore {
   public:
    base::Result<store::SharedRecordList> ReadSharedRecordList(const base::Context&, const std::string&) override {
      return list;
    }
    void ReleaseSharedRecords(const std::string& sessionID) override { released.push_back(sessionID); }
    std::vector<std::string> released;
    store::SharedRecordList list{
        .Records = std::make_shared<const std::vector<store::RecordPtr>>(std::vector<store::RecordPtr>{
            std::make_shared<const store::rollout::RolloutItem>(store::rollout::RolloutItem{
                .ID = 1, .GroupID = 1, .Type = "user.input", .Content = R"({"text":"hi"})"})}),
        .Lineage = 41};
  };
  auto conversation = std::make_shared<lineageStore>();
  auto s = newSession("s1");
  auto o = options();
  o.ReadHistory = nullptr;
  o.HistoryFromStore = true;
  o.ConversationStore = [conversation] { return conversation; };
  SessionAgentRunner r(o);
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r1"));
  auto one = r.ReadSessionHistory(ctx, "s1");
  ASSERT_OK(one);
  ASSERT_EQ(one->Events.size(), 1u);
  auto two = r.ReadSessionHistory(ctx, "s1");
  ASSERT_OK(two);
  EXPECT_NE(two->Events.Lineage(), 0u);
  EXPECT_EQ(two->Events.Lineage(), one->Events.Lineage());
  EXPECT_EQ(two->Events[0], one->Events[0]);
  EXPECT_TRUE(conversation->released.empty());
  r.CleanupIdleSessions(s->RuntimeState().first + seconds(901));
  ASSERT_EQ(r.Registry()->Get("s1"), nullptr);
  EXPECT_EQ(conversation->released, (std::vector<std::string>{"s1"}));
  auto after = r.ReadSessionHistory(ctx, "s1");
  ASSERT_OK(after);
  ASSERT_EQ(after->Events.size(), 1u);
  EXPECT_NE(after->Events.Lineage(), one->Events.Lineage());
  EXPECT_OK(r.Close());
}

// A kept runtime that sat idle longer than its Python workers may (the configured reclaim, else
// five minutes) has its host roads ended (its confined file helper's process) and is kept; one
// idle no longer than that, or with a run in progress, keeps them.
TEST_F(RunnerTest, AKeptRuntimeIdleAsLongAsItsPythonWorkersMayEndsItsHostRoads) {
  struct limit {
    int64_t configured;
    std::chrono::seconds idle;
  };
  for (const limit& c : {limit{0, seconds(300)}, limit{60, seconds(60)}}) {
    SCOPED_TRACE(c.configured);
    cfg.Sandbox.PythonWorkerIdleReclaimSeconds = c.configured;
    sessions = std::make_shared<sessions::RuntimeSessionRegistry>();
    built.clear();
    auto idle = newSession("idle");
    auto busy = newSession("busy");
    SessionAgentRunner r(options());
    for (auto id : {"idle", "busy"}) ASSERT_OK(r.EnsureSession(ctx, id, "r"));
    busy->SetRunInProgress(true);
    auto idleRuntime = std::static_pointer_cast<recordingManager>(r.Registry()->Get("idle"));
    auto busyRuntime = std::static_pointer_cast<recordingManager>(r.Registry()->Get("busy"));
    ASSERT_NE(idleRuntime, nullptr);
    const base::Time last = idle->RuntimeState().first;
    r.CleanupIdleSessions(last + c.idle);
    EXPECT_EQ(idleRuntime->roadsEnded, 0) << "idle no longer than the limit";
    r.CleanupIdleSessions(last + c.idle + seconds(1));
    EXPECT_EQ(idleRuntime->roadsEnded, 1);
    EXPECT_EQ(r.Registry()->Get("idle"), idleRuntime) << "the runtime itself is kept";
    EXPECT_EQ(idleRuntime->closes, 0);
    EXPECT_EQ(busyRuntime->roadsEnded, 0) << "a session with a run in progress keeps its roads";
    EXPECT_OK(r.Close());
  }
}

// When a turn does not fit the open files, the sessions with no run in progress end their host
// roads, those idle longest first, until what they kept frees as much as the turn wants; a busy
// session keeps its roads, and the runtimes themselves are kept.
TEST_F(RunnerTest, EndingIdleHostRoadsForATurnEndsThoseIdleLongestFirstUntilEnoughIsFreed) {
  SessionAgentRunner r(options());
  // Idle for 30, 20 and 10 minutes; busy idle longest but with a run in progress.
  auto rt = idleSessions(r, {{"b", 20}, {"a", 30}, {"c", 10}, {"busy", 40}},
                         [](recordingManager& m) { m.kept.Set(4); });
  ASSERT_EQ(rt.size(), 4u);
  auto ended = [&] {
    std::string out;
    for (const auto& [id, m] : rt) out += m->roadsEnded > 0 ? id : "";
    return out;
  };
  const int64_t before = base::KeptDescriptors();
  EXPECT_EQ(r.EndIdleHostRoadsFor(6), 8);
  EXPECT_EQ(ended(), "ab");
  EXPECT_EQ(base::KeptDescriptors(), before - 8);
  // What is left idle frees what it keeps; roads ended already free nothing more.
  EXPECT_EQ(r.EndIdleHostRoadsFor(100), 4);
  EXPECT_EQ(ended(), "abc");
  EXPECT_EQ(r.EndIdleHostRoadsFor(100), 0);
  for (const auto& [id, m] : rt) {
    EXPECT_EQ(r.Registry()->Get(id), m) << id;
    EXPECT_EQ(m->closes, 0) << id;
  }
  EXPECT_OK(r.Close());
}

// When the idle sessions' helpers free too little for a turn, their idle Python workers are ended
// next, those idle longest first, until enough is freed; the helpers go first, and a busy session
// keeps both.
TEST_F(RunnerTest, EndingForATurnEndsIdlePythonWorkersOnceTheHelpersFreeTooLittle) {
  SessionAgentRunner r(options());
  auto rt = idleSessions(r, {{"b", 20}, {"a", 30}, {"c", 10}, {"busy", 40}}, [](recordingManager& m) {
    m.kept.Set(2);
    m.workers[0].Set(3);
    m.workers[1].Set(1);
  });
  ASSERT_EQ(rt.size(), 4u);
  auto ended = [&](auto held) {
    std::string out;
    for (const auto& [id, m] : rt) out += held(*m) == 0 ? id : "";
    return out;
  };
  auto helpers = [](recordingManager& m) { return m.kept.Count(); };
  auto workers = [](recordingManager& m) { return m.workers[0].Count() + m.workers[1].Count(); };
  const int64_t before = base::KeptDescriptors();
  EXPECT_EQ(r.EndIdleHostRoadsFor(4), 4);
  EXPECT_EQ(ended(helpers), "ab");
  EXPECT_EQ(ended(workers), "") << "the helpers freed enough";
  EXPECT_EQ(r.EndIdleHostRoadsFor(8), 10);
  EXPECT_EQ(ended(helpers), "abc");
  EXPECT_EQ(ended(workers), "ab");
  EXPECT_EQ(r.EndIdleHostRoadsFor(100), 4);
  EXPECT_EQ(ended(workers), "abc");
  EXPECT_EQ(r.EndIdleHostRoadsFor(100), 0);
  EXPECT_EQ(base::KeptDescriptors(), before - 18);
  EXPECT_EQ(rt["busy"]->roadsEnded, 0);
  for (const auto& [id, m] : rt) EXPECT_EQ(m->closes, 0) << id;
  EXPECT_OK(r.Close());
}

TEST_F(RunnerTest, IdleCleanupRetiresOnlyRuntimesIdleLongerThanFifteenMinutes) {
  auto idle = newSession("idle");
  auto exact = newSession("exact");
  auto busy = newSession("busy");
  SessionAgentRunner r(options());
  for (auto id : {"idle", "exact", "busy", "unknown"}) ASSERT_OK(r.EnsureSession(ctx, id, "r"));
  busy->SetRunInProgress(true);
  base::Time last = std::max({idle->RuntimeState().first, exact->RuntimeState().first, busy->RuntimeState().first});
  exact->touchRuntime();
  base::Time exactLast = exact->RuntimeState().first;
  // The idle session was used before exact; at exactLast + 900 s, exact is kept and idle is not
  // (unless both were touched in the same instant, which the table below does not rely on).
  r.CleanupIdleSessions(exactLast + seconds(900));
  EXPECT_NE(r.Registry()->Get("exact"), nullptr);
  EXPECT_NE(r.Registry()->Get("busy"), nullptr);
  r.CleanupIdleSessions(std::max(last, exactLast) + seconds(901));
  EXPECT_EQ(r.Registry()->Get("idle"), nullptr);
  EXPECT_EQ(r.Registry()->Get("exact"), nullptr);
  EXPECT_NE(r.Registry()->Get("busy"), nullptr) << "a session with a run in progress is never retired";
  EXPECT_NE(r.Registry()->Get("unknown"), nullptr) << "a session the registry does not know is never retired";
  for (const auto& m : built) {
    if (m != r.Registry()->Get("busy") && m != r.Registry()->Get("unknown")) {
      EXPECT_EQ(m->closes, 1);
    }
  }
}

TEST_F(RunnerTest, CloseWaitsForAnIdlePassAndReportsWhatItFailedToClose) {
  auto idle = newSession("s1");
  SessionAgentRunner r(options());
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r1"));
  testsupport::Gate closing, release;
  built[0]->closeErr = base::New("worker stuck");
  built[0]->beforeClose = [&] {
    closing.Open();
    EXPECT_TRUE(release.Wait());
  };
  std::thread pass([&] { r.CleanupIdleSessions(idle->RuntimeState().first + seconds(901)); });
  ASSERT_TRUE(closing.Wait());
  base::Error closed;
  std::thread closer([&] { closed = r.Close(); });
  release.Open();
  pass.join();
  closer.join();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed.Text(), "worker stuck");
}

// A runtime registered under the session's id while the runner builds one is replaced: it is
// closed, and its handles join the runner's, instead of living on unowned.
TEST_F(RunnerTest, AReplacedRuntimeIsClosedAndItsHandlesKept) {
  newSession("s1");
  auto registry = std::make_shared<SessionRuntimeRegistry>();
  auto meanwhile = std::make_shared<recordingManager>();
  meanwhile->handles = {testing::NewFuncHandle("python:s1")};
  auto o = options();
  o.Registry = registry;
  o.Parts = std::make_shared<testing::FuncParts>([&](const SessionRuntimeSetup&) {
    EXPECT_FALSE(registry->Put("s1", meanwhile)) << "nothing was registered yet";
    return std::make_shared<recordingManager>();
  });
  SessionAgentRunner r(o);
  auto got = r.EnsureSession(ctx, "s1", "r1");
  ASSERT_OK(got);
  EXPECT_NE(*got, meanwhile);
  EXPECT_EQ(registry->Get("s1"), *got);
  EXPECT_EQ(meanwhile->closes, 1);
  auto handles = r.Cleanup();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0]->Key(), "python:s1");
}

TEST_F(RunnerTest, RemovedRuntimesHandOverTheirHandles) {
  newSession("s1");
  auto o = options();
  auto parts = std::static_pointer_cast<testing::FuncParts>(o.Parts);
  SessionAgentRunner r(o);
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r1"));
  built[0]->handles = {testing::NewFuncHandle("proc:9")};
  ASSERT_OK(r.RemoveSessionRuntime("s1"));
  EXPECT_EQ(built[0]->closes, 1);
  auto handles = r.Cleanup();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0]->Key(), "proc:9");
  // What the parts keep of the session across its runtimes goes with it.
  EXPECT_EQ(parts->Removed(), std::vector<std::string>{"s1"});
}

// A removed session leaves nothing of its sandbox on disk, live runtime or not: its folder (with
// the session's own /tmp, in which a confined command may have left a link out) and its record of
// what the sandbox held go; what a link there names stays, and another session's folder stays.
TEST_F(RunnerTest, ARemovedSessionsSandboxFolderAndRecordGoWithoutFollowingLinks) {
  const std::string data = tmp.Join("data");
  const std::string outside = tmp.Join("outside.txt");
  ASSERT_OK(base::fs::WriteFile(outside, "kept"));
  auto plant = [&](const std::string& id) {
    const std::string dir = ConfinedSessionDir(data, id);
    EXPECT_OK(base::fs::MkdirAll(dir + "/tmp/deep", 0700));
    EXPECT_OK(base::fs::WriteFile(dir + "/tmp/deep/note.txt", "left by a command"));
    EXPECT_OK(base::fs::Symlink(outside, dir + "/tmp/link-out"));
    EXPECT_OK(base::fs::Symlink(tmp.path(), dir + "/tmp/dir-out"));
    const std::string record = HeldRepositoriesRecord(data, id);
    EXPECT_OK(base::fs::MkdirAll(base::fs::Dir(record), 0700));
    EXPECT_OK(base::fs::WriteFile(record, R"({"version":1,"held":[]})"));
  };
  for (const char* id : {"s1", "s2", "s3"}) plant(id);
  newSession("s1");
  SessionAgentRunner r(options());
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r1"));
  ASSERT_OK(r.RemoveSessionRuntime("s1"));  // a live runtime, closed first
  EXPECT_EQ(built[0]->closes, 1);
  ASSERT_OK(r.RemoveSessionRuntime("s3"));  // none live: after a restart, say
  for (const char* id : {"s1", "s3"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(base::fs::Exists(ConfinedSessionDir(data, id)));
    EXPECT_FALSE(base::fs::Exists(HeldRepositoriesRecord(data, id)));
  }
  EXPECT_TRUE(base::fs::Exists(ConfinedSessionDir(data, "s2") + "/tmp/deep/note.txt"));
  EXPECT_TRUE(base::fs::Exists(HeldRepositoriesRecord(data, "s2")));
  auto kept = base::fs::ReadFile(outside);
  ASSERT_OK(kept);
  EXPECT_EQ(*kept, "kept");
}

// CloseAll closes the runtimes side by side: each close below waits until all have begun. One
// registered while they close stays registered and open.
TEST(SessionRuntimeRegistryTest, CloseAllClosesSideBySideAndKeepsLaterRuntimes) {
  SessionRuntimeRegistry reg;
  constexpr int n = 3;
  std::atomic<int> begun = 0;
  testsupport::Gate allBegun;
  auto late = std::make_shared<recordingManager>();
  std::vector<std::shared_ptr<recordingManager>> ms;
  for (int i = 0; i < n; ++i) {
    auto m = std::make_shared<recordingManager>();
    m->closeErr = base::New("close " + std::to_string(i));
    m->handles = {testing::NewFuncHandle("proc:" + std::to_string(i))};
    m->beforeClose = [&, i] {
      if (++begun == n) {
        reg.Put("late", late);
        allBegun.Open();
      }
      EXPECT_TRUE(allBegun.Wait(testsupport::kWaitBound)) << "closes ran one after the other, " << i;
    };
    EXPECT_FALSE(reg.Put("s" + std::to_string(i), m));
    ms.push_back(m);
  }
  auto [err, handles] = reg.CloseAll();
  EXPECT_EQ(err.Text(), "close 0\nclose 1\nclose 2");
  EXPECT_EQ(handles.size(), 3u);
  for (const auto& m : ms) EXPECT_EQ(m->closes, 1);
  EXPECT_EQ(reg.SessionIDs(), std::vector<std::string>{"late"});
  EXPECT_EQ(late->closes, 0);
}

TEST_F(RunnerTest, CloseRunsOnceAndCleanupHandsTheHandlesOutOnce) {
  newSession("s1");
  SessionAgentRunner r(options());
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r1"));
  built[0]->closeErr = base::Errorf("close: %w", ErrPythonWorkerTerminationUnconfirmed);
  built[0]->handles = {testing::NewFuncHandle("proc:1")};
  base::Error first = r.Close();
  ASSERT_TRUE(first);
  EXPECT_TRUE(base::Is(first, ErrRuntimeShutdownCleanupUnconfirmed));
  EXPECT_TRUE(base::Is(first, ErrPythonWorkerTerminationUnconfirmed));
  EXPECT_EQ(first.Text(), "runtime shutdown cleanup is unconfirmed\nclose: python worker termination is unconfirmed");
  EXPECT_EQ(r.Close(), first);
  EXPECT_EQ(built[0]->closes, 1);
  EXPECT_EQ(r.Cleanup().size(), 1u);
  EXPECT_TRUE(r.Cleanup().empty());
  auto after = r.EnsureSession(ctx, "s1", "r2");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "session agent runner is closed");
  EXPECT_OK(r.RemoveSessionRuntime("s1"));
}

TEST_F(RunnerTest, TheRuntimeCollectionLoopEndsOnItsSixteenthEmptyTick) {
  newSession("s1");
  testsupport::Gate ended;
  std::atomic<int> endings = 0;
  auto o = options();
  o.OnRuntimeCollectionEnded = [&] {
    ++endings;
    ended.Open();
  };
  SessionAgentRunner r(o);
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r1"));
  EXPECT_OK(r.RemoveSessionRuntime("s1"));
  EXPECT_EQ(built[0]->closes, 1);
  // Two timers wait on the clock: the collection loop's and the supervisor's ticker. The loop
  // arms its next wait only once a pass has ended, so each step below is one pass.
  for (int i = 1; i <= 15; ++i) {
    ASSERT_TRUE(clock.BlockUntilWaiters(2)) << "tick " << i;
    clock.Advance(seconds(60));
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(2)) << "still running after 15 empty ticks";
  EXPECT_FALSE(ended.IsOpen());
  clock.Advance(seconds(60));
  ASSERT_TRUE(ended.Wait());
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r2"));  // a later run starts a new loop
  EXPECT_TRUE(clock.BlockUntilWaiters(2));
  EXPECT_EQ(endings, 1);
}

// warmupManager is a runtime whose operations, snapshots and pings are scripted.
class warmupManager final : public SessionContextManager,
                            public PythonWorkerSupervised,
                            public adk::extagent::common::SandboxStatusProvider {
 public:
  warmupManager() { OfferParts({.Python = this, .Sandbox = this}); }
  PythonWorkerSnapshot PythonWorkerSnapshotOf(PythonChannel) override { return {.State = "idle", .PID = pid}; }
  PythonIdleReapResult ReapIdlePythonWorker(base::Time, base::Duration idle, PythonChannel) override {
    std::lock_guard g(mu);
    ops.push_back(base::Sprintf("reap %d", int64_t(idle.count())));
    return {};
  }
  void SetPythonWorkerLifecycleObserver(PythonLifecycleObserver) override {}
  PythonPingResult TryPingPythonWorker(const base::Context&, PythonChannel) override { return ping; }
  void LoadHistory(const ContinuationHistory&) override {}
  void SetConnectorInfos(std::vector<sessions::ConnectorInfo>) override {}
  base::Error CloseWithError() override { return {}; }
  base::Error RunOperation(const base::Context&, std::string_view op, std::string_view args) override {
    std::lock_guard g(mu);
    ops.push_back(std::string(op) + " " + std::string(args));
    return opErr;
  }
  bool SandboxStatus(const base::Context&) override {
    if (onSandboxStatus) onSandboxStatus();
    return sandbox;
  }
  std::vector<std::string> Ops() {
    std::lock_guard g(mu);
    return ops;
  }
  std::mutex mu;
  std::vector<std::string> ops;
  base::Error opErr;
  int64_t pid = 42;
  PythonPingResult ping{.Responded = true};
  bool sandbox = false;
  std::function<void()> onSandboxStatus;
};

TEST(WarmupPythonWorker, StartsTheWorkerAndWantsAnAnswer) {
  struct tc {
    const char* name;
    base::Error opErr;
    int64_t pid;
    PythonPingResult ping;
    const char* err;  // empty: warmed
  } cases[] = {
      {"answered", {}, 42, {.Responded = true}, ""},
      {"busy counts as started", {}, 42, {.Skipped = true, .Reason = "busy"}, ""},
      {"operation failed", base::New("operator not configured: jupyter_exec"), 42, {}, "operator not configured: jupyter_exec"},
      {"no process", {}, 0, {.Responded = true}, "python worker did not start"},
      {"ping error", {}, 42, {.Err = base::New("eof")}, "python warmup ping: eof"},
      {"no answer", {}, 42, {.Skipped = true, .Reason = "stopped"}, "python warmup worker did not answer ping"},
  };
  for (const auto& c : cases) {
    warmupManager m;
    m.opErr = c.opErr;
    m.pid = c.pid;
    m.ping = c.ping;
    base::Error err = WarmupPythonWorker(base::Context::Background(), &m, "jupyter_exec");
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.name;
  }
  EXPECT_OK(WarmupPythonWorker(base::Context::Background(), nullptr, "jupyter_exec"));
}

TEST_F(RunnerTest, ANewRuntimeWarmsItsPythonWorkers) {
  struct tc {
    const char* name;
    std::string python, root;
    bool sandbox;
    std::vector<std::string> ops;
  } cases[] = {
      {"no python configured", "", "/py", true, {}},
      {"no runtime root", "/py/bin/python3", "", true, {}},
      {"sandbox unavailable", "/py/bin/python3", "/py", false, {R"(jupyter_exec {"code":"pass"})"}},
      {"both workers", "/py/bin/python3", "/py", true,
       {R"(jupyter_exec {"code":"pass"})", R"(python_exec_sandbox {"code":"pass"})"}},
  };
  for (const auto& c : cases) {
    cfg.Sandbox.PythonExecutablePath = c.python;
    cfg.Sandbox.PythonRuntimeRoot = c.root;
    auto m = std::make_shared<warmupManager>();
    m->sandbox = c.sandbox;
    auto o = options();
    o.Parts = std::make_shared<testing::FuncParts>([m](const SessionRuntimeSetup&) { return m; });
    SessionAgentRunner r(o);
    ASSERT_OK(r.EnsureSession(ctx, "s1", "r1"));
    EXPECT_OK(r.Close());  // waits for the warm-up
    EXPECT_EQ(m->Ops(), c.ops) << c.name;
  }
}

TEST_F(RunnerTest, OnlyTheLatestUsedSessionsKeepWarmedWorkers) {
  cfg.Sandbox.PythonExecutablePath = "/py/bin/python3";
  cfg.Sandbox.PythonRuntimeRoot = "/py";
  cfg.Sandbox.PythonWarmSessions = 2;
  std::map<std::string, std::shared_ptr<warmupManager>> managers;
  std::mutex mu;
  auto o = options();
  o.Parts = std::make_shared<testing::FuncParts>([&](const SessionRuntimeSetup& b) {
    auto m = std::make_shared<warmupManager>();
    std::lock_guard g(mu);
    managers[b.SessionID] = m;
    return m;
  });
  SessionAgentRunner r(o);
  const std::string warmed = R"(jupyter_exec {"code":"pass"})";
  const std::string reaped = "reap 0";  // both workers, idle for any time at all
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r1"));
  ASSERT_OK(r.EnsureSession(ctx, "s2", "r2"));
  ASSERT_OK(r.EnsureSession(ctx, "s1", "r3"));  // s1 used again: s2 is the oldest now
  ASSERT_OK(r.EnsureSession(ctx, "s3", "r4"));
  ASSERT_OK(r.EnsureSession(ctx, "s4", "r5"));
  EXPECT_OK(r.Close());  // waits for the warm-ups and what they retired
  // s1 and s2 may have been warmed before they fell out, never after: their workers are retired.
  for (const char* id : {"s1", "s2"}) {
    auto got = managers.at(id)->Ops();
    if (!got.empty() && got.front() == warmed) got.erase(got.begin());
    EXPECT_EQ(got, (std::vector<std::string>{reaped, reaped})) << id;
  }
  EXPECT_EQ(managers.at("s3")->Ops(), std::vector<std::string>{warmed});
  EXPECT_EQ(managers.at("s4")->Ops(), std::vector<std::string>{warmed});
}

TEST_F(RunnerTest, ASlowSandboxQuestionHoldsUpNoOtherSession) {
  cfg.Sandbox.PythonExecutablePath = "/py/bin/python3";
  cfg.Sandbox.PythonRuntimeRoot = "/py";
  testsupport::Gate asked, answer, otherEnsured;
  auto slow = std::make_shared<warmupManager>();
  slow->sandbox = true;
  slow->onSandboxStatus = [&] {
    asked.Open();
    EXPECT_TRUE(answer.Wait());
  };
  auto o = options();
  o.Parts = std::make_shared<testing::FuncParts>(
      [slow](const SessionRuntimeSetup& b) -> std::shared_ptr<SessionContextManager> {
        if (b.SessionID == "s1") return slow;
        return std::make_shared<warmupManager>();
      });
  SessionAgentRunner r(o);
  base::Result<std::shared_ptr<SessionContextManager>> first = nullptr, second = nullptr;
  {
    std::jthread one([&] { first = r.EnsureSession(ctx, "s1", "r1"); });
    ASSERT_TRUE(asked.Wait());
    std::jthread two([&] {
      second = r.EnsureSession(ctx, "s2", "r2");
      otherEnsured.Open();
    });
    EXPECT_TRUE(otherEnsured.Wait()) << "the other session waited for the sandbox question";
    answer.Open();
  }
  ASSERT_OK(first);
  EXPECT_EQ(*first, slow);
  ASSERT_OK(second);
  EXPECT_OK(r.Close());  // waits for the warm-ups
  // The answer, given after the lock was let go, still chose the workers to warm.
  EXPECT_EQ(slow->Ops(),
            (std::vector<std::string>{R"(jupyter_exec {"code":"pass"})", R"(python_exec_sandbox {"code":"pass"})"}));
}

struct policyCase {
  const char* name;
  std::string data;
  std::vector<std::string> tools;
  const char* reason;
};

class RunnerPolicyTest : public RunnerTest {
 protected:
  void SetUp() override {
    server.srv().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu);
      paths.push_back(req.path);
      queries.push_back(req.target.substr(req.target.find('?') + 1));
      cookies.push_back(req.get_header_value("Cookie"));
      res.set_content(answer, "application/json");
    });
    server.Start();
    cfg.RuntimeAPI.BaseURL = server.URL("");
    cfg.BackendAPI.XCCRegion = " eu ";
  }
  SessionAgentRunnerOptions signedIn() {
    auto o = options();
    o.Credential = [this]() -> std::shared_ptr<const serverapi::Credential> { return token ? credential : nullptr; };
    return o;
  }
  class cookie final : public serverapi::Credential {
   public:
    void AttachToRequest(rer_over::pkg::httpclient::Request& req) const override {
      req.Headers.Set("Cookie", "velo_sid=tok");
    }
  };
  rer_over::pkg::httpclient::testing::LocalServer server;
  std::string answer;
  std::vector<std::string> paths, queries, cookies;
  bool token = true;
  std::shared_ptr<const serverapi::Credential> credential = std::make_shared<cookie>();
};

TEST_F(RunnerPolicyTest, TheParallelToolsPolicyIsFetchedOnceWithTheCredentialAndRegion) {
  answer = R"({"v7code":0,"result":"ok","data":{"enabled":true,"version":1,"tools":["read","grep"]}})";
  SessionAgentRunner r(signedIn());
  std::vector<std::string> got;
  std::string logged = testsupport::CaptureLog([&] { got = r.ParallelToolsPolicyForRun(ctx); });
  EXPECT_EQ(got, (std::vector<std::string>{"read", "grep"}));
  EXPECT_EQ(r.ParallelToolsPolicyForRun(ctx), got);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], "/api/smartdesk/v1/agent/parallel-tools/policy");
  EXPECT_EQ(queries[0], "x_cc_region=eu");
  EXPECT_EQ(cookies[0], "velo_sid=tok");
  EXPECT_NE(logged.find(R"("msg":"parallel tools policy resolved")"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"("mode":"parallel")"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"("tools":"read,grep")"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"("serial_reason":"")"), std::string::npos) << logged;
}

TEST_F(RunnerPolicyTest, UnusablePoliciesRunSeriallyAndSayWhy) {
  const policyCase cases[] = {
      {"version 2", R"({"v7code":0,"result":"ok","data":{"enabled":true,"version":2,"tools":["a"]}})", {},
       "version_unsupported"},
      {"disabled", R"({"v7code":0,"result":"ok","data":{"enabled":false,"version":2,"tools":["a"]}})", {},
       "policy_disabled"},
      {"empty", R"({"v7code":0,"result":"ok","data":{"enabled":true,"version":1,"tools":[]}})", {}, "empty_tools"},
      {"failed", R"({"v7code":10001,"result":"error","msg":"no"})", {}, "fetch_failed"},
  };
  for (const auto& c : cases) {
    answer = c.data;
    SessionAgentRunner r(signedIn());
    std::vector<std::string> got;
    std::string logged = testsupport::CaptureLog([&] { got = r.ParallelToolsPolicyForRun(ctx); });
    EXPECT_EQ(got, c.tools) << c.name;
    EXPECT_NE(logged.find(std::string(R"("serial_reason":")") + c.reason + "\""), std::string::npos)
        << c.name << ": " << logged;
    EXPECT_NE(logged.find(R"("mode":"serial")"), std::string::npos) << c.name;
  }
}

TEST_F(RunnerPolicyTest, NoCredentialNoFetchAndTheFirstRunAfterSignInFetches) {
  answer = R"({"v7code":0,"result":"ok","data":{"enabled":true,"version":1,"tools":["a"]}})";
  token = false;
  SessionAgentRunner r(signedIn());
  std::string logged = testsupport::CaptureLog([&] { EXPECT_TRUE(r.ParallelToolsPolicyForRun(ctx).empty()); });
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(logged.find("parallel tools policy resolved"), std::string::npos);
  token = true;
  EXPECT_EQ(r.ParallelToolsPolicyForRun(ctx), std::vector<std::string>{"a"});
  EXPECT_EQ(paths.size(), 1u);
}

TEST_F(RunnerPolicyTest, TheRunsCancellationDoesNotAbortThePolicyFetch) {
  auto o = signedIn();
  base::Error fetchCtxErr = base::New("not fetched");
  o.ParallelPolicyFetch = [&](const base::Context& c) -> base::Result<serverapi::ParallelToolsPolicy> {
    fetchCtxErr = c.Err();
    return serverapi::ParallelToolsPolicy{.Enabled = true, .Version = 1, .Tools = {"read"}};
  };
  SessionAgentRunner r(o);
  auto [runCtx, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_EQ(r.ParallelToolsPolicyForRun(runCtx), std::vector<std::string>{"read"});
  EXPECT_OK(fetchCtxErr);
}

TEST_F(RunnerPolicyTest, TraceConfigVersionOneReachesTheClientTracerOnce) {
  answer = R"({"v7code":0,"result":"ok","data":{"version":1,"service_name":"svc","envelope_public_key_pem":"K",)"
           R"("envelope_iv":"I","flush_interval":"5s","max_retries":2,"spill_max_bytes":7}})";
  std::vector<tracing::TracingServerConfig> applied;
  auto o = signedIn();
  o.TracingPending = [] { return true; };
  o.ApplyTracing = [&](const tracing::TracingServerConfig& c) {
    applied.push_back(c);
    return true;
  };
  SessionAgentRunner r(o);
  r.EnsureClientTracingConfig(ctx);
  r.EnsureClientTracingConfig(ctx);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(paths, std::vector<std::string>{"/api/smartdesk/v1/trace/config"});
  EXPECT_EQ(applied[0].ServiceName, "svc");
  EXPECT_EQ(applied[0].Envelope, (tracing::TracingEnvelope{"K", "I"}));
  EXPECT_EQ(applied[0].FlushInterval, "5s");
  EXPECT_EQ(applied[0].MaxRetries, std::optional<int64_t>(2));
  EXPECT_EQ(applied[0].SpillMaxBytes, 7);

  answer = R"({"v7code":0,"result":"ok","data":{"version":2}})";
  SessionAgentRunner other(o);
  std::string logged = testsupport::CaptureLog([&] { other.EnsureClientTracingConfig(ctx); });
  EXPECT_EQ(applied.size(), 1u);
  EXPECT_NE(logged.find("client tracing config: unsupported version; tracing stays disabled"), std::string::npos)
      << logged;
}

// What every run of the account reads is asked as soon as the account is signed in, each once for
// the runner and each beside the others, with the trace configuration: a run then asks nothing.
TEST_F(RunnerPolicyTest, ThePrewarmAsksTheAccountsSettingsOnceACredentialArrives) {
  std::atomic<bool> signedInNow = false;
  std::atomic<int> policies{0}, sources{0}, traces{0}, warms{0};
  testsupport::Gate policyAsked, sourcesAsked, traceAsked, warmed;
  auto o = signedIn();
  o.Credential = [&]() -> std::shared_ptr<const serverapi::Credential> {
    return signedInNow ? credential : nullptr;
  };
  o.TracingPending = [] { return true; };
  o.ApplyTracing = [](const tracing::TracingServerConfig&) { return true; };
  o.ParallelPolicyFetch = [&](const base::Context&) -> base::Result<serverapi::ParallelToolsPolicy> {
    ++policies;
    policyAsked.Open();
    return serverapi::ParallelToolsPolicy{.Enabled = true, .Version = 1, .Tools = {"read"}};
  };
  o.DataSourcesFetch = [&](const base::Context&) -> base::Result<serverapi::SearchDataSources> {
    ++sources;
    sourcesAsked.Open();
    return serverapi::SearchDataSources{.Academic = true};
  };
  o.TraceConfigFetch = [&](const base::Context&) -> base::Result<serverapi::TraceConfig> {
    ++traces;
    traceAsked.Open();
    return serverapi::TraceConfig{.Version = 1, .EnvelopePublicKeyPEM = "K", .EnvelopeIV = "I"};
  };
  o.AccountWarmers = {[&](const base::Context&) {
    ++warms;
    warmed.Open();
  }};
  SessionAgentRunner r(o);
  base::Chan<std::monostate> changes(1);
  r.StartAccountPrewarm(changes);
  EXPECT_FALSE(r.DataSources()->Known());
  signedInNow = true;
  ASSERT_FALSE(changes.Send(ctx, std::monostate{}));
  ASSERT_TRUE(policyAsked.Wait());
  ASSERT_TRUE(sourcesAsked.Wait());
  ASSERT_TRUE(traceAsked.Wait());
  ASSERT_TRUE(warmed.Wait());
  EXPECT_EQ(r.ParallelToolsPolicyForRun(ctx), std::vector<std::string>{"read"});
  auto flags = r.DataSources()->Get(ctx);
  ASSERT_OK(flags);
  EXPECT_EQ(*flags, (DataSourceFlags{.Academic = true}));
  ASSERT_FALSE(changes.Send(ctx, std::monostate{}));  // a later change asks nothing more
  EXPECT_OK(r.Close());
  EXPECT_EQ(policies, 1);
  EXPECT_EQ(sources, 1);
  EXPECT_EQ(traces, 1);
  EXPECT_EQ(warms, 1);
  std::lock_guard g(mu);
  EXPECT_TRUE(paths.empty());
}

// A run that comes while the account's question is under way waits for that answer instead of
// asking again, for no longer than its own context lasts.
TEST_F(RunnerPolicyTest, ARunWaitsForTheAccountsQuestionUnderWayWithinItsContext) {
  std::atomic<int> policies{0}, sources{0};
  testsupport::Gate asked, answer;
  auto o = signedIn();
  o.ParallelPolicyFetch = [&](const base::Context&) -> base::Result<serverapi::ParallelToolsPolicy> {
    ++policies;
    asked.Open();
    EXPECT_TRUE(answer.Wait());
    return serverapi::ParallelToolsPolicy{.Enabled = true, .Version = 1, .Tools = {"read"}};
  };
  o.DataSourcesFetch = [&](const base::Context&) -> base::Result<serverapi::SearchDataSources> {
    ++sources;
    EXPECT_TRUE(answer.Wait());
    if (sources == 1) return std::unexpected(base::New("backend down"));
    return serverapi::SearchDataSources{.Macro = true};
  };
  SessionAgentRunner r(o);
  base::Chan<std::monostate> changes(1);
  r.StartAccountPrewarm(changes);
  ASSERT_TRUE(asked.Wait());
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(r.ParallelToolsPolicyForRun(ended).empty()) << "a run that ended meanwhile runs serially";
  std::vector<std::string> got;
  std::thread run([&] { got = r.ParallelToolsPolicyForRun(ctx); });
  answer.Open();
  run.join();
  EXPECT_EQ(got, std::vector<std::string>{"read"});
  EXPECT_EQ(policies, 1) << "the runs waited for the account's question";
  // A failed question of the data sources is asked again by the next session that needs them.
  auto first = r.DataSources()->Get(ctx);
  auto again = first ? first : r.DataSources()->Get(ctx);
  ASSERT_OK(again);
  EXPECT_TRUE(again->Macro);
  EXPECT_EQ(sources, 2);
  EXPECT_OK(r.Close());
}

TEST(PythonWorkerSupervisorConfigFor, TakesTheSandboxSettings) {
  Config cfg;
  cfg.Sandbox.PythonWorkerIdleReclaimSeconds = 60;
  cfg.Sandbox.PythonWorkerSupervisorTickSeconds = -1;
  cfg.Sandbox.PythonWorkerPingTimeoutSeconds = 5;
  cfg.Sandbox.PythonMemoryAdmissionThresholdMB = 2;
  auto got = PythonWorkerSupervisorConfigFor(&cfg);
  EXPECT_EQ(got.IdleTimeout, seconds(60));
  EXPECT_EQ(got.TickInterval, base::Duration::zero());
  EXPECT_EQ(got.PingTimeout, seconds(5));
  EXPECT_EQ(got.MemoryThreshold, 2u << 20);
  EXPECT_EQ(got.MemoryCacheTTL, seconds(30)) << "the setting's default";
  EXPECT_EQ(PythonWorkerSupervisorConfigFor(nullptr).IdleTimeout, base::Duration::zero());
}

}  // namespace
}  // namespace quillo::core::runs
