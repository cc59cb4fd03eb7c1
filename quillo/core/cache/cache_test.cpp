#include "quillo/core/cache/cache.h"
#include "quillo/core/cache/refreshed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace quillo::core::cache {
namespace {

const base::Context cacheCtx = base::Context::Background();

// unencodable is a value whose JSON form cannot be written.
class unencodable final : public Value {
 public:
  base::Result<std::string> MarshalJSON() const override { return std::unexpected(base::New("no JSON form")); }
};

class LocalCacheTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  std::shared_ptr<LocalCache> c = NewLocalCache(16, clock);
};

TEST_F(LocalCacheTest, EntryExpiresAfterItsLifetime) {
  ASSERT_OK(c->Set(cacheCtx, "k", ValueOf(std::string("v")), std::chrono::seconds(1)));
  std::string got;
  ASSERT_OK(c->Get(cacheCtx, "k", got));
  EXPECT_EQ(got, "v");
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(c->Get(cacheCtx, "k", got), ErrKeyNotExist);
  EXPECT_EQ(c->Len(), 0u) << "an expired entry read is dropped";
  EXPECT_EQ(c->Get(cacheCtx, "missing", got), ErrKeyNotExist);
}

TEST_F(LocalCacheTest, ReadIsACopyDecodedIntoTheDestination) {
  ASSERT_OK(c->Set(cacheCtx, "k", ValueOf(std::vector<std::string>{"a", "b"}), std::chrono::seconds(30)));
  std::vector<std::string> got;
  ASSERT_OK(c->Get(cacheCtx, "k", got));
  got.push_back("changed");
  std::vector<std::string> again;
  ASSERT_OK(c->Get(cacheCtx, "k", again));
  EXPECT_EQ(again, (std::vector<std::string>{"a", "b"}));

  // A destination the stored JSON does not fit fails and keeps the entry.
  int64_t wrong = 0;
  std::string log = testsupport::CaptureLog([&] { EXPECT_EQ(c->Get(cacheCtx, "k", wrong), ErrCacheFailed); });
  EXPECT_NE(log.find("unmarshal cached item into val failed:"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("key":"k")"), std::string::npos) << log;
  ASSERT_OK(c->Get(cacheCtx, "k", again));
}

TEST_F(LocalCacheTest, SetNXStoresOnlyOverAbsentOrExpiredKeys) {
  ASSERT_OK(c->SetNX(cacheCtx, "k", ValueOf(std::string("first")), std::chrono::seconds(1)));
  EXPECT_EQ(c->SetNX(cacheCtx, "k", ValueOf(std::string("second")), std::chrono::seconds(1)), ErrKeyAlreadyExists);
  std::string got;
  ASSERT_OK(c->Get(cacheCtx, "k", got));
  EXPECT_EQ(got, "first");
  clock.Advance(std::chrono::seconds(2));
  ASSERT_OK(c->SetNX(cacheCtx, "k", ValueOf(std::string("third")), std::chrono::seconds(1)));
  ASSERT_OK(c->Get(cacheCtx, "k", got));
  EXPECT_EQ(got, "third");
}

TEST_F(LocalCacheTest, UnencodableValueFailsItsFirstReadAndIsDropped) {
  ASSERT_OK(c->Set(cacheCtx, "k", std::make_shared<unencodable>(), std::chrono::seconds(30)));
  std::string got;
  std::string log = testsupport::CaptureLog([&] { EXPECT_EQ(c->Get(cacheCtx, "k", got), ErrCacheFailed); });
  EXPECT_NE(log.find("cached item marshal failed:"), std::string::npos) << log;
  EXPECT_EQ(c->Get(cacheCtx, "k", got), ErrKeyNotExist);
}

TEST_F(LocalCacheTest, DeleteDropsTheKey) {
  ASSERT_OK(c->Set(cacheCtx, "k", ValueOf(int64_t{1}), std::chrono::seconds(30)));
  c->Delete("k");
  int64_t got = 0;
  EXPECT_EQ(c->Get(cacheCtx, "k", got), ErrKeyNotExist);
}

TEST_F(LocalCacheTest, ItemJSONForm) {
  Item item{.V = ValueOf(std::string("x")), .E = base::FromUnixMilli(1700000000123)};
  auto bin = item.MarshalBinary();
  ASSERT_OK(bin);
  EXPECT_EQ(*bin, R"({"v":"x","e":"2023-11-14T22:13:20.123Z"})");
  std::string v;
  Item back;
  auto dst = Into(v);
  ASSERT_OK(back.UnmarshalBinary(*bin, dst));
  EXPECT_EQ(v, "x");
  EXPECT_EQ(back.E, item.E);
}

// Overload: at 4,096 entries an insertion drops expired entries, at most 409, and warns when it
// could not drop that many; live entries stay.
TEST_F(LocalCacheTest, OverloadDropsOnlyExpiredEntries) {
  struct tc {
    const char* name;
    size_t expired;
    size_t wantLen;
    const char* wantWarning;  // empty: none
  };
  for (const tc& t : {tc{"all live", 0, 4097, R"("cap":4096,"evict":0)"},
                      tc{"some expired", 100, 3997, R"("cap":3996,"evict":100)"},
                      tc{"enough expired", 500, 4096 - 409 + 1, ""}}) {
    SCOPED_TRACE(t.name);
    base::FakeClock fake;
    auto lc = NewLocalCache(4096, fake);
    for (size_t i = 0; i < LocalCacheOverloadAt; ++i) {
      base::Duration ttl = i < t.expired ? std::chrono::seconds(1) : std::chrono::hours(1);
      ASSERT_OK(lc->Set(cacheCtx, "k" + std::to_string(i), ValueOf(int64_t(i)), ttl));
    }
    fake.Advance(std::chrono::seconds(2));
    std::string log = testsupport::CaptureLog([&] { ASSERT_OK(lc->Set(cacheCtx, "new", ValueOf(int64_t{1}), std::chrono::hours(1))); });
    EXPECT_EQ(lc->Len(), t.wantLen);
    int64_t got = 0;
    ASSERT_OK(lc->Get(cacheCtx, "new", got));
    if (*t.wantWarning) {
      EXPECT_NE(log.find("local cache overloaded"), std::string::npos) << log;
      EXPECT_NE(log.find(t.wantWarning), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("local cache overloaded"), std::string::npos) << log;
    }
  }
}

// ---- MemoCache

class MemoCacheTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  std::shared_ptr<LocalCache> local = NewLocalCache(128, clock);
  std::atomic<int> loads{0};
  base::Error failWith;
  testsupport::Gate release;
  MemoCache<std::vector<std::string>> memo{
      local,
      [this](const base::Context&, const std::string& key) -> base::Result<std::vector<std::string>> {
        int n = ++loads;
        EXPECT_TRUE(release.Wait());
        if (failWith) return std::unexpected(failWith);
        return std::vector<std::string>{key, std::to_string(n)};
      },
      std::chrono::seconds(30)};
};

TEST_F(MemoCacheTest, ConcurrentMissesShareOneLoad) {
  std::vector<base::Result<std::vector<std::string>>> got(10);
  std::vector<std::jthread> callers;
  for (auto& g : got) callers.emplace_back([&] { g = memo.Get(cacheCtx, "list"); });
  release.Open();
  callers.clear();
  EXPECT_EQ(loads.load(), 1);
  for (const auto& g : got) {
    ASSERT_OK(g);
    EXPECT_EQ(*g, (std::vector<std::string>{"list", "1"}));
  }
}

TEST_F(MemoCacheTest, FailureIsNotKeptAndInvalidateLoadsAgain) {
  release.Open();
  failWith = base::New("backend down");
  auto failed = memo.Get(cacheCtx, "list");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), failWith);

  failWith = {};
  ASSERT_OK(memo.Get(cacheCtx, "list"));
  ASSERT_OK(memo.Get(cacheCtx, "list"));
  EXPECT_EQ(loads.load(), 2);

  memo.Invalidate("list");
  auto again = memo.Get(cacheCtx, "list");
  ASSERT_OK(again);
  EXPECT_EQ((*again)[1], "3");

  clock.Advance(std::chrono::seconds(31));
  ASSERT_OK(memo.Get(cacheCtx, "list"));
  EXPECT_EQ(loads.load(), 4) << "the lifetime ran out";
}

