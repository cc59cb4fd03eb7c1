#include "quillo/core/store/memory_store.h"

#include <gtest/gtest.h>

#include <atomic>

#include "quillo/core/store/group_rules_testing.h"
#include "testsupport/ok.h"

namespace quillo::core::store {
namespace {

// fixedIDs hands out the ids it was given, then empty ids.
class fixedIDs : public idgen::IDGenerator {
 public:
  explicit fixedIDs(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  std::string NewGroupID() override { return next(); }
  std::string NewMessageID() override { return next(); }
  std::string NewSessionID() override { return next(); }

 private:
  std::string next() { return i_ < ids_.size() ? ids_[i_++] : ""; }
  std::vector<std::string> ids_;
  size_t i_ = 0;
};

class InMemoryStoreTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  InMemoryConversationStore st{idgen::NewDefaultGenerator(), &clock};
  base::Context ctx = base::Context::Background();

  std::string start(std::string id = "") {
    auto s = st.StartSession(ctx, StartSessionRequest{.SessionID = std::move(id), .SessionType = "tandem_client"});
    EXPECT_OK(s);
    clock.Advance(std::chrono::seconds(1));
    return s ? s->ID : "";
  }
  void commit(const std::string& sid, const std::string& gid, std::vector<EventRecord> recs) {
    ASSERT_OK(st.BeginGroup(ctx, sid, gid));
    for (const auto& r : recs) ASSERT_OK(st.AppendEvent(ctx, sid, gid, r));
    ASSERT_OK(st.CommitGroup(ctx, sid, gid, EventRecord{}));
  }
  std::vector<std::string> listed(SessionQuery q = {}) {
    std::vector<std::string> ids;
    auto page = st.ListSessions(ctx, q);
    EXPECT_OK(page);
    if (page) {
      for (const auto& s : page->Items) ids.push_back(s.ID);
    }
    return ids;
  }
};

TEST_F(InMemoryStoreTest, FollowsTheEventGroupRules) {
  std::atomic<int> next{100};
  testing::CheckGroupRules({&st, start(), [&] { return std::to_string(next++); }});
}

TEST_F(InMemoryStoreTest, StartCreatesAGeneratedOrANamedSessionAndOpensAKnownOne) {
  auto s = st.StartSession(ctx, StartSessionRequest{.SessionType = "tandem_client",
                                                    .ProjectID = "p1",
                                                    .AgentID = "a",
                                                    .Environment = {R"({"work_space_dir":"/w"})"}});
  ASSERT_OK(s);
  EXPECT_EQ(s->ID.size(), 36u);
  EXPECT_EQ(s->ID[14], '7');
  EXPECT_EQ(s->Title, "新任务");
  EXPECT_EQ(s->Type, "tandem_client");
  EXPECT_EQ(s->ProjectID, "p1");
  EXPECT_EQ(s->CreatedAt, base::UnixMilli(clock.Now()));
  EXPECT_EQ(s->UpdatedAt, s->CreatedAt);
  EXPECT_EQ(s->Environment, "");  // the environment is not kept here

  // A named session that does not exist is created under its name; a second start changes nothing.
  auto named = st.StartSession(ctx, StartSessionRequest{.SessionID = "s-1", .SessionType = "x"});
  ASSERT_OK(named);
  EXPECT_EQ(named->ID, "s-1");
  clock.Advance(std::chrono::seconds(5));
  auto again = st.StartSession(ctx, StartSessionRequest{.SessionID = "s-1", .SessionType = "other"});
  ASSERT_OK(again);
  EXPECT_EQ(*again, *named);

  auto prep = st.PrepareSessionForRun(ctx, "s-1");
  ASSERT_OK(prep);
  EXPECT_EQ(prep->Session, *named);
  EXPECT_EQ(prep->Environment, "");
  EXPECT_EQ(prep->ResolvedAgentID, "");
}

TEST_F(InMemoryStoreTest, StartWithoutAUsableGeneratorFails) {
  InMemoryConversationStore none(nullptr, &clock);
  auto noGen = none.StartSession(ctx, StartSessionRequest{});
  ASSERT_FALSE(noGen);
  EXPECT_TRUE(base::Is(noGen.error(), ErrInvalidConversationStoreConfig));
  EXPECT_EQ(noGen.error().Text(), "invalid conversation store config: session ID generator is required");
  EXPECT_OK(none.StartSession(ctx, StartSessionRequest{.SessionID = "named"}));

  InMemoryConversationStore dup(std::make_shared<fixedIDs>(std::vector<std::string>{"d", "d"}), &clock);
  ASSERT_OK(dup.StartSession(ctx, StartSessionRequest{}));
  ASSERT_OK(dup.SetSessionTitle(ctx, "d", "kept"));
  auto taken = dup.StartSession(ctx, StartSessionRequest{});
  ASSERT_FALSE(taken);
  EXPECT_EQ(dup.GetSession(ctx, "d")->Title, "kept");  // an id handed out twice replaces nothing
  auto empty = dup.StartSession(ctx, StartSessionRequest{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "generate session ID: empty ID");
}

TEST_F(InMemoryStoreTest, ListsLatestUpdateFirstWithTheLargerIDFirstOnTies) {
  const std::string a = start("9"), b = start("10"), c = start("x");
  EXPECT_EQ(listed(), (std::vector<std::string>{c, b, a}));

  // Equal times: 10 before 9 (numerically), not text order.
  InMemoryConversationStore same(nullptr, &clock);
  for (const char* id : {"9", "10", "011"}) ASSERT_OK(same.StartSession(ctx, StartSessionRequest{.SessionID = id}));
  auto page = same.ListSessions(ctx, SessionQuery{});
  ASSERT_OK(page);
  std::vector<std::string> ids;
  for (const auto& s : page->Items) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"011", "10", "9"}));

