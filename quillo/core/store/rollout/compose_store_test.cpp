// The compose store over a real local store, an in-process cloud leg and a recording syncer.
#include "quillo/core/store/rollout/compose_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "rer-over/pkg/logs/formatter.h"
#include "rer-over/pkg/logs/logs.h"
#include "quillo/core/store/rollout/rollout_testing.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace quillo::core::store::rollout::compose_store_test {
namespace {

using testing::Ctx;
using testing::GroupsOf;
using testing::IDs;
using testing::Item;

// cloudLegFake answers from its handlers and records what it was asked.
class cloudLegFake : public RolloutStore {
 public:
  std::function<base::Result<RolloutPage>(const base::Context&, const RolloutQuery&)> query;
  std::function<base::Result<std::vector<ItemPtr>>(const base::Context&, const std::string&)> continuation;
  std::function<base::Result<std::vector<ItemPtr>>(int64_t)> group;
  std::function<base::Result<ItemPtr>(int64_t)> byID;

  base::Error Append(const base::Context&, std::span<const RolloutItem>) override {
    return base::Errorf("%w: no writes here", ErrPermissionDenied);
  }
  base::Result<std::vector<ItemPtr>> GetByGroup(const base::Context&, const std::string&, int64_t groupID) override {
    return group(groupID);
  }
  base::Result<ItemPtr> GetByID(const base::Context&, const std::string&, int64_t id) override { return byID(id); }
  base::Result<RolloutPage> Query(const base::Context& ctx, const RolloutQuery& q) override {
    {
      std::lock_guard l(mu_);
      queries_.push_back(q);
    }
    return query(ctx, q);
  }
  base::Error TombstoneGroup(const base::Context&, const std::string&, int64_t) override {
    return base::Errorf("%w: no writes here", ErrPermissionDenied);
  }
  base::Result<std::vector<ItemPtr>> UntilLastCompact(const base::Context& ctx, const std::string& session) override {
    ++continuations;
    return continuation(ctx, session);
  }

  std::vector<RolloutQuery> Queries() {
    std::lock_guard l(mu_);
    return queries_;
  }
  std::atomic<int> continuations{0};

 private:
  std::mutex mu_;
  std::vector<RolloutQuery> queries_;
};

// syncerFake records the outbox and backfill calls as text.
class syncerFake : public Outbox, public BackfillNotifier {
 public:
  BackfillNotifier* Backfill() override { return this; }
  base::Error fail;
  std::function<void()> onBackfill;

