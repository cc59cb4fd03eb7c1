// Meta.json, tombstones, the sync and read slots, the legacy sync file, removal.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cerrno>
#include <ctime>
#include <functional>

#include "quillo/core/store/rollout/local_store.h"
#include "quillo/core/store/rollout/rollout_testing.h"
#include "testsupport/log_capture.h"

namespace quillo::core::store::rollout::meta_test {
namespace {

using testing::Ctx;
using testing::IDs;
using testing::Item;
using testing::ReadText;

TEST(RolloutMeta, MissingOrEmptyMetaReadsEmpty) {
  testsupport::TempDir dir("rollout-meta-");
  auto store = testing::OpenStore(dir.path());
  EXPECT_EQ(*store->LoadSyncState(Ctx(), "s"), "");
  EXPECT_EQ(*store->LoadReadState(Ctx(), "s"), "");
  EXPECT_TRUE(store->TombstonedGroups(Ctx(), "s")->empty());
  testing::WriteText(dir.Join("s/meta.json"), "");
  EXPECT_EQ(*store->LoadSyncState(Ctx(), "s"), "");
  ASSERT_FALSE(store->StoreSyncState(Ctx(), "s", R"({ "watermark" : 5 })"));
  EXPECT_EQ(ReadText(dir.Join("s/meta.json")), R"({"version":1,"tombstones":null,"sync":{"watermark":5}})");
  EXPECT_EQ(*store->LoadSyncState(Ctx(), "s"), R"({"watermark":5})");
  ASSERT_FALSE(store->StoreReadState(Ctx(), "s", R"({"restored":true})"));
  ASSERT_FALSE(store->StoreSyncState(Ctx(), "s", ""));  // empty bytes clear the slot
  EXPECT_EQ(ReadText(dir.Join("s/meta.json")), R"({"version":1,"tombstones":null,"read":{"restored":true}})");
  EXPECT_TRUE(store->StoreSyncState(Ctx(), "s", "{bad"));
}

TEST(RolloutMeta, TombstoningTwiceStoresOnce) {
  testsupport::TempDir dir("rollout-meta-");
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 7), Item(2, "s", 8)}));
  ASSERT_FALSE(store->TombstoneGroup(Ctx(), "s", 7));
  ASSERT_FALSE(store->TombstoneGroup(Ctx(), "s", 7));
  EXPECT_EQ(ReadText(dir.Join("s/meta.json")), R"({"version":1,"tombstones":[7]})");
  ASSERT_FALSE(store->TombstoneGroup(Ctx(), "s", 99));  // not in the log: fine
  EXPECT_EQ(ReadText(dir.Join("s/meta.json")), R"({"version":1,"tombstones":[7,99]})");
  // The cached snapshot sees the tombstone at once; a new store reads it from the file.
  EXPECT_EQ(*store->Count(Ctx(), "s"), 1);
  EXPECT_EQ(*testing::OpenStore(dir.path())->Count(Ctx(), "s"), 1);
  EXPECT_EQ(*store->TombstonedGroups(Ctx(), "s"), (TombstoneSet{7, 99}));
}

TEST(RolloutMeta, RemovedSession) {
  testsupport::TempDir dir("rollout-meta-");
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1)}));
  ASSERT_FALSE(store->StoreSyncState(Ctx(), "s", R"({"w":1})"));
  ASSERT_FALSE(store->RemoveSession(Ctx(), "s"));
  EXPECT_FALSE(base::fs::Exists(dir.Join("s")));
  EXPECT_FALSE(store->StoreSyncState(Ctx(), "s", R"({"w":2})"));  // succeeds, writes nothing
  EXPECT_FALSE(base::fs::Exists(dir.Join("s")));
  EXPECT_EQ(*store->LoadSyncState(Ctx(), "s"), "");
  base::Error err = store->TombstoneGroup(Ctx(), "s", 1);
  EXPECT_EQ(err.Text(), "rollout: session removed");
  EXPECT_TRUE(base::Is(err, ErrSessionRemoved));
  EXPECT_EQ(store->StoreReadState(Ctx(), "s", "{}"), ErrSessionRemoved);
  EXPECT_FALSE(base::fs::Exists(dir.Join("s")));
  // An id that was never used is blocked as well.
  ASSERT_FALSE(store->RemoveSession(Ctx(), "never"));
  EXPECT_EQ(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "never", 1)}), ErrSessionRemoved);
}