  // Pinning moves a session to the front.
  ASSERT_OK(st.SetSessionPinned(ctx, a, true));
  EXPECT_EQ(listed(), (std::vector<std::string>{a, c, b}));
  EXPECT_TRUE(st.GetSession(ctx, a)->IsPinned);
}

TEST_F(InMemoryStoreTest, PagesByOffsetAndLimitIgnoringFilters) {
  const std::string a = start(), b = start(), c = start();
  struct tc {
    SessionQuery q;
    std::vector<std::string> ids;
    int64_t total;
    bool more;
  };
  const tc cases[] = {
      {{.Limit = 2}, {c, b}, 3, true},
      {{.Limit = 2, .Offset = 1}, {b, a}, 3, false},
      {{.Offset = 5}, {}, 3, false},
      {{.Offset = -4}, {c, b, a}, 3, false},
      {{.Limit = 0, .Offset = 2}, {a}, 3, false},
      {{.Limit = 1, .Cursor = "2", .Title = "nothing", .ProjectID = "none"}, {c}, 3, true},
  };
  for (const auto& k : cases) {
    auto page = st.ListSessions(ctx, k.q);
    ASSERT_OK(page);
    std::vector<std::string> ids;
    for (const auto& s : page->Items) ids.push_back(s.ID);
    EXPECT_EQ(ids, k.ids) << k.q.Offset << "/" << k.q.Limit;
    EXPECT_EQ(page->Total, k.total);
    EXPECT_EQ(page->HasMore, k.more);
    EXPECT_EQ(page->NextCursor, "");
  }
}

