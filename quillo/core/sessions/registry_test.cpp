// The runtime session registry: creating and binding sessions, their refresh rules, listing,
// eviction and clearing with their metrics, and the run-event writes that go through the
// per-session persistence cursor (with the IM compaction commit that only lands when nothing else
// was written in between).
#include "quillo/core/sessions/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "quillo/core/store/memory_store.h"
#include "quillo/core/telemetry/recording_recorder.h"
#include "testsupport/ok.h"

namespace quillo::core::sessions {
namespace {

// writeLogStore is an in-memory store that notes the group operations it is asked for and can be
// made to fail its appends.
class writeLogStore : public store::InMemoryConversationStore {
 public:
  base::Error BeginGroup(const base::Context& ctx, const std::string& s, const std::string& g) override {
    note("begin " + g);
    return InMemoryConversationStore::BeginGroup(ctx, s, g);
  }
  base::Error AppendEvent(const base::Context& ctx, const std::string& s, const std::string& g,
                          const store::EventRecord& rec) override {
    if (failAppends) return base::New("disk full");
    note("append " + rec.EventType);
    return InMemoryConversationStore::AppendEvent(ctx, s, g, rec);
  }
  base::Error CommitGroup(const base::Context& ctx, const std::string& s, const std::string& g,
                          const store::EventRecord& rec) override {
    note("commit " + rec.EventType);
    return InMemoryConversationStore::CommitGroup(ctx, s, g, rec);
  }
  base::Error AbortGroup(const base::Context& ctx, const std::string& s, const std::string& g) override {
    note("abort " + g);
    return InMemoryConversationStore::AbortGroup(ctx, s, g);
  }
  std::vector<std::string> Ops() {
    std::lock_guard g(mu);
    return ops;
  }
  bool failAppends = false;

 private:
  void note(std::string op) {
    std::lock_guard g(mu);
    ops.push_back(std::move(op));
  }
  std::mutex mu;
  std::vector<std::string> ops;
};

class fixedSessionIDs : public idgen::SessionIDGenerator {
 public:
  explicit fixedSessionIDs(base::Result<std::string> id) : id_(std::move(id)) {}
  base::Result<std::string> NewSessionID() override { return id_; }