  base::Error Enqueue(const base::Context&, const std::string& session, const std::vector<int64_t>& groups) override {
    return record(base::Sprintf("enqueue %q %v", session, groups));
  }
  base::Error EnqueueDrop(const base::Context&, const std::string& session,
                          const std::vector<int64_t>& groups) override {
    return record(base::Sprintf("drop %q %v", session, groups));
  }
  base::Error MarkBackfilled(const base::Context&, const std::string& session, int64_t maxGroup,
                             const std::vector<int64_t>& groups) override {
    base::Error err = record(base::Sprintf("backfilled %q %d %v", session, maxGroup, groups));
    if (onBackfill) onBackfill();
    return err;
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  base::Error record(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
    return fail;
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

std::vector<ItemPtr> ptrs(const std::vector<RolloutItem>& items) {
  std::vector<ItemPtr> out;
  for (const RolloutItem& it : items) out.push_back(std::make_shared<const RolloutItem>(it));
  return out;
}

// groupItems: one item per id, in group id*10+k numbering (ids 70, 71 for group 7 and two items).
std::vector<RolloutItem> groupItems(const std::string& session, std::initializer_list<int64_t> groups, int each = 1) {
  std::vector<RolloutItem> out;
  for (int64_t g : groups) {
    for (int k = 0; k < each; ++k) out.push_back(Item(g * 10 + k, session, g));
  }
  return out;
}

struct composeRig {
  testsupport::TempDir dir{"compose-"};
  base::FakeClock clock;
  std::shared_ptr<LocalRolloutStore> local;
  std::shared_ptr<cloudLegFake> cloud = std::make_shared<cloudLegFake>();
  std::shared_ptr<syncerFake> syncer = std::make_shared<syncerFake>();
  std::shared_ptr<ComposeRolloutStore> store;

  explicit composeRig(std::function<void(const std::string&)> onRestoreWait = nullptr) {
    local = testing::OpenStore(dir.Join("sessions"));
    cloud->query = [](const base::Context&, const RolloutQuery&) -> base::Result<RolloutPage> {
      return RolloutPage{};
    };
    cloud->continuation = [](const base::Context&, const std::string&) -> base::Result<std::vector<ItemPtr>> {
      return std::vector<ItemPtr>{};
    };
    auto made = NewComposeRolloutStore(local, cloud, syncer, {.Clock = &clock, .OnRestoreWait = onRestoreWait});
    EXPECT_OK(made);
    store = made.value_or(nullptr);
  }
  ~composeRig() {
    if (store) store->Close();
  }
  void Write(const std::vector<RolloutItem>& items) { ASSERT_OK(local->Append(Ctx(), items)); }
  // CloudAnswers makes every cloud page hold the items, with the total and more-flag given.
  void CloudAnswers(std::vector<RolloutItem> items, int64_t total = 0, bool hasMore = false,
                    std::string next = "") {
    cloud->query = [items = ptrs(items), total, hasMore, next](const base::Context&,
                                                               const RolloutQuery&) -> base::Result<RolloutPage> {
      return RolloutPage{.Items = items, .NextCursor = next, .HasMore = hasMore, .Total = total};
    };
  }
};

// localOnly is a store without the continuation cache.
class localOnly : public cloudLegFake {};

TEST(RolloutCompose, ConstructionRefusals) {
  testsupport::TempDir dir("compose-");
  auto local = std::shared_ptr<RolloutStore>(testing::OpenStore(dir.Join("s")));
  auto cloud = std::make_shared<cloudLegFake>();
  auto outbox = std::make_shared<syncerFake>();
  struct refusal {
    std::shared_ptr<RolloutStore> local, cloud;
    std::shared_ptr<Outbox> outbox;
    std::string text;
  };
  const std::vector<refusal> cases = {
      {nullptr, cloud, outbox, "rollout: invalid argument: compose store requires local and cloud"},
      {local, nullptr, outbox, "rollout: invalid argument: compose store requires local and cloud"},
      {local, cloud, nullptr, "rollout: invalid argument: compose store requires outbox"},
      {std::make_shared<localOnly>(), cloud, outbox,
       "rollout: invalid argument: local store does not support continuation caching"},
  };
  for (const refusal& c : cases) {
    auto made = NewComposeRolloutStore(c.local, c.cloud, c.outbox);
    ASSERT_FALSE(made) << c.text;
    EXPECT_TRUE(base::Is(made.error(), ErrInvalidArgument));
    EXPECT_EQ(made.error().Text(), c.text);
  }
}

TEST(RolloutCompose, ShortLocalPageIsToppedUpWithOlderCloudGroups) {
  composeRig rig;
  rig.Write(groupItems("s", {10, 11, 12}, 2));
  // The cloud offers one group more than asked for: the page still holds 5 groups.
  rig.CloudAnswers(groupItems("s", {6, 7, 8}), 3);
  auto page = rig.store->Query(Ctx(), {.SessionID = "s", .Limit = 5});
  ASSERT_OK(page);
  const auto asked = rig.cloud->Queries();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].SessionID, "s");
  EXPECT_EQ(asked[0].Limit, 2);
  EXPECT_EQ(asked[0].Cursor, "10");
  EXPECT_EQ(GroupsOf(page->Items), (std::vector<int64_t>{7, 8, 10, 11, 12}));
  EXPECT_TRUE(page->HasMore);
  EXPECT_EQ(page->NextCursor, "7");
  EXPECT_TRUE(page->Complete);
  EXPECT_EQ(page->Total, 6);  // local 6 against a cloud estimate of 3

  // An older page keeps the caller's cursor for the cloud when nothing is local below it.
  auto older = rig.store->Query(Ctx(), {.SessionID = "s", .Limit = 5, .Cursor = "10"});
  ASSERT_OK(older);
  EXPECT_EQ(rig.cloud->Queries().back().Cursor, "10");
  EXPECT_EQ(rig.cloud->Queries().back().Limit, 5);
}

TEST(RolloutCompose, FullLocalPageNeverAsksTheCloud) {
  composeRig rig;
  rig.Write(groupItems("s", {1, 2, 3, 4}));
  for (int limit : {3, 4}) {
    auto page = rig.store->Query(Ctx(), {.SessionID = "s", .Limit = limit});
    ASSERT_OK(page);
    EXPECT_EQ(static_cast<int>(GroupsOf(page->Items).size()), limit);
    EXPECT_EQ(page->Total, 4);
  }
  EXPECT_TRUE(rig.cloud->Queries().empty());
}

TEST(RolloutCompose, LocalItemsWinAndTombstonedCloudGroupsNeverShow) {
  composeRig rig;
  rig.Write({Item(50, "s", 5, R"({"local":true})"), Item(60, "s", 6)});
  ASSERT_OK(rig.local->TombstoneGroup(Ctx(), "s", 4));
  ASSERT_OK(rig.local->TombstoneGroup(Ctx(), "s", 6));
  rig.CloudAnswers({Item(30, "s", 3), Item(40, "s", 4), Item(50, "s", 5, R"({"local":false})"), Item(51, "s", 5)});
  for (bool includeDeleted : {false, true}) {
    auto page = rig.store->Query(Ctx(), {.SessionID = "s", .Limit = 5, .IncludeDeleted = includeDeleted});
    ASSERT_OK(page);
    // Group 4 only exists in the cloud and is tombstoned here; the local tombstoned group 6 is
    // shown only to a caller asking for deleted items.
    EXPECT_EQ(IDs(page->Items), includeDeleted ? (std::vector<int64_t>{30, 50, 51, 60})
                                               : (std::vector<int64_t>{30, 50, 51}));
    EXPECT_EQ(page->Items[1]->Content, R"({"local":true})");
  }
}

TEST(RolloutCompose, CloudFailuresOfAShortPage) {
  struct failCase {
    const char* name;
    bool localItems;
    base::Error err;
    bool served;  // the local page comes back, incomplete
  };
  const base::Error unavailable = base::Errorf("%w: %v", ErrBackendUnavailable, base::New("RateLimiter"));
  const base::Error denied = base::Errorf("%w: %v", ErrPermissionDenied, base::New("UserUnauthorized"));
  const std::vector<failCase> cases = {
      {"unavailable with local items", true, unavailable, true},
      {"unavailable without local items", false, unavailable, false},
      {"other failure with local items", true, denied, false},
  };
  for (const failCase& c : cases) {
    composeRig rig;
    if (c.localItems) rig.Write(groupItems("s", {10, 11}));
    rig.cloud->query = [&](const base::Context&, const RolloutQuery&) -> base::Result<RolloutPage> {
      return std::unexpected(c.err);
    };
    auto page = rig.store->Query(Ctx(), {.SessionID = "s", .Limit = 5});
    if (!c.served) {
      ASSERT_FALSE(page) << c.name;
      EXPECT_EQ(page.error(), c.err) << c.name;
      continue;
    }
    ASSERT_OK(page) << c.name;
    EXPECT_EQ(GroupsOf(page->Items), (std::vector<int64_t>{10, 11})) << c.name;
    EXPECT_FALSE(page->Complete) << c.name;
    EXPECT_FALSE(page->HasMore) << c.name;
    EXPECT_EQ(page->Total, 2) << c.name;
  }
}

TEST(RolloutCompose, CloudHistoryBeyondThePageCarriesTheCloudCursor) {
  composeRig rig;
  rig.Write(groupItems("s", {10}));
  rig.CloudAnswers(groupItems("s", {8, 9}), 12, true, "8");
  auto page = rig.store->Query(Ctx(), {.SessionID = "s", .Limit = 3});
  ASSERT_OK(page);
  EXPECT_EQ(GroupsOf(page->Items), (std::vector<int64_t>{8, 9, 10}));
  EXPECT_TRUE(page->HasMore);
  EXPECT_EQ(page->NextCursor, "8");
  EXPECT_EQ(page->Total, 12);
}

TEST(RolloutCompose, CloudTotalsAreCachedForFiveMinutes) {
  struct totalCase {
    std::chrono::seconds later;
    int64_t want;
  };
  for (const totalCase& c : {totalCase{std::chrono::seconds(100), 50}, totalCase{std::chrono::seconds(301), 40}}) {
    composeRig rig;
    rig.Write(groupItems("s", {1, 2}, 5));  // a local total of 10
    const RolloutQuery short_ = {.SessionID = "s", .Limit = 5};
    const RolloutQuery full = {.SessionID = "s", .Limit = 1};
    rig.CloudAnswers({}, 50);
    ASSERT_EQ(rig.store->Query(Ctx(), short_).value().Total, 50);
    rig.clock.Advance(c.later);
    rig.CloudAnswers({}, 40);
    EXPECT_EQ(rig.store->Query(Ctx(), short_).value().Total, c.want) << c.later.count();
    // A local-only page reports what was stored.
    EXPECT_EQ(rig.store->Query(Ctx(), full).value().Total, c.want) << c.later.count();
    EXPECT_EQ(rig.cloud->Queries().size(), 2u);
  }
}

TEST(RolloutCompose, OnlyAnOvergrownTotalCacheSweepsStaleTotals) {
  composeRig rig;
  rig.Write(groupItems("old", {1}));
  const RolloutQuery oldLocalOnly = {.SessionID = "old", .Limit = 1};
  rig.CloudAnswers({}, 70);
  ASSERT_EQ(rig.store->Query(Ctx(), {.SessionID = "old", .Limit = 5}).value().Total, 70);
  rig.clock.Advance(std::chrono::seconds(301));
  // 1,023 fresh totals more make 1,024 entries: no sweep, the stale total still counts.
  rig.CloudAnswers({}, 60);
  for (int i = 0; i < 1023; ++i) {
    ASSERT_OK(rig.store->Query(Ctx(), {.SessionID = "x" + std::to_string(i), .Limit = 5}));
  }
  EXPECT_EQ(rig.store->Query(Ctx(), oldLocalOnly).value().Total, 70);
  // The 1,025th entry sweeps the stale one and keeps the fresh ones.
  ASSERT_OK(rig.store->Query(Ctx(), {.SessionID = "x1023", .Limit = 5}));
  EXPECT_EQ(rig.store->Query(Ctx(), oldLocalOnly).value().Total, 1);
  rig.CloudAnswers({}, 5);
  EXPECT_EQ(rig.store->Query(Ctx(), {.SessionID = "x0", .Limit = 5}).value().Total, 60);
}

TEST(RolloutCompose, ConcurrentContinuationReadsRunOneRestore) {
  testsupport::Gate waiting;
  composeRig rig([&](const std::string&) { waiting.Open(); });
  testsupport::Gate fetching, release;
  rig.cloud->continuation = [&](const base::Context&, const std::string&) -> base::Result<std::vector<ItemPtr>> {
    fetching.Open();
    EXPECT_TRUE(release.Wait());
    return ptrs(groupItems("s", {5, 7}));
  };
  base::Result<std::vector<ItemPtr>> first, second;
  std::thread a([&] { first = rig.store->UntilLastCompact(Ctx(), "s"); });
  ASSERT_TRUE(fetching.Wait());
  std::thread b([&] { second = rig.store->UntilLastCompact(Ctx(), "s"); });
  const bool secondWaited = waiting.Wait();
  release.Open();
  a.join();
  b.join();
  ASSERT_TRUE(secondWaited);
  EXPECT_EQ(rig.cloud->continuations.load(), 1);
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_EQ(IDs(*first), (std::vector<int64_t>{50, 70}));
  EXPECT_EQ(IDs(*second), (std::vector<int64_t>{50, 70}));
  EXPECT_EQ(rig.syncer->Calls(), (std::vector<std::string>{R"(backfilled "s" 7 [5 7])"}));

  // Covered now: the cloud is not asked again.
  auto again = rig.store->UntilLastCompact(Ctx(), "s");
  ASSERT_OK(again);
  EXPECT_EQ(IDs(*again), (std::vector<int64_t>{50, 70}));
  EXPECT_EQ(rig.cloud->continuations.load(), 1);
}

TEST(RolloutCompose, FailedRestoreIsRetriedByTheNextReader) {
  composeRig rig;
  const base::Error down = base::Errorf("%w: %v", ErrBackendUnavailable, base::New("Timeout"));
  rig.cloud->continuation = [&](const base::Context&, const std::string&) -> base::Result<std::vector<ItemPtr>> {
    return std::unexpected(down);
  };
  auto failed = rig.store->UntilLastCompact(Ctx(), "s");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), down);
  rig.cloud->continuation = [](const base::Context&, const std::string&) -> base::Result<std::vector<ItemPtr>> {
    return ptrs(groupItems("s", {3}));
  };
  auto restored = rig.store->UntilLastCompact(Ctx(), "s");
  ASSERT_OK(restored);
  EXPECT_EQ(IDs(*restored), (std::vector<int64_t>{30}));
  EXPECT_EQ(rig.cloud->continuations.load(), 2);
  EXPECT_EQ(rig.syncer->Calls(), (std::vector<std::string>{R"(backfilled "s" 3 [3])"}));
}