TEST(RolloutMeta, RemoveSessionRefusesUnsafeIDs) {
  testsupport::TempDir dir("rollout-meta-");
  auto store = testing::OpenStore(dir.path());
  testing::WriteText(dir.Join("a.b/rollout.jsonl"), "x\n");
  for (const char* bad : {"a.b", "..", "a/b", ""}) {
    EXPECT_EQ(store->RemoveSession(Ctx(), bad), ErrInvalidArgument) << bad;
  }
  EXPECT_EQ(store->RemoveSession(Ctx(), "a.b").Text(), "rollout: invalid argument");
  EXPECT_EQ(ReadText(dir.Join("a.b/rollout.jsonl")), "x\n");
  // Every other operation that names a session refuses such an id before forming a path from it.
  EXPECT_TRUE(base::Is(store->TombstoneGroup(Ctx(), "../escape", 1), ErrInvalidArgument));
  EXPECT_TRUE(base::Is(store->StoreSyncState(Ctx(), "../escape", "{}"), ErrInvalidArgument));
  EXPECT_TRUE(base::Is(store->GroupIDs(Ctx(), "..").error(), ErrInvalidArgument));
  EXPECT_FALSE(base::fs::Exists(dir.Join("../escape")));
}

TEST(RolloutMeta, LegacySyncFile) {
  testsupport::TempDir dir("rollout-meta-");
  auto store = testing::OpenStore(dir.path());
  // An empty sync slot takes the legacy state, and the file goes.
  testing::WriteText(dir.Join("a/syncer.json"), R"({"uploaded":3})");
  EXPECT_EQ(*store->LoadSyncState(Ctx(), "a"), R"({"uploaded":3})");
  EXPECT_FALSE(base::fs::Exists(dir.Join("a/syncer.json")));
  EXPECT_EQ(ReadText(dir.Join("a/meta.json")), R"({"version":1,"tombstones":null,"sync":{"uploaded":3}})");
  // A set slot wins: the legacy state is dropped.
  ASSERT_FALSE(store->StoreSyncState(Ctx(), "b", R"({"uploaded":9})"));
  testing::WriteText(dir.Join("b/syncer.json"), R"({"uploaded":1})");
  EXPECT_EQ(*store->LoadSyncState(Ctx(), "b"), R"({"uploaded":9})");
  EXPECT_FALSE(base::fs::Exists(dir.Join("b/syncer.json")));
}

// The log is the record: a meta file that does not parse (cut in half, a brace flipped, a field of
// the wrong kind) is set aside beside it, said once with its path, and the session reads from its
// log and is written again.
TEST(RolloutMeta, ADamagedMetaIsSetAsideAndTheSessionReadsFromItsLog) {
  const std::string good = R"({"version":1,"tombstones":[2],"read":{"restored":true}})";
  const std::string cases[] = {good.substr(0, good.size() / 2), "}" + good.substr(1),
                               R"({"version":1,"tombstones":["x"]})"};
  for (const std::string& damaged : cases) {
    SCOPED_TRACE(damaged);
    testsupport::TempDir dir("rollout-meta-");
    {
      auto store = testing::OpenStore(dir.path());
      ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1), Item(2, "s", 2)}));
    }
    testing::WriteText(dir.Join("s/meta.json"), damaged);
    auto store = testing::OpenStore(dir.path());
    const std::string log = testsupport::CaptureLog([&] {
      auto tombs = store->TombstonedGroups(Ctx(), "s");
      ASSERT_TRUE(tombs) << tombs.error().Text();
      EXPECT_TRUE(tombs->empty());
      auto count = store->Count(Ctx(), "s");
      ASSERT_TRUE(count) << count.error().Text();
      EXPECT_EQ(*count, 2);
    });
    EXPECT_EQ(ReadText(dir.Join("s/meta.json.damaged")), damaged);
    const size_t said = log.find("damaged file set aside");
    ASSERT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find("damaged file set aside", said + 1), std::string::npos) << log;
    EXPECT_NE(log.find(dir.Join("s/meta.json")), std::string::npos) << log;
    // The session's metadata is written anew.
    ASSERT_FALSE(store->TombstoneGroup(Ctx(), "s", 1));
    EXPECT_EQ(IDs(testing::OpenStore(dir.path())->Query(Ctx(), {.SessionID = "s", .Limit = 10})->Items),
              (std::vector<int64_t>{2}));
  }
}