 private:
  base::Result<std::string> id_;
};

store::Session storedSession(std::string id, std::string type = "tandem_client") {
  store::Session s;
  s.ID = std::move(id);
  s.Title = "stored title";
  s.Type = std::move(type);
  s.CreatorID = "u1";
  s.UpdatedAt = 1700000000000;
  s.CreatedAt = 1690000000000;
  s.Extra = R"({"k":1})";
  return s;
}

SessionStartRequest startRequest(std::string id) {
  SessionStartRequest r;
  r.SessionID = std::move(id);
  return r;
}

uint64_t versionOf(RuntimeSessionRegistry& reg, const std::string& id) {
  auto c = reg.persistenceCursor(id).value();
  std::lock_guard g(c->mu);
  return c->version;
}

TEST(RuntimeSessionRegistryCreate, MintsAUUIDAppliesDefaultsAndReusesARegisteredID) {
  RuntimeSessionRegistry reg;
  auto rec = std::make_shared<telemetry::RecordingRecorder>();
  reg.SetTelemetryRecorder(rec);
  SessionStartRequest req;
  req.SessionType = std::string(SessionTypeIMClient);
  req.WorkspaceDir = "/desk";
  req.UserID = "u7";
  req.CCRegion = "eu";
  auto s = reg.Create(req);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  const Session& got = **s;
  EXPECT_EQ(got.SessionID.size(), 36u);
  EXPECT_EQ(got.CurrentTitle(), "新任务");
  EXPECT_EQ(got.Agent, "quilloperch");
  EXPECT_EQ(got.ClientType, "local_tui");
  EXPECT_EQ(got.Language, "zh");
  EXPECT_EQ(got.DesktopWorkspaceDir(), "/desk");
  EXPECT_EQ(got.pythonRuntimeContext(), (std::pair<std::string, std::string>{"u7", "eu"}));
  EXPECT_EQ(rec->Lines(),
            (std::vector<std::string>{"counter app_server_runtime_sessions_total create requested"}));

  // The same id again: the registered session, refreshed, and no metric.
  SessionStartRequest again = startRequest(got.SessionID);
  again.Title = "ignored";
  again.TraceID = "t2";
  auto same = reg.Create(again);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *s);
  EXPECT_EQ(got.CurrentTitle(), "新任务");
  EXPECT_EQ(got.TraceID(), "t2");
  EXPECT_EQ(got.pythonRuntimeContext(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_TRUE(rec->Lines().empty());

  // A non-IM session has no desktop workspace.
  SessionStartRequest plain;
  plain.WorkspaceDir = "/w";
  auto p = reg.Create(plain).value();
  EXPECT_EQ(p->SessionType, "tandem_client");
  EXPECT_EQ(p->DesktopWorkspaceDir(), "");
  EXPECT_EQ(p->CurrentWorkspaceDir(), "/w");
}

TEST(RuntimeSessionRegistryCreate, IDSourceFailures) {
  struct tc {
    const char* name;
    base::Result<std::string> minted;
    const char* want;
  } cases[] = {
      {"empty", std::string(), "session ID generation failed: generator returned an empty ID"},
      {"error", std::unexpected(base::New("no entropy")), "session ID generation failed: no entropy"},
  };
  for (auto& c : cases) {
    RuntimeSessionRegistry reg;
    ASSERT_OK(reg.SetSessionIDGenerator(std::make_shared<fixedSessionIDs>(c.minted)));
    auto s = reg.Create(SessionStartRequest{});
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
    EXPECT_TRUE(base::Is(s.error(), ErrSessionIDGeneration)) << c.name;
    EXPECT_EQ(reg.Len(), 0u) << c.name;
  }
  RuntimeSessionRegistry reg;
  EXPECT_EQ(reg.SetSessionIDGenerator(nullptr).Text(), "session ID generator must not be nil");
}

TEST(RuntimeSessionRegistryBind, ASecondBindReturnsTheSameSessionAndRefreshesOnlyWhatItMay) {
  RuntimeSessionRegistry reg;
  auto rec = std::make_shared<telemetry::RecordingRecorder>();
  reg.SetTelemetryRecorder(rec);
  store::Session stored = storedSession("s1");
  stored.Membership = "pro";
  SessionStartRequest first = startRequest("s1");
  first.WorkspaceDir = "/first";
  first.BuiltinSkillsDir = " /skills ";
  first.TraceID = "t1";
  first.Agent = "helper";
  auto a = reg.BindRuntimeSession(&stored, first);
  ASSERT_TRUE(a.has_value());
  const Session& s = **a;
  EXPECT_EQ(s.CurrentTitle(), "stored title");
  EXPECT_EQ(s.CreatorID, "u1");
  EXPECT_EQ(s.Extra, R"({"k":1})");
  EXPECT_EQ(s.SessionID, "s1");
  EXPECT_EQ(s.SessionType, "tandem_client");
  EXPECT_EQ(s.CreatedAt, stored.CreatedAt);
  EXPECT_EQ(s.CurrentMembership(), "");  // set by a run's preparation, not by binding
  EXPECT_EQ(s.Agent, "helper");
  EXPECT_EQ(s.BuiltinSkillsDir, "/skills");
  EXPECT_EQ(s.CacheExpireLastUpdate(), base::FromUnixMilli(stored.UpdatedAt));

  SessionStartRequest second = startRequest("s1");
  second.WorkspaceDir = "/second";
  second.UserID = "u2";
  protocol::SessionEnvironment env;
  env.Connectors = {{.ID = "c1", .Name = "Mail", .Type = "official", .AuthType = " cli "},
                    {.ID = "c2", .Name = "Builtin", .Type = "builtin"},
                    {.ID = "c3", .Name = "", .Type = "custom"},
                    {.ID = "c4", .Name = "Files", .Type = "custom", .AuthType = "local"},
                    {.ID = "c5", .Name = "Other", .Type = "custom", .AuthType = "oauth"}};
  second.Env = env;
  auto b = reg.BindRuntimeSession(&stored, second);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(s.CurrentWorkspaceDir(), "/first");  // a non-IM session keeps its first paths
  EXPECT_EQ(s.TraceID(), "t1");                  // no trace id in the request: kept
  EXPECT_EQ(s.pythonRuntimeContext().first, "u2");
  auto conns = s.CurrentConnectors();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(conns[0].ID, "c1");
  EXPECT_EQ(conns[0].Kind, "cli_skill");
  EXPECT_EQ(conns[1].Kind, "local");
  EXPECT_EQ(conns[2].Kind, "");
  EXPECT_EQ(rec->Lines(),
            (std::vector<std::string>{"counter app_server_runtime_sessions_total restore requested"}));

  auto missing = reg.BindRuntimeSession(nullptr, startRequest("gone"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "session not found: gone");
}

TEST(RuntimeSessionRegistryBind, AnIMSessionBoundWithoutPathsTakesTheFirstPathsItIsGiven) {
  RuntimeSessionRegistry reg;
  const store::Session im = storedSession("im", std::string(SessionTypeGroupChat));
  auto s = reg.BindRuntimeSession(&im, startRequest("im")).value();
  EXPECT_EQ(s->DesktopWorkspaceDir(), "");

  SessionStartRequest withPaths = startRequest("im");
  withPaths.WorkspaceDir = "/desk";
  withPaths.UserSkillsDir = "/us";
  ASSERT_TRUE(reg.BindRuntimeSession(&im, withPaths).has_value());
  EXPECT_EQ(s->CurrentWorkspaceDir(), "/desk");
  EXPECT_EQ(s->DesktopWorkspaceDir(), "/desk");
  EXPECT_EQ(s->UserSkillsDir, "/us");

  // Once it has paths, later binds keep them.
  SessionStartRequest later = startRequest("im");
  later.WorkspaceDir = "/elsewhere";
  ASSERT_TRUE(reg.BindRuntimeSession(&im, later).has_value());
  EXPECT_EQ(s->CurrentWorkspaceDir(), "/desk");
}

TEST(RuntimeSessionRegistryBind, ConcurrentBindsOfOneIDShareOneSession) {
  RuntimeSessionRegistry reg;
  const store::Session stored = storedSession("s1");
  std::vector<std::shared_ptr<Session>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = reg.BindRuntimeSession(&stored, startRequest("s1")).value(); });
  for (auto& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(reg.Len(), 1u);
}

TEST(RuntimeSessionRegistryList, NewestFirstWithOffsetAndLimit) {
  RuntimeSessionRegistry reg;
  for (int i = 0; i < 6; ++i) {
    auto s = reg.Create(startRequest("s" + std::to_string(i))).value();
    std::unique_lock g(s->mu);
    s->ActiveAt = base::FromUnixMilli(1000 + i);
  }
  auto ids = [](const std::vector<std::shared_ptr<Session>>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s->SessionID);
    return out;
  };
  EXPECT_EQ(ids(reg.List(0, 0)), (std::vector<std::string>{"s5", "s4", "s3", "s2", "s1", "s0"}));
  EXPECT_EQ(ids(reg.List(2, 5)), (std::vector<std::string>{"s0"}));
  EXPECT_EQ(ids(reg.List(2, 1)), (std::vector<std::string>{"s4", "s3"}));
  EXPECT_TRUE(reg.List(1, 6).empty());
}

TEST(RuntimeSessionRegistryLifecycle, EvictAndClearDropSessionsCountThemAndForgetCursorsOnClear) {
  RuntimeSessionRegistry reg;
  auto rec = std::make_shared<telemetry::RecordingRecorder>();
  auto a = reg.Create(startRequest("a")).value();
  SessionStartRequest withUser = startRequest("b");
  withUser.UserID = "u";
  auto b = reg.Create(withUser).value();
  ASSERT_TRUE(reg.SaveRunEvent(base::Context::Background(), nullptr, "a", "1", RunUIEvent("run.start", "{}")).has_value());
  reg.SetTelemetryRecorder(rec);

  reg.EvictRuntimeSession("nobody");
  reg.EvictRuntimeSession("a");
  EXPECT_FALSE(reg.Get("a").has_value());
  EXPECT_EQ(versionOf(reg, "a"), 1u);  // the cursor outlives the eviction
  auto lines = rec->Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"counter app_server_runtime_sessions_total evict requested",
                                             "counter app_server_runtime_sessions_total evict requested",
                                             "histogram app_server_runtime_session_lifetime_seconds evict"}));

  reg.Clear();
  EXPECT_EQ(reg.Len(), 0u);
  EXPECT_EQ(b->pythonRuntimeContext().first, "");  // the worker identity goes with the session
  EXPECT_EQ(rec->Lines(),
            (std::vector<std::string>{"counter app_server_runtime_sessions_total shutdown shutdown",
                                      "histogram app_server_runtime_session_lifetime_seconds shutdown"}));
  EXPECT_EQ(versionOf(reg, "a"), 0u);
}