// refreshedFixture loads the answers it is given, one a load (taken as the load begins), and can
// hold a load until opened.
struct refreshedFixture {
  base::FakeClock clock;
  std::mutex mu;
  std::vector<base::Result<int>> answers;  // the next loads' answers, first first
  std::shared_ptr<testsupport::Gate> hold, entered;  // a held load opens entered first
  std::atomic<int> loads{0};
  base::Result<int> load(const base::Context&) {
    ++loads;
    std::shared_ptr<testsupport::Gate> h, e;
    base::Result<int> a = std::unexpected(base::New("no answer left"));
    {
      std::lock_guard g(mu);
      h = hold;
      e = entered;
      if (!answers.empty()) {
        a = answers.front();
        answers.erase(answers.begin());
      }
    }
    if (e) e->Open();
    if (h) {
      EXPECT_TRUE(h->Wait());
    }
    return a;
  }
};

TEST(RefreshedTest, AWaiterTakesTheLoadUnderWayWithinItsContextAndAFailureKeepsWhatWasThere) {
  refreshedFixture f;
  f.answers = {1, std::unexpected(base::New("down")), 3};
  Refreshed<int> r([&](const base::Context& c) { return f.load(c); }, {.Clock = &f.clock});
  auto gate = f.hold = std::make_shared<testsupport::Gate>();
  auto entered = f.entered = std::make_shared<testsupport::Gate>();
  base::Result<int> first = std::unexpected(base::New("not loaded"));
  std::thread loader([&] { first = r.Load(cacheCtx); });
  ASSERT_TRUE(entered->Wait());
  auto [ended, cancel] = base::WithCancel(cacheCtx);
  cancel();
  EXPECT_FALSE(r.Get(ended).has_value()) << "a waiter whose context ends gives up";
  base::Result<int> waited = std::unexpected(base::New("not waited"));
  std::thread waiter([&] { waited = r.Get(cacheCtx); });
  {
    std::lock_guard g(f.mu);
    f.hold.reset();
    f.entered.reset();
  }
  gate->Open();
  loader.join();
  waiter.join();
  EXPECT_EQ(first.value_or(0), 1);
  EXPECT_EQ(waited.value_or(0), 1);
  EXPECT_EQ(f.loads.load(), 1) << "the waiter sent no load of its own";
  EXPECT_FALSE(r.Load(cacheCtx).has_value());
  EXPECT_EQ(r.Kept(), std::optional<int>(1)) << "a failed load keeps what was there";
  EXPECT_EQ(r.Get(cacheCtx).value_or(0), 1) << "kept for good: no lifetime";
  EXPECT_EQ(f.loads.load(), 2);
}