TEST_F(InMemoryStoreTest, UnknownSessionsAreNotFoundButReadEmpty) {
  for (auto err : {st.GetSession(ctx, "nope").error(), st.PrepareSessionForRun(ctx, "nope").error()}) {
    EXPECT_TRUE(base::Is(err, ErrSessionNotFound));
    EXPECT_EQ(err.Text(), "session not found: nope");
  }
  EXPECT_EQ(st.SetSessionPinned(ctx, "nope", true).Text(), "session not found: nope");
  EXPECT_EQ(st.DeleteSession(ctx, "nope").Text(), "session not found: nope");
  auto cont = st.ReadContinuation(ctx, "nope");
  ASSERT_OK(cont);
  EXPECT_TRUE(cont->empty());
  auto page = st.ReadEventPage(ctx, "nope", EventPageQuery{});
  ASSERT_OK(page);
  EXPECT_EQ(page->Total, 0);
}

TEST_F(InMemoryStoreTest, ContinuationIsEveryCommittedGroupInGroupIDOrderMinusTombstones) {
  const std::string sid = start();
  auto rec = [](std::string type, std::string data = "{}") {
    return EventRecord{.EventType = std::move(type), .MessageID = "m", .Data = std::move(data), .CreatedAt = 0};
  };
  commit(sid, "20", {rec("user.input"), rec("run.end")});
  commit(sid, "10", {rec("user.input"), rec("component.end", R"({"type":"c_custom"})")});
  ASSERT_OK(st.BeginGroup(ctx, sid, "30"));  // open: not history yet
  ASSERT_OK(st.AppendEvent(ctx, sid, "30", rec("user.input")));

  auto cont = st.ReadContinuation(ctx, sid);
  ASSERT_OK(cont);
  std::vector<std::string> got;
  for (const auto& r : *cont) got.push_back(r.GroupID + ":" + r.EventType);
  EXPECT_EQ(got, (std::vector<std::string>{"10:user.input", "10:component.end", "20:user.input", "20:run.end"}));
  EXPECT_EQ((*cont)[0].MessageID, "m");  // kept as given: no ids or times filled in
  EXPECT_EQ((*cont)[0].CreatedAt, 0);

  // The display page leaves out the hidden injected record and pages by Offset and LegacyLimit.
  auto page = st.ReadEventPage(ctx, sid, EventPageQuery{.Limit = 1, .Offset = 1, .LegacyLimit = 0});
  ASSERT_OK(page);
  EXPECT_EQ(page->Total, 3);
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].GroupID, "20");
  EXPECT_FALSE(page->HasMore);
  page = st.ReadEventPage(ctx, sid, EventPageQuery{.Offset = 0, .LegacyLimit = 2});
  ASSERT_OK(page);
  EXPECT_EQ(page->Items.size(), 2u);
  EXPECT_TRUE(page->HasMore);

  // A group committed again under its id replaces the earlier one; a tombstone hides it.
  commit(sid, "20", {rec("user.input")});
  ASSERT_OK(st.TombstoneGroup(ctx, sid, "10"));
  ASSERT_OK(st.TombstoneGroup(ctx, sid, ""));
  cont = st.ReadContinuation(ctx, sid);
  ASSERT_OK(cont);
  ASSERT_EQ(cont->size(), 1u);
  EXPECT_EQ((*cont)[0].GroupID, "20");
}

TEST_F(InMemoryStoreTest, TombstonesOutliveADeletedSession) {
  const std::string sid = start("s");
  commit(sid, "1", {EventRecord{.EventType = "user.input", .Data = "{}"}});
  commit(sid, "2", {EventRecord{.EventType = "user.input", .Data = "{}"}});
  ASSERT_OK(st.TombstoneGroup(ctx, sid, "1"));
  ASSERT_OK(st.DeleteSession(ctx, sid));
  EXPECT_TRUE(st.ReadContinuation(ctx, sid)->empty());  // groups went with the session
  EXPECT_FALSE(st.GroupOpen(sid, "3"));

  ASSERT_OK(st.StartSession(ctx, StartSessionRequest{.SessionID = sid}));
  commit(sid, "1", {EventRecord{.EventType = "user.input", .Data = "{}"}});
  commit(sid, "2", {EventRecord{.EventType = "user.input", .Data = "{}"}});
  auto cont = st.ReadContinuation(ctx, sid);
  ASSERT_OK(cont);
  ASSERT_EQ(cont->size(), 1u);
  EXPECT_EQ((*cont)[0].GroupID, "2");
}