// A session is found by its id while registered, whatever was evicted or cleared around it, also
// when clears come while sessions are being registered (ids long enough to live outside the string).
TEST(RuntimeSessionRegistryLifecycle, SessionsRegisteredAroundEvictionsAndClearsAreFoundByTheirIDs) {
  RuntimeSessionRegistry reg;
  auto longID = [](int i) { return "0190f2c4-7a1b-7c3d-8e9f-" + std::to_string(100000000000 + i); };
  store::Session stored{.ID = longID(0), .Type = std::string(DefaultRuntimeSessionType)};
  auto first = reg.BindRuntimeSession(&stored, startRequest(stored.ID)).value();
  reg.EvictRuntimeSession(stored.ID);
  auto again = reg.BindRuntimeSession(&stored, startRequest(stored.ID)).value();
  EXPECT_NE(first, again);
  EXPECT_EQ(reg.Get(stored.ID).value(), again);
  reg.Clear();
  EXPECT_FALSE(reg.Get(stored.ID).has_value());
  auto afterClear = reg.Create(startRequest(stored.ID)).value();
  EXPECT_EQ(reg.Get(stored.ID).value(), afterClear);

  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 100; ++i) {
        const std::string id = longID(t * 1000 + i);
        auto s = reg.Create(startRequest(id));
        ASSERT_TRUE(s.has_value());
        if (auto got = reg.Get(id)) {  // a clear may have dropped it
          EXPECT_EQ((*got)->SessionID, id);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) reg.Clear();
  });
  threads.clear();
  for (const auto& s : reg.List(0, 0)) EXPECT_EQ(reg.Get(s->SessionID).value(), s);
}