TEST(RefreshedTest, AnOldValueIsTakenWhileTheNextIsLoadedBesideAndADropKeepsNothingOfALoadBefore) {
  refreshedFixture f;
  f.answers = {1, 2, 3, 4};
  base::TaskGroup refreshes{cacheCtx};
  bool canRefresh = true;
  Refreshed<int> r([&](const base::Context& c) { return f.load(c); },
                   {.Lifetime = std::chrono::seconds(30),
                    .Go = [&](std::function<void(const base::Context&)> fn) { return canRefresh && refreshes.Go(fn); },
                    .Clock = &f.clock});
  EXPECT_EQ(r.Get(cacheCtx).value_or(0), 1);
  EXPECT_TRUE(r.Stands());
  f.clock.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(r.Stands());
  EXPECT_EQ(r.Get(cacheCtx).value_or(0), 1) << "the old value, the next one loaded beside";
  refreshes.Wait();
  EXPECT_EQ(r.Get(cacheCtx).value_or(0), 2);
  f.clock.Advance(std::chrono::seconds(30));
  canRefresh = false;
  EXPECT_EQ(r.Get(cacheCtx).value_or(0), 3) << "nothing to refresh on: the caller loads and waits";

  auto gate = f.hold = std::make_shared<testsupport::Gate>();
  auto entered = f.entered = std::make_shared<testsupport::Gate>();
  std::thread before([&] { EXPECT_EQ(r.Load(cacheCtx).value_or(0), 4); });
  ASSERT_TRUE(entered->Wait());
  r.Drop();
  {
    std::lock_guard g(f.mu);
    f.hold.reset();
    f.entered.reset();
    f.answers = {5};
  }
  gate->Open();
  before.join();
  EXPECT_EQ(r.Kept(), std::nullopt) << "what a load begun before the drop answered is not kept";
  EXPECT_EQ(r.Get(cacheCtx).value_or(0), 5);
}

TEST(MemoCacheDeathTest, MissingLoadFunctionStops) {
  EXPECT_DEATH((MemoCache<int64_t>(NewLocalCache(1), nullptr, std::chrono::seconds(1))),
               "cache: NewMemoCache requires a non-nil load function");
}

}  // namespace
}  // namespace quillo::core::cache