// A mended fault (the first design ignored a failed sync of .meta.tmp and never synchronised the folder after the
// rename): the failure is reported and meta.json keeps its old content; after the rename the folder
// is synchronised, and a failure there is reported too.
TEST(RolloutMeta, MetaWriteIsDurableOrReported) {
  testsupport::TempDir dir("rollout-meta-");
  auto fs = std::make_shared<testing::FaultFS>();
  auto store = testing::OpenStore(dir.path(), fs);
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 7)}));
  const std::string meta = dir.Join("s/meta.json");
  const std::string tmp = dir.Join("s/.meta.tmp");
  const std::string sdir = dir.Join("s");

  fs->FailWhen([&](int, std::string_view op, std::string_view path) { return op == "sync" && path == tmp; });
  base::Error err = store->TombstoneGroup(Ctx(), "s", 7);
  ASSERT_TRUE(fs->Fired());
  EXPECT_EQ(err.Text(), "sync meta tmp: sync " + tmp + ": input/output error");
  EXPECT_NE(base::As<base::PathError>(err), nullptr);  // the cause stays testable
  EXPECT_EQ(ReadText(meta), R"({"version":1,"tombstones":null})");
  EXPECT_FALSE(base::fs::Exists(tmp));
  EXPECT_TRUE(store->TombstonedGroups(Ctx(), "s")->empty());  // the snapshot did not keep it

  // A successful write: the rename, then the folder synchronised.
  fs->Clear();
  fs->TakeLog();
  ASSERT_FALSE(store->TombstoneGroup(Ctx(), "s", 7));
  const auto log = fs->TakeLog();
  const auto rename = std::find(log.begin(), log.end(), "rename " + tmp + " " + meta);
  ASSERT_NE(rename, log.end());
  EXPECT_LT(std::find(log.begin(), log.end(), "sync " + tmp), rename);
  const auto dirSync = std::find(rename, log.end(), "sync " + sdir);
  EXPECT_NE(dirSync, log.end()) << "the folder is not synchronised after the rename";
  EXPECT_EQ(ReadText(meta), R"({"version":1,"tombstones":[7]})");

  fs->FailWhen([&](int, std::string_view op, std::string_view path) { return op == "sync" && path == sdir; });
  err = store->TombstoneGroup(Ctx(), "s", 8);
  ASSERT_TRUE(fs->Fired());
  EXPECT_EQ(err.Text(), "sync meta dir: sync " + sdir + ": input/output error");
}

