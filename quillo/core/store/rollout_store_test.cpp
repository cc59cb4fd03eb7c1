#include "quillo/core/store/rollout_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "quillo/core/store/group_rules_testing.h"
#include "quillo/core/store/rollout/local_store.h"
#include "rer-over/pkg/logs/adapter.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/logs/structured.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::store {
namespace {

// directoryDouble answers every session operation with what it holds and notes each call.
class directoryDouble : public SessionRepository {
 public:
  base::Result<Session> StartSession(const base::Context&, const StartSessionRequest& req) override {
    note("start " + req.SessionID + " " + req.SessionType);
    return session;
  }
  base::Result<Session> GetSession(const base::Context&, const std::string& id) override {
    note("get " + id);
    if (fail) return std::unexpected(fail);
    return session;
  }
  base::Result<SessionPage> ListSessions(const base::Context&, const SessionQuery& q) override {
    note("list " + q.Cursor.value_or("<none>"));
    return SessionPage{.Items = {session}, .Total = 9, .HasMore = true, .NextCursor = "c2"};
  }
  base::Result<RunPreparation> PrepareSessionForRun(const base::Context&, const std::string& id) override {
    note("prepare " + id);
    return RunPreparation{
        .Session = session, .Environment = R"({"work_space_dir":"/w"})", .ResolvedAgentID = "a7"};
  }
  base::Error SetSessionPinned(const base::Context&, const std::string& id, bool pinned) override {
    note("pin " + id + (pinned ? " on" : " off"));
    return fail;
  }
  base::Error DeleteSession(const base::Context&, const std::string& id) override {
    note("delete " + id);
    return fail;
  }
  std::vector<std::string> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }

  Session session{.ID = "s1", .Title = "Plan", .GroupLength = 3};
  base::Error fail;

 private:
  void note(std::string c) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// spyRollout is a real local rollout store that notes the appends and queries it gets and can
// be told to fail a tombstone or a removal.
class spyRollout : public rollout::RolloutStore, public rollout::SessionRemover {
 public:
  explicit spyRollout(std::string root) : inner_(std::move(*rollout::NewLocalRolloutStore(root))) {}
  rollout::RolloutCapabilities Capabilities() override { return {.Remover = this}; }

  base::Error Append(const base::Context& ctx, std::span<const rollout::RolloutItem> items) override {
    appends.emplace_back(items.begin(), items.end());
    return inner_->Append(ctx, items);
  }
  base::Result<std::vector<rollout::ItemPtr>> GetByGroup(const base::Context& ctx, const std::string& sid,
                                                         int64_t gid) override {
    return inner_->GetByGroup(ctx, sid, gid);
  }
  base::Result<rollout::ItemPtr> GetByID(const base::Context& ctx, const std::string& sid,
                                         int64_t id) override {
    return inner_->GetByID(ctx, sid, id);
  }
  base::Result<rollout::RolloutPage> Query(const base::Context& ctx,
                                           const rollout::RolloutQuery& q) override {
    queries.push_back(q);
    return inner_->Query(ctx, q);
  }
  base::Error TombstoneGroup(const base::Context& ctx, const std::string& sid, int64_t gid) override {
    tombstoned.push_back(gid);
    if (tombstoneErr) return tombstoneErr;
    return inner_->TombstoneGroup(ctx, sid, gid);
  }
  base::Result<std::vector<rollout::ItemPtr>> UntilLastCompact(const base::Context& ctx,
                                                               const std::string& sid) override {
    return inner_->UntilLastCompact(ctx, sid);
  }
  base::Result<rollout::ContinuationSince> UntilLastCompactSince(const base::Context& ctx, const std::string& sid,
                                                                 const rollout::ContinuationMark& since) override {
    auto got = inner_->UntilLastCompactSince(ctx, sid, since);
    if (got) ++(got->Whole ? wholeReads : readsSince);
    return got;
  }
  base::Error RemoveSession(const base::Context& ctx, const std::string& sid) override {
    if (removeErr) return removeErr;
    return inner_->RemoveSession(ctx, sid);
  }

  std::vector<std::vector<rollout::RolloutItem>> appends;
  std::vector<rollout::RolloutQuery> queries;
  std::vector<int64_t> tombstoned;
  int wholeReads = 0, readsSince = 0;  // continuation reads answered whole, and since a mark
  base::Error tombstoneErr;
  base::Error removeErr;

 private:
  std::unique_ptr<rollout::LocalRolloutStore> inner_;
};

// runReporter notes the reports it gets; with sync set it also reports how runs end.
class runReporter : public ExecutionReporter {
 public:
  base::Error ReportRunning(const base::Context&, const std::string& sid, const std::string& gid) override {
    note("running " + sid + " " + gid);
    return fail;
  }
  std::vector<std::string> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  base::Error fail;

 protected:
  void note(std::string c) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class syncRunReporter : public runReporter, public SyncExecutionReporter {
 public:
  SyncExecutionReporter* Sync() override { return this; }
  base::Result<bool> ReportExecutionFinishedSync(const base::Context&, const std::string& sid,
                                                 const std::string& gid,
                                                 const RunTerminalOutcome& o) override {
    note("finished " + sid + " " + gid + " " + o.Status);
    if (fail) return std::unexpected(fail);
    return confirmFailed;
  }
  bool confirmFailed = true;
};

// storeLog keeps what the process logger writes.
class storeLog : public rer_over::pkg::logs::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard g(mu_);
    text_.append(bytes);
    return {};
  }
  std::string Text() const {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// countingIDs hands out 9001, 9002, ... as message ids.
class countingIDs : public idgen::IDGenerator {
 public:
  std::string NewGroupID() override { return std::to_string(next_++); }
  std::string NewMessageID() override { return std::to_string(next_++); }
  std::string NewSessionID() override { return "session-" + std::to_string(next_++); }

 private:
  std::atomic<int64_t> next_{9001};
};

const RunTerminalOutcome kCompleted{.Status = "completed", .TerminalReason = "completed"};

// recordsOf is shared records as the records a plain read gives: each numbered by its place.
std::vector<EventRecord> recordsOf(const std::vector<RecordPtr>& shared) {
  std::vector<EventRecord> out;
  for (const RecordPtr& r : shared) {
    out.push_back(EventRecord{.Seq = static_cast<int64_t>(out.size()),
                              .EventType = r->Type,
                              .GroupID = std::to_string(r->GroupID),
                              .MessageID = std::to_string(r->ID),
                              .MessageStatus = r->Status,
                              .Data = r->Content,
                              .CreatedAt = r->CreateTime});
  }
  return out;
}

class RolloutConversationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rer_over::pkg::logs::ResetForTesting();
    rer_over::pkg::logs::Config cfg;
    cfg.Level = "INFO";
    cfg.Format = "text";
    cfg.BaseName = "convstore-test";
    rer_over::pkg::logs::MustSetup(cfg);
    rer_over::pkg::logs::StandardLogger().SetOutput(log);
  }
  void TearDown() override {
    st.reset();  // its flushes end before the logger is put back
    rer_over::pkg::logs::ResetForTesting();
  }

