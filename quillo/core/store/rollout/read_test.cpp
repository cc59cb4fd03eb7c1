// Pages, single reads, the streamed path and the snapshot cache.
#include <gtest/gtest.h>

#include "quillo/core/store/rollout/local_store.h"
#include "quillo/core/store/rollout/rollout_testing.h"
#include "testsupport/log_capture.h"

namespace quillo::core::store::rollout::read_test {
namespace {

using testing::Ctx;
using testing::IDs;
using testing::Item;

std::string linesOf(const std::vector<RolloutItem>& items) {
  std::string out;
  for (const RolloutItem& it : items) EXPECT_FALSE(EncodeJSONL(it, out));
  return out;
}

// padTo appends a line of blanks (which readers skip) so that the log has exactly size bytes.
std::string padTo(std::string log, size_t size) {
  EXPECT_GE(size, log.size() + 1);
  log.append(size - log.size() - 1, ' ');
  log.push_back('\n');
  return log;
}

// The history of the page tests, in file order: group 1 twice, interleaved with group 2; group 3
// tombstoned; group 4 holding only a deleted item; group 5.
std::vector<RolloutItem> pageHistory() {
  std::vector<RolloutItem> items = {Item(1, "s", 1), Item(2, "s", 2), Item(3, "s", 1), Item(4, "s", 3),
                                    Item(5, "s", 4), Item(6, "s", 5), Item(7, "s", 5)};
  items[4].Status = CCMessageStatusDeleted;
  return items;
}

struct pageCase {
  const char* name;
  RolloutQuery q;
  std::vector<int64_t> ids;
  bool hasMore;
  std::string next;
};

void checkPages(LocalRolloutStore& store) {
  const std::vector<pageCase> cases = {
      {"newest", {.SessionID = "s", .Limit = 2}, {2, 6, 7}, true, "2"},
      {"after the cursor", {.SessionID = "s", .Limit = 2, .Cursor = "2"}, {1, 3}, false, ""},
      {"cursor on a group is exclusive", {.SessionID = "s", .Limit = 5, .Cursor = "5"}, {1, 3, 2}, false, ""},
      {"ends at the oldest group", {.SessionID = "s", .Limit = 3}, {1, 3, 2, 6, 7}, false, ""},
      {"with deleted",
       {.SessionID = "s", .Limit = 10, .IncludeDeleted = true},
       {1, 3, 2, 4, 5, 6, 7},
       false,
       ""},
      {"deleted newest", {.SessionID = "s", .Limit = 2, .IncludeDeleted = true}, {5, 6, 7}, true, "4"},
      {"excluded group", {.SessionID = "s", .Limit = 2, .ExcludeGroupID = "5"}, {1, 3, 2}, false, ""},
      {"nothing older", {.SessionID = "s", .Limit = 2, .Cursor = "1"}, {}, false, ""},
  };
  for (const pageCase& c : cases) {
    auto page = store.Query(Ctx(), c.q);
    ASSERT_TRUE(page) << c.name << ": " << page.error().Text();
    EXPECT_EQ(IDs(page->Items), c.ids) << c.name;
    EXPECT_EQ(page->HasMore, c.hasMore) << c.name;
    EXPECT_EQ(page->NextCursor, c.next) << c.name;
    EXPECT_TRUE(page->Complete) << c.name;
    EXPECT_EQ(page->Total, 5) << c.name;  // live items of the whole session
  }
  for (int limit : {0, -1}) {
    EXPECT_TRUE(base::Is(store.Query(Ctx(), {.SessionID = "s", .Limit = limit}).error(), ErrInvalidArgument));
  }
  EXPECT_TRUE(base::Is(store.Query(Ctx(), {.Limit = 1}).error(), ErrInvalidArgument));
  EXPECT_TRUE(base::Is(store.Query(Ctx(), {.SessionID = "s", .Limit = 1, .Cursor = "abc"}).error(),
                       ErrInvalidCursor));
  EXPECT_TRUE(base::Is(store.Query(Ctx(), {.SessionID = "s", .Limit = 1, .ExcludeGroupID = "x1"}).error(),
                       ErrInvalidCursor));
  auto group = store.GetByGroup(Ctx(), "s", 1);
  ASSERT_TRUE(group);
  EXPECT_EQ(IDs(*group), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(IDs(*store.GetByGroup(Ctx(), "s", 3)), (std::vector<int64_t>{4}));  // no filter
  EXPECT_EQ((*store.GetByID(Ctx(), "s", 5))->Status, CCMessageStatusDeleted);
  EXPECT_EQ(*store.GetByID(Ctx(), "s", 99), nullptr);
  EXPECT_EQ(*store.Count(Ctx(), "s"), 5);
  EXPECT_EQ(*store.GroupIDs(Ctx(), "s"), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST(RolloutRead, PagesOnTheSnapshotAndTheStreamedPath) {
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "streamed" : "snapshot");
    testsupport::TempDir dir("rollout-read-");
    std::string log = linesOf(pageHistory());
    if (large) log = padTo(log, kLargeRolloutBytes + 10);
    testing::WriteText(dir.Join("s/rollout.jsonl"), log);
    testing::WriteText(dir.Join("s/meta.json"), R"({"version":1,"tombstones":[3]})");
    auto store = testing::OpenStore(dir.path());
    checkPages(*store);
  }
}

// A group's items are those of the log in log order wherever the group falls among the others:
// groups one after the other, a group taken up again after another, a group id below one before
// it; from the cached snapshot as it grows, and from a store opened anew.
TEST(RolloutRead, AGroupIsItsItemsWhereverItFalls) {
  struct tc {
    const char* name;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> appends;  // batches of (id, group)
  } cases[] = {
      {"groups in order", {{{1, 1}, {2, 1}}, {{3, 2}}, {{4, 3}, {5, 3}}}},
      {"a group taken up again", {{{1, 1}}, {{2, 2}}, {{3, 1}, {4, 3}}}},
      {"a group id below the one before", {{{1, 5}}, {{2, 3}, {3, 3}}, {{4, 5}, {5, 9}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("rollout-read-");
    auto store = testing::OpenStore(dir.path());
    std::vector<std::pair<int64_t, int64_t>> all;
    auto expectGroups = [&](LocalRolloutStore& s) {
      for (int64_t g : {1, 2, 3, 4, 5, 9}) {
        std::vector<int64_t> want;
        for (auto [id, group] : all)
          if (group == g) want.push_back(id);
        auto got = s.GetByGroup(Ctx(), "s", g);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(IDs(*got), want) << g;
      }
    };
    for (const auto& batch : c.appends) {
      std::vector<RolloutItem> items;
      for (auto [id, group] : batch) items.push_back(Item(id, "s", group));
      ASSERT_FALSE(store->Append(Ctx(), items));
      all.insert(all.end(), batch.begin(), batch.end());
      expectGroups(*store);
    }
    auto fresh = testing::OpenStore(dir.path());
    expectGroups(*fresh);
  }
}

TEST(RolloutRead, SessionWithoutLog) {
  testsupport::TempDir dir("rollout-read-");
  auto store = testing::OpenStore(dir.path());
  auto page = store->Query(Ctx(), {.SessionID = "none", .Limit = 3});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Items.empty());
  EXPECT_FALSE(page->HasMore);
  EXPECT_TRUE(page->Complete);
  EXPECT_EQ(page->Total, 0);
  EXPECT_TRUE(store->GetByGroup(Ctx(), "none", 1)->empty());
  EXPECT_EQ(*store->GetByID(Ctx(), "none", 1), nullptr);
  EXPECT_EQ(*store->Count(Ctx(), "none"), 0);
  EXPECT_TRUE(store->GroupIDs(Ctx(), "none")->empty());
}

TEST(RolloutRead, ThresholdLogsGiveTheSamePageAndTheLargeOneIsNotCached) {
  testsupport::TempDir small("rollout-read-");
  testsupport::TempDir large("rollout-read-");
  std::vector<RolloutItem> items;
  for (int64_t id = 1; id <= 300; ++id)
    items.push_back(Item(id, "s", (id + 2) / 3, "", id % 7 == 0 ? "[7]" : ""));
  const std::string log = linesOf(items);
  testing::WriteText(small.Join("s/rollout.jsonl"), padTo(log, kLargeRolloutBytes - 1));  // 33,554,431
  testing::WriteText(large.Join("s/rollout.jsonl"), padTo(log, kLargeRolloutBytes));      // 33,554,432
  ASSERT_EQ(base::fs::Stat(large.Join("s/rollout.jsonl"))->size, 33'554'432);
  auto a = testing::OpenStore(small.path());
  auto b = testing::OpenStore(large.path());
  for (const RolloutQuery& q :
       {RolloutQuery{.SessionID = "s", .Limit = 7},
        RolloutQuery{.SessionID = "s", .Limit = 7, .Cursor = "50", .ExcludeGroupID = "48"}}) {
    auto pa = a->Query(Ctx(), q);
    auto pb = b->Query(Ctx(), q);
    ASSERT_TRUE(pa && pb);
    ASSERT_EQ(pa->Items.size(), pb->Items.size());
    for (size_t i = 0; i < pa->Items.size(); ++i) EXPECT_EQ(*pa->Items[i], *pb->Items[i]);
    EXPECT_EQ(pa->NextCursor, pb->NextCursor);
    EXPECT_EQ(pa->HasMore, pb->HasMore);
    EXPECT_EQ(pa->Total, pb->Total);
    EXPECT_EQ(pa->Total, 300);
  }
  EXPECT_TRUE(a->SnapshotCached("s"));
  EXPECT_FALSE(b->SnapshotCached("s"));
  // A snapshot of the large log (Count loads it whole) is dropped by the next streamed read.
  EXPECT_EQ(*b->Count(Ctx(), "s"), 300);
  EXPECT_TRUE(b->SnapshotCached("s"));
  ASSERT_TRUE(b->Query(Ctx(), {.SessionID = "s", .Limit = 1}));
  EXPECT_FALSE(b->SnapshotCached("s"));
  EXPECT_EQ(b->SnapshotCacheStats().Sessions, 0u);
  EXPECT_EQ(IDs(*b->GetByGroup(Ctx(), "s", 100)), (std::vector<int64_t>{298, 299, 300}));
}

TEST(RolloutRead, CacheKeepsTheSixtyFourMostRecentSessions) {
  testsupport::TempDir dir("rollout-read-");
  auto store = testing::OpenStore(dir.path());
  auto name = [](int i) { return "s" + std::to_string(i); };
  for (int i = 1; i <= 66; ++i)
    ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(i, name(i), 1)}));
  // Appends leave snapshots too: the last 64 of them stay.
  EXPECT_EQ(store->SnapshotCacheStats().Sessions, 64u);
  EXPECT_FALSE(store->SnapshotCached(name(1)));
  EXPECT_FALSE(store->SnapshotCached(name(2)));
  // Reading s3 makes it recent: a 65th session then evicts s4, the least recently used.
  ASSERT_TRUE(store->Count(Ctx(), name(3)));
  ASSERT_TRUE(store->Count(Ctx(), name(1)));
  EXPECT_TRUE(store->SnapshotCached(name(1)));
  EXPECT_TRUE(store->SnapshotCached(name(3)));
  EXPECT_FALSE(store->SnapshotCached(name(4)));
  EXPECT_TRUE(store->SnapshotCached(name(5)));
  EXPECT_EQ(store->SnapshotCacheStats().Sessions, 64u);
}

TEST(RolloutRead, CacheHoldsAtMost128MiBOfContent) {
  testsupport::TempDir dir("rollout-read-");
  // 128 items of 1 MiB of content each: exactly 134,217,728 content bytes.
  const std::string mib = "\"" + std::string(1 << 20, 'c').substr(2) + "\"";
  ASSERT_EQ(mib.size(), 1u << 20);
  std::string log;
  log.reserve(129u << 20);
  for (int64_t id = 1; id <= 128; ++id) {
    // The line as EncodeJSONL writes it, without scanning the megabyte once more.
    std::string head;
    EXPECT_FALSE(EncodeJSONL(Item(id, "big", id, "0"), head));
    const size_t at = head.find("\"content\":0,") + 10;
    log.append(head, 0, at);
    log += mib;
    log.append(head, at + 1);
  }
  testing::WriteText(dir.Join("big/rollout.jsonl"), log);
  log.clear();
  log.shrink_to_fit();
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "small", 1)}));
  EXPECT_TRUE(store->SnapshotCached("small"));
  EXPECT_EQ(*store->Count(Ctx(), "big"), 128);
  EXPECT_TRUE(store->SnapshotCached("big"));
  EXPECT_FALSE(store->SnapshotCached("small"));  // evicted to make room
  EXPECT_EQ(store->SnapshotCacheStats().ContentBytes, 134'217'728);
  // One byte more is served, not cached.
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(129, "big", 129, "1")}));
  EXPECT_FALSE(store->SnapshotCached("big"));
  EXPECT_EQ(store->SnapshotCacheStats().ContentBytes, 0);
  EXPECT_EQ(*store->Count(Ctx(), "big"), 129);
  EXPECT_FALSE(store->SnapshotCached("big"));
}

