#include "quillo/memory/source/source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "base/clock.h"
#include "base/context.h"
#include "testsupport/ok.h"

namespace quillo::memory::source {
namespace sourcetest {

using std::chrono::hours;
using std::chrono::seconds;

// kNow is 2025-01-01T00:00:00Z.
const base::Time kNow = base::Time{} + seconds(1735689600);

int64_t unix(base::Time t) { return std::chrono::floor<seconds>(t.time_since_epoch()).count(); }

SessionInfo session(std::string id, base::Time updated, int64_t groups = 3,
                    std::string type = "tandem_client") {
  return SessionInfo{
      .ID = std::move(id), .Type = std::move(type), .GroupLength = groups, .UpdatedAt = updated};
}

// fakeSessions answers listings from scripted pages (in order) and records every query.
class fakeSessions : public SessionReader, public SessionLookup {
 public:
  base::Result<SessionPage> ListSessions(const base::Context&, const SessionQuery& q) override {
    queries.push_back(q);
    if (pages.empty()) return SessionPage{};
    auto next = std::move(pages.front());
    pages.pop_front();
    return next;
  }
  base::Result<std::optional<SessionInfo>> GetSession(const base::Context&, const std::string& id) override {
    lookups.push_back(id);
    if (lookupErr) return std::unexpected(lookupErr);
    for (const auto& s : known) {
      if (s.ID == id) return s;
    }
    return std::nullopt;
  }
  std::deque<base::Result<SessionPage>> pages;
  std::vector<SessionQuery> queries;
  std::vector<SessionInfo> known;
  std::vector<std::string> lookups;
  base::Error lookupErr;
};

class fakeEvents : public EventReader {
 public:
  base::Result<std::vector<EventRecord>> ReadEventRecordsContext(const base::Context&, const std::string& id,
                                                                 int64_t limit, int64_t offset) override {
    calls.push_back({id, limit, offset});
    if (err) return std::unexpected(err);
    return events;
  }
  struct call {
    std::string id;
    int64_t limit, offset;
    friend bool operator==(const call&, const call&) = default;
  };
  std::vector<EventRecord> events;
  std::vector<call> calls;
  base::Error err;
};

EventRecord event(std::string group, std::string message) {
  return EventRecord{.EventType = "user.input", .GroupID = std::move(group), .MessageID = std::move(message)};
}

class StoreDataSourceTest : public ::testing::Test {
 protected:
  StoreDataSource withLookup() { return StoreDataSource({&sessions_, &sessions_, &events_, &clock_}); }
  StoreDataSource listingOnly() { return StoreDataSource({&sessions_, nullptr, &events_, &clock_}); }
  base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_{kNow};
  fakeSessions sessions_;
  fakeEvents events_;
};

TEST(CandidateFilterTest, NormalisationAppliesDefaultsUnlessConfiguredAndBoundsAlways) {
  struct tc {
    const char* name;
    CandidateFilter in;
    CandidateFilter want;
  };
  const tc cases[] = {
      {"defaults", {}, {.MaxAgeDays = 10, .MinIdleHours = 6, .MinGroupLength = 2, .ScanLimit = 100}},
      {"configured zeros stay",
       {.Configured = true},
       {.MaxAgeDays = 0, .MinIdleHours = 0, .MinGroupLength = 0, .ScanLimit = 100, .Configured = true}},
      {"upper bounds",
       {.MaxAgeDays = 365, .MinIdleHours = 100, .MinGroupLength = 7, .ScanLimit = 5000},
       {.MaxAgeDays = 90, .MinIdleHours = 48, .MinGroupLength = 7, .ScanLimit = 1000}},
      {"negatives",
       {.MaxAgeDays = -1, .MinIdleHours = -1, .MinGroupLength = -1, .ScanLimit = -1, .Configured = true},
       {.MaxAgeDays = 0, .MinIdleHours = 0, .MinGroupLength = 2, .ScanLimit = 100, .Configured = true}},
      {"negative idle hours unconfigured fall to the default",
       {.MinIdleHours = -3},
       {.MaxAgeDays = 10, .MinIdleHours = 6, .MinGroupLength = 2, .ScanLimit = 100}},
      {"device trimmed",
       {.DeviceID = "  dev-1\t"},
       {.MaxAgeDays = 10, .MinIdleHours = 6, .MinGroupLength = 2, .ScanLimit = 100, .DeviceID = "dev-1"}},
  };
  for (const auto& c : cases) {
    const CandidateFilter got = internal::normalizedFilter(c.in);
    EXPECT_EQ(got.MaxAgeDays, c.want.MaxAgeDays) << c.name;
    EXPECT_EQ(got.MinIdleHours, c.want.MinIdleHours) << c.name;
    EXPECT_EQ(got.MinGroupLength, c.want.MinGroupLength) << c.name;
    EXPECT_EQ(got.ScanLimit, c.want.ScanLimit) << c.name;
    EXPECT_EQ(got.DeviceID, c.want.DeviceID) << c.name;
  }
}

TEST_F(StoreDataSourceTest, ConfiguredZeroAgeListsNothingWithoutReading) {
  auto src = withLookup();
  const CandidateScan scan = src.ScanCandidates(ctx_, {.MaxAgeDays = 0, .Configured = true});
  ASSERT_OK(scan.Err);
  EXPECT_TRUE(scan.Sessions.empty());
  EXPECT_EQ(scan.Stats, CandidateScanStats{});
  EXPECT_TRUE(sessions_.queries.empty());
}

TEST_F(StoreDataSourceTest, EachItemCountsUnderTheFirstRuleItMeets) {
  const base::Time oldest = kNow - hours(24 * 10);
  const base::Time newest = kNow - hours(6);
  SessionInfo running = session("running", newest);
  running.ExecutionStatus = "RUNNING";
  SessionInfo noTime = session("no-time", newest);
  noTime.UpdatedAt.reset();
  SessionInfo withPaths = session("at-newest", newest);
  withPaths.WorkspaceDir = "/w";
  withPaths.RolloutPath = "/r/rollout.jsonl";
  sessions_.pages.push_back(SessionPage{.Items = {
                                            session("", newest),
                                            session("wiki", newest, 3, "tandem_wiki_client"),
                                            session("single", newest, 1),
                                            session("excluded", newest),
                                            running,
                                            noTime,
                                            session("too-old", oldest - seconds(1)),
                                            session("too-recent", newest + seconds(1)),
                                            session("at-oldest", oldest, 3, "tandem_client_project"),
                                            withPaths,
                                            session("at-oldest", oldest),
                                        }});
  auto src = withLookup();
  src.ExcludeSession("excluded");
  const CandidateScan scan = src.ScanCandidates(ctx_, {});
  ASSERT_OK(scan.Err);
  EXPECT_EQ(scan.Stats, (CandidateScanStats{.ScannedCount = 11,
                                            .EligibleCount = 2,
                                            .SkippedInvalidID = 1,
                                            .SkippedDuplicate = 1,
                                            .SkippedType = 1,
                                            .SkippedSingleGroup = 1,
                                            .SkippedExcluded = 1,
                                            .SkippedRunning = 1,
                                            .SkippedMissingUpdated = 1,
                                            .SkippedTooOld = 1,
                                            .SkippedTooRecent = 1}));
  // Newest first; the boundaries are inside.
  EXPECT_EQ(scan.Sessions, (std::vector<memory::SourceSession>{
                               {"at-newest", "tandem_client", unix(newest), "/w", "/r/rollout.jsonl"},
                               {"at-oldest", "tandem_client_project", unix(oldest), "", ""},
                           }));
  ASSERT_EQ(sessions_.queries.size(), 1u);
  EXPECT_EQ(sessions_.queries[0], (SessionQuery{.Limit = 100,
                                                .SessionTypes = {"tandem_client", "tandem_client_project"},
                                                .ExcludeAgent = true}));
}

TEST_F(StoreDataSourceTest, GroupLengthTestIsOffForConfiguredZeroOrWhenSkipped) {
  const base::Time t = kNow - hours(7);
  for (const CandidateFilter& f : {CandidateFilter{.MaxAgeDays = 10, .MinGroupLength = 0, .Configured = true},
                                   CandidateFilter{.MinGroupLength = 5, .SkipSingleGroupFilter = true}}) {
    sessions_.pages = {SessionPage{.Items = {session("one", t, 1)}}};
    auto src = withLookup();
    const CandidateScan scan = src.ScanCandidates(ctx_, f);
    EXPECT_EQ(scan.Stats.EligibleCount, 1);
  }
}

TEST_F(StoreDataSourceTest, ConfiguredZeroIdleAcceptsASessionChangedASecondAgo) {
  sessions_.pages = {SessionPage{.Items = {session("fresh", kNow - seconds(1))}}};
  auto src = withLookup();
  EXPECT_EQ(
      src.ScanCandidates(ctx_, {.MaxAgeDays = 1, .MinIdleHours = 0, .Configured = true}).Stats.EligibleCount,
      1);
  sessions_.pages = {SessionPage{.Items = {session("fresh", kNow - seconds(1))}}};
  EXPECT_EQ(src.ScanCandidates(ctx_, {}).Stats.SkippedTooRecent, 1);
}

TEST_F(StoreDataSourceTest, ScanLimitStopsInsideAPageAndSizesEachRequest) {
  auto page = [](int from, int n, std::string next) {
    SessionPage p{.HasMore = true, .NextCursor = std::move(next)};
    for (int i = 0; i < n; ++i) p.Items.push_back(session("s" + std::to_string(from + i), kNow - hours(7)));
    return p;
  };
  sessions_.pages = {page(0, 100, "c1"), page(100, 100, "c2"), page(200, 100, "c3")};
  auto src = withLookup();
  const CandidateScan scan = src.ScanCandidates(ctx_, {.ScanLimit = 150});
  ASSERT_OK(scan.Err);
  EXPECT_EQ(scan.Sessions.size(), 150u);
  EXPECT_EQ(scan.Stats.ScannedCount, 150);
  EXPECT_EQ(scan.Stats.EligibleCount, 150);
  EXPECT_EQ(scan.Sessions.front().SessionID, "s0");  // equal times keep the reader's order
  EXPECT_EQ(scan.Sessions.back().SessionID, "s149");
  ASSERT_EQ(sessions_.queries.size(), 2u);
  EXPECT_EQ(sessions_.queries[0].Limit, 100);
  EXPECT_EQ(sessions_.queries[0].Offset, 0);
  EXPECT_EQ(sessions_.queries[0].Cursor, "");
  EXPECT_EQ(sessions_.queries[1].Limit, 100);
  EXPECT_EQ(sessions_.queries[1].Offset, 100);
  EXPECT_EQ(sessions_.queries[1].Cursor, "c1");

  sessions_.queries.clear();
  sessions_.pages = {page(0, 3, "")};
  (void)src.ScanCandidates(ctx_, {.ScanLimit = 3, .DeviceID = " dev "});
  ASSERT_EQ(sessions_.queries.size(), 1u);
  EXPECT_EQ(sessions_.queries[0].Limit, 3);
  EXPECT_EQ(sessions_.queries[0].DeviceID, "dev");
}

TEST_F(StoreDataSourceTest, AnIDOnTwoPagesCountsOnceAndAPageWithNothingNewEndsTheScan) {
  const base::Time t = kNow - hours(7);
  sessions_.pages = {
      SessionPage{
          .Items = {session("a", t), session("b", t - hours(1))}, .HasMore = true, .NextCursor = "n1"},
      SessionPage{.Items = {session("b", t - hours(1)), session("c", t + hours(-2))}, .HasMore = true},
      SessionPage{.Items = {session("a", t), session("", t)}, .HasMore = true},
      SessionPage{.Items = {session("never-read", t)}},
  };
  auto src = withLookup();
  const CandidateScan scan = src.ScanCandidates(ctx_, {});
  ASSERT_OK(scan.Err);
  EXPECT_EQ(scan.Sessions.size(), 3u);
  EXPECT_EQ(scan.Stats.SkippedDuplicate, 2);
  EXPECT_EQ(scan.Stats.SkippedInvalidID, 1);
  EXPECT_EQ(sessions_.queries.size(), 3u);
  EXPECT_EQ(sessions_.queries[2].Offset, 4);
}

TEST_F(StoreDataSourceTest, AFailedPageKeepsTheCountsGatheredBefore) {
  sessions_.pages = {SessionPage{.Items = {session("a", kNow - hours(7))}, .HasMore = true},
                     std::unexpected(base::New("backend down"))};
  auto src = withLookup();
  const CandidateScan scan = src.ScanCandidates(ctx_, {});
  EXPECT_EQ(scan.Err.Text(), "memory source: list sessions: backend down");
  EXPECT_TRUE(scan.Sessions.empty());
  EXPECT_EQ(scan.Stats.EligibleCount, 1);
  sessions_.pages = {std::unexpected(base::New("backend down"))};
  auto listed = src.ListCandidates(ctx_, {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), "memory source: list sessions: backend down");
}

TEST_F(StoreDataSourceTest, LookupHonoursExclusionAndTypes) {
  SessionInfo imported = session("imp", kNow, 1, "tandem_memory_import");
  imported.WorkspaceDir = "/ws";
  sessions_.known = {session("s1", kNow), imported, session("wiki", kNow, 1, "tandem_wiki_client")};
  auto src = withLookup();

  auto found = src.SourceSession(ctx_, "s1");
  ASSERT_OK(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->UpdatedAt, unix(kNow));

  src.ExcludeSession("s1");
  src.ExcludeSession("  ");
  found = src.SourceSession(ctx_, "s1");
  ASSERT_OK(found);
  EXPECT_FALSE(found->has_value());
  src.ReleaseExcludedSession("s1");
  found = src.SourceSession(ctx_, "s1");
  ASSERT_OK(found);
  EXPECT_TRUE(found->has_value());

  found = src.SourceSession(ctx_, "imp");
  ASSERT_OK(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->WorkspaceDir, "/ws");
  for (const char* id : {"wiki", "unknown", " "}) {
    found = src.SourceSession(ctx_, id);
    ASSERT_OK(found);
    EXPECT_FALSE(found->has_value()) << id;
  }
  EXPECT_EQ(sessions_.lookups, (std::vector<std::string>{"s1", "s1", "imp", "wiki", "unknown"}));

  sessions_.lookupErr = base::New("store broken");
  found = src.SourceSession(ctx_, "s1");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), sessions_.lookupErr);
}