  // open builds the store over the fixture's parts, with the changes cfg makes.
  void open(const std::function<void(RolloutConversationStoreConfig&)>& change = nullptr) {
    RolloutConversationStoreConfig cfg{
        .Sessions = sessions, .Rollout = rolloutStore, .Reporter = reporter, .IDGen = ids, .Clock = &clock};
    if (change) change(cfg);
    auto made = NewRolloutConversationStore(std::move(cfg));
    ASSERT_OK(made);
    st = std::move(*made);
  }
  EventRecord rec(std::string type, std::string data = R"({"text":"hi"})") {
    return EventRecord{.EventType = std::move(type), .Data = std::move(data)};
  }
  void commit(const std::string& gid, const std::vector<EventRecord>& recs) {
    ASSERT_OK(st->BeginGroup(ctx, "s1", gid));
    for (const auto& r : recs) ASSERT_OK(st->AppendEvent(ctx, "s1", gid, r));
    ASSERT_OK(st->CommitGroup(ctx, "s1", gid, EventRecord{}));
  }
  std::string logged() const { return log->Text(); }

  testsupport::TempDir dir{"convstore-"};
  base::FakeClock clock;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<directoryDouble> sessions = std::make_shared<directoryDouble>();
  std::shared_ptr<spyRollout> rolloutStore = std::make_shared<spyRollout>(dir.Join("sessions"));
  std::shared_ptr<syncRunReporter> reporter = std::make_shared<syncRunReporter>();
  std::shared_ptr<countingIDs> ids = std::make_shared<countingIDs>();
  std::shared_ptr<storeLog> log = std::make_shared<storeLog>();
  std::unique_ptr<ConversationStore> st;
};

TEST_F(RolloutConversationStoreTest, FollowsTheEventGroupRules) {
  open();
  std::atomic<int64_t> next{100};
  testing::CheckGroupRules({st.get(), "s1", [&] { return std::to_string(next++); }});
}

TEST_F(RolloutConversationStoreTest, NeedsSessionsAndRolloutAndOffersTheBackendCapabilities) {
  struct tc {
    std::function<void(RolloutConversationStoreConfig&)> drop;
    std::string text;
  };
  const tc cases[] = {
      {[](auto& c) { c.Sessions = nullptr; },
       "invalid conversation store config: sessions repository is required"},
      {[](auto& c) { c.Rollout = nullptr; }, "invalid conversation store config: rollout store is required"},
  };
  for (const auto& k : cases) {
    RolloutConversationStoreConfig cfg{.Sessions = sessions, .Rollout = rolloutStore};
    k.drop(cfg);
    auto made = NewRolloutConversationStore(cfg);
    ASSERT_FALSE(made);
    EXPECT_TRUE(base::Is(made.error(), ErrInvalidConversationStoreConfig));
    EXPECT_EQ(made.error().Text(), k.text);
  }

  // Reporter, generator, flush and clock are optional: message ids then come from the default
  // generator.
  auto bare = NewRolloutConversationStore({.Sessions = sessions, .Rollout = rolloutStore});
  ASSERT_OK(bare);
  ConversationStore* s = bare->get();
  EXPECT_NE(s->Sync(), nullptr);
  EXPECT_NE(s->Snapshotter(), nullptr);
  EXPECT_NE(s->Tombstoner(), nullptr);
  ASSERT_OK(s->BeginGroup(ctx, "s1", "5"));
  ASSERT_OK(s->CommitGroup(ctx, "s1", "5", rec("user.input")));
  ASSERT_EQ(rolloutStore->appends.size(), 1u);
  EXPECT_GT(rolloutStore->appends[0][0].ID, 0);
  EXPECT_OK(s->Close());
}

TEST_F(RolloutConversationStoreTest, GroupIDsArePositiveDecimalsCheckedBeforeAnythingChanges) {
  open();
  auto snapshot = [&](const std::string& gid) {
    return dynamic_cast<ActiveGroupSnapshotter*>(st.get())->SnapshotActiveGroup(ctx, "s1", gid);
  };
  auto tombstone = [&](const std::string& gid) {
    return dynamic_cast<GroupTombstoner*>(st.get())->TombstoneGroup(ctx, "s1", gid);
  };
  struct tc {
    std::string gid;
    std::string text;  // the whole text, or its beginning when it ends in "..."
  };
  const tc cases[] = {
      {"0", R"(rollout: group_id must be positive, got "0")"},
      {"-3", R"(rollout: group_id must be positive, got "-3")"},
      {"abc", R"(rollout: invalid group_id "abc": ...)"},
      {"12a", R"(rollout: invalid group_id "12a": ...)"},
      {"", R"(rollout: invalid group_id "": ...)"},
      {"99999999999999999999", R"(rollout: invalid group_id "99999999999999999999": ...)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.gid);
    const std::string want = k.text.ends_with("...") ? k.text.substr(0, k.text.size() - 3) : k.text;
    for (base::Error err :
         {st->BeginGroup(ctx, "s1", k.gid), st->AppendEvent(ctx, "s1", k.gid, rec("user.input")),
          st->CommitGroup(ctx, "s1", k.gid, rec("run.end")), tombstone(k.gid)}) {
      ASSERT_TRUE(err);
      EXPECT_FALSE(base::Is(err, ErrGroupNotActive));
      EXPECT_TRUE(k.text.ends_with("...") ? err.Text().starts_with(want) : err.Text() == want) << err.Text();
    }
    auto snap = snapshot(k.gid);
    ASSERT_OK(snap);
    EXPECT_TRUE(snap->empty());
  }
  EXPECT_TRUE(rolloutStore->appends.empty());
  EXPECT_TRUE(rolloutStore->tombstoned.empty());
  // Aborting takes any id: there is nothing to write.
  EXPECT_OK(st->AbortGroup(ctx, "s1", "abc"));
}

TEST_F(RolloutConversationStoreTest, AppendFillsMessageIDAndCreationTimeWhenEmpty) {
  open();
  auto* snap = dynamic_cast<ActiveGroupSnapshotter*>(st.get());
  const int64_t now = base::UnixMilli(clock.Now());
  ASSERT_OK(st->BeginGroup(ctx, "s1", "7"));
  ASSERT_OK(st->AppendEvent(ctx, "s1", "7", rec("user.input")));
  ASSERT_OK(st->AppendEvent(ctx, "s1", "7",
                            EventRecord{.EventType = "component.end",
                                        .GroupID = "999",
                                        .MessageID = "55",
                                        .CommentStatus = "liked",
                                        .Data = R"({"type":"c_text"})",
                                        .CreatedAt = 1'700'000'000'123}));

  auto open = snap->SnapshotActiveGroup(ctx, "s1", "7");
  ASSERT_OK(open);
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].MessageID, "9001");
  EXPECT_EQ((*open)[0].CreatedAt, now);
  EXPECT_EQ((*open)[0].GroupID, "7");
  EXPECT_EQ((*open)[1].MessageID, "55");  // given ids and times are kept
  EXPECT_EQ((*open)[1].CreatedAt, 1'700'000'000'123);
  EXPECT_EQ((*open)[1].GroupID, "7");  // the group the record was appended to, whatever it said

  clock.Advance(std::chrono::seconds(2));
  ASSERT_OK(st->CommitGroup(ctx, "s1", "7", rec("run.end", "{}")));
  auto cont = st->ReadContinuation(ctx, "s1");
  ASSERT_OK(cont);
  ASSERT_EQ(cont->size(), 3u);
  const EventRecord want[] = {
      {.Seq = 0,
       .EventType = "user.input",
       .GroupID = "7",
       .MessageID = "9001",
       .Data = R"({"text":"hi"})",
       .CreatedAt = now},
      {.Seq = 1,
       .EventType = "component.end",
       .GroupID = "7",
       .MessageID = "55",
       .Data = R"({"type":"c_text"})",
       .CreatedAt = 1'700'000'000'123},  // the comment status is not kept
      {.Seq = 2,
       .EventType = "run.end",
       .GroupID = "7",
       .MessageID = "9002",
       .Data = "{}",
       .CreatedAt = now + 2000},
  };
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*cont)[i], want[i]) << i;
}

