#include <gtest/gtest.h>

#include "quillo/core/store/store.h"
#include "testsupport/ok.h"

namespace quillo::core::store {
namespace {

class InMemoryStoreTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  InMemoryConversationStore st{nullptr, &clock};
  base::Context ctx = base::Context::Background();

  std::string start(std::string type = "tandem_client") {
    auto s = st.StartSession(ctx, StartSessionRequest{.SessionType = type});
    EXPECT_OK(s);
    clock.Advance(std::chrono::seconds(1));
    return s ? s->ID : "";
  }
  void runGroup(const std::string& sid, const std::string& gid, int events) {
    ASSERT_OK(st.BeginGroup(ctx, sid, gid));
    for (int i = 0; i < events; ++i) {
      ASSERT_OK(st.AppendEvent(ctx, sid, gid, EventRecord{.EventType = "turn.start", .Data = "{}"}));
    }
    ASSERT_OK(st.CommitGroup(ctx, sid, gid, EventRecord{.EventType = "run.end", .Data = "{}"}));
  }
};

TEST_F(InMemoryStoreTest, NewSessionGetsDefaultsAndResumeFindsIt) {
  auto s =
      st.StartSession(ctx, StartSessionRequest{.SessionType = "tandem_client", .Environment = R"({"a":1})"});
  ASSERT_OK(s);
  EXPECT_EQ(s->Title, "新任务");
  EXPECT_EQ(s->Type, "tandem_client");
  EXPECT_EQ(s->CreatedAt, base::UnixMilli(clock.Now()));
  EXPECT_FALSE(s->ID.empty());
  auto again = st.StartSession(ctx, StartSessionRequest{.SessionID = s->ID});
  ASSERT_OK(again);
  EXPECT_EQ(again->Environment, R"({"a":1})");

  auto missing = st.StartSession(ctx, StartSessionRequest{.SessionID = "nope"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrSessionNotFound));
  EXPECT_EQ(missing.error().Text(), "session not found: nope");

  auto bad = st.StartSession(ctx, StartSessionRequest{.Environment = "[1"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidConfiguration));
}

TEST_F(InMemoryStoreTest, ListPagesByOffsetAndByCursorNewestFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(start());
  auto page = st.ListSessions(ctx, SessionQuery{.Limit = 2, .Offset = 1});
  ASSERT_OK(page);
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].ID, ids[3]);
  EXPECT_EQ(page->Total, 5);
  EXPECT_TRUE(page->HasMore);

  std::vector<std::string> seen;
  std::optional<std::string> cursor = "";
  for (int guard = 0; cursor && guard < 10; ++guard) {
    auto p = st.ListSessions(ctx, SessionQuery{.Limit = 2, .Cursor = cursor});
    ASSERT_OK(p);
    EXPECT_EQ(p->Total, 0);
    for (auto& s : p->Items) seen.push_back(s.ID);
    EXPECT_EQ(p->HasMore, !p->NextCursor.empty());
    cursor = p->HasMore ? std::optional<std::string>(p->NextCursor) : std::nullopt;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{ids[4], ids[3], ids[2], ids[1], ids[0]}));
}

TEST_F(InMemoryStoreTest, GroupsCommitAbortAndTombstoneShapeTheHistory) {
  auto sid = start();
  runGroup(sid, "1", 2);
  ASSERT_OK(st.BeginGroup(ctx, sid, "2"));
  ASSERT_OK(st.AppendEvent(ctx, sid, "2", EventRecord{.EventType = "turn.start"}));
  ASSERT_OK(st.AbortGroup(ctx, sid, "2"));
  runGroup(sid, "3", 0);

  auto page = st.ReadEventPage(ctx, sid, EventPageQuery{});
  ASSERT_OK(page);
  ASSERT_EQ(page->Items.size(), 4u);  // 2 + run.end, then run.end of group 3
  EXPECT_EQ(page->Items[0].GroupID, "1");
  EXPECT_FALSE(page->Items[0].MessageID.empty());
  EXPECT_EQ(page->Items[3].GroupID, "3");

  auto part = st.ReadEventPage(ctx, sid, EventPageQuery{.LegacyLimit = 2, .Offset = 1});
  ASSERT_OK(part);
  EXPECT_EQ(part->Items.size(), 2u);
  EXPECT_EQ(part->Total, 4);
  EXPECT_TRUE(part->HasMore);

  ASSERT_OK(st.TombstoneGroup(ctx, sid, "3"));
  auto cont = st.ReadContinuation(ctx, sid);
  ASSERT_OK(cont);
  ASSERT_EQ(cont->size(), 3u);
  EXPECT_EQ((*cont)[0].GroupID, "1");

  auto sess = st.GetSession(ctx, sid);
  ASSERT_OK(sess);
  EXPECT_EQ(sess->GroupLength, 2);
}

TEST_F(InMemoryStoreTest, GroupMisuseIsRefused) {
  auto sid = start();
  runGroup(sid, "1", 0);
  struct Case {
    const char* name;
    base::Error err;
    const base::Error& want;
  } cases[] = {
      {"begin stored group", st.BeginGroup(ctx, sid, "1"), ErrGroupExists},
      {"append to closed group", st.AppendEvent(ctx, sid, "1", EventRecord{.EventType = "x"}),
       ErrGroupNotFound},
      {"commit unknown group", st.CommitGroup(ctx, sid, "9", EventRecord{}), ErrGroupNotFound},
      {"abort unknown group", st.AbortGroup(ctx, sid, "9"), ErrGroupNotFound},
      {"begin in unknown session", st.BeginGroup(ctx, "nope", "1"), ErrSessionNotFound},
  };
  for (const auto& c : cases) EXPECT_TRUE(base::Is(c.err, c.want)) << c.name << ": " << c.err.Text();
}

TEST_F(InMemoryStoreTest, DeleteRemovesTheSessionAndASecondDeleteReportsNotFound) {
  auto sid = start();
  ASSERT_OK(st.SetSessionPinned(ctx, sid, true));
  EXPECT_TRUE(st.GetSession(ctx, sid)->IsPinned);
  ASSERT_OK(st.DeleteSession(ctx, sid));
  EXPECT_TRUE(base::Is(st.DeleteSession(ctx, sid), ErrSessionNotFound));
  EXPECT_EQ(st.ListSessions(ctx, SessionQuery{})->Total, 0);
}

TEST_F(InMemoryStoreTest, ClosedStoreRefusesWork) {
  auto sid = start();
  ASSERT_OK(st.Close());
  EXPECT_TRUE(base::Is(st.GetSession(ctx, sid).error(), ErrStoreClosed));
}

TEST(IDGeneratorTest, IdsAreRisingDecimalTexts) {
  auto gen = NewDefaultGenerator();
  std::string prev = gen->NewMessageID();
  for (int i = 0; i < 1000; ++i) {
    auto id = gen->NewSessionID();
    ASSERT_TRUE(std::all_of(id.begin(), id.end(), ::isdigit)) << id;
    ASSERT_GT(std::stoll(id), std::stoll(prev));
    prev = id;
  }
}

}  // namespace
}  // namespace quillo::core::store