TEST_F(StoreDataSourceTest, LookupWithoutGetSessionScansOneLargePageOfConversations) {
  sessions_.pages = {
      SessionPage{.Items = {session("imp", kNow, 1, "tandem_memory_import"), session("s1", kNow)}},
      SessionPage{.Items = {session("imp", kNow, 1, "tandem_memory_import")}}};
  auto src = listingOnly();
  auto found = src.SourceSession(ctx_, "s1");
  ASSERT_OK(found);
  EXPECT_TRUE(found->has_value());
  EXPECT_EQ(sessions_.queries[0], (SessionQuery{.Limit = 5000,
                                                .SessionTypes = {"tandem_client", "tandem_client_project"},
                                                .ExcludeAgent = true}));
  // A memory-import session is not found this way, even when the reader lists it.
  found = src.SourceSession(ctx_, "imp");
  ASSERT_OK(found);
  EXPECT_FALSE(found->has_value());
  found = src.SourceSession(ctx_, "unknown");
  ASSERT_OK(found);
  EXPECT_FALSE(found->has_value());
}

TEST_F(StoreDataSourceTest, MaxMessageIDComparesByValue) {
  auto src = withLookup();
  events_.events = {event("1", "9"), event("1", " 011 "), event("2", "12"), event("2", "")};
  auto got = src.MaxMessageID(ctx_, "s1");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "12");
  EXPECT_EQ(events_.calls, (std::vector<fakeEvents::call>{{"s1", 0, 0}}));

  events_.events = {event("1", ""), event("1", " ")};
  got = src.MaxMessageID(ctx_, "s1");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "");

  events_.err = base::New("gone");
  got = src.MaxMessageID(ctx_, "s1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "memory source: read events for watermark s1: gone");
  EXPECT_TRUE(base::Is(got.error(), events_.err));
  auto fetched = src.FetchEvents(ctx_, "s1");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().Text(), "memory source: read events s1: gone");
}