// composeLog collects the process's log records.
class composeLog : public rer_over::pkg::logs::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard l(mu_);
    text_.append(bytes);
    return {};
  }
  std::vector<std::string> Lines(std::string_view needle) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (std::string_view rest = text_; !rest.empty();) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (line.find(needle) != std::string_view::npos) out.emplace_back(line);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return out;
  }
  void Reset() {
    std::lock_guard l(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// composeLogCapture sends the process's log records, debug ones included, to a composeLog for
// the test's length.
class composeLogCapture {
 public:
  composeLogCapture() {
    static const bool setUp = [] {
      rer_over::pkg::logs::Config cfg;
      cfg.Level = "DEBUG";
      cfg.Format = "text";
      cfg.BaseName = "compose-test";
      rer_over::pkg::logs::MustSetup(cfg);
      return true;
    }();
    (void)setUp;
    auto& standard = rer_over::pkg::logs::StandardLogger();
    oldOut_ = standard.Output();
    oldLevel_ = standard.GetLevel();
    oldFormatter_ = standard.Formatter();
    standard.SetOutput(log);
    standard.SetLevel(rer_over::pkg::logs::EntryLevel::Debug);
    // A test before, in the same process, may have left another format in place.
    standard.SetFormatter(rer_over::pkg::logs::TextFormatterInstance());
  }
  ~composeLogCapture() {
    auto& standard = rer_over::pkg::logs::StandardLogger();
    standard.SetOutput(oldOut_);
    standard.SetLevel(oldLevel_);
    standard.SetFormatter(oldFormatter_);
  }
  const std::shared_ptr<composeLog> log = std::make_shared<composeLog>();

 private:
  std::shared_ptr<rer_over::pkg::logs::Writer> oldOut_;
  rer_over::pkg::logs::EntryLevel oldLevel_;
  std::shared_ptr<rer_over::pkg::logs::RecordFormatter> oldFormatter_;
};

// fieldsOf is a text record from its message on, without the call site.
std::string fieldsOf(const std::string& line) {
  const size_t msg = line.find("msg=");
  const size_t site = line.find(" func=");
  const size_t after = line.find("\" ", line.find(" file="));
  if (msg == std::string::npos || site == std::string::npos || after == std::string::npos) return line;
  return line.substr(msg, site - msg) + line.substr(after + 1);
}

TEST(RolloutCompose, RestoresAreLogged) {
  composeLogCapture capture;
  composeRig rig;
  rig.cloud->continuation = [](const base::Context&, const std::string&) -> base::Result<std::vector<ItemPtr>> {
    return std::unexpected(base::New("backend down"));
  };
  ASSERT_FALSE(rig.store->UntilLastCompact(Ctx(), "s"));
  rig.cloud->continuation = [](const base::Context&, const std::string&) -> base::Result<std::vector<ItemPtr>> {
    return ptrs(groupItems("s", {3, 4}));
  };
  ASSERT_OK(rig.store->UntilLastCompact(Ctx(), "s"));
  std::vector<std::string> got;
  for (const std::string& l : capture.log->Lines("rollout continuation restore")) got.push_back(fieldsOf(l));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(msg="rollout continuation restore failed" cloud_ms=0 err="backend down" mode=full_reset )"
                     R"(operation=rollout.read.continuation session_id=s stage=fetch)",
                     R"(msg="rollout continuation restore" cloud_ms=0 covered=true mode=full_reset )"
                     R"(operation=rollout.read.continuation restored_groups=2 session_id=s total_ms=0)"}));
}

