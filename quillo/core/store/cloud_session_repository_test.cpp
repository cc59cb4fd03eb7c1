#include "quillo/core/store/cloud_session_repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testsupport/gate.h"
#include "testsupport/ok.h"

namespace quillo::core::store {
namespace {

// fakeDirectory answers each call with what the test put in and records what it was asked.
class fakeDirectory : public serverapi::SessionDirectoryAPI {
 public:
  base::Result<serverapi::CreatedSession> CreateSession(const base::Context&,
                                                        const serverapi::CreateSessionRequest& req) override {
    created.push_back(req);
    return createAnswer;
  }
  base::Error DeleteSession(const base::Context&, const std::string& sessionID) override {
    calls.push_back("delete " + sessionID);
    return deleteAnswer;
  }
  base::Result<serverapi::SessionDetail> GetSessionDetail(const base::Context&,
                                                          const std::string& sessionID) override {
    calls.push_back("detail " + sessionID);
    // With hold set the answer waits for it (entered opens first); the answer is the one set by then.
    if (auto h = hold) {
      entered->Open();
      EXPECT_TRUE(h->Wait());
    }
    return detailAnswer;
  }
  base::Result<serverapi::SessionList> ListSessions(const base::Context&,
                                                    const serverapi::ListSessionsRequest& req) override {
    listed.push_back(req);
    return listAnswer;
  }
  base::Error SetSessionPin(const base::Context&, const std::string& sessionID, bool pinned) override {
    calls.push_back("pin " + sessionID + (pinned ? " true" : " false"));
    return pinAnswer;
  }

  base::Result<serverapi::CreatedSession> createAnswer;
  base::Result<serverapi::SessionDetail> detailAnswer;
  base::Result<serverapi::SessionList> listAnswer;
  base::Error deleteAnswer, pinAnswer;
  std::vector<serverapi::CreateSessionRequest> created;
  std::vector<serverapi::ListSessionsRequest> listed;
  std::vector<std::string> calls;
  std::shared_ptr<testsupport::Gate> hold, entered;
};

// utcMillis is a UTC wall time as Unix milliseconds.
int64_t utcMillis(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0) {
  using namespace std::chrono;
  return base::UnixMilli(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s});
}

class CloudSessionRepositoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<fakeDirectory> dir = std::make_shared<fakeDirectory>();
  base::FakeClock clock;
  CloudSessionRepository repo{dir, &clock};
  base::Context ctx = base::Context::Background();
  const base::Error backendDown = base::New("backend down");
};

TEST(DirectoryTimeTest, ListedTimesAreReadInTheBackendsZone) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2024-05-01 10:00:00", utcMillis(2024, 5, 1, 2)},
      {"2024-05-01 05:30:59", utcMillis(2024, 4, 30, 21, 30, 59)},
      {"2024-02-29 23:59:59", utcMillis(2024, 2, 29, 15, 59, 59)},
      {"1969-12-31 00:00:00", utcMillis(1969, 12, 30, 16)},
      {"", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01 10:00", std::nullopt},
      {"2024-5-01 10:00:00", std::nullopt},
      {"2024-05-01 10:00:00 ", std::nullopt},
      {"2023-02-29 10:00:00", std::nullopt},
      {"2024-13-01 10:00:00", std::nullopt},
      {"2024-05-01 24:00:00", std::nullopt},
      {"2024-05-01 10:60:00", std::nullopt},
      {"2024-05-01 10:00:60", std::nullopt},
      {"2024-05-0a 10:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDirectoryTime(c.text), c.want) << c.text;
  }
}