TEST(RuntimeSessionRegistryConfig, ApplyRunConfigNormalisesAndSetsTheWorkspace) {
  RuntimeSessionRegistry reg;
  SessionStartRequest req = startRequest("s1");
  req.WorkspaceDir = "/kept";
  auto s = reg.Create(req).value();
  ASSERT_OK(reg.ApplyRunConfig("s1", SessionRunConfig{}));
  EXPECT_EQ(s->CurrentWorkspaceDir(), "/kept");

  SessionRunConfig cfg;
  cfg.Project = SessionProject{.ProjectID = "p1", .Workspaces = {{"/a/b/", true}, {"/c", false}}};
  ASSERT_OK(reg.ApplyRunConfig("s1", cfg));
  EXPECT_EQ(s->CurrentWorkspaceDir(), "/a/b");
  EXPECT_EQ(s->CurrentRunConfig().WorkSpaceDir, "/a/b");

  cfg.Project->Workspaces = {{"/a/b/", true}, {"/a/b", false}};
  EXPECT_EQ(reg.ApplyRunConfig("s1", cfg).Text(), "project workspace 1 duplicates path \"/a/b\"");
  EXPECT_EQ(reg.ApplyRunConfig("nope", SessionRunConfig{}).Text(), "session not found: nope");
}