TEST_F(RolloutConversationStoreTest, CommitAppendsTheWholeGroupInOneBatch) {
  open();
  ASSERT_OK(st->BeginGroup(ctx, "s1", "12"));
  ASSERT_OK(st->AppendEvent(ctx, "s1", "12", rec("user.input")));
  ASSERT_OK(st->AppendEvent(ctx, "s1", "12",
                            EventRecord{.EventType = "component.end",
                                        .MessageStatus = MessageStatusDeleted,
                                        .Data = R"({"type":"c_text"})"}));
  ASSERT_OK(st->AppendEvent(ctx, "s1", "12", rec("warning")));  // transient: never written
  EXPECT_TRUE(rolloutStore->appends.empty());                   // nothing written before the commit
  ASSERT_OK(st->CommitGroup(ctx, "s1", "12", rec("run.end", "{}")));

  ASSERT_EQ(rolloutStore->appends.size(), 1u);
  const int64_t now = base::UnixMilli(clock.Now());
  const std::vector<rollout::RolloutItem> want = {
      {.ID = 9001,
       .SessionID = "s1",
       .GroupID = 12,
       .Type = "user.input",
       .Content = R"({"text":"hi"})",
       .CreateTime = now},
      {.ID = 9002,
       .SessionID = "s1",
       .GroupID = 12,
       .Type = "component.end",
       .Content = R"({"type":"c_text"})",
       .Status = rollout::CCMessageStatusDeleted,
       .CreateTime = now},
      {.ID = 9004, .SessionID = "s1", .GroupID = 12, .Type = "run.end", .Content = "{}", .CreateTime = now},
  };
  EXPECT_EQ(rolloutStore->appends[0], want);

  // An empty group, or a group that is not open, writes nothing.
  ASSERT_OK(st->BeginGroup(ctx, "s1", "13"));
  ASSERT_OK(st->CommitGroup(ctx, "s1", "13", EventRecord{}));
  ASSERT_OK(st->CommitGroup(ctx, "s1", "14", EventRecord{}));
  EXPECT_EQ(rolloutStore->appends.size(), 1u);
}

TEST_F(RolloutConversationStoreTest, AGroupThatCannotBeWrittenIsDroppedWhole) {
  open();
  struct tc {
    std::string name;
    EventRecord bad;
    std::string text;  // the beginning of the error
    bool appended;     // whether the rollout store saw the batch (and refused it)
  };
  const tc cases[] = {
      {"a message id that is not a number",
       {.EventType = "component.end", .MessageID = "m-1", .Data = "{}"},
       R"(rollout: invalid message_id "m-1": )",
       false},
      {"a message id of 0",
       {.EventType = "component.end", .MessageID = "0", .Data = "{}"},
       R"(rollout: message_id must be positive, got "0")",
       false},
      {"an event without data",
       {.EventType = "component.end"},
       "rollout: invalid argument: content must not be empty",
       true},
  };
  int64_t gid = 20;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string g = std::to_string(gid++);
    const size_t before = rolloutStore->appends.size();
    ASSERT_OK(st->BeginGroup(ctx, "s1", g));
    ASSERT_OK(st->AppendEvent(ctx, "s1", g, rec("user.input")));
    ASSERT_OK(st->AppendEvent(ctx, "s1", g, k.bad));
    base::Error err = st->CommitGroup(ctx, "s1", g, EventRecord{});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(k.text)) << err.Text();
    EXPECT_EQ(rolloutStore->appends.size(), before + (k.appended ? 1 : 0));
    // The group has left the open set and none of it is history.
    EXPECT_TRUE(base::Is(st->AppendEvent(ctx, "s1", g, rec("user.input")), ErrGroupNotActive));
    EXPECT_EQ(testing::committedTypes({st.get(), "s1", nullptr}, g), std::vector<std::string>{});
  }

  // A final record for a group that is not open fails before anything is taken or written.
  ASSERT_OK(st->BeginGroup(ctx, "s1", "30"));
  EXPECT_EQ(st->CommitGroup(ctx, "s1", "31", rec("run.end")).Text(), "group not active");
  ASSERT_OK(st->CommitGroup(ctx, "s1", "30", rec("run.end")));
  EXPECT_EQ(testing::committedTypes({st.get(), "s1", nullptr}, "30"), std::vector<std::string>{"run.end"});
}

TEST_F(RolloutConversationStoreTest, AnEventPageAsksForGroupsFromTheCursor) {
  open();
  struct tc {
    int64_t limit, legacy;
    int want;
  };
  const tc cases[] = {{0, 0, 20}, {0, 5, 5}, {3, 5, 3}, {-1, -2, 20}, {int64_t{1} << 40, 0, INT_MAX}};
  for (const auto& k : cases) {
    rolloutStore->queries.clear();
    ASSERT_OK(st->ReadEventPage(
        ctx, "s1",
        EventPageQuery{
            .Limit = k.limit, .Offset = 4, .Cursor = "77", .LegacyLimit = k.legacy, .Mode = "full"}));
    ASSERT_EQ(rolloutStore->queries.size(), 1u);
    const auto& q = rolloutStore->queries[0];
    EXPECT_EQ(q.Limit, k.want) << k.limit << "/" << k.legacy;
    EXPECT_EQ(q.SessionID, "s1");
    EXPECT_EQ(q.Cursor, "77");
    EXPECT_FALSE(q.IncludeDeleted);
    EXPECT_EQ(q.ExcludeGroupID, "");
  }
}

