// Continuation reads from the local copy and the restore from cloud items.
#include <gtest/gtest.h>

#include <functional>

#include "quillo/core/store/rollout/local_store.h"
#include "quillo/core/store/rollout/rollout_testing.h"

namespace quillo::core::store::rollout::continuation_test {
namespace {

using testing::Ctx;
using testing::GroupsOf;
using testing::IDs;
using testing::Item;
using testing::ReadText;

const std::string kCompactOK = R"({"type":"c_compact","full_content":{"err":"","summary":"sum"}})";

RolloutItem compactPoint(int64_t id, const std::string& session, int64_t group) {
  RolloutItem it = Item(id, session, group, kCompactOK);
  it.Type = "component.end";
  return it;
}

std::vector<ItemPtr> ptrs(const std::vector<RolloutItem>& items) {
  std::vector<ItemPtr> out;
  for (const RolloutItem& it : items) out.push_back(std::make_shared<const RolloutItem>(it));
  return out;
}

struct coverCase {
  const char* name;
  std::vector<int64_t> groups;  // one item per group; empty with log: an empty log
  bool log;
  std::string read;  // the read slot; empty: none
  std::vector<int64_t> tombs;
  bool covered;
};

TEST(RolloutContinuation, CoverageTable) {
  const std::vector<coverCase> cases = {
      {"no log", {}, false, "", {}, false},
      {"empty log, no read state", {}, true, "", {}, false},
      {"items, no read state", {1, 2}, true, "", {}, true},
      {"incomplete never covers", {1, 2}, true, R"({"incomplete":true,"restored":true})", {}, false},
      {"tail 40 with groups 10, 39", {10, 39}, true, R"({"last_cloud_tail":40})", {}, false},
      {"tail 40 with group 40", {10, 39, 40}, true, R"({"last_cloud_tail":40})", {}, true},
      {"tail 40 tombstoned", {10, 39}, true, R"({"last_cloud_tail":40})", {40}, true},
      {"tail 0", {10}, true, R"({"last_cloud_tail":0})", {}, true},
      {"restored, no items", {}, true, R"({"restored":true})", {}, true},
      {"not restored, no items", {}, true, R"({"restored":false})", {}, false},
      {"read state that does not decode", {1}, true, R"({"restored":"yes"})", {}, false},
  };
  for (const coverCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("rollout-cont-");
    auto store = testing::OpenStore(dir.path());
    std::string log;
    for (int64_t g : c.groups) EXPECT_FALSE(EncodeJSONL(Item(g, "s", g), log));
    if (c.log) testing::WriteText(dir.Join("s/rollout.jsonl"), log);
    for (int64_t t : c.tombs) ASSERT_FALSE(store->TombstoneGroup(Ctx(), "s", t));
    if (!c.read.empty()) {
      ASSERT_FALSE(store->StoreReadState(Ctx(), "s", c.read));
    }
    auto got = store->ReadContinuationCache(Ctx(), "s");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Covered, c.covered);
    if (!c.covered) {
      EXPECT_TRUE(got->Items.empty());
    }
  }
}

TEST(RolloutContinuation, NoLogIsNotCoveredWithoutReadingTheMetadata) {
  testsupport::TempDir dir("rollout-cont-");
  testing::WriteText(dir.Join("s/meta.json"), "{corrupt");
  auto store = testing::OpenStore(dir.path());
  auto got = store->ReadContinuationCache(Ctx(), "s");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->Covered);
}

TEST(RolloutContinuation, CoveredReadsFromTheLastCompactPointWithoutTombstonedGroups) {
  testsupport::TempDir dir("rollout-cont-");
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1), compactPoint(2, "s", 2),
                                                             Item(3, "s", 3), Item(4, "s", 4)}));
  ASSERT_FALSE(store->TombstoneGroup(Ctx(), "s", 3));
  auto got = store->ReadContinuationCache(Ctx(), "s");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Covered);
  EXPECT_EQ(IDs(got->Items), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(IDs(*store->UntilLastCompact(Ctx(), "s")), (std::vector<int64_t>{2, 4}));
  auto [ctx, cancel] = base::WithCancel(Ctx());
  cancel();
  EXPECT_EQ(store->ReadContinuationCache(ctx, "s").error(), base::Canceled);
}