TEST_F(InMemoryStoreTest, MessagesAreAggregatedFromTheContinuationAndPaged) {
  const std::string sid = start();
  commit(sid, "1",
         {EventRecord{.EventType = "user.input", .MessageID = "u1", .Data = R"({"text":"hi"})"},
          EventRecord{.EventType = "component.end", .MessageID = "a1", .Data = R"({"id":"c","full_content":"hello"})"}});
  commit(sid, "2", {EventRecord{.EventType = "user.input", .MessageID = "u2", .Data = R"({"text":"again"})"}});
  auto all = st.ReadMessages(ctx, sid, MessageQuery{});
  ASSERT_OK(all);
  ASSERT_EQ(all->Items.size(), 3u);
  EXPECT_EQ(all->Items[1].Content, "hello");
  EXPECT_EQ(all->Items[1].Role, "assistant");
  auto page = st.ReadMessages(ctx, sid, MessageQuery{.Limit = 1, .Offset = 1});
  ASSERT_OK(page);
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].ID, "a1");
  EXPECT_EQ(page->Total, 3);
  EXPECT_TRUE(page->HasMore);
  page = st.ReadMessages(ctx, sid, MessageQuery{.Offset = 9});
  ASSERT_OK(page);
  EXPECT_TRUE(page->Items.empty());
  EXPECT_FALSE(page->HasMore);
}

TEST_F(InMemoryStoreTest, TitleAndTokenUsageBelongToAKnownSession) {
  const std::string sid = start();
  ASSERT_OK(st.SetSessionTitle(ctx, sid, "Plan"));
  EXPECT_EQ(st.GetSession(ctx, sid)->Title, "Plan");
  ASSERT_OK(st.RecordTokenUsage(ctx, sid, TokenUsageRecord{.RunID = "r", .TotalTokens = 7}));
  ASSERT_EQ(st.TokenUsage(sid).size(), 1u);
  EXPECT_EQ(st.TokenUsage(sid)[0].TotalTokens, 7);
  EXPECT_TRUE(base::Is(st.RecordTokenUsage(ctx, "nope", TokenUsageRecord{}), ErrSessionNotFound));
  EXPECT_TRUE(base::Is(st.SetSessionTitle(ctx, "nope", "x"), ErrSessionNotFound));
}

TEST_F(InMemoryStoreTest, OffersTombstonesAndNoBackendCapabilities) {
  ConversationStore* s = &st;
  EXPECT_NE(s->Tombstoner(), nullptr);
  EXPECT_EQ(s->Sync(), nullptr);
  EXPECT_EQ(s->Snapshotter(), nullptr);
  EXPECT_EQ(s->DetailKeeper(), nullptr);
  EXPECT_OK(st.ReportRunning(ctx, "any", "1"));
  EXPECT_OK(st.Close());
}

TEST_F(InMemoryStoreTest, AnEndedContextIsReportedFirst) {
  const std::string sid = start();
  auto [done, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(base::Is(st.StartSession(done, StartSessionRequest{}).error(), base::Canceled));
  EXPECT_TRUE(base::Is(st.GetSession(done, sid).error(), base::Canceled));
  EXPECT_TRUE(base::Is(st.ListSessions(done, SessionQuery{}).error(), base::Canceled));
  EXPECT_TRUE(base::Is(st.ReadContinuation(done, sid).error(), base::Canceled));
  EXPECT_TRUE(base::Is(st.DeleteSession(done, sid), base::Canceled));
  EXPECT_OK(st.GetSession(ctx, sid));
}

}  // namespace
}  // namespace quillo::core::store