// At most two prewarms run; a third session is skipped, and a skipped session is not remembered
// as warming, so a later look tries again.
TEST(RolloutCompose, ThirdPrewarmIsSkipped) {
  composeLogCapture capture;
  composeRig rig;
  testsupport::Gate release;
  std::mutex mu;
  std::vector<std::string> restoring;
  testsupport::Gate bothRunning;
  rig.cloud->query = [](const base::Context&, const RolloutQuery& q) -> base::Result<RolloutPage> {
    return RolloutPage{.Items = ptrs(groupItems(q.SessionID, {4})), .Total = 1};
  };
  rig.cloud->continuation = [&](const base::Context&, const std::string& session) -> base::Result<std::vector<ItemPtr>> {
    {
      std::lock_guard l(mu);
      restoring.push_back(session);
      if (restoring.size() == 2) bothRunning.Open();
    }
    EXPECT_TRUE(release.Wait());
    return std::vector<ItemPtr>{};
  };
  ASSERT_OK(rig.store->Query(Ctx(), {.SessionID = "a", .Limit = 5}));
  ASSERT_OK(rig.store->Query(Ctx(), {.SessionID = "b", .Limit = 5}));
  ASSERT_TRUE(bothRunning.Wait());
  ASSERT_OK(rig.store->Query(Ctx(), {.SessionID = "c", .Limit = 5}));
  ASSERT_OK(rig.store->Query(Ctx(), {.SessionID = "c", .Limit = 5}));
  // A second look at a session whose prewarm runs is silent.
  ASSERT_OK(rig.store->Query(Ctx(), {.SessionID = "a", .Limit = 5}));
  release.Open();
  rig.store->Close();
  std::vector<std::string> skipped;
  for (const std::string& l : capture.log->Lines("prewarm skipped")) skipped.push_back(fieldsOf(l));
  const std::string skip = R"x(msg="rollout read: background prewarm skipped (global concurrency full)" session_id=c)x";
  EXPECT_EQ(skipped, (std::vector<std::string>{skip, skip}));
  std::lock_guard l(mu);
  EXPECT_EQ(restoring.size(), 2u);
}

