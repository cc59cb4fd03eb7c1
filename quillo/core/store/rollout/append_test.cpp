// Layout and Append.
#include <gtest/gtest.h>

#include "quillo/core/store/rollout/local_store.h"
#include "quillo/core/store/rollout/rollout_testing.h"

namespace quillo::core::store::rollout::append_test {
namespace {

using testing::Ctx;
using testing::Item;
using testing::ReadText;

TEST(RolloutAppend, EmptyRootIsRefusedAndRootIsCreated) {
  auto none = NewLocalRolloutStore("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "rollout: invalid argument: empty root dir");
  testsupport::TempDir dir("rollout-");
  auto store = NewLocalRolloutStore(dir.Join("a/b/sessions"));
  ASSERT_TRUE(store);
  EXPECT_TRUE(base::fs::Exists(dir.Join("a/b/sessions")));
  testing::WriteText(dir.Join("file"), "x");
  auto blocked = NewLocalRolloutStore(dir.Join("file/sessions"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().starts_with("create rollout root: ")) << blocked.error().Text();
}

TEST(RolloutAppend, FirstAppendCreatesFolderThenMetaThenLog) {
  testsupport::TempDir dir("rollout-");
  auto fs = std::make_shared<testing::FaultFS>();
  auto store = testing::OpenStore(dir.path(), fs);
  fs->TakeLog();
  const std::vector<RolloutItem> items = {Item(1, "s1", 10), Item(2, "s1", 10, R"({"t":"<hi>"})")};
  ASSERT_FALSE(store->Append(Ctx(), items));
  const std::string sdir = dir.Join("s1");
  EXPECT_EQ(ReadText(sdir + "/meta.json"), R"({"version":1,"tombstones":null})");
  EXPECT_EQ(
      ReadText(sdir + "/rollout.jsonl"),
      R"({"id":1,"session_id":"s1","group_id":10,"type":"message","content":{"n":1},"status":0,"create_time":1700000000001})"
      "\n"
      R"({"id":2,"session_id":"s1","group_id":10,"type":"message","content":{"t":"\u003chi\u003e"},"status":0,"create_time":1700000000002})"
      "\n");
  // The journal stays for the next batch, holding the log's whole length: nothing to cut.
  EXPECT_EQ(std::stoull(ReadText(sdir + "/.rollout.append")), ReadText(sdir + "/rollout.jsonl").size());
  EXPECT_FALSE(base::fs::Exists(sdir + "/.rollout.append.tmp"));
  // In order: the folder, meta.json (published by a rename), then the log.
  const auto log = fs->TakeLog();
  auto at = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
  const auto mkdir = at("mkdir " + sdir);
  const auto meta = at("rename " + sdir + "/.meta.tmp " + sdir + "/meta.json");
  const auto rollout = at("create " + sdir + "/rollout.jsonl");
  ASSERT_LT(rollout, static_cast<std::ptrdiff_t>(log.size()));
  EXPECT_LT(mkdir, meta);
  EXPECT_LT(meta, rollout);

  // The same list again writes nothing, in this store and in a new one.
  const std::string before = ReadText(sdir + "/rollout.jsonl");
  ASSERT_FALSE(store->Append(Ctx(), items));
  auto again = testing::OpenStore(dir.path());
  ASSERT_FALSE(again->Append(Ctx(), items));
  EXPECT_EQ(ReadText(sdir + "/rollout.jsonl"), before);
}

TEST(RolloutAppend, ChangedExtraIsADuplicateAppend) {
  testsupport::TempDir dir("rollout-");
  auto store = testing::OpenStore(dir.path());
  std::vector<RolloutItem> items;
  for (int64_t id = 1; id <= 8; ++id) items.push_back(Item(id, "s", 1, "", R"({"tag":"abc"})"));
  ASSERT_FALSE(store->Append(Ctx(), items));
  const std::string before = ReadText(dir.Join("s/rollout.jsonl"));
  items[6].Extra = R"({"tag":"abd"})";          // item 7, one byte
  auto fresh = testing::OpenStore(dir.path());  // reads the log anew
  for (LocalRolloutStore* s : {store.get(), fresh.get()}) {
    base::Error err = s->Append(Ctx(), items);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "rollout: duplicate append: id 7 already exists with different content");
    EXPECT_TRUE(base::Is(err, ErrDuplicateAppend));
  }
  EXPECT_EQ(ReadText(dir.Join("s/rollout.jsonl")), before);
}

TEST(RolloutAppend, InvalidItemOrRepeatedIDWritesNothing) {
  testsupport::TempDir dir("rollout-");
  auto store = testing::OpenStore(dir.path());
  std::vector<RolloutItem> items = {Item(1, "s", 1), Item(2, "s", 1), Item(3, "s", 1)};
  items.back().Content = "null";
  EXPECT_EQ(store->Append(Ctx(), items).Text(),
            "rollout: invalid argument: content must not be empty or null");
  items.back() = Item(1, "s", 1);  // identical to the first
  base::Error err = store->Append(Ctx(), items);
  EXPECT_EQ(err.Text(), "rollout: invalid argument: duplicate id 1 in batch");
  EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
  items.back() = Item(3, "other", 1);
  EXPECT_TRUE(base::Is(store->Append(Ctx(), items), ErrInvalidArgument));
  EXPECT_FALSE(base::fs::Exists(dir.Join("s")));
  EXPECT_FALSE(base::fs::Exists(dir.Join("other")));
  // An empty list succeeds and creates nothing, even for a removed session.
  ASSERT_FALSE(store->RemoveSession(Ctx(), "s"));
  EXPECT_FALSE(store->Append(Ctx(), {}));
  EXPECT_EQ(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1)}), ErrSessionRemoved);
  EXPECT_EQ(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1)}).Text(),
            "rollout: session removed");
}