TEST_F(RolloutConversationStoreTest, AnEventPageHidesInjectedRecordsAndNumbersWhatItShows) {
  open();
  const std::string hidden = R"({"type":"c_custom"})";
  commit("1", {rec("user.input")});
  commit("2", {rec("component.end", hidden)});
  commit("3", {rec("user.input"), rec("component.end", hidden), rec("run.end", "{}")});
  commit("4", {rec("user.input")});

  auto page = st->ReadEventPage(ctx, "s1", EventPageQuery{.Limit = 2});
  ASSERT_OK(page);
  std::vector<std::string> got;
  for (const auto& r : page->Items)
    got.push_back(std::to_string(r.Seq) + ":" + r.GroupID + ":" + r.EventType);
  EXPECT_EQ(got, (std::vector<std::string>{"0:3:user.input", "1:3:run.end", "2:4:user.input"}));
  EXPECT_EQ(page->Total, 6);  // the rollout store's count of the session
  EXPECT_TRUE(page->HasMore);
  EXPECT_EQ(page->Cursor, "3");

  // A page of hidden records only is empty, and still tells the session's total.
  page = st->ReadEventPage(ctx, "s1", EventPageQuery{.Limit = 1, .Cursor = page->Cursor});
  ASSERT_OK(page);
  EXPECT_TRUE(page->Items.empty());
  EXPECT_EQ(page->Total, 6);
  EXPECT_TRUE(page->HasMore);
  EXPECT_EQ(page->Cursor, "2");

  // An empty session: no total to report, so the count of the page (0).
  page = st->ReadEventPage(ctx, "nobody", EventPageQuery{});
  ASSERT_OK(page);
  EXPECT_EQ(page->Total, 0);
  EXPECT_FALSE(page->HasMore);
}

// A run's group is committed with its end; one that reads back without it lost its last lines (a
// torn tail cut back) and reads as an interrupted run: its end and an interrupted stop follow it.
TEST_F(RolloutConversationStoreTest, ARunReadBackWithoutItsEndReadsAsInterrupted) {
  open();
  const std::string ofRun1 = R"({"run_id":"1","text":"a"})", ofRun2 = R"({"run_id":"2","text":"b"})";
  commit("1", {rec("user.input"), rec("component.end", ofRun1), rec("run.end", ofRun1)});
  // Group 2 lost its end; group 3 is no run's.
  commit("2", {rec("user.input"), rec("component.start", ofRun2), rec("component.end", ofRun2)});
  commit("3", {rec("turn.start"), rec("turn.end")});
  commit("4", {rec("user.input")});
  auto page = st->ReadEventPage(ctx, "s1", EventPageQuery{.Limit = 10});
  ASSERT_OK(page);
  std::vector<std::string> got;
  for (const auto& r : page->Items)
    got.push_back(std::to_string(r.Seq) + ":" + r.GroupID + ":" + r.EventType);
  EXPECT_EQ(
      got, (std::vector<std::string>{"0:1:user.input", "1:1:component.end", "2:1:run.end", "3:2:user.input",
                                     "4:2:component.start", "5:2:component.end", "6:2:run.end",
                                     "7:2:force.stop", "8:3:turn.start", "9:3:turn.end", "10:4:user.input"}));
  EXPECT_EQ(page->Items[6].Data, R"({"group_id":"2","id":"2","run_id":"2"})");
  EXPECT_EQ(page->Items[7].Data, R"({"group_id":"2","id":"2","reason":"interrupted","run_id":"2"})");
  EXPECT_EQ(page->Items[7].CreatedAt, page->Items[5].CreatedAt);
}

TEST_F(RolloutConversationStoreTest, ContinuationStartsAtTheLastSuccessfulCompaction) {
  open();
  const std::string compacted = R"({"type":"c_compact","full_content":{"err":"","summary":"so far"}})";
  const std::string failedCompaction =
      R"({"type":"c_compact","full_content":{"err":"timeout","summary":""}})";
  commit("1", {rec("user.input", R"({"text":"first"})"),
               rec("component.end", R"({"id":"c1","type":"c_text","full_content":"one"})")});
  commit("2", {rec("component.end", compacted)});
  commit("3", {rec("user.input", R"({"text":"second"})"), rec("component.end", failedCompaction)});

  auto cont = st->ReadContinuation(ctx, "s1");
  ASSERT_OK(cont);
  std::vector<std::string> got;
  for (const auto& r : *cont) got.push_back(std::to_string(r.Seq) + ":" + r.GroupID + ":" + r.EventType);
  EXPECT_EQ(got, (std::vector<std::string>{"0:2:component.end", "1:3:user.input", "2:3:component.end"}));

  // Messages come from the continuation: the first run's answer is no longer among them.
  auto msgs = st->ReadMessages(ctx, "s1", MessageQuery{});
  ASSERT_OK(msgs);
  EXPECT_EQ(msgs->Items, aggregateMessages(*cont));
  for (const auto& m : msgs->Items) EXPECT_NE(m.Content, "one");
  auto paged = st->ReadMessages(ctx, "s1", MessageQuery{.Limit = 1, .Offset = 9});
  ASSERT_OK(paged);
  EXPECT_TRUE(paged->Items.empty());
  EXPECT_EQ(paged->Total, msgs->Total);
}