TEST(RolloutCompose, WaitingReaderGivesUpWithItsContext) {
  testsupport::Gate waiting;
  composeRig rig([&](const std::string&) { waiting.Open(); });
  testsupport::Gate fetching, release;
  rig.cloud->continuation = [&](const base::Context&, const std::string&) -> base::Result<std::vector<ItemPtr>> {
    fetching.Open();
    EXPECT_TRUE(release.Wait());
    return std::vector<ItemPtr>{};
  };
  std::thread a([&] { (void)rig.store->UntilLastCompact(Ctx(), "s"); });
  ASSERT_TRUE(fetching.Wait());
  auto [ctx, cancel] = base::WithCancel(Ctx());
  base::Result<std::vector<ItemPtr>> second;
  std::thread b([&, ctx = ctx] { second = rig.store->UntilLastCompact(ctx, "s"); });
  const bool secondWaited = waiting.Wait();
  cancel();
  b.join();
  release.Open();
  a.join();
  ASSERT_TRUE(secondWaited);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::Canceled));
}

TEST(RolloutCompose, WritesAreQueuedForTheSyncer) {
  composeRig rig;
  ASSERT_OK(rig.store->Append(Ctx(), std::vector<RolloutItem>{Item(40, "s", 4), Item(20, "s", 2), Item(41, "s", 4)}));
  ASSERT_OK(rig.store->Append(Ctx(), {}));  // commits nothing and names no session: queues nothing
  ASSERT_OK(rig.store->TombstoneGroup(Ctx(), "s", 2));
  EXPECT_EQ(rig.syncer->Calls(), (std::vector<std::string>{R"(enqueue "s" [4 2])", R"(drop "s" [2])"}));

  rig.syncer->fail = base::New("syncer stopped");
  base::Error appended = rig.store->Append(Ctx(), groupItems("s", {9}));
  EXPECT_TRUE(base::Is(appended, ErrBackendUnavailable));
  EXPECT_EQ(appended.Text(), "rollout: backend unavailable: enqueue outbox: syncer stopped");
  base::Error dropped = rig.store->TombstoneGroup(Ctx(), "s", 9);
  EXPECT_TRUE(base::Is(dropped, ErrBackendUnavailable));
  EXPECT_EQ(dropped.Text(), "rollout: backend unavailable: enqueue drop outbox: syncer stopped");
  // The local writes stay.
  EXPECT_EQ(IDs(rig.local->GetByGroup(Ctx(), "s", 9).value()), (std::vector<int64_t>{90}));
  EXPECT_EQ(rig.local->TombstonedGroups(Ctx(), "s").value(), (TombstoneSet{2, 9}));

  // A local refusal is returned as it is and queues nothing.
  const size_t calls = rig.syncer->Calls().size();
  RolloutItem bad = Item(1, "s", 1);
  bad.ID = 0;
  EXPECT_TRUE(base::Is(rig.store->Append(Ctx(), std::vector<RolloutItem>{bad}), ErrInvalidArgument));
  EXPECT_EQ(rig.syncer->Calls().size(), calls);
}