TEST(FilterEventsThroughTest, KeepsWholeGroupsUpToTheWatermark) {
  const std::vector<EventRecord> events = {
      event("g1", "90"),  event("g1", "100"),  // kept: its largest id is the watermark
      event("g2", "100"), event("g2", "101"),  // dropped: one id is newer
      event("g3", ""),                         // dropped: no message id
      event("", "95"),                         // kept: a group of its own
      event(" g1 ", ""),                       // kept with g1
      event("", ""),                           // dropped: ungrouped, no id
  };
  auto kept = FilterEventsThrough(events, " 100 ");
  ASSERT_OK(kept);
  EXPECT_EQ(*kept, (std::vector<EventRecord>{events[0], events[1], events[5], events[6]}));

  struct tc {
    std::string watermark;
    std::string err;
  };
  for (const auto& c : {tc{" ", "empty snapshot watermark"}, tc{"99", "claimed watermark not found"},
                        tc{"1000", "claimed watermark not found"}}) {
    auto got = FilterEventsThrough(events, c.watermark);
    ASSERT_FALSE(got) << c.watermark;
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST_F(StoreDataSourceTest, FetchEventsThroughNamesTheSnapshot) {
  events_.events = {event("g1", "5")};
  auto src = withLookup();
  auto got = src.FetchEventsThrough(ctx_, "s1", "7");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "memory source: snapshot s1 at 7: claimed watermark not found");
  got = src.FetchEventsThrough(ctx_, "s1", "5");
  ASSERT_OK(got);
  EXPECT_EQ(got->size(), 1u);
}

TEST(EventRecordTest, FixturesDecodeWithTheirPayloadKeptAsSent) {
  auto got = base::record::Decode<EventRecord>(
      R"({"event_type":"user.input","group_id":"7","message_id":"70","data":{"b": 1.50, "a":[]}})");
  ASSERT_OK(got);
  EXPECT_EQ(
      *got,
      (EventRecord{
          .EventType = "user.input", .GroupID = "7", .MessageID = "70", .Data = R"({"b": 1.50, "a":[]})"}));
}

}  // namespace sourcetest
}  // namespace quillo::memory::source