// A reader that goes on from each read's mark holds, after every step, the continuation a whole
// read gives: the items appended since when the log only grew, the whole continuation when a
// compaction, a tombstone, a restore or another store changed what it begins with.
TEST(RolloutContinuation, AReadSinceAMarkHoldsWhatAWholeReadGives) {
  testsupport::TempDir dir("rollout-cont-");
  auto store = testing::OpenStore(dir.path());
  std::vector<ItemPtr> held;
  ContinuationMark mark;
  int64_t next = 1;
  auto append = [&](int64_t group, std::string content = "") {
    ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(next++, "s", group, content)}));
  };
  struct step {
    const char* name;
    std::function<void()> change;
    bool whole;  // the read after it starts over
    bool list;   // the read hands out the store's own list (nothing tombstoned, no compaction)
  };
  const std::vector<step> steps = {
      {"the first read", [&] { append(1); }, true, true},
      {"an append", [&] { append(1); }, false, true},
      {"two groups appended", [&] { append(2), append(3); }, false, true},
      {"nothing new", [] {}, false, true},
      {"a tombstone", [&] { ASSERT_FALSE(store->TombstoneGroup(Ctx(), "s", 2)); }, true, false},
      {"an append after it", [&] { append(4); }, false, false},
      {"an item of the tombstoned group", [&] { append(2); }, false, false},
      {"a compaction",
       [&] { ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{compactPoint(next++, "s", 5)})); },
       true, false},
      {"an append after the compaction", [&] { append(5); }, false, false},
      {"a restore that adds a group",
       [&] {
         auto restored = store->RestoreContinuation(Ctx(), "s", ptrs({Item(next++, "s", 6)}));
         ASSERT_FALSE(restored.Err) << restored.Err.Text();
       },
       true, false},
      {"an append after the restore", [&] { append(7); }, false, false},
      {"the store opened anew", [&] { store = testing::OpenStore(dir.path()); }, true, false},
      {"an append to the new store", [&] { append(8); }, false, false},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    auto since = store->UntilLastCompactSince(Ctx(), "s", mark);
    ASSERT_TRUE(since) << since.error().Text();
    EXPECT_EQ(since->Whole, st.whole);
    if (since->Whole) held.clear();
    held.insert(held.end(), since->Items.begin(), since->Items.end());
    mark = since->Mark;
    EXPECT_NE(mark.Version, 0u);
    auto whole = store->UntilLastCompact(Ctx(), "s");
    ASSERT_TRUE(whole) << whole.error().Text();
    EXPECT_EQ(held, *whole);
    EXPECT_EQ(since->List != nullptr, st.list);
    if (since->List) {
      EXPECT_EQ(*since->List, *whole);
    }
    // The read of the cache answers alike.
    auto cached = store->ReadContinuationCache(Ctx(), "s", mark);
    ASSERT_TRUE(cached) << cached.error().Text();
    EXPECT_TRUE(cached->Covered);
    EXPECT_FALSE(cached->Whole);
    EXPECT_TRUE(cached->Items.empty());
    EXPECT_EQ(cached->Mark, mark);
  }
  // A mark of another session, or of no read, gives the whole continuation.
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(500, "t", 1)}));
  for (const ContinuationMark& other : {ContinuationMark{}, store->UntilLastCompactSince(Ctx(), "t", {})->Mark}) {
    auto read = store->UntilLastCompactSince(Ctx(), "s", other);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->Whole);
    EXPECT_EQ(read->Items, held);
  }
}

// The list a read hands out never changes: an append while a reader holds it goes into a copy,
// and one while no reader does extends the store's list in place (no second list of the items).
TEST(RolloutContinuation, TheHandedOutListIsExtendedInPlaceOnlyWhileNoOneHoldsIt) {
  testsupport::TempDir dir("rollout-cont-");
  auto store = testing::OpenStore(dir.path());
  int64_t next = 1;
  auto append = [&] {
    const int64_t id = next++;
    ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(id, "s", id)}));
  };
  auto listOf = [&](const ContinuationMark& since) {
    auto read = store->UntilLastCompactSince(Ctx(), "s", since);
    EXPECT_TRUE(read);
    return read ? read->List : nullptr;
  };
  append();
  auto first = listOf({});
  ASSERT_TRUE(first);
  const std::vector<ItemPtr> firstItems = *first;
  append();
  auto second = listOf({});
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(*first, firstItems) << "a held list stays as it was handed out";
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0], firstItems[0]);
  const void* storeList = second.get();
  first.reset();
  second.reset();
  append();
  auto third = listOf({});
  ASSERT_TRUE(third);
  EXPECT_EQ(third.get(), storeList) << "the store's list, extended in place";
  EXPECT_EQ(third->size(), 3u);
  auto whole = store->UntilLastCompact(Ctx(), "s");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*third, *whole);
}