TEST(RuntimeSessionState, AccessorRules) {
  Session s;
  s.releaseRuntime();
  EXPECT_FALSE(s.RuntimeState().second);
  s.retainRuntime();
  EXPECT_TRUE(s.RuntimeState().second);
  EXPECT_FALSE(s.RunState().second);
  s.releaseRuntime();
  s.releaseRuntime();
  EXPECT_FALSE(s.RuntimeState().second);

  {
    std::unique_lock g(s.mu);
    s.ActiveAt = base::FromUnixMilli(5);
  }
  s.SetPersistedUpdatedAt(base::Time{});
  EXPECT_EQ(s.CacheExpireLastUpdate(), base::FromUnixMilli(5));
  s.SetPersistedUpdatedAt(base::FromUnixMilli(9));
  s.SetPersistedUpdatedAt(base::Time{});
  EXPECT_EQ(s.CacheExpireLastUpdate(), base::FromUnixMilli(9));

  s.SetMembership("  pro \t");
  EXPECT_EQ(s.CurrentMembership(), "pro");

  sessions::Run run{.RunID = "1", .SessionID = "s", .Status = "completed"};
  s.SetLocalTerminalRun(run);
  run.Status = "changed";
  EXPECT_EQ(s.GetLocalTerminalRun()->Status, "completed");
  s.SetLocalTerminalRun(std::nullopt);
  EXPECT_FALSE(s.GetLocalTerminalRun().has_value());

  EXPECT_FALSE(lockSessionPersistence(&s).has_value());
  EXPECT_FALSE(lockSessionPersistence(nullptr).has_value());
}

TEST(RunEventPersistence, WritesCountInTheCursorOnlyWhenTheyLand) {
  RuntimeSessionRegistry reg;
  // Without a store a write still counts and returns the stored form.
  auto stored = reg.SaveRunEvent(base::Context::Background(), nullptr, "s1", "42", RunUIEvent("run.start", R"({"x":1})", 7));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Body, R"({"group_id":"42","id":"42","run_id":"42","x":1})");
  EXPECT_EQ(versionOf(reg, "s1"), 1u);

  auto st = std::make_shared<writeLogStore>();
  auto sid = st->StartSession(base::Context::Background(), store::StartSessionRequest{}).value().ID;
  ASSERT_OK(reg.BeginRunGroup(base::Context::Background(), st.get(), sid, "42"));
  st->failAppends = true;
  auto failed = reg.SaveRunEvent(base::Context::Background(), st.get(), sid, "42", RunUIEvent("component.start", "{}"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "disk full");
  EXPECT_EQ(versionOf(reg, sid), 0u);
  st->failAppends = false;

  ASSERT_TRUE(reg.SaveRunEventAt(base::Context::Background(), st.get(), sid, "42", RunUIEvent("component.start", "{}", 9), base::Time{}));
  ASSERT_TRUE(
      reg.SaveRunEventAt(base::Context::Background(), st.get(), sid, "42", RunUIEvent("component.end", "{}", 9), base::FromUnixMilli(77)));
  ASSERT_TRUE(reg.CommitRunGroup(base::Context::Background(), st.get(), sid, "42", RunUIEvent("run.end", "{}", 11)));
  EXPECT_EQ(versionOf(reg, sid), 3u);
  auto records = st->ReadContinuation(base::Context::Background(), sid).value();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].CreatedAt, 9);
  EXPECT_EQ(records[1].CreatedAt, 77);
  EXPECT_EQ(records[2].EventType, "run.end");
  EXPECT_EQ(records[2].GroupID, "42");

  auto bad = reg.SaveRunEvent(base::Context::Background(), nullptr, "", "42", RunUIEvent("run.start", "{}"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "session persistence requires a registry-attached cursor");
  EXPECT_EQ(reg.SaveRunEvent(base::Context::Background(), nullptr, "s1", "", RunUIEvent("run.start", "{}")).error().Text(),
            "normalize run event: empty run ID");
  EXPECT_EQ(reg.SaveRunEvent(base::Context::Background(), nullptr, "s1", "1", RunUIEvent("run.start", "[1]")).error().Text(),
            "normalize run event run.start: payload must be a JSON object");
}