TEST_F(CloudSessionRepositoryTest, ListedRecordsMapToStoredSessions) {
  struct Case {
    const char* name;
    serverapi::Session listed;
    Session want;
  } cases[] = {
      {"every field",
       {.SessionID = "s1",
        .Title = "T",
        .CreatorID = "u",
        .CompanyID = "c",
        .CreateTime = "2024-05-01 10:00:00",
        .UpdateTime = "2024-05-01 12:30:00",
        .SessionType = "tandem",
        .ProjectID = "p",
        .DeviceID = "d",
        .GroupLength = 4,
        .IsPinned = true,
        .ReadStatus = "unread",
        .Status = "active",
        .ExecutionStatus = "running",
        .ExecutionGroup = "12",
        .TerminalStatus = "failed",
        .TerminalGroup = "11",
        .LastReadGroup = "10",
        .Extra = R"({"k":1.50})"},
       {.ID = "s1",
        .Title = "T",
        .CreatorID = "u",
        .CompanyID = "c",
        .Type = "tandem",
        .ProjectID = "p",
        .DeviceID = "d",
        .GroupLength = 4,
        .IsPinned = true,
        .ReadStatus = "unread",
        .DirectoryStatus = "active",
        .ExecutionStatus = "running",
        .ExecutionGroupID = "12",
        .TerminalStatus = "failed",
        .TerminalGroupID = "11",
        .LastReadGroupID = "10",
        .Extra = R"({"k":1.50})",
        .CreatedAt = utcMillis(2024, 5, 1, 2),
        .UpdatedAt = utcMillis(2024, 5, 1, 4, 30)}},
      {"unreadable times are zero, never an error",
       {.SessionID = "s2", .CreateTime = "", .UpdateTime = "yesterday"},
       {.ID = "s2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir->listAnswer = serverapi::SessionList{.Total = 1, .List = {c.listed}};
    auto page = repo.ListSessions(ctx, {});
    ASSERT_OK(page);
    ASSERT_EQ(page->Items.size(), 1u);
    EXPECT_EQ(page->Items[0], c.want);
  }
}

TEST_F(CloudSessionRepositoryTest, ListingPagesByCursorOrByOffset) {
  const std::vector<std::optional<serverapi::Session>> ten = [] {
    std::vector<std::optional<serverapi::Session>> out;
    for (int i = 0; i < 10; ++i) out.push_back(serverapi::Session{.SessionID = "s" + std::to_string(i)});
    out.insert(out.begin() + 3, std::nullopt);  // an absent record is skipped
    return out;
  }();
  struct Case {
    const char* name;
    SessionQuery q;
    int64_t total;
    std::string nextCursor;
    int64_t wantTotal;
    bool wantMore;
    std::string wantCursor;
  } cases[] = {
      {"offset: the last page", {.Offset = 20}, 30, "", 30, false, ""},
      {"offset: one more follows", {.Offset = 20}, 31, "", 31, true, ""},
      {"offset: a next cursor is not read", {.Offset = 0}, 10, "n", 10, false, ""},
      {"cursor: no total even when the backend gives one", {.Cursor = "c1"}, 99, "c2", 0, true, "c2"},
      {"cursor: an empty cursor pages by cursor, and ends without a next one",
       {.Cursor = ""},
       99,
       "",
       0,
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir->listAnswer = serverapi::SessionList{.Total = c.total, .List = ten, .NextCursor = c.nextCursor};
    auto page = repo.ListSessions(ctx, c.q);
    ASSERT_OK(page);
    EXPECT_EQ(page->Items.size(), 10u);
    EXPECT_EQ(page->Items[3].ID, "s3");
    EXPECT_EQ(page->Total, c.wantTotal);
    EXPECT_EQ(page->HasMore, c.wantMore);
    EXPECT_EQ(page->NextCursor, c.wantCursor);
  }
}

TEST_F(CloudSessionRepositoryTest, ListingPassesTheQueryOnAndItsErrorBack) {
  dir->listAnswer = serverapi::SessionList{};
  const SessionQuery q{.Limit = 5,
                       .Offset = 2,
                       .Cursor = "",
                       .Title = "t",
                       .SessionTypes = {"a", "", "b"},
                       .DeviceID = "d",
                       .ProjectID = "p",
                       .ExcludeAgent = true};
  ASSERT_OK(repo.ListSessions(ctx, q));
  ASSERT_EQ(dir->listed.size(), 1u);
  EXPECT_EQ(dir->listed[0], (serverapi::ListSessionsRequest{.Limit = 5,
                                                            .Offset = 2,
                                                            .Cursor = "",
                                                            .Title = "t",
                                                            .SessionTypes = {"a", "", "b"},
                                                            .DeviceID = "d",
                                                            .ProjectID = "p",
                                                            .ExcludeAgent = true}));

  dir->listAnswer = std::unexpected(backendDown);
  auto failed = repo.ListSessions(ctx, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), backendDown);
}

TEST_F(CloudSessionRepositoryTest, ACreateAnswerWithOnlyTheIDIsFilledIn) {
  dir->createAnswer = serverapi::CreatedSession{.Record = {.SessionID = "s1"}};
  auto s =
      repo.StartSession(ctx, StartSessionRequest{.SessionType = "tandem",
                                                 .ProjectID = "p",
                                                 .AgentID = "a",
                                                 .BuiltinAgentID = "b",
                                                 .FromSessionID = "f",
                                                 .Environment = {R"({"device_id":"d","work_space_dir":"/w",)"
                                                                 R"("skills":{"dir":"/s"},"unknown":1})"}});
  ASSERT_OK(s);
  const int64_t now = base::UnixMilli(clock.Now());
  EXPECT_EQ(*s, (Session{.ID = "s1",
                         .Title = "新任务",
                         .Type = "tandem",
                         .ProjectID = "p",
                         .CreatedAt = now,
                         .UpdatedAt = now}));
  ASSERT_EQ(dir->created.size(), 1u);
  EXPECT_EQ(
      dir->created[0],
      (serverapi::CreateSessionRequest{
          .SessionType = "tandem",
          .AgentVersion = 2,
          .ProjectID = "p",
          .FromSessionID = "f",
          .AgentID = "a",
          .BuiltinAgentID = "b",
          .Env = {.DeviceID = "d", .WorkSpaceDir = "/w", .Skills = serverapi::TandemSkills{.Dir = "/s"}},
      }));
}

TEST_F(CloudSessionRepositoryTest, ACreateAnswerKeepsWhatItSays) {
  dir->createAnswer = serverapi::CreatedSession{.Record = {.SessionID = "s1",
                                                           .Title = "Mine",
                                                           .CreateTime = "2024-05-01 10:00:00",
                                                           .SessionType = "other",
                                                           .ProjectID = "q"}};
  auto s = repo.StartSession(ctx, StartSessionRequest{.SessionType = "tandem", .ProjectID = "p"});
  ASSERT_OK(s);
  EXPECT_EQ(s->Title, "Mine");
  EXPECT_EQ(s->Type, "other");
  EXPECT_EQ(s->ProjectID, "q");
  EXPECT_EQ(s->CreatedAt, utcMillis(2024, 5, 1, 2));
  EXPECT_EQ(s->UpdatedAt, base::UnixMilli(clock.Now())) << "only the missing time is the current one";
  ASSERT_EQ(dir->created.size(), 1u);
  EXPECT_EQ(dir->created[0].Env, serverapi::TandemEnv{}) << "no environment given, an empty one sent";
}

// A create that answers the session's detail is the detail its first run takes: kept as a read
// of it would be, so the run asks the directory nothing until the detail no longer stands, and a
// session deleted on the backend meanwhile is refused by the next read.
TEST_F(CloudSessionRepositoryTest, ACreateThatAnswersTheDetailStandsForTheFirstRun) {
  const serverapi::SessionDetail detail{
      .SessionID = "s1",
      .CreatorID = "u1",
      .SessionType = "tandem_client",
      .CreateTime = 1700000000,
      .UpdateTime = 1700000000,
      .Env = serverapi::TandemSessionEnv{.WorkSpaceDir = "/w", .WikiMode = true, .MemoryEnabled = true},
      .ResolvedAgentID = "a1",
      .WikiSnapshot = serverapi::WikiSnapshot{.Pages = {{"p", "t", "s", 0}}},
      .Membership = " owner "};
  dir->createAnswer = serverapi::CreatedSession{.Record = {.SessionID = "s1"}, .Detail = detail};
  EXPECT_FALSE(repo.KeepsDetail("s1"));
  auto s = repo.StartSession(ctx, StartSessionRequest{.SessionType = "tandem_client", .ProjectID = "p"});
  ASSERT_OK(s);
  EXPECT_EQ(*s, (Session{.ID = "s1",
                         .Title = "新任务",
                         .CreatorID = "u1",
                         .Type = "tandem_client",
                         .ProjectID = "p",
                         .CreatedAt = 1700000000000,
                         .UpdatedAt = 1700000000000,
                         .Environment = R"({"work_space_dir":"/w","wiki_mode":true,"memory_enabled":true})",
                         .Membership = "owner"}));
  EXPECT_TRUE(repo.KeepsDetail("s1"));

  for (int run = 0; run < 2; ++run) {
    auto prep = repo.PrepareSessionForRun(ctx, "s1");
    ASSERT_OK(prep);
    EXPECT_EQ(prep->ResolvedAgentID, "a1");
    EXPECT_EQ(prep->Environment, R"({"work_space_dir":"/w","wiki_mode":true,"memory_enabled":true})");
    EXPECT_EQ(prep->WikiSnapshot, R"({"pages":[{"path":"p","title":"t","summary":"s"}]})");
    EXPECT_EQ(prep->Session.Membership, "owner");
    repo.NoteWritten("s1", base::FromUnixMilli(1700000042000));
  }
  EXPECT_EQ(repo.PrepareSessionForRun(ctx, "s1")->Session.UpdatedAt, 1700000042000)
      << "the run's write moves the kept time, as it does for a detail read";
  EXPECT_TRUE(dir->calls.empty()) << "the first runs read nothing";

  clock.Advance(CloudSessionRepository::DetailFreshFor);
  EXPECT_FALSE(repo.KeepsDetail("s1"));
  dir->detailAnswer = serverapi::SessionDetail{};  // deleted on the backend since
  auto gone = repo.PrepareSessionForRun(ctx, "s1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrSessionNotFound)) << gone.error().Text();
  EXPECT_EQ(dir->calls, std::vector<std::string>{"detail s1"});

  // An answer whose detail names no session keeps nothing: the first run reads the directory.
  dir->calls.clear();
  dir->createAnswer = serverapi::CreatedSession{.Record = {.SessionID = "s2"}, .Detail = serverapi::SessionDetail{}};
  ASSERT_OK(repo.StartSession(ctx, StartSessionRequest{}));
  EXPECT_FALSE(repo.KeepsDetail("s2"));
  dir->detailAnswer = serverapi::SessionDetail{.SessionID = "s2"};
  ASSERT_OK(repo.PrepareSessionForRun(ctx, "s2"));
  EXPECT_EQ(dir->calls, std::vector<std::string>{"detail s2"});
}

TEST_F(CloudSessionRepositoryTest, StartFailures) {
  struct Case {
    const char* name;
    StartSessionRequest req;
    base::Result<serverapi::CreatedSession> createAnswer;
    base::Error want;
    std::string wantText;
    size_t wantCreates;
  } cases[] = {
      {"environment of invalid JSON",
       {.Environment = {"{"}},
       serverapi::CreatedSession{.Record = {.SessionID = "s"}},
       ErrInvalidConversationStoreConfig,
       "invalid conversation store config: session environment: unexpected end of JSON input",
       0},
      {"environment of the wrong shape",
       {.Environment = {R"({"workspaces":"w"})"}},
       serverapi::CreatedSession{.Record = {.SessionID = "s"}},
       ErrInvalidConversationStoreConfig,
       "invalid conversation store config: session environment: decode TandemEnv.workspaces: want an array, got a string",
       0},
      {"an answer without id",
       {},
       serverapi::CreatedSession{},
       ErrSessionNotFound,
       "session not found: create session response is empty",
       1},
      {"the backend's error",
       {},
       std::unexpected(base::New("backend down")),
       base::Error(),
       "backend down",
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir->created.clear();
    dir->createAnswer = c.createAnswer;
    auto s = repo.StartSession(ctx, c.req);
    ASSERT_FALSE(s.has_value());
    if (c.want) {
      EXPECT_TRUE(base::Is(s.error(), c.want)) << s.error().Text();
    }
    EXPECT_EQ(s.error().Text(), c.wantText);
    EXPECT_EQ(dir->created.size(), c.wantCreates);
  }
}

TEST_F(CloudSessionRepositoryTest, StartWithAnIDOpensTheSessionWithoutCreating) {
  dir->detailAnswer = serverapi::SessionDetail{.SessionID = "s1", .Title = "T"};
  auto s = repo.StartSession(ctx, StartSessionRequest{.SessionID = "s1", .Environment = {"not json"}});
  ASSERT_OK(s);
  EXPECT_EQ(s->ID, "s1");
  EXPECT_EQ(s->Title, "T");

  dir->detailAnswer = serverapi::SessionDetail{};
  auto unknown = repo.StartSession(ctx, StartSessionRequest{.SessionID = "s2"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrSessionNotFound));
  EXPECT_EQ(unknown.error().Text(), "session not found: s2");

  dir->detailAnswer = std::unexpected(backendDown);
  auto failed = repo.StartSession(ctx, StartSessionRequest{.SessionID = "s3"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), backendDown);

  EXPECT_TRUE(dir->created.empty());
  EXPECT_EQ(dir->calls, (std::vector<std::string>{"detail s1", "detail s2", "detail s3"}));
}

TEST_F(CloudSessionRepositoryTest, DetailMapsToASessionAndARunPreparation) {
  serverapi::SessionDetail full{
      .SessionID = "s1",
      .Title = "T",
      .CreatorID = "u",
      .CompanyID = "c",
      .SessionType = "tandem",
      .Extra = R"({"k":"v"})",
      .CreateTime = 1714528800,
      .UpdateTime = 0,
      .Env = serverapi::TandemSessionEnv{.WorkSpaceDir = "/w", .MemoryEnabled = false},
      .ResolvedAgentID = "ra",
      .WikiSnapshot = serverapi::WikiSnapshot{.Pages = {{"p", "t", "s", 0}}},
      .Membership = "  owner\n",
  };
  const Session want{.ID = "s1",
                     .Title = "T",
                     .CreatorID = "u",
                     .CompanyID = "c",
                     .Type = "tandem",
                     .Extra = R"({"k":"v"})",
                     .CreatedAt = 1714528800000,
                     .UpdatedAt = 0,
                     .Environment = R"({"work_space_dir":"/w","memory_enabled":false})",
                     .Membership = "owner"};
  dir->detailAnswer = full;
  auto s = repo.GetSession(ctx, "s1");
  ASSERT_OK(s);
  EXPECT_EQ(*s, want);

  auto prep = repo.PrepareSessionForRun(ctx, "s1");
  ASSERT_OK(prep);
  EXPECT_EQ(prep->Session, want);
  EXPECT_EQ(prep->Environment, R"({"work_space_dir":"/w","memory_enabled":false})");
  EXPECT_EQ(prep->ResolvedAgentID, "ra");
  EXPECT_EQ(prep->WikiSnapshot, R"({"pages":[{"path":"p","title":"t","summary":"s"}]})");

  full.Env.reset();
  full.WikiSnapshot.reset();
  dir->detailAnswer = full;
  clock.Advance(CloudSessionRepository::DetailFreshFor);  // the directory is asked again
  prep = repo.PrepareSessionForRun(ctx, "s1");
  ASSERT_OK(prep);
  EXPECT_EQ(prep->Session.Environment, "") << "no environment: none in the session";
  EXPECT_EQ(prep->Environment, "null") << "but the run's environment is the JSON null";
  EXPECT_EQ(prep->WikiSnapshot, "null");

  dir->detailAnswer = serverapi::SessionDetail{.Title = "no id"};
  auto missing = repo.PrepareSessionForRun(ctx, "s9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "session not found: s9");
  EXPECT_TRUE(base::Is(missing.error(), ErrSessionNotFound));

  dir->detailAnswer = std::unexpected(backendDown);
  auto failed = repo.GetSession(ctx, "s1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), backendDown);
}

TEST_F(CloudSessionRepositoryTest, ADetailReadLessThanThirtySecondsAgoStandsForTheRunsThatFollow) {
  dir->detailAnswer =
      serverapi::SessionDetail{.SessionID = "s1", .UpdateTime = 1000, .ResolvedAgentID = "opened"};
  ASSERT_OK(repo.GetSession(ctx, "s1"));
  dir->detailAnswer =
      serverapi::SessionDetail{.SessionID = "s1", .UpdateTime = 2000, .ResolvedAgentID = "later"};
  auto first = repo.PrepareSessionForRun(ctx, "s1");
  ASSERT_OK(first);
  EXPECT_EQ(first->ResolvedAgentID, "opened") << "the detail session/start read stands for the first run";
  EXPECT_EQ(first->Session.UpdatedAt, 1000000);

  // The run writes its group, which moves the session's update time: the next run sees it so.
  repo.NoteWritten("s1", base::FromUnixMilli(1500999));
  auto second = repo.PrepareSessionForRun(ctx, "s1");
  ASSERT_OK(second);
  EXPECT_EQ(second->ResolvedAgentID, "opened");
  EXPECT_EQ(second->Session.UpdatedAt, 1500000);
  repo.NoteWritten("s1", base::FromUnixMilli(900000));
  EXPECT_EQ(repo.PrepareSessionForRun(ctx, "s1")->Session.UpdatedAt, 1500000)
      << "an earlier write moves nothing";
  EXPECT_EQ(dir->calls, std::vector<std::string>{"detail s1"});

  // Read too long ago: asked again; the directory's later time wins over the write.
  clock.Advance(CloudSessionRepository::DetailFreshFor);
  auto third = repo.PrepareSessionForRun(ctx, "s1");
  ASSERT_OK(third);
  EXPECT_EQ(third->ResolvedAgentID, "later");
  EXPECT_EQ(third->Session.UpdatedAt, 2000000);
  EXPECT_EQ(dir->calls, (std::vector<std::string>{"detail s1", "detail s1"}));

  // A session pinned or deleted since is asked again; a failed read keeps nothing.
  dir->calls.clear();
  EXPECT_OK(repo.SetSessionPinned(ctx, "s1", true));
  ASSERT_OK(repo.PrepareSessionForRun(ctx, "s1"));
  ASSERT_OK(repo.PrepareSessionForRun(ctx, "s1"));
  EXPECT_OK(repo.DeleteSession(ctx, "s1"));
  dir->detailAnswer = std::unexpected(backendDown);
  for (int i = 0; i < 2; ++i) {
    auto gone = repo.PrepareSessionForRun(ctx, "s1");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), backendDown);
  }
  EXPECT_EQ(dir->calls,
            (std::vector<std::string>{"pin s1 true", "detail s1", "delete s1", "detail s1", "detail s1"}));
}

// A detail kept for runs that never come is let go soon after it stops standing, without a later
// read to sweep it; a repository that goes stops its timer.
TEST_F(CloudSessionRepositoryTest, DetailsNoRunAsksForAreLetGoOnceTheyNoLongerStand) {
  using std::chrono::seconds;
  const base::Duration grain = seconds(1);
  dir->detailAnswer = serverapi::SessionDetail{.SessionID = "s1", .UpdateTime = 1000};
  ASSERT_OK(repo.GetSession(ctx, "s1"));
  clock.Advance(seconds(20));
  dir->detailAnswer = serverapi::SessionDetail{.SessionID = "s2", .UpdateTime = 1000};
  ASSERT_OK(repo.GetSession(ctx, "s2"));
  EXPECT_EQ(repo.HeldDetails(), 2u);

  clock.Advance(CloudSessionRepository::DetailFreshFor - seconds(20) + grain);
  EXPECT_EQ(repo.HeldDetails(), 1u) << "s1's detail no longer stands";
  EXPECT_TRUE(repo.KeepsDetail("s2"));
  clock.Advance(seconds(20));
  EXPECT_EQ(repo.HeldDetails(), 0u);
  EXPECT_EQ(clock.Waiters(), 0u) << "nothing held, no timer left";

  {
    CloudSessionRepository other(dir, &clock);
    dir->detailAnswer = serverapi::SessionDetail{.SessionID = "s3", .UpdateTime = 1000};
    ASSERT_OK(other.GetSession(ctx, "s3"));
    EXPECT_EQ(clock.Waiters(), 1u);
  }
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(CloudSessionRepository::DetailFreshFor);
}

// A run's preparation made from a kept detail is the one of that detail only: a later read of
// the directory (the session opened again, a read ahead) makes the next run's from what it read.
TEST_F(CloudSessionRepositoryTest, WhatARunTookOfADetailGoesWithThatDetail) {
  auto detailOf = [](std::string dir, std::string page, std::string agent, int64_t updated) {
    return serverapi::SessionDetail{.SessionID = "s1",
                                    .SessionType = "tandem",
                                    .UpdateTime = updated,
                                    .Env = serverapi::TandemSessionEnv{.WorkSpaceDir = dir},
                                    .ResolvedAgentID = agent,
                                    .WikiSnapshot = serverapi::WikiSnapshot{.Pages = {{page, "t", "s", 0}}}};
  };
  auto expectRunTakes = [&](std::string dir, std::string page, std::string agent, int64_t updatedMillis) {
    auto prep = repo.PrepareSessionForRun(ctx, "s1");
    ASSERT_OK(prep);
    const std::string env = R"({"work_space_dir":")" + dir + R"("})";
    EXPECT_EQ(prep->Environment, env);
    EXPECT_EQ(prep->Session.Environment, env);
    EXPECT_EQ(prep->WikiSnapshot, R"({"pages":[{"path":")" + page + R"(","title":"t","summary":"s"}]})");
    EXPECT_EQ(prep->ResolvedAgentID, agent);
    EXPECT_EQ(prep->Session.UpdatedAt, updatedMillis);
  };
  dir->detailAnswer = detailOf("/a", "pa", "ra", 1000);
  ASSERT_OK(repo.GetSession(ctx, "s1"));
  for (int run = 0; run < 2; ++run) expectRunTakes("/a", "pa", "ra", 1000000);

  dir->detailAnswer = detailOf("/b", "pb", "rb", 3000);
  ASSERT_OK(repo.ReadAhead(ctx, "s1"));
  expectRunTakes("/b", "pb", "rb", 3000000);
  repo.NoteWritten("s1", base::FromUnixMilli(4000000));
  EXPECT_EQ(repo.PrepareSessionForRun(ctx, "s1")->Session.UpdatedAt, 4000000);
  EXPECT_EQ(dir->calls, (std::vector<std::string>{"detail s1", "detail s1"}));
}

TEST_F(CloudSessionRepositoryTest, AReadUnderWayIsWaitedForAndADeletionDropsIt) {
  auto holdWith = [&](serverapi::SessionDetail answer) {
    dir->hold = std::make_shared<testsupport::Gate>();
    dir->entered = std::make_shared<testsupport::Gate>();
    dir->detailAnswer = std::move(answer);
    return dir->hold;
  };
  auto release = holdWith({.SessionID = "s1", .ResolvedAgentID = "ahead"});
  base::Error aheadErr = base::New("not run");
  std::thread ahead([&] { aheadErr = repo.ReadAhead(ctx, "s1"); });
  ASSERT_TRUE(dir->entered->Wait());
  // A run that gives up while the read is under way sends no read of its own.
  auto [gaveUp, cancel] = base::WithCancel(ctx);
  cancel();
  auto waited = repo.PrepareSessionForRun(gaveUp, "s1");
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(base::Is(waited.error(), base::Canceled)) << waited.error().Text();
  EXPECT_EQ(dir->calls, std::vector<std::string>{"detail s1"});
  dir->hold.reset();
  release->Open();
  ahead.join();
  EXPECT_FALSE(aheadErr) << aheadErr.Text();
  auto prep = repo.PrepareSessionForRun(ctx, "s1");
  ASSERT_OK(prep);
  EXPECT_EQ(prep->ResolvedAgentID, "ahead");
  EXPECT_EQ(dir->calls, std::vector<std::string>{"detail s1"});

  // What a read that started before the session was deleted answers is not kept.
  clock.Advance(CloudSessionRepository::DetailFreshFor);
  release = holdWith({.SessionID = "s1", .ResolvedAgentID = "before the deletion"});
  std::thread stale([&] { aheadErr = repo.ReadAhead(ctx, "s1"); });
  ASSERT_TRUE(dir->entered->Wait());
  dir->hold.reset();
  EXPECT_OK(repo.DeleteSession(ctx, "s1"));
  release->Open();
  stale.join();
  dir->detailAnswer = serverapi::SessionDetail{.SessionID = "s1", .ResolvedAgentID = "after"};
  prep = repo.PrepareSessionForRun(ctx, "s1");
  ASSERT_OK(prep);
  EXPECT_EQ(prep->ResolvedAgentID, "after");
  EXPECT_EQ(dir->calls, (std::vector<std::string>{"detail s1", "detail s1", "delete s1", "detail s1"}));
}

TEST_F(CloudSessionRepositoryTest, PinAndDeleteAreTheDirectorysCalls) {
  EXPECT_OK(repo.SetSessionPinned(ctx, "s1", true));
  EXPECT_OK(repo.DeleteSession(ctx, "s2"));
  dir->pinAnswer = backendDown;
  dir->deleteAnswer = backendDown;
  EXPECT_EQ(repo.SetSessionPinned(ctx, "s3", false), backendDown);
  EXPECT_EQ(repo.DeleteSession(ctx, "s4"), backendDown);
  EXPECT_EQ(dir->calls, (std::vector<std::string>{"pin s1 true", "delete s2", "pin s3 false", "delete s4"}));
}

TEST(CloudSessionRepositoryConfigTest, WithoutADirectoryEveryCallFails) {
  CloudSessionRepository repo(nullptr);
  const base::Context ctx = base::Context::Background();
  EXPECT_TRUE(base::Is(repo.StartSession(ctx, {}).error(), ErrInvalidConversationStoreConfig));
  EXPECT_TRUE(base::Is(repo.GetSession(ctx, "s").error(), ErrInvalidConversationStoreConfig));
  EXPECT_TRUE(base::Is(repo.ListSessions(ctx, {}).error(), ErrInvalidConversationStoreConfig));
  EXPECT_TRUE(base::Is(repo.PrepareSessionForRun(ctx, "s").error(), ErrInvalidConversationStoreConfig));
  EXPECT_TRUE(base::Is(repo.SetSessionPinned(ctx, "s", true), ErrInvalidConversationStoreConfig));
  EXPECT_TRUE(base::Is(repo.DeleteSession(ctx, "s"), ErrInvalidConversationStoreConfig));
}

}  // namespace
}  // namespace quillo::core::store