// A shared continuation is the continuation, record for record, each the stored item itself (no
// other form of it is made): handed out again while it is stored, also at another place when the
// log changes around it: a tombstoned group, a compaction (the continuation starts at it, also
// when it came in an earlier append than the read); a deleted session reads as removed.
TEST_F(RolloutConversationStoreTest, ASharedContinuationIsTheStoredItemsThemselves) {
  open();
  auto* tomb = dynamic_cast<GroupTombstoner*>(st.get());
  const std::string compacted = R"({"type":"c_compact","full_content":{"err":"","summary":"so far"}})";
  auto read = [&] {
    auto shared = st->ReadSharedContinuation(ctx, "s1");
    EXPECT_OK(shared);
    auto plain = st->ReadContinuation(ctx, "s1");
    EXPECT_OK(plain);
    EXPECT_EQ(recordsOf(shared.value_or(std::vector<RecordPtr>{})), plain.value_or(std::vector<EventRecord>{}));
    return shared.value_or(std::vector<RecordPtr>{});
  };
  auto groups = [](const std::vector<RecordPtr>& recs) {
    std::string out;
    for (const auto& r : recs) out += std::to_string(r->GroupID);
    return out;
  };

  commit("1", {rec("user.input", R"({"text":"first"})"), rec("component.end", R"({"type":"c_text","id":"a"})")});
  const auto one = read();
  commit("2", {rec("user.input", R"({"text":"second"})")});
  const auto two = read();
  ASSERT_EQ(groups(two), "112");
  EXPECT_EQ(two[0], one[0]);
  EXPECT_EQ(two[1], one[1]);

  // The first group tombstoned (a rewind): the second moves to the front, numbered anew.
  ASSERT_OK(tomb->TombstoneGroup(ctx, "s1", "1"));
  const auto three = read();
  ASSERT_EQ(groups(three), "2");
  EXPECT_EQ(three[0], two[2]) << "the same item, at its new place";

  // A compaction, then a group after it: the continuation starts at the compaction.
  commit("3", {rec("component.end", compacted)});
  EXPECT_EQ(groups(read()), "3");
  commit("4", {rec("user.input", R"({"text":"third"})")});
  const auto four = read();
  EXPECT_EQ(groups(four), "34");
  commit("5", {rec("component.end", compacted), rec("user.input", R"({"text":"fourth"})")});
  EXPECT_EQ(groups(read()), "55");

  ASSERT_OK(st->DeleteSession(ctx, "s1"));
  auto gone = st->ReadSharedContinuation(ctx, "s1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), rollout::ErrSessionRemoved));
}

// A session read turn by turn as one shared list: each read asks the rollout store only for the
// items after the last one's and goes on in the list's lineage, holding at every turn what a
// fresh read gives; a list handed out earlier stays as it was. A tombstone, a compaction or a
// session's records let go start the list over in a new lineage.
TEST_F(RolloutConversationStoreTest, ASharedRecordListGoesOnFromTheLastReadUntilTheLogChanges) {
  open();
  auto* tomb = dynamic_cast<GroupTombstoner*>(st.get());
  const std::string compacted = R"({"type":"c_compact","full_content":{"err":"","summary":"so far"}})";
  auto matchesFresh = [&](const SharedRecordList& list) {
    auto plain = st->ReadContinuation(ctx, "s1");
    ASSERT_OK(plain);
    EXPECT_EQ(recordsOf(*list.Records), *plain);
  };
  std::vector<SharedRecordList> lists;
  std::vector<std::vector<RecordPtr>> asHandedOut;
  for (int turn = 1; turn <= 6; ++turn) {
    SCOPED_TRACE(turn);
    commit(std::to_string(turn), {rec("user.input", R"({"text":"q)" + std::to_string(turn) + R"("})"),
                                  rec("component.end", R"({"type":"c_text","id":"a)" + std::to_string(turn) + R"("})")});
    auto list = st->ReadSharedRecordList(ctx, "s1");
    ASSERT_OK(list);
    ASSERT_NE(list->Lineage, 0u);
    matchesFresh(*list);
    if (!lists.empty()) {
      EXPECT_EQ(list->Lineage, lists.back().Lineage);
      for (size_t i = 0; i < lists.back().Records->size(); ++i)
        EXPECT_EQ((*list->Records)[i], (*lists.back().Records)[i]) << i;
    }
    // Every second list is let go: the next read extends it in place; the held ones stay.
    if (turn % 2 == 1) {
      lists.push_back(*list);
      asHandedOut.push_back(*list->Records);
    }
  }
  EXPECT_EQ(rolloutStore->wholeReads, 1);
  EXPECT_EQ(rolloutStore->readsSince, 5);
  for (size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(*lists[i].Records, asHandedOut[i]) << i;

  struct change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<change> changes = {
      {"a tombstoned group", [&] { ASSERT_OK(tomb->TombstoneGroup(ctx, "s1", "6")); }},
      {"a compaction", [&] { commit("7", {rec("component.end", compacted)}); }},
      {"the session's records let go (its runtime retired)", [&] { st->ReleaseSharedRecords("s1"); }},
  };
  int group = 80;
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    const uint64_t before = st->ReadSharedRecordList(ctx, "s1")->Lineage;
    c.apply();
    auto list = st->ReadSharedRecordList(ctx, "s1");
    ASSERT_OK(list);
    EXPECT_NE(list->Lineage, before);
    EXPECT_NE(list->Lineage, 0u);
    matchesFresh(*list);
    commit(std::to_string(group++), {rec("user.input", R"({"text":"after"})")});
    auto after = st->ReadSharedRecordList(ctx, "s1");
    ASSERT_OK(after);
    EXPECT_EQ(after->Lineage, list->Lineage);
    matchesFresh(*after);
  }
}

// The conversation store hands on the rollout store's own list of the continuation and keeps no
// list of its own between reads: a read let go before the next commit leaves the rollout store to
// extend that list in place, so the next read is the same list, grown, in the same lineage.
TEST_F(RolloutConversationStoreTest, ASharedReadHandsOnTheStoresListAndKeepsNoCopy) {
  open();
  commit("1", {rec("user.input", R"({"text":"q1"})")});
  auto first = st->ReadSharedRecordList(ctx, "s1");
  ASSERT_OK(first);
  const void* list = first->Records.get();
  const uint64_t lineage = first->Lineage;
  first = SharedRecordList{};
  commit("2", {rec("user.input", R"({"text":"q2"})")});
  auto second = st->ReadSharedRecordList(ctx, "s1");
  ASSERT_OK(second);
  EXPECT_EQ(second->Records.get(), list);
  EXPECT_EQ(second->Lineage, lineage);
  auto stores = rolloutStore->UntilLastCompactSince(ctx, "s1", {});
  ASSERT_TRUE(stores);
  EXPECT_EQ(second->Records.get(), stores->List.get()) << "the rollout store's own list, not a copy";
  auto plain = st->ReadContinuation(ctx, "s1");
  ASSERT_OK(plain);
  EXPECT_EQ(recordsOf(*second->Records), *plain);
}

// Reads of one session from two threads while its runs commit: every list handed out is, record
// for record, the start of the continuation a fresh read gives at the end (no record twice, none
// left out), and the last read is all of it.
TEST_F(RolloutConversationStoreTest, ConcurrentReadsOfASessionEachHoldTheStartOfTheContinuation) {
  open();
  commit("1", {rec("user.input", R"({"text":"q"})")});
  std::atomic<bool> done = false;
  std::vector<std::vector<SharedRecordList>> seen(2);
  std::vector<std::thread> readers;
  for (auto& lists : seen) {
    readers.emplace_back([&] {
      while (!done) {
        auto list = st->ReadSharedRecordList(ctx, "s1");
        if (!list) return;
        lists.push_back(*list);
      }
    });
  }
  for (int g = 2; g <= 30; ++g) commit(std::to_string(g), {rec("user.input", R"({"text":"q"})"), rec("run.end", "{}")});
  done = true;
  for (auto& t : readers) t.join();
  auto plain = st->ReadContinuation(ctx, "s1");
  ASSERT_OK(plain);
  auto last = st->ReadSharedRecordList(ctx, "s1");
  ASSERT_OK(last);
  ASSERT_EQ(last->Records->size(), plain->size());
  ASSERT_EQ(recordsOf(*last->Records), *plain);
  for (const auto& lists : seen) {
    for (const SharedRecordList& list : lists) {
      ASSERT_LE(list.Records->size(), plain->size());
      for (size_t i = 0; i < list.Records->size(); ++i) {
        ASSERT_EQ((*list.Records)[i], (*last->Records)[i]) << i;
      }
    }
  }
}

// A continuation's records hold the stored items' own bytes, whichever read made them, and a shared
// one is the stored item: a long session keeps one copy of its history, however many turns read it.
TEST_F(RolloutConversationStoreTest, ContinuationRecordsShareTheStoredItemsBytes) {
  open();
  commit("1", {rec("user.input", R"({"text":"first"})"), rec("component.end", R"({"type":"c_text","id":"a"})")});
  auto items = rolloutStore->UntilLastCompact(ctx, "s1");
  ASSERT_OK(items);
  auto shared = st->ReadSharedContinuation(ctx, "s1");
  ASSERT_OK(shared);
  auto plain = st->ReadContinuation(ctx, "s1");
  ASSERT_OK(plain);
  ASSERT_EQ(items->size(), 2u);
  ASSERT_EQ(shared->size(), 2u);
  ASSERT_EQ(plain->size(), 2u);
  for (size_t i = 0; i < items->size(); ++i) {
    const std::string& stored = (*items)[i]->Content;
    EXPECT_EQ((*shared)[i], (*items)[i]) << i;
    EXPECT_EQ((*plain)[i].Data.data(), stored.data()) << i;
  }
  EXPECT_EQ((*shared)[1]->Content, R"({"type":"c_text","id":"a"})");
  // The records outlive a read of them that is dropped, with their bytes.
  const RecordPtr kept = (*shared)[0];
  shared->clear();
  items->clear();
  plain->clear();
  EXPECT_EQ(kept->Content, R"({"text":"first"})");
}

TEST_F(RolloutConversationStoreTest, ASnapshotCopiesWhatAnOpenGroupBuffered) {
  open();
  auto* snap = dynamic_cast<ActiveGroupSnapshotter*>(st.get());
  ASSERT_OK(st->BeginGroup(ctx, "s1", "8"));
  ASSERT_OK(st->AppendEvent(ctx, "s1", "8", rec("user.input")));
  auto first = snap->SnapshotActiveGroup(ctx, "s1", "8");
  ASSERT_OK(first);
  ASSERT_EQ(first->size(), 1u);
  (*first)[0].Data = "changed";
  ASSERT_OK(st->AppendEvent(ctx, "s1", "8", rec("component.end")));
  auto second = snap->SnapshotActiveGroup(ctx, "s1", "8");
  ASSERT_OK(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].Data, R"({"text":"hi"})");  // the copy handed out earlier is its own

  for (auto [sid, gid] : {std::pair{"s1", "9"}, std::pair{"s2", "8"}}) {
    auto none = snap->SnapshotActiveGroup(ctx, sid, gid);
    ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
  }
  auto [done, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(base::Is(snap->SnapshotActiveGroup(done, "s1", "8").error(), base::Canceled));
}

TEST_F(RolloutConversationStoreTest, ATombstoneHidesTheGroupEvenWhenTheBackendCannotBeTold) {
  open();
  auto* tomb = dynamic_cast<GroupTombstoner*>(st.get());
  commit("1", {rec("user.input")});
  commit("2", {rec("user.input")});
  ASSERT_OK(tomb->TombstoneGroup(ctx, "s1", "1"));
  EXPECT_EQ(testing::committedTypes({st.get(), "s1", nullptr}, "1"), std::vector<std::string>{});
  EXPECT_EQ(testing::committedTypes({st.get(), "s1", nullptr}, "2"), std::vector<std::string>{"user.input"});

  // Unreachable backend: the syncer's next scan makes up for it, so the call succeeds.
  rolloutStore->tombstoneErr =
      base::Errorf("%w: drop group: connection refused", rollout::ErrBackendUnavailable);
  EXPECT_OK(tomb->TombstoneGroup(ctx, "s1", "2"));
  const std::string text = logged();
  EXPECT_NE(text.find("rollout: tombstone drop notify failed; syncer scan will self-heal"), std::string::npos)
      << text;
  EXPECT_NE(text.find("level=warning"), std::string::npos) << text;
  EXPECT_NE(text.find("session_id=s1"), std::string::npos) << text;
  EXPECT_NE(text.find("group_id=2"), std::string::npos) << text;

  // Any other failure is the caller's.
  rolloutStore->tombstoneErr = base::Errorf("%w: meta.json", rollout::ErrCorruptData);
  EXPECT_TRUE(base::Is(tomb->TombstoneGroup(ctx, "s1", "2"), rollout::ErrCorruptData));
  EXPECT_EQ(rolloutStore->tombstoned, (std::vector<int64_t>{1, 2, 2}));
}

TEST_F(RolloutConversationStoreTest, DeletingASessionRemovesItsLocalHistory) {
  open();
  commit("1", {rec("user.input")});

  // The directory refuses: the local history stays.
  sessions->fail = base::New("backend: forbidden");
  EXPECT_EQ(st->DeleteSession(ctx, "s1").Text(), "backend: forbidden");
  EXPECT_EQ(st->ReadContinuation(ctx, "s1")->size(), 1u);

  // A local removal that fails is logged; the session is gone from the directory all the same.
  sessions->fail = {};
  rolloutStore->removeErr = base::New("permission denied");
  EXPECT_OK(st->DeleteSession(ctx, "s1"));
  EXPECT_NE(logged().find("delete session s1: remove local rollout data: permission denied"),
            std::string::npos)
      << logged();
  EXPECT_NE(logged().find("level=error"), std::string::npos) << logged();

  rolloutStore->removeErr = {};
  ASSERT_TRUE(base::fs::Exists(dir.Join("sessions/s1/rollout.jsonl")));
  EXPECT_OK(st->DeleteSession(ctx, "s1"));
  EXPECT_FALSE(base::fs::Exists(dir.Join("sessions/s1/rollout.jsonl")));
  auto gone = st->ReadContinuation(ctx, "s1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), rollout::ErrSessionRemoved));
  EXPECT_EQ(sessions->Calls(), (std::vector<std::string>{"delete s1", "delete s1", "delete s1"}));
}

// keepingDirectory is a directory double that keeps details: it notes the reads ahead and the
// writes it is told of.
class keepingDirectory : public directoryDouble, public SessionDetailKeeper {
 public:
  SessionDetailKeeper* DetailKeeper() override { return this; }
  base::Error ReadAhead(const base::Context&, const std::string& id) override {
    noteKept("read ahead " + id);
    return base::New("directory down");  // a failed read ahead only costs the run a read
  }
  void NoteWritten(const std::string& id, base::Time at) override {
    noteKept("written " + id + " " + std::to_string(base::UnixMilli(at)));
  }
  bool KeepsDetail(const std::string&) override { return keeps; }
  bool keeps = false;  // the create answered the detail
  std::vector<std::string> Kept() {
    std::lock_guard g(keptMu_);
    return kept_;
  }

 private:
  void noteKept(std::string c) {
    std::lock_guard g(keptMu_);
    kept_.push_back(std::move(c));
  }
  std::mutex keptMu_;
  std::vector<std::string> kept_;
};

// markingRollout is a spyRollout that learns of the sessions created.
class markingRollout : public spyRollout, public rollout::CreatedSessionMarker {
 public:
  using spyRollout::spyRollout;
  rollout::RolloutCapabilities Capabilities() override { return {.Remover = this, .CreatedSessions = this}; }
  void MarkCreated(const std::string& id) override { marked.push_back(id); }
  std::vector<std::string> marked;
};

TEST_F(RolloutConversationStoreTest, ASessionCreatedHereIsReadAheadAndItsHistoryKnownToBeLocal) {
  struct Case {
    const char* name;
    StartSessionRequest req;
    bool answeredDetail;
    bool readAhead, marked;
  } cases[] = {
      {"created", {.SessionType = "tandem"}, false, true, true},
      {"created, its detail answered", {.SessionType = "tandem"}, true, false, true},
      {"made from another session", {.SessionType = "tandem", .FromSessionID = "s0"}, false, true, false},
      {"opened", {.SessionID = "s1"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keeping = std::make_shared<keepingDirectory>();
    keeping->keeps = c.answeredDetail;
    auto marking = std::make_shared<markingRollout>(dir.Join(c.name));
    open([&](auto& cfg) {
      cfg.Sessions = keeping;
      cfg.Rollout = marking;
    });
    auto started = st->StartSession(ctx, c.req);
    ASSERT_OK(started);
    EXPECT_EQ(started->ID, "s1");
    ASSERT_OK(st->Close());  // joins the read ahead
    EXPECT_EQ(keeping->Kept(),
              c.readAhead ? std::vector<std::string>{"read ahead s1"} : std::vector<std::string>{});
    EXPECT_EQ(marking->marked, c.marked ? std::vector<std::string>{"s1"} : std::vector<std::string>{});
  }

  // A committed group is noted with the time it was written; a group that wrote nothing is not.
  auto keeping = std::make_shared<keepingDirectory>();
  open([&](auto& cfg) { cfg.Sessions = keeping; });
  clock.Advance(std::chrono::hours(24));
  commit("42", {rec("user.input")});
  ASSERT_OK(st->BeginGroup(ctx, "s1", "43"));
  ASSERT_OK(st->CommitGroup(ctx, "s1", "43", EventRecord{}));
  EXPECT_EQ(keeping->Kept(),
            std::vector<std::string>{"written s1 " + std::to_string(base::UnixMilli(clock.Now()))});
}

TEST_F(RolloutConversationStoreTest, SessionOperationsAreTheDirectorysAnswers) {
  open();
  auto started =
      st->StartSession(ctx, StartSessionRequest{.SessionID = "s1", .SessionType = "tandem_client"});
  ASSERT_OK(started);
  EXPECT_EQ(*started, sessions->session);
  EXPECT_EQ(*st->GetSession(ctx, "s1"), sessions->session);
  auto page = st->ListSessions(ctx, SessionQuery{.Limit = 5, .Cursor = ""});
  ASSERT_OK(page);
  EXPECT_EQ(page->Total, 9);
  EXPECT_EQ(page->NextCursor, "c2");
  auto prep = st->PrepareSessionForRun(ctx, "s1");
  ASSERT_OK(prep);
  EXPECT_EQ(prep->ResolvedAgentID, "a7");
  EXPECT_EQ(prep->Environment, R"({"work_space_dir":"/w"})");
  EXPECT_OK(st->SetSessionPinned(ctx, "s1", true));
  EXPECT_EQ(sessions->Calls(), (std::vector<std::string>{"start s1 tandem_client", "get s1", "list ",
                                                         "prepare s1", "pin s1 on"}));

  sessions->fail = base::Errorf("%w: s9", ErrSessionNotFound);
  EXPECT_TRUE(base::Is(st->GetSession(ctx, "s9").error(), ErrSessionNotFound));
  EXPECT_TRUE(base::Is(st->SetSessionPinned(ctx, "s9", false), ErrSessionNotFound));
}

TEST_F(RolloutConversationStoreTest, RunStateGoesToTheReporterWhenThereIsOne) {
  open();
  EXPECT_OK(st->ReportRunning(ctx, "s1", "42"));
  reporter->fail = base::New("lease refused");
  EXPECT_EQ(st->ReportRunning(ctx, "s1", "43").Text(), "lease refused");
  auto* sync = dynamic_cast<SyncExecutionReporter*>(st.get());
  auto refused = sync->ReportExecutionFinishedSync(ctx, "s1", "43", kCompleted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "lease refused");
  EXPECT_EQ(reporter->Calls(),
            (std::vector<std::string>{"running s1 42", "running s1 43", "finished s1 43 completed"}));

  // Without a reporter, or one that cannot report an ending, nothing is reported and all succeeds.
  auto runningOnly = std::make_shared<runReporter>();
  for (std::shared_ptr<ExecutionReporter> r :
       {std::shared_ptr<ExecutionReporter>(), std::shared_ptr<ExecutionReporter>(runningOnly)}) {
    open([&](auto& c) { c.Reporter = r; });
    EXPECT_OK(st->ReportRunning(ctx, "s1", "44"));
    auto confirm = dynamic_cast<SyncExecutionReporter*>(st.get())->ReportExecutionFinishedSync(
        ctx, "s1", "44", kCompleted);
    ASSERT_OK(confirm);
    EXPECT_FALSE(*confirm);
  }
  EXPECT_EQ(runningOnly->Calls(), std::vector<std::string>{"running s1 44"});
}

// The flush tests hold for both forms of the syncer's flush: waited for, or with a continuation.
class RolloutStoreFlushTest : public RolloutConversationStoreTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Forms, RolloutStoreFlushTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Continuation" : "Waited"; });

// flushDouble is a FlushGroup that holds each flush until its context ends or the test lets it go,
// and keeps what it saw.
struct flushDouble {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<base::Context> contexts;
  testsupport::Gate entered, release, returned;
  bool waitForContext = true;

  std::mutex threadsMu;
  std::vector<std::jthread> threads;  // those of the flushes handed over without a wait

  // Set gives the store this double in the form asked: waited for on the store's task, or handed
  // over with its continuation (the double then holds the thread, as the syncer holds none).
  void Set(RolloutConversationStoreConfig& c, bool continuation) {
    if (!continuation) {
      c.FlushGroup = Func();
      return;
    }
    c.FlushGroupThen = [this](const base::Context& ctx, const std::string& sid, const std::string& gid,
                              std::function<void(base::Error)> done) {
      std::lock_guard g(threadsMu);
      threads.emplace_back([this, ctx, sid, gid, done = std::move(done)] { done(Func()(ctx, sid, gid)); });
    };
  }

  FlushGroupFunc Func() {
    return [this](const base::Context& ctx, const std::string& sid, const std::string& gid) -> base::Error {
      {
        std::lock_guard g(mu);
        calls.push_back(sid + " " + gid);
        contexts.push_back(ctx);
      }
      entered.Open();
      base::Error err;
      if (waitForContext) {
        ctx.Done().WaitFor(testsupport::kWaitBound);
        err = ctx.Err();
      } else {
        release.Wait();
      }
      returned.Open();
      return err;
    };
  }
  base::Context Context(size_t i) {
    std::lock_guard g(mu);
    return contexts.at(i);
  }
};

TEST_P(RolloutStoreFlushTest, AFinishedRunHasItsGroupFlushedInTheBackgroundForAtMostThirtySeconds) {
  flushDouble flush;
  open([&](auto& c) { flush.Set(c, GetParam()); });
  auto* sync = dynamic_cast<SyncExecutionReporter*>(st.get());

  // The report does not wait for the flush, and the caller's context plays no part in it.
  auto [callerCtx, cancelCaller] = base::WithCancel(ctx);
  auto confirm = sync->ReportExecutionFinishedSync(callerCtx, "s1", "42", kCompleted);
  ASSERT_OK(confirm);
  EXPECT_TRUE(*confirm);
  cancelCaller();
  ASSERT_TRUE(flush.entered.Wait());
  const base::Context flushCtx = flush.Context(0);
  EXPECT_FALSE(flushCtx.Err());

  clock.Advance(kTerminalGroupFlushTimeout - std::chrono::milliseconds(1));
  EXPECT_FALSE(flushCtx.Err());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(base::Is(flushCtx.Err(), base::DeadlineExceeded));
  ASSERT_TRUE(flush.returned.Wait());

  ASSERT_OK(st->Close());  // joins the flush: its warning is written by now
  const std::string text = logged();
  EXPECT_NE(text.find("rollout: async flush terminal group failed"), std::string::npos) << text;
  EXPECT_NE(text.find("level=warning"), std::string::npos) << text;
  EXPECT_NE(text.find("session_id=s1"), std::string::npos) << text;
  EXPECT_NE(text.find("group_id=42"), std::string::npos) << text;
  EXPECT_NE(text.find("context deadline exceeded"), std::string::npos) << text;
  EXPECT_EQ(flush.calls, std::vector<std::string>{"s1 42"});
  EXPECT_EQ(reporter->Calls(), std::vector<std::string>{"finished s1 42 completed"});
}

TEST_P(RolloutStoreFlushTest, ASuccessfulFlushLogsNothing) {
  flushDouble flush;
  flush.waitForContext = false;
  open([&](auto& c) { flush.Set(c, GetParam()); });
  ASSERT_OK(dynamic_cast<SyncExecutionReporter*>(st.get())->ReportExecutionFinishedSync(ctx, "s1", "42",
                                                                                        kCompleted));
  flush.release.Open();
  ASSERT_TRUE(flush.returned.Wait());
  ASSERT_OK(st->Close());
  EXPECT_EQ(logged().find("async flush"), std::string::npos) << logged();
}

TEST_P(RolloutStoreFlushTest, CloseEndsRunningFlushesRunsOnCloseOnceAndStartsNoMore) {
  flushDouble flush;
  std::atomic<int> onClose{0};
  testsupport::Gate closing, letClose;
  open([&](auto& c) {
    flush.Set(c, GetParam());
    c.OnClose = [&]() -> base::Error {
      ++onClose;
      closing.Open();
      letClose.Wait();
      return base::New("syncer: close: 2 uploads pending");
    };
  });
  auto* sync = dynamic_cast<SyncExecutionReporter*>(st.get());
  ASSERT_OK(sync->ReportExecutionFinishedSync(ctx, "s1", "42", kCompleted));
  ASSERT_TRUE(flush.entered.Wait());

  // Two Close calls at once: OnClose runs once, and both answer with its result.
  base::Error first, second;
  std::thread a([&] { first = st->Close(); });
  ASSERT_TRUE(closing.Wait());
  EXPECT_TRUE(base::Is(flush.Context(0).Err(), base::Canceled));  // cancelled before OnClose
  std::thread b([&] { second = st->Close(); });
  letClose.Open();
  a.join();
  b.join();
  EXPECT_EQ(first.Text(), "syncer: close: 2 uploads pending");
  EXPECT_EQ(second.Text(), "syncer: close: 2 uploads pending");
  EXPECT_EQ(onClose.load(), 1);
  EXPECT_NE(logged().find("context canceled"), std::string::npos) << logged();

  // After Close no flush starts, but the ending is still reported; the rest keeps working.
  auto confirm = sync->ReportExecutionFinishedSync(ctx, "s1", "43", kCompleted);
  ASSERT_OK(confirm);
  EXPECT_EQ(flush.calls, std::vector<std::string>{"s1 42"});
  EXPECT_EQ(reporter->Calls(),
            (std::vector<std::string>{"finished s1 42 completed", "finished s1 43 completed"}));
  commit("50", {rec("user.input")});
  EXPECT_EQ(st->Close().Text(), "syncer: close: 2 uploads pending");
  EXPECT_EQ(onClose.load(), 1);
}

TEST_P(RolloutStoreFlushTest, AStoreDroppedWithoutCloseEndsItsFlushes) {
  flushDouble flush;
  int onClose = 0;
  open([&](auto& c) {
    flush.Set(c, GetParam());
    c.OnClose = [&] {
      ++onClose;
      return base::Error{};
    };
  });
  ASSERT_OK(dynamic_cast<SyncExecutionReporter*>(st.get())->ReportExecutionFinishedSync(ctx, "s1", "42",
                                                                                        kCompleted));
  ASSERT_TRUE(flush.entered.Wait());
  st.reset();
  EXPECT_TRUE(flush.returned.IsOpen());
  EXPECT_TRUE(base::Is(flush.Context(0).Err(), base::Canceled));
  EXPECT_EQ(onClose, 0);  // closing the syncer is Close's business
}

}  // namespace
}  // namespace quillo::core::store