// The sync slot changes with every upload: where meta.json holds nothing else (no tombstone, no
// read slot), its loss would cost an upload done again, and it is replaced by a rename alone; once
// it holds a tombstone or a read slot, every write of it waits for the disk. A slot that did not
// change is not written.
TEST(RolloutMeta, ASyncSlotWriteWaitsForTheDiskOnlyWhereTheFileHoldsMore) {
  testsupport::TempDir dir("rollout-meta-");
  auto fs = std::make_shared<testing::FaultFS>();
  auto store = testing::OpenStore(dir.path(), fs);
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 7)}));
  const std::string meta = dir.Join("s/meta.json");
  auto syncs = [](const std::vector<std::string>& log) {
    return std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.starts_with("sync "); });
  };
  auto renames = [&](const std::vector<std::string>& log) {
    return std::count(log.begin(), log.end(), "rename " + dir.Join("s/.meta.tmp") + " " + meta);
  };
  struct step {
    const char* name;
    std::function<base::Error()> write;
    std::string want;
    int syncs, renames;
  };
  const std::vector<step> steps = {
      {"a first slot", [&] { return store->StoreSyncState(Ctx(), "s", R"({"last_synced_group":7})"); },
       R"({"version":1,"tombstones":null,"sync":{"last_synced_group":7}})", 0, 1},
      {"the same slot", [&] { return store->StoreSyncState(Ctx(), "s", R"({"last_synced_group":7})"); },
       R"({"version":1,"tombstones":null,"sync":{"last_synced_group":7}})", 0, 0},
      {"a tombstone", [&] { return store->TombstoneGroup(Ctx(), "s", 7); },
       R"({"version":1,"tombstones":[7],"sync":{"last_synced_group":7}})", 2, 1},
      {"a slot beside the tombstone",
       [&] { return store->StoreSyncState(Ctx(), "s", R"({"last_synced_group":8})"); },
       R"({"version":1,"tombstones":[7],"sync":{"last_synced_group":8}})", 2, 1},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(st.name);
    fs->TakeLog();
    ASSERT_FALSE(st.write());
    const auto log = fs->TakeLog();
    EXPECT_EQ(syncs(log), st.syncs);
    EXPECT_EQ(renames(log), st.renames);
    EXPECT_EQ(ReadText(meta), st.want);
  }
}

}  // namespace
}  // namespace quillo::core::store::rollout::meta_test

namespace quillo::core::store::rollout::meta_test {
namespace {

// A meta write that fails at any of its steps (a full disk) leaves no temporary file behind, and
// the old meta.json stands.
TEST(RolloutMeta, AFailedMetaWriteRemovesItsTemporary) {
  for (const char* op : {"writefile", "sync", "rename"}) {
    SCOPED_TRACE(op);
    testsupport::TempDir dir("rollout-meta-");
    auto fs = std::make_shared<testing::FaultFS>();
    auto store = testing::OpenStore(dir.path(), fs);
    ASSERT_FALSE(store->StoreReadState(testing::Ctx(), "s", R"({"n":1})"));
    const std::string before = testing::ReadText(dir.Join("s/meta.json"));
    fs->FailWithErrno(ENOSPC);
    fs->FailWhen([op = std::string(op)](int, std::string_view o, std::string_view path) {
      return o == op && path.find(".meta.tmp") != std::string_view::npos;
    });
    base::Error err = store->StoreReadState(testing::Ctx(), "s", R"({"n":2})");
    ASSERT_TRUE(fs->Fired());
    EXPECT_TRUE(base::Is(err, base::Errno(ENOSPC))) << err.Text();
    EXPECT_FALSE(base::fs::Exists(dir.Join("s/.meta.tmp")));
    EXPECT_EQ(testing::ReadText(dir.Join("s/meta.json")), before);
  }
}

// The store's open removes a meta temporary that a killed writer left, once it is older than any
// live write; a younger one stays.
TEST(RolloutMeta, OpenRemovesStaleMetaTemporaries) {
  testsupport::TempDir dir("rollout-meta-");
  testing::WriteText(dir.Join("old/.meta.tmp"), "{\"version\":1");
  testing::WriteText(dir.Join("young/.meta.tmp"), "{\"version\":1");
  const struct timeval past[2] = {{.tv_sec = ::time(nullptr) - 120, .tv_usec = 0},
                                  {.tv_sec = ::time(nullptr) - 120, .tv_usec = 0}};
  ASSERT_EQ(::utimes(dir.Join("old/.meta.tmp").c_str(), past), 0);
  auto store = testing::OpenStore(dir.path());
  EXPECT_FALSE(base::fs::Exists(dir.Join("old/.meta.tmp")));
  EXPECT_TRUE(base::fs::Exists(dir.Join("young/.meta.tmp")));
}

}  // namespace
}  // namespace quillo::core::store::rollout::meta_test