// imCompaction prepares one registered session with a stored history, ready for a compaction.
struct imCompaction {
  RuntimeSessionRegistry reg;
  std::shared_ptr<writeLogStore> st = std::make_shared<writeLogStore>();
  std::string sid;
  std::shared_ptr<Session> session;

  imCompaction() {
    auto started = st->StartSession(base::Context::Background(), store::StartSessionRequest{}).value();
    sid = started.ID;
    session = reg.BindRuntimeSession(&started, startRequest(sid)).value();
    EXPECT_OK(reg.BeginRunGroup(base::Context::Background(), st.get(), sid, "5"));
    EXPECT_TRUE(reg.CommitRunGroup(base::Context::Background(), st.get(), sid, "5", RunUIEvent("run.end", "{}", 1)).has_value());
  }
  base::Result<bool> commit(const IMCompactSnapshot& snap, std::vector<RunUIEvent> further = {}) {
    return reg.CommitIMCompactGroupIfUnchanged(
        base::Context::Background(), st.get(), sid, snap.Session, snap.Cursor, snap.Version, "6",
        RunUIEvent("component.start", R"({"kind":"c_compact"})"),
        RunUIEvent("component.end", R"({"kind":"c_compact"})"), further);
  }
  size_t commits() {
    size_t n = 0;
    for (const auto& op : st->Ops()) n += op.starts_with("commit");
    return n;
  }
};

TEST(IMCompactionCommit, LandsWhenNothingChangedAppendingStartAndCommittingTheLast) {
  imCompaction f;
  auto snap = f.reg.snapshotEventRecordsForIMCompact(base::Context::Background(), f.st.get(), f.sid).value();
  EXPECT_TRUE(snap.Unchanged);
  EXPECT_EQ(snap.Records.size(), 1u);
  EXPECT_EQ(snap.Session, f.session);
  auto committed = f.commit(snap);
  ASSERT_TRUE(committed.has_value());
  EXPECT_TRUE(*committed);
  auto ops = f.st->Ops();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
            (std::vector<std::string>{"begin 6", "append component.start", "commit component.end"}));

  // With usage reports the end is appended and the last report goes with the commit.
  auto again = f.reg.snapshotEventRecordsForIMCompact(base::Context::Background(), f.st.get(), f.sid).value();
  ASSERT_TRUE(f.reg
                  .CommitIMCompactGroupIfUnchanged(
                      base::Context::Background(), f.st.get(), f.sid, again.Session, again.Cursor,
                      again.Version, "7", RunUIEvent("component.start", "{}"),
                      RunUIEvent("component.end", "{}"),
                      {RunUIEvent("token.usage", "{}"), RunUIEvent("token.usage.end", "{}")})
                  .value());
  ops = f.st->Ops();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 5, ops.end()),
            (std::vector<std::string>{"begin 7", "append component.start", "append component.end",
                                      "append token.usage", "commit token.usage.end"}));
}