// A mended fault (the first design compared content and extra byte for byte as held in memory): an identical item
// handed in with blanks or an unescaped "<" is the same item once the log was read again.
TEST(RolloutAppend, IdenticalItemInAnotherJSONFormIsNoDuplicate) {
  testsupport::TempDir dir("rollout-");
  const std::vector<RolloutItem> items = {
      Item(1, "s", 1, "{ \"text\" : \"<b>&</b>\" ,\n \"n\" : [ 1 , 2 ] }", " { \"k\" : \"\xe2\x80\xa8<\" } "),
      Item(2, "s", 1, "\"plain\"")};
  ASSERT_FALSE(testing::OpenStore(dir.path())->Append(Ctx(), items));
  const std::string before = ReadText(dir.Join("s/rollout.jsonl"));
  ASSERT_NE(before.find(R"("content":{"text":"\u003cb\u003e\u0026\u003c/b\u003e","n":[1,2]})"),
            std::string::npos);
  // A new store reads the log anew: the stored content is the compact, escaped form.
  auto store = testing::OpenStore(dir.path());
  EXPECT_FALSE(store->Append(Ctx(), items));
  // The same in the stored form, and the snapshot left by an append holds the stored form too.
  std::vector<RolloutItem> stored = items;
  stored[0].Content = R"({"text":"\u003cb\u003e\u0026\u003c/b\u003e","n":[1,2]})";
  stored[0].Extra = R"({"k":"\u2028\u003c"})";
  EXPECT_FALSE(store->Append(Ctx(), stored));
  EXPECT_FALSE(store->Append(Ctx(), items));
  auto got = store->GetByID(Ctx(), "s", 1);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, stored[0]);
  EXPECT_EQ(ReadText(dir.Join("s/rollout.jsonl")), before);
  // A real difference inside a string still counts.
  stored[0].Content = R"({"text":"<b>&</b> ","n":[1,2]})";
  EXPECT_TRUE(base::Is(store->Append(Ctx(), stored), ErrDuplicateAppend));
}