TEST(RolloutCompose, SingleReadsFallBackToTheCloud) {
  composeRig rig;
  rig.Write(groupItems("s", {5}));
  ASSERT_OK(rig.local->TombstoneGroup(Ctx(), "s", 3));
  std::vector<int64_t> askedGroups, askedIDs;
  base::Error cloudErr;
  rig.cloud->group = [&](int64_t g) -> base::Result<std::vector<ItemPtr>> {
    askedGroups.push_back(g);
    if (cloudErr) return std::unexpected(cloudErr);
    auto items = ptrs(groupItems("s", {g}, 2));
    return std::vector<ItemPtr>{items[1], items[0]};
  };
  rig.cloud->byID = [&](int64_t id) -> base::Result<ItemPtr> {
    askedIDs.push_back(id);
    if (cloudErr) return std::unexpected(cloudErr);
    return std::make_shared<const RolloutItem>(Item(id, "s", 1));
  };

  EXPECT_EQ(IDs(rig.store->GetByGroup(Ctx(), "s", 5).value()), (std::vector<int64_t>{50}));
  EXPECT_EQ(IDs(rig.store->GetByGroup(Ctx(), "s", 4).value()), (std::vector<int64_t>{40, 41}));  // reordered
  EXPECT_TRUE(rig.store->GetByGroup(Ctx(), "s", 3).value().empty());  // tombstoned here
  EXPECT_EQ(askedGroups, (std::vector<int64_t>{4, 3}));
  EXPECT_EQ(rig.store->GetByID(Ctx(), "s", 50).value()->GroupID, 5);
  EXPECT_EQ(rig.store->GetByID(Ctx(), "s", 12).value()->GroupID, 1);
  EXPECT_EQ(askedIDs, (std::vector<int64_t>{12}));

  cloudErr = base::Errorf("%w: %v", ErrBackendUnavailable, base::New("Timeout"));
  auto group = rig.store->GetByGroup(Ctx(), "s", 4);
  ASSERT_OK(group);
  EXPECT_TRUE(group->empty());
  auto byID = rig.store->GetByID(Ctx(), "s", 12);
  ASSERT_FALSE(byID);
  EXPECT_EQ(byID.error(), cloudErr);
  cloudErr = base::Errorf("%w: %v", ErrPermissionDenied, base::New("UserUnauthorized"));
  auto denied = rig.store->GetByGroup(Ctx(), "s", 4);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), cloudErr);
}