TEST(RolloutContinuation, RestoreMergesCloudGroupsInOrder) {
  testsupport::TempDir dir("rollout-cont-");
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(30, "s", 3), Item(40, "s", 4)}));
  ASSERT_TRUE(store->GroupIDs(Ctx(), "s"));  // a cached list, dropped by the rewrite
  const auto cloud = ptrs({Item(50, "s", 5, "{ \"c\" : \"<5>\" }"), Item(20, "s", 2), Item(30, "s", 3)});
  auto restored = store->RestoreContinuation(Ctx(), "s", cloud);
  ASSERT_FALSE(restored.Err) << restored.Err.Text();
  EXPECT_EQ(restored.RestoredGroupIDs, (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(IDs(restored.Items), (std::vector<int64_t>{20, 30, 40, 50}));
  EXPECT_EQ(*store->LoadReadState(Ctx(), "s"), R"({"restored":true})");
  EXPECT_EQ(ReadText(dir.Join("s/meta.json")), R"({"version":1,"tombstones":null,"read":{"restored":true}})");
  // The log itself, rewritten in group order, contents in the line form.
  auto fresh = testing::OpenStore(dir.path());
  auto page = fresh->Query(Ctx(), {.SessionID = "s", .Limit = 10});
  ASSERT_TRUE(page);
  EXPECT_EQ(IDs(page->Items), (std::vector<int64_t>{20, 30, 40, 50}));
  EXPECT_EQ(page->Items.back()->Content, R"({"c":"\u003c5\u003e"})");
  EXPECT_EQ(*store->GroupIDs(Ctx(), "s"), (std::vector<int64_t>{2, 3, 4, 5}));
  EXPECT_FALSE(base::fs::Exists(dir.Join("s/.rollout.tmp")));
  auto cached = store->ReadContinuationCache(Ctx(), "s");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->Covered);
  EXPECT_EQ(IDs(cached->Items), (std::vector<int64_t>{20, 30, 40, 50}));
}

TEST(RolloutContinuation, RestoreOfKnownItemsLeavesTheLogAndMarksRestored) {
  testsupport::TempDir dir("rollout-cont-");
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1), Item(2, "s", 2)}));
  ASSERT_FALSE(store->TombstoneGroup(Ctx(), "s", 9));
  const std::string before = ReadText(dir.Join("s/rollout.jsonl"));
  auto restored =
      store->RestoreContinuation(Ctx(), "s", ptrs({Item(2, "s", 2), Item(1, "s", 1), Item(90, "s", 9)}));
  ASSERT_FALSE(restored.Err) << restored.Err.Text();
  EXPECT_TRUE(restored.RestoredGroupIDs.empty());  // group 9 is tombstoned: its item is not written
  EXPECT_EQ(ReadText(dir.Join("s/rollout.jsonl")), before);
  EXPECT_EQ(*store->LoadReadState(Ctx(), "s"), R"({"restored":true})");
}

TEST(RolloutContinuation, EmptyCloudAnswerForANewSessionReadsAsCovered) {
  testsupport::TempDir dir("rollout-cont-");
  auto store = testing::OpenStore(dir.path());
  auto restored = store->RestoreContinuation(Ctx(), "new", {});
  ASSERT_FALSE(restored.Err) << restored.Err.Text();
  EXPECT_TRUE(restored.Items.empty());
  EXPECT_EQ(ReadText(dir.Join("new/rollout.jsonl")), "");
  EXPECT_EQ(ReadText(dir.Join("new/meta.json")),
            R"({"version":1,"tombstones":null,"read":{"restored":true}})");
  auto fresh = testing::OpenStore(dir.path());
  for (LocalRolloutStore* s : {store.get(), fresh.get()}) {
    auto got = s->ReadContinuationCache(Ctx(), "new");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->Covered);
    EXPECT_TRUE(got->Items.empty());
  }
}