TEST(RolloutAppend, MixedListAppendsOnlyNewItemsInListOrder) {
  testsupport::TempDir dir("rollout-");
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1), Item(2, "s", 1)}));
  ASSERT_FALSE(
      store->Append(Ctx(), std::vector<RolloutItem>{Item(5, "s", 2), Item(2, "s", 1), Item(3, "s", 2)}));
  auto page = store->Query(Ctx(), RolloutQuery{.SessionID = "s", .Limit = 10});
  ASSERT_TRUE(page);
  EXPECT_EQ(testing::IDs(page->Items), (std::vector<int64_t>{1, 2, 5, 3}));
  EXPECT_EQ(
      testing::IDs(testing::OpenStore(dir.path())->Query(Ctx(), {.SessionID = "s", .Limit = 10})->Items),
      (std::vector<int64_t>{1, 2, 5, 3}));
}

// A long session's items are many and its id one: the items a store holds of a session, appended
// in several batches or read from the log, hold the id once.
TEST(RolloutAppend, TheItemsOfASessionHoldItsIDOnce) {
  testsupport::TempDir dir("rollout-");
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s-1", 1), Item(2, "s-1", 1)}));
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(3, "s-1", 2)}));
  auto shareOneID = [](const std::vector<ItemPtr>& items) {
    for (const ItemPtr& it : items) {
      EXPECT_EQ(it->SessionID, "s-1");
      EXPECT_TRUE(it->SessionID.SharesWith(items.front()->SessionID)) << it->ID;
    }
  };
  auto page = store->Query(Ctx(), RolloutQuery{.SessionID = "s-1", .Limit = 10});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Items.size(), 3u);
  shareOneID(page->Items);

  auto fresh = testing::OpenStore(dir.path());
  auto read = fresh->Query(Ctx(), RolloutQuery{.SessionID = "s-1", .Limit = 10});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->Items.size(), 3u);
  shareOneID(read->Items);
  ASSERT_FALSE(fresh->Append(Ctx(), std::vector<RolloutItem>{Item(4, "s-1", 3)}));
  auto grown = fresh->Query(Ctx(), RolloutQuery{.SessionID = "s-1", .Limit = 10});
  ASSERT_TRUE(grown);
  ASSERT_EQ(grown->Items.size(), 4u);
  shareOneID(grown->Items);
}

// Ids come mostly in ascending order, but not always (a restore, another device's items): an item
// is found as stored wherever its id falls among the others, by the cached snapshot that appends
// extended and by a store reading the log anew.
TEST(RolloutAppend, AStoredIDIsFoundWhereverItFallsAmongTheOthers) {
  testsupport::TempDir dir("rollout-");
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(10, "s", 1), Item(30, "s", 1)}));
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(20, "s", 2)}));  // between
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(5, "s", 2), Item(40, "s", 2)}));
  ASSERT_TRUE(store->SnapshotCached("s"));
  const std::string before = ReadText(dir.Join("s/rollout.jsonl"));
  auto fresh = testing::OpenStore(dir.path());
  for (LocalRolloutStore* s : {store.get(), fresh.get()}) {
    for (int64_t id : {5, 10, 20, 30, 40}) {
      SCOPED_TRACE(id);
      EXPECT_FALSE(s->Append(Ctx(), std::vector<RolloutItem>{Item(id, "s", id == 10 || id == 30 ? 1 : 2)}));
      EXPECT_TRUE(base::Is(s->Append(Ctx(), std::vector<RolloutItem>{Item(id, "s", 1, R"({"n":"other"})")}),
                           ErrDuplicateAppend));
    }
  }
  EXPECT_EQ(ReadText(dir.Join("s/rollout.jsonl")), before);
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(15, "s", 3)}));
  EXPECT_EQ(testing::IDs(store->Query(Ctx(), {.SessionID = "s", .Limit = 10})->Items),
            (std::vector<int64_t>{10, 30, 20, 5, 40, 15}));
}