TEST(RolloutCompose, ASessionCreatedHereIsNeverRestoredFromTheCloud) {
  composeRig rig;
  rig.cloud->continuation = [](const base::Context&,
                               const std::string& session) -> base::Result<std::vector<ItemPtr>> {
    return ptrs(groupItems(session, {5}));
  };
  rig.store->MarkCreated("n");
  auto none = rig.store->UntilLastCompact(Ctx(), "n");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  rig.Write(groupItems("n", {1, 2}));
  auto written = rig.store->UntilLastCompact(Ctx(), "n");
  ASSERT_OK(written);
  EXPECT_EQ(IDs(*written), (std::vector<int64_t>{10, 20}));
  EXPECT_EQ(rig.cloud->continuations.load(), 0);

  // Any other session is restored as before.
  auto other = rig.store->UntilLastCompact(Ctx(), "s");
  ASSERT_OK(other);
  EXPECT_EQ(IDs(*other), std::vector<int64_t>{50});
  EXPECT_EQ(rig.cloud->continuations.load(), 1);
}

TEST(RolloutCompose, RemoveSessionRemovesTheLocalCopyOnly) {
  composeRig rig;
  rig.Write(groupItems("s", {1}));
  ASSERT_OK(rig.store->RemoveSession(Ctx(), "s"));
  EXPECT_TRUE(base::Is(rig.local->Append(Ctx(), groupItems("s", {2})), ErrSessionRemoved));
  EXPECT_TRUE(rig.syncer->Calls().empty());
}

