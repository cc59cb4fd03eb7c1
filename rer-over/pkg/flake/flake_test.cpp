#include "rer-over/pkg/flake/flake.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "testsupport/ok.h"

namespace rer_over::pkg::flake {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

netutil::AddrLister addrs(std::vector<std::string> list) {
  return [list] { return base::Result<std::vector<std::string>>(list); };
}

std::unique_ptr<FlakePlus> mustNew(Options opts) {
  auto f = NewFlakePlus(std::move(opts));
  EXPECT_OK(f);
  return f ? std::move(*f) : nullptr;
}

TEST(FlakeTest, LayoutOfAnIdentifier) {
  base::FakeClock clock(DefaultStartTime() + seconds(1));
  auto f = mustNew({.MachineID = 5, .Clock = &clock});
  auto id = f->Next();
  ASSERT_OK(id);
  EXPECT_EQ(*id, 4194304005);  // 1000 << 22 | 5
  EXPECT_EQ(f->DecomposeNext(*id),
            (std::map<std::string, int64_t>{{"machine_id", 5}, {"sequence", 0}, {"time", 1000}}));
  EXPECT_EQ(f->Time(*id), DefaultStartTime() + seconds(1));
  EXPECT_EQ(f->Build(DefaultStartTime() + seconds(1)), 4194304000);
  EXPECT_EQ(f->Build(DefaultStartTime() + milliseconds(1000) + nanoseconds(999999)), 4194304000);
  // The epoch is 2021-01-01 00:00:00 UTC.
  EXPECT_EQ(base::UnixMilli(DefaultStartTime()), 1609459200000);
}

TEST(FlakeTest, SequenceRunsOutAndMovesToTheNextStepAfterASleep) {
  const base::Time start = DefaultStartTime() + milliseconds(7) + nanoseconds(250000);
  base::FakeClock clock(start);
  auto f = mustNew({.MachineID = 3, .Clock = &clock});
  int64_t last = -1;
  for (int i = 0; i < 4096; ++i) {
    auto id = f->Next();
    ASSERT_OK(id);
    ASSERT_GT(*id, last);
    auto parts = f->DecomposeNext(*id);
    ASSERT_EQ(parts["time"], 7);
    ASSERT_EQ(parts["sequence"], i);
    ASSERT_EQ(parts["machine_id"], 3);
    last = *id;
  }
  // The 4097th waits for the boundary of the next millisecond, 0.75 ms away.
  base::Result<int64_t> next = std::unexpected(base::New("not run"));
  std::thread t([&] { next = f->Next(); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(nanoseconds(749999));
  EXPECT_EQ(clock.Waiters(), 1u);  // still asleep one nanosecond before the boundary
  clock.Advance(nanoseconds(1));
  t.join();
  ASSERT_OK(next);
  EXPECT_GT(*next, last);
  auto parts = f->DecomposeNext(*next);
  EXPECT_EQ(parts["time"], 8);
  EXPECT_EQ(parts["sequence"], 0);
}

TEST(FlakeTest, ClockSteppingBackNeverGivesASmallerIdentifier) {
  base::FakeClock clock(DefaultStartTime() + seconds(100));
  auto f = mustNew({.MachineID = 1, .Clock = &clock});
  int64_t last = *f->Next();
  clock.Set(clock.Now() - seconds(1));
  for (int i = 0; i < 10; ++i) {
    auto id = f->Next();
    ASSERT_OK(id);
    EXPECT_GT(*id, last);
    EXPECT_EQ(f->DecomposeNext(*id)["time"], 100000);  // keeps counting in the last step used
    last = *id;
  }
  clock.Advance(seconds(2));
  auto later = f->Next();
  ASSERT_OK(later);
  EXPECT_GT(*later, last);
  EXPECT_EQ(f->DecomposeNext(*later)["time"], 101000);
  EXPECT_EQ(f->DecomposeNext(*later)["sequence"], 0);
}

TEST(FlakeTest, BitLengthsMustFit) {
  auto f = NewFlakePlus({.TimeBitLen = 42, .SequenceBitLen = 12, .MachineBitLen = 10});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "invalid bit length 64");

  base::FakeClock clock(DefaultStartTime() + milliseconds(3));
  auto small =
      mustNew({.TimeBitLen = 2, .SequenceBitLen = 4, .MachineBitLen = 2, .MachineID = 1, .Clock = &clock});
  auto id = small->Next();
  ASSERT_OK(id);
  EXPECT_EQ(*id, 3 << 6 | 1);
  clock.Advance(milliseconds(1));
  auto over = small->Next();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "over the time limit");
}

TEST(FlakeTest, MachineNumberWiderThanItsFieldIsLoggedAndCut) {
  struct Case {
    int64_t id;
    int64_t want;
    bool warned;
  };
  const std::vector<Case> cases = {{2000, 976, true}, {1023, 1023, false}, {0, 0, false}, {-1, 1023, true}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto f = mustNew({.MachineID = c.id});
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f->MachineID(), c.want);
    const std::string warning =
        "[flake] machine id exceed machine mask. machine id: " + std::to_string(c.id) + " machine mask: 1023";
    EXPECT_EQ(logged.find(warning) != std::string::npos, c.warned) << logged;
    EXPECT_NE(logged.find("[flake] init success"), std::string::npos) << logged;
  }
}

TEST(FlakeTest, DefaultMachineNumberComesFromTheHostAddress) {
  // Only loopback (and link-local) addresses: machine number 0.
  auto loopOnly = mustNew({.Addrs = addrs({"127.0.0.1/8", "::1/128", "fe80::1%lo/64"})});
  EXPECT_EQ(loopOnly->MachineID(), 0);

  // The first global unicast address counts: FNV-1 32, low 16 bits, then cut to 10 bits.
  const auto list = addrs({"127.0.0.1/8", "169.254.3.3/16", "10.20.30.40/8", "192.168.0.9/24"});
  EXPECT_EQ(getIP(list).value(), "10.20.30.40");
  const int64_t byIP = static_cast<uint16_t>(fnv1_32("10.20.30.40"));
  EXPECT_EQ(getMachineIDByIP(list), byIP);
  testing::internal::CaptureStderr();
  auto f = mustNew({.Addrs = list});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(f->MachineID(), byIP & 1023);

  EXPECT_EQ(getIP(addrs({"2001:db8::7/64"})).value(), "2001:db8::7");
  EXPECT_EQ(getIP(addrs({"127.0.0.1/8"})).error().Text(), "no ip address");
}

TEST(FlakeTest, FNVOneHashes) {
  // FNV-1 (multiply, then xor) reference values.
  EXPECT_EQ(fnv1_32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1_32("a"), 0x050c5d7eu);
  EXPECT_EQ(fnv1_64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1_64("a"), 0xaf63bd4c8601b7beull);
  EXPECT_EQ(IP2FNV64(addrs({"10.0.0.1/8"})), fnv1_64("10.0.0.1"));

  testing::internal::CaptureStderr();
  EXPECT_EQ(IP2FNV64(addrs({"127.0.0.1/8"})), 0u);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("Get IP fail. err: no ip address"), std::string::npos) << logged;
}

TEST(FlakeTest, ConcurrentCallersGetDistinctIncreasingIdentifiers) {
  auto f = mustNew({.MachineID = 9});
  constexpr int kThreads = 4, kEach = 3000;
  std::vector<std::vector<int64_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(f->Next().value());
      });
    }
  }
  std::set<int64_t> all;
  for (const auto& ids : got) {
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace rer_over::pkg::flake