TEST(RolloutAppend, AllStoredCreatesNoFolder) {
  testsupport::TempDir dir("rollout-");
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1)}));
  ASSERT_FALSE(base::fs::RemoveAll(dir.Join("s")));
  // The snapshot is stale now (the log was deleted from outside): the item is new again.
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1)}));
  EXPECT_TRUE(base::fs::Exists(dir.Join("s/rollout.jsonl")));
}

TEST(RolloutAppend, GroupIDCacheIsExtended) {
  testsupport::TempDir dir("rollout-");
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 3), Item(2, "s", 7)}));
  auto ids = store->GroupIDs(Ctx(), "s");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<int64_t>{3, 7}));
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(3, "s", 5), Item(4, "s", 7)}));
  EXPECT_EQ(*store->GroupIDs(Ctx(), "s"), (std::vector<int64_t>{3, 5, 7}));
  store->Releaser()->ReleaseGroupIDs("s");
  EXPECT_EQ(*store->GroupIDs(Ctx(), "s"), (std::vector<int64_t>{3, 5, 7}));
}

// Appends extend the session's cached snapshot in place: what it then answers (the items, the
// groups the syncer asks for, the duplicates an append refuses) is what a store reading the log
// anew answers, and the groups come from it without reading the log.
TEST(RolloutAppend, AnExtendedSnapshotAnswersAsTheLog) {
  testsupport::TempDir dir("rollout-");
  auto fs = std::make_shared<testing::FaultFS>();
  auto store = testing::OpenStore(dir.path(), fs);
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 4), Item(2, "s", 4)}));
  ASSERT_TRUE(store->Query(Ctx(), {.SessionID = "s", .Limit = 10}));  // cached
  ASSERT_TRUE(store->SnapshotCached("s"));
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(3, "s", 9)}));
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(4, "s", 2), Item(2, "s", 4)}));  // 2: stored
  EXPECT_TRUE(base::Is(store->Append(Ctx(), std::vector<RolloutItem>{Item(3, "s", 9, R"({"n":"other"})")}),
                       ErrDuplicateAppend));
  ASSERT_TRUE(store->SnapshotCached("s"));

  store->Releaser()->ReleaseGroupIDs("s");
  fs->TakeLog();
  auto groups = store->GroupIDs(Ctx(), "s");
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, (std::vector<int64_t>{2, 4, 9}));
  // The log is not read (the session folder is opened only to be locked).
  for (const auto& op : fs->TakeLog()) EXPECT_FALSE(op.starts_with("open ") && op.ends_with(kRolloutFile)) << op;

  auto fresh = testing::OpenStore(dir.path());
  EXPECT_EQ(*fresh->GroupIDs(Ctx(), "s"), *groups);
  const RolloutQuery all{.SessionID = "s", .Limit = 10};
  EXPECT_EQ(testing::IDs(store->Query(Ctx(), all)->Items), testing::IDs(fresh->Query(Ctx(), all)->Items));
  EXPECT_EQ(testing::IDs(store->Query(Ctx(), all)->Items), (std::vector<int64_t>{4, 1, 2, 3}));
  EXPECT_EQ(*store->Count(Ctx(), "s"), 4);
}

TEST(RolloutAppend, PermissionFailuresAreClassified) {
  const base::Error denied = Classify(base::PathErr("open", "/x", EACCES), "open rollout");
  EXPECT_EQ(denied.Text(), "rollout: permission denied: open rollout: open /x: permission denied");
  EXPECT_TRUE(base::Is(denied, ErrPermissionDenied));
  EXPECT_FALSE(base::Is(denied, base::ErrPermission));
  const base::Error other = Classify(base::PathErr("open", "/x", ENOENT), "open rollout");
  EXPECT_EQ(other.Text(), "open rollout: open /x: no such file or directory");
  EXPECT_TRUE(IsNotExist(other));
}

}  // namespace
}  // namespace quillo::core::store::rollout::append_test