TEST(RolloutCompose, FirstLookAtACloudOnlySessionRestoresItInTheBackground) {
  composeRig rig;
  testsupport::Gate restored;
  rig.CloudAnswers(groupItems("s", {8, 9}), 2);
  rig.cloud->continuation = [&](const base::Context&, const std::string&) -> base::Result<std::vector<ItemPtr>> {
    return ptrs(groupItems("s", {8, 9}));
  };
  // The backfill report follows the local restore.
  rig.syncer->onBackfill = [&] { restored.Open(); };
  auto page = rig.store->Query(Ctx(), {.SessionID = "s", .Limit = 5});
  ASSERT_OK(page);
  EXPECT_EQ(GroupsOf(page->Items), (std::vector<int64_t>{8, 9}));
  ASSERT_TRUE(restored.Wait());
  rig.store->Close();
  EXPECT_EQ(rig.cloud->continuations.load(), 1);
  auto local = rig.local->ReadContinuationCache(Ctx(), "s");
  ASSERT_OK(local);
  EXPECT_TRUE(local->Covered);
  EXPECT_EQ(IDs(local->Items), (std::vector<int64_t>{80, 90}));

  // A page further back, or of a session with local items, starts no prewarm.
  composeRig other;
  other.Write(groupItems("t", {20}));
  other.CloudAnswers(groupItems("t", {8, 9}), 2);
  ASSERT_OK(other.store->Query(Ctx(), {.SessionID = "t", .Limit = 5}));
  ASSERT_OK(other.store->Query(Ctx(), {.SessionID = "u", .Limit = 5, .Cursor = "10"}));
  other.store->Close();
  EXPECT_EQ(other.cloud->continuations.load(), 0);
}

// Close while a total refresh and a prewarm are blocked in the cloud: both see their context end
// and are joined.
TEST(RolloutCompose, CloseCancelsBackgroundWork) {
  composeRig rig;
  // "r" was restored from the cloud (its read slot is set) and its cached total is unknown.
  rig.Write(groupItems("r", {1, 2}));
  ASSERT_OK(rig.local->StoreReadState(Ctx(), "r", kRestoredReadState));
  testsupport::Gate refreshing, prewarming;
  std::atomic<int> cancelled{0};
  rig.cloud->query = [&](const base::Context& ctx, const RolloutQuery& q) -> base::Result<RolloutPage> {
    if (q.SessionID == "c") return RolloutPage{.Items = ptrs(groupItems("c", {4})), .Total = 1};
    refreshing.Open();
    EXPECT_TRUE(ctx.Done().WaitFor(testsupport::kWaitBound));
    if (ctx.Err()) ++cancelled;
    return std::unexpected(ctx.Err());
  };
  rig.cloud->continuation = [&](const base::Context& ctx, const std::string&) -> base::Result<std::vector<ItemPtr>> {
    prewarming.Open();
    EXPECT_TRUE(ctx.Done().WaitFor(testsupport::kWaitBound));
    if (ctx.Err()) ++cancelled;
    return std::unexpected(ctx.Err());
  };
  auto full = rig.store->Query(Ctx(), {.SessionID = "r", .Limit = 1});
  ASSERT_OK(full);
  EXPECT_EQ(full->Total, 2);
  ASSERT_OK(rig.store->Query(Ctx(), {.SessionID = "c", .Limit = 5}));
  ASSERT_TRUE(refreshing.Wait());
  ASSERT_TRUE(prewarming.Wait());
  // A second look while the refresh runs starts no second one.
  ASSERT_OK(rig.store->Query(Ctx(), {.SessionID = "r", .Limit = 1}));
  rig.store->Close();
  EXPECT_EQ(cancelled.load(), 2);
  const auto asked = rig.cloud->Queries();
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const RolloutQuery& q) { return q.SessionID == "r"; }), 1);
  for (const RolloutQuery& q : asked) {
    if (q.SessionID == "r") {
      EXPECT_EQ(q.Limit, 10);
    }
  }
  // A closed store still serves reads; it starts no more background work.
  ASSERT_OK(rig.store->Query(Ctx(), {.SessionID = "r", .Limit = 1}));
  EXPECT_EQ(rig.cloud->Queries().size(), asked.size());
}

}  // namespace
}  // namespace quillo::core::store::rollout::compose_store_test