TEST(RolloutRead, RemovedSessionAndSessionList) {
  testsupport::TempDir dir("rollout-read-");
  auto store = testing::OpenStore(dir.path());
  for (const char* s : {"b", "a", "c"})
    ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, s, 1)}));
  ASSERT_FALSE(base::fs::MkdirAll(dir.Join("empty"), 0755));
  testing::WriteText(dir.Join("stray"), "x");
  EXPECT_EQ(*store->SessionIDs(Ctx()), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_FALSE(store->RemoveSession(Ctx(), "b"));
  EXPECT_EQ(*store->SessionIDs(Ctx()), (std::vector<std::string>{"a", "c"}));
  auto page = store->Query(Ctx(), {.SessionID = "b", .Limit = 1});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), ErrSessionRemoved);
  EXPECT_TRUE(store->GetByGroup(Ctx(), "b", 1)->empty());
  EXPECT_EQ(*store->GetByID(Ctx(), "b", 1), nullptr);
  EXPECT_EQ(*store->Count(Ctx(), "b"), 0);
  EXPECT_TRUE(store->GroupIDs(Ctx(), "b")->empty());
}

// A log found empty as the session is first opened, while its meta says the session held runs,
// is set aside and said once, naming the session; one the store itself may have emptied (its
// first batch cut back: a new session's meta) stays as it is. The meta stays, and the session
// takes turns again.
TEST(RolloutRead, AnEmptiedLogWhoseMetaSaysItHeldRunsIsSetAsideAndSaid) {
  const struct {
    const char* name;
    std::string meta;
    bool setAside;
  } cases[] = {
      {"groups synced", R"({"version":1,"tombstones":null,"sync":{"last_synced_group":7}})", true},
      {"a group to upload", R"({"version":1,"tombstones":null,"sync":{"last_synced_group":0,"head_group":3,"attempts":2}})",
       true},
      {"a tombstone", R"({"version":1,"tombstones":[4]})", true},
      {"a new session's meta", R"({"version":1,"tombstones":null})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("rollout-read-");
    testing::WriteText(dir.Join("s/meta.json"), c.meta);
    testing::WriteText(dir.Join("s/rollout.jsonl"), "");
    auto store = testing::OpenStore(dir.path());
    const std::string said = testsupport::CaptureLog([&] {
      for (int i = 0; i < 2; ++i) {
        auto page = store->Query(Ctx(), {.SessionID = "s", .Limit = 10});
        ASSERT_TRUE(page) << page.error().Text();
        EXPECT_TRUE(page->Items.empty());
      }
    });
    EXPECT_EQ(base::fs::Exists(dir.Join("s/rollout.jsonl.damaged")), c.setAside);
    EXPECT_EQ(base::fs::Exists(dir.Join("s/rollout.jsonl")), !c.setAside);
    const size_t at = said.find("rollout: session damaged: its log is empty while its meta says it held runs");
    EXPECT_EQ(at != std::string::npos, c.setAside) << said;
    if (at != std::string::npos) {
      EXPECT_EQ(said.find("rollout: session damaged", at + 1), std::string::npos) << said;
      EXPECT_NE(said.find("\"session_id\":\"s\""), std::string::npos) << said;
      EXPECT_NE(said.find("\"damaged\":\"" + dir.Join("s/rollout.jsonl.damaged") + "\""), std::string::npos) << said;
    }
    EXPECT_EQ(testing::ReadText(dir.Join("s/meta.json")), c.meta);
    ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1)}));
    auto page = testing::OpenStore(dir.path())->Query(Ctx(), {.SessionID = "s", .Limit = 10});
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(IDs(page->Items), std::vector<int64_t>{1});
  }
}

}  // namespace
}  // namespace quillo::core::store::rollout::read_test