TEST(IMCompactionCommit, RefusedWithoutWritingWhenTheSessionChangedSinceTheSnapshot) {
  struct tc {
    const char* name;
    std::function<void(imCompaction&)> between;
  } cases[] = {
      {"a run event was saved",
       [](imCompaction& f) {
         ASSERT_OK(f.reg.BeginRunGroup(base::Context::Background(), f.st.get(), f.sid, "8"));
         auto saved = f.reg.SaveRunEvent(base::Context::Background(), f.st.get(), f.sid, "8", RunUIEvent("run.start", "{}"));
         ASSERT_TRUE(saved.has_value()) << saved.error().Text();
       }},
      {"evicted and bound again",
       [](imCompaction& f) {
         f.reg.EvictRuntimeSession(f.sid);
         auto stored = f.st->GetSession(base::Context::Background(), f.sid).value();
         ASSERT_TRUE(f.reg.BindRuntimeSession(&stored, startRequest(f.sid)).has_value());
       }},
      {"the registry was cleared", [](imCompaction& f) { f.reg.Clear(); }},
      {"a run started", [](imCompaction& f) { f.session->SetRunInProgress(true); }},
  };
  for (auto& c : cases) {
    imCompaction f;
    auto snap =
        f.reg.snapshotEventRecordsForIMCompact(base::Context::Background(), f.st.get(), f.sid).value();
    ASSERT_TRUE(snap.Unchanged) << c.name;
    const size_t before = f.commits();
    const auto records = f.st->ReadContinuation(base::Context::Background(), f.sid).value().size();
    c.between(f);
    auto committed = f.commit(snap);
    ASSERT_TRUE(committed.has_value()) << c.name;
    EXPECT_FALSE(*committed) << c.name;
    EXPECT_EQ(f.commits(), before) << c.name;
    auto after = f.st->ReadContinuation(base::Context::Background(), f.sid).value();
    for (size_t i = records; i < after.size(); ++i)
      EXPECT_NE(after[i].EventType, "component.start") << c.name;
  }
}

TEST(IMCompactionCommit, SnapshotAndGroupErrors) {
  imCompaction f;
  f.session->SetRunInProgress(true);
  auto running =
      f.reg.snapshotEventRecordsForIMCompact(base::Context::Background(), f.st.get(), f.sid).value();
  EXPECT_FALSE(running.Unchanged);
  EXPECT_TRUE(running.Records.empty());
  f.session->SetRunInProgress(false);

  EXPECT_EQ(
      f.reg.snapshotEventRecordsForIMCompact(base::Context::Background(), nullptr, f.sid).error().Text(),
      "conversation store is unavailable");
  auto snap = f.reg.snapshotEventRecordsForIMCompact(base::Context::Background(), f.st.get(), f.sid).value();
  EXPECT_EQ(f.reg
                .CommitIMCompactGroupIfUnchanged(base::Context::Background(), f.st.get(), f.sid, snap.Session,
                                                 snap.Cursor, snap.Version, "6", std::nullopt,
                                                 RunUIEvent("component.end", "{}"), {})
                .error()
                .Text(),
            "IM compact group requires start and end events");
  EXPECT_EQ(f.reg
                .CommitIMCompactGroupIfUnchanged(
                    base::Context::Background(), nullptr, f.sid, snap.Session, snap.Cursor, snap.Version, "6",
                    RunUIEvent("component.start", "{}"), RunUIEvent("component.end", "{}"), {})
                .error()
                .Text(),
            "IM compact group requires atomic group storage");
  // A failed append aborts the group and leaves the version, so the compaction can still land.
  f.st->failAppends = true;
  auto failed = f.commit(snap);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(f.st->Ops().back(), "abort 6");
  f.st->failAppends = false;
  EXPECT_TRUE(f.commit(snap).value());
  EXPECT_FALSE(f.reg
                   .CommitIMCompactGroupIfUnchanged(base::Context::Background(), f.st.get(), f.sid, nullptr,
                                                    nullptr, 0, "9", RunUIEvent("a", "{}"),
                                                    RunUIEvent("b", "{}"), {})
                   .value());
}

}  // namespace
}  // namespace quillo::core::sessions