TEST(RolloutContinuation, InvalidCloudItemAbortsBeforeWriting) {
  testsupport::TempDir dir("rollout-cont-");
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1)}));
  const std::string before = ReadText(dir.Join("s/rollout.jsonl"));
  RolloutItem bad = Item(7, "s", 3);
  bad.CreateTime = 0;
  auto restored = store->RestoreContinuation(Ctx(), "s", ptrs({Item(5, "s", 2), bad}));
  EXPECT_EQ(
      restored.Err.Text(),
      "validate restored item 7 in group 3: rollout: invalid argument: create_time must be positive, got 0");
  EXPECT_TRUE(base::Is(restored.Err, ErrInvalidArgument));
  // An item of another session would land in this session's log: refused the same way.
  restored = store->RestoreContinuation(Ctx(), "s", ptrs({Item(5, "other", 2)}));
  EXPECT_TRUE(base::Is(restored.Err, ErrInvalidArgument));
  EXPECT_EQ(ReadText(dir.Join("s/rollout.jsonl")), before);
  EXPECT_EQ(*store->LoadReadState(Ctx(), "s"), "");
  ASSERT_FALSE(store->RemoveSession(Ctx(), "s"));
  EXPECT_EQ(store->RestoreContinuation(Ctx(), "s", {}).Err, ErrSessionRemoved);
  EXPECT_EQ(store->UntilLastCompact(Ctx(), "s").error(), ErrSessionRemoved);
}

TEST(RolloutContinuation, LargeLogIsStreamedAndNotCached) {
  testsupport::TempDir dir("rollout-cont-");
  std::string log;
  const std::string pad = "\"" + std::string(4000, 'p') + "\"";
  int64_t id = 1;
  while (log.size() < 40u << 20) {
    EXPECT_FALSE(EncodeJSONL(
        id % 1000 == 500 ? compactPoint(id, "s", id / 10 + 1) : Item(id, "s", id / 10 + 1, pad), log));
    ++id;
  }
  const int64_t last = id - 1;
  testing::WriteText(dir.Join("s/rollout.jsonl"), log);
  auto store = testing::OpenStore(dir.path());
  const int64_t lastCompact = (last - 500) / 1000 * 1000 + 500;
  auto items = store->UntilLastCompact(Ctx(), "s");
  ASSERT_TRUE(items);
  ASSERT_FALSE(items->empty());
  EXPECT_EQ(items->front()->ID, lastCompact);
  EXPECT_EQ(items->back()->ID, last);
  EXPECT_FALSE(store->SnapshotCached("s"));
  auto got = store->ReadContinuationCache(Ctx(), "s");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Covered);
  EXPECT_EQ(got->Items.size(), items->size());
  EXPECT_EQ(store->SnapshotCacheStats().Sessions, 0u);
}

// A mended fault (the first design ignored a failed synchronisation of the folder after the rewrite's rename): the
// restore reports it and does not mark the session restored.
TEST(RolloutContinuation, RewriteNotMadeDurableIsReported) {
  testsupport::TempDir dir("rollout-cont-");
  auto fs = std::make_shared<testing::FaultFS>();
  auto store = testing::OpenStore(dir.path(), fs);
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(3, "s", 3)}));
  const std::string sdir = dir.Join("s");
  bool renamed = false;
  fs->FailWhen([&](int, std::string_view op, std::string_view path) {
    if (op == "rename" && path.ends_with("/rollout.jsonl")) renamed = true;
    return renamed && op == "sync" && path == sdir;
  });
  auto restored = store->RestoreContinuation(Ctx(), "s", ptrs({Item(2, "s", 2)}));
  ASSERT_TRUE(fs->Fired());
  EXPECT_EQ(restored.Err.Text(), "sync rollout dir: sync " + sdir + ": input/output error");
  EXPECT_EQ(*store->LoadReadState(Ctx(), "s"), "");
  // A repeated restore finds the item in the log and completes the mark.
  restored = store->RestoreContinuation(Ctx(), "s", ptrs({Item(2, "s", 2)}));
  ASSERT_FALSE(restored.Err) << restored.Err.Text();
  EXPECT_EQ(IDs(restored.Items), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(*store->LoadReadState(Ctx(), "s"), R"({"restored":true})");
  EXPECT_EQ(GroupsOf(*testing::OpenStore(dir.path())->UntilLastCompact(Ctx(), "s")),
            (std::vector<int64_t>{2, 3}));
}

}  // namespace
}  // namespace quillo::core::store::rollout::continuation_test
