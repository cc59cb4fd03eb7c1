#include "quillo/core/idgen/idgen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::idgen {
namespace {

using rer_over::pkg::flake::DefaultStartTime;
using rer_over::pkg::netutil::AddrLister;

AddrLister addrList(std::vector<std::string> list) {
  return [list] { return base::Result<std::vector<std::string>>(list); };
}

// Only loopback: a host without a usable address.
const AddrLister kNoAddress = addrList({"127.0.0.1/8", "::1/128"});

class fixedMachineID final : public MachineIDProvider {
 public:
  explicit fixedMachineID(int64_t id) : id_(id) {}
  int64_t MachineID(uint8_t) const override { return id_; }

 private:
  int64_t id_;
};

struct idParts {
  int64_t time;
  int64_t sequence;
  int64_t machine;
};

idParts splitID(const std::string& text) {
  const int64_t id = std::stoll(text);
  return {id >> 22, (id >> 10) & 4095, id & 1023};
}

// expectRising checks ids minted one after the other from one state.
void expectRising(const std::vector<std::string>& ids) {
  for (size_t i = 1; i < ids.size(); ++i) {
    ASSERT_GT(std::stoll(ids[i]), std::stoll(ids[i - 1])) << "id " << i;
  }
}

// One host without an address, a clock that stands still 7.25 ms after the epoch, and a registry
// of its own: every generator built here mints in the same millisecond.
class IDGenSharedStateTest : public testing::Test {
 protected:
  GeneratorOptions opts() { return {.Clock = &clock_, .Addrs = kNoAddress, .Registry = &registry_}; }
  std::shared_ptr<SnowflakeRunIDGenerator> runIDs() {
    auto gen = NewSnowflakeRunIDGenerator({.Clock = &clock_, .Addrs = kNoAddress}, &registry_);
    EXPECT_OK(gen);
    return gen ? *gen : nullptr;
  }

  base::FakeClock clock_{DefaultStartTime() + std::chrono::microseconds(7250)};
  FlakeRegistry registry_;
};

TEST_F(IDGenSharedStateTest, GeneratorsOfOneMachineNeverCollideInOneMillisecond) {
  auto first = NewDefaultGenerator(opts());
  auto second = NewDefaultGenerator(opts());
  const fixedMachineID zero(0);
  auto third = NewSnowflakeGenerator(&zero, opts());
  ASSERT_OK(third);
  auto runs = runIDs();

  std::vector<std::string> ids;
  for (int round = 0; round < 100; ++round) {
    ids.push_back(first->NewGroupID());
    ids.push_back(first->NewMessageID());
    ids.push_back(second->NewGroupID());
    ids.push_back(second->NewMessageID());
    ids.push_back((*third)->NewSessionID());
    ids.push_back(runs->NewRunID().value());
    ids.push_back(runs->NewSessionID().value());
    ids.push_back(runs->NewMessageID().value());
  }
  // One sequence through all of them: each id is above the one before, in the same millisecond.
  expectRising(ids);
  for (const auto& id : ids) {
    const idParts p = splitID(id);
    ASSERT_EQ(p.time, 7) << id;
    ASSERT_EQ(p.machine, 0) << id;
  }
  EXPECT_EQ(splitID(ids.back()).sequence, 799);

  // Another machine number is another state, with a sequence of its own.
  const fixedMachineID five(5);
  auto other = NewSnowflakeGenerator(&five, opts());
  ASSERT_OK(other);
  const idParts p = splitID((*other)->NewGroupID());
  EXPECT_EQ(p.sequence, 0);
  EXPECT_EQ(p.machine, 5);
}

TEST_F(IDGenSharedStateTest, FullMillisecondWaitsForTheNextOnTheClock) {
  auto gen = NewDefaultGenerator(opts());
  auto runs = runIDs();
  std::vector<std::string> ids;
  for (int i = 0; i < 4096; ++i) {
    ids.push_back(i % 2 ? runs->NewRunID().value() : gen->NewGroupID());
    const idParts p = splitID(ids.back());
    ASSERT_EQ(p.time, 7);
    ASSERT_EQ(p.sequence, i);
  }

  // The 4097th waits for the next millisecond of the clock, 0.75 ms away.
  std::string next;
  std::jthread minter([&] { next = gen->NewMessageID(); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(std::chrono::nanoseconds(749999));
  EXPECT_EQ(clock_.Waiters(), 1u);  // still waiting one nanosecond before it
  clock_.Advance(std::chrono::nanoseconds(1));
  minter.join();
  const idParts p = splitID(next);
  EXPECT_EQ(p.time, 8);
  EXPECT_EQ(p.sequence, 0);
  EXPECT_GT(std::stoll(next), std::stoll(ids.back()));
}

TEST_F(IDGenSharedStateTest, IdsKeepRisingWhenTheClockStepsBack) {
  auto gen = NewDefaultGenerator(opts());
  auto runs = runIDs();
  std::vector<std::string> ids = {gen->NewGroupID()};
  clock_.Set(clock_.Now() - std::chrono::seconds(1));
  for (int i = 0; i < 5; ++i) {
    ids.push_back(gen->NewMessageID());
    ids.push_back(runs->NewRunID().value());
  }
  clock_.Advance(std::chrono::seconds(2));
  ids.push_back(runs->NewSessionID().value());
  expectRising(ids);
  EXPECT_EQ(splitID(ids[10]).time, 7);  // kept counting in the last millisecond used
  EXPECT_EQ(splitID(ids.back()).time, 1007);
  EXPECT_EQ(splitID(ids.back()).sequence, 0);
}

TEST(IDGenMachineIDTest, ProviderAnswerMustFitTheMachineField) {
  base::FakeClock clock(DefaultStartTime() + std::chrono::seconds(1));
  FlakeRegistry registry;
  const GeneratorOptions opts{.Clock = &clock, .Registry = &registry};
  struct Case {
    int64_t answer;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {1024, "snowflake machine ID 1024 is outside [0, 1024)"},
      {-1, "snowflake machine ID -1 is outside [0, 1024)"},
      {INT64_MIN, "snowflake machine ID -9223372036854775808 is outside [0, 1024)"},
      {0, ""},
      {1023, ""},
  };
  for (const auto& c : cases) {
    const fixedMachineID provider(c.answer);
    auto gen = NewSnowflakeGenerator(&provider, opts);
    if (!c.err.empty()) {
      ASSERT_FALSE(gen.has_value()) << c.answer;
      EXPECT_EQ(gen.error().Text(), c.err);
      continue;
    }
    ASSERT_OK(gen) << c.answer;
    EXPECT_EQ(splitID((*gen)->NewGroupID()).machine, c.answer);
  }

  auto none = NewSnowflakeGenerator(nullptr, opts);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "snowflake machine ID provider is nil");
}

TEST(IDGenMachineIDTest, MachineNumberComesFromTheHostAddress) {
  using rer_over::pkg::flake::fnv1_32;
  using rer_over::pkg::flake::fnv1_64;
  const int64_t v4Hash16 = static_cast<uint16_t>(fnv1_32("10.20.30.40"));
  const int64_t v6Hash16 = static_cast<uint16_t>(fnv1_32("2001:db8::7"));
  // The two families cut different hashes of one address, and this one is logged when cut.
  ASSERT_GT(v4Hash16, 1023);
  ASSERT_NE(static_cast<int64_t>(fnv1_64("10.20.30.40") & 1023), v4Hash16 & 1023);
  struct Case {
    std::string name;
    AddrLister addrs;
    int64_t generator;  // NewDefaultGenerator's machine number
    int64_t hash16;     // the run-id family's before its cut to 10 bits
  };
  const std::vector<Case> cases = {
      {"first global address", addrList({"127.0.0.1/8", "fe80::1%eth0/64", "10.20.30.40/8", "10.0.0.2/8"}),
       static_cast<int64_t>(fnv1_64("10.20.30.40") & 1023), v4Hash16},
      {"IPv6 in its standard text", addrList({"2001:0db8:0:0::7/64"}),
       static_cast<int64_t>(fnv1_64("2001:db8::7") & 1023), v6Hash16},
      {"loopback only", kNoAddress, 0, 0},
      {"listing fails",
       [] { return base::Result<std::vector<std::string>>(std::unexpected(base::New("boom"))); }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock(DefaultStartTime() + std::chrono::seconds(1));
    FlakeRegistry registry;
    auto gen = NewDefaultGenerator({.Clock = &clock, .Addrs = c.addrs, .Registry = &registry});
    EXPECT_EQ(splitID(gen->NewGroupID()).machine, c.generator);

    testing::internal::CaptureStderr();
    auto runs = NewSnowflakeRunIDGenerator({.Clock = &clock, .Addrs = c.addrs}, &registry);
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_OK(runs);
    EXPECT_EQ(splitID((*runs)->NewRunID().value()).machine, c.hash16 & 1023);
    // A number cut to the field is logged with its 16-bit value.
    const std::string warning =
        "[flake] machine id exceed machine mask. machine id: " + std::to_string(c.hash16) +
        " machine mask: 1023";
    EXPECT_EQ(logged.find(warning) != std::string::npos, c.hash16 > 1023) << logged;
  }
}

TEST(IDGenDefaultGeneratorTest, GroupAndMessageIdsAreDecimalNumbers) {
  auto gen = NewDefaultGenerator();
  const std::vector<std::string> ids = {gen->NewGroupID(), gen->NewMessageID(), gen->NewGroupID()};
  for (const auto& id : ids) {
    // 18 digits from late 2021 to 2028, 19 after.
    EXPECT_GE(id.size(), 18u) << id;
    EXPECT_LE(id.size(), 19u) << id;
    EXPECT_NE(id[0], '0') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  }
  expectRising(ids);
}

TEST(IDGenDefaultGeneratorTest, CompositeForwardsEachOperationToItsMember) {
  class named final : public IDGenerator {
   public:
    explicit named(std::string name) : name_(std::move(name)) {}
    std::string NewGroupID() override { return name_ + ".group"; }
    std::string NewMessageID() override { return name_ + ".message"; }
    std::string NewSessionID() override { return name_ + ".session"; }

   private:
    std::string name_;
  };
  CompositeGenerator gen(std::make_shared<named>("s"), std::make_shared<named>("g"),
                         std::make_shared<named>("m"));
  EXPECT_EQ(gen.NewSessionID(), "s.session");
  EXPECT_EQ(gen.NewGroupID(), "g.group");
  EXPECT_EQ(gen.NewMessageID(), "m.message");
}

TEST(IDGenRunIDTest, FailuresNameTheKindOfId) {
  base::FakeClock clock(DefaultStartTime() + std::chrono::milliseconds(4));
  FlakeRegistry registry;
  // Two bits of time: 4 ms after the epoch the field is used up.
  auto exhausted = NewSnowflakeRunIDGenerator(
      {.TimeBitLen = 2, .SequenceBitLen = 4, .MachineBitLen = 2, .MachineID = 1, .Clock = &clock}, &registry);
  ASSERT_OK(exhausted);
  SnowflakeRunIDGenerator stateless(nullptr);
  struct Case {
    std::string kind;
    std::function<base::Result<std::string>(SnowflakeRunIDGenerator&)> mint;
  };
  const std::vector<Case> cases = {
      {"run", [](SnowflakeRunIDGenerator& g) { return g.NewRunID(); }},
      {"session", [](SnowflakeRunIDGenerator& g) { return g.NewSessionID(); }},
      {"message", [](SnowflakeRunIDGenerator& g) { return g.NewMessageID(); }},
  };
  for (const auto& c : cases) {
    auto none = c.mint(stateless);
    ASSERT_FALSE(none.has_value()) << c.kind;
    EXPECT_EQ(none.error().Text(), "snowflake " + c.kind + " ID generator is not initialized");
    auto over = c.mint(**exhausted);
    ASSERT_FALSE(over.has_value()) << c.kind;
    EXPECT_EQ(over.error().Text(), "generate snowflake " + c.kind + " ID: over the time limit");
  }

  auto bad = NewSnowflakeRunIDGenerator({.TimeBitLen = 42}, &registry);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "initialize snowflake run ID generator: invalid bit length 64");
}

// Identity of the object behind any of its interfaces.
const void* objectOf(const auto& ptr) { return dynamic_cast<const void*>(ptr.get()); }

TEST(IDGenRunIDTest, ConcurrentFirstCallersBuildOneGenerator) {
  base::FakeClock clock(DefaultStartTime() + std::chrono::seconds(1));
  FlakeRegistry registry;
  std::atomic<int> builds{0};
  LazyRunIDGenerator lazy([&]() -> base::Result<std::shared_ptr<RunIDGenerator>> {
    ++builds;
    auto gen = NewSnowflakeRunIDGenerator({.Clock = &clock, .Addrs = kNoAddress}, &registry);
    if (!gen) return std::unexpected(gen.error());
    return std::shared_ptr<RunIDGenerator>(*gen);
  });

  constexpr int kThreads = 8, kEach = 500;  // 4000 ids: one millisecond holds them all
  std::latch start(kThreads);
  std::vector<const void*> objects(kThreads);
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        std::function<base::Result<std::string>()> mint;
        if (t % 3 == 0) {
          auto g = lazy.Run().value();
          objects[t] = objectOf(g);
          mint = [g] { return g->NewRunID(); };
        } else if (t % 3 == 1) {
          auto g = lazy.Session().value();
          objects[t] = objectOf(g);
          mint = [g] { return g->NewSessionID(); };
        } else {
          auto g = lazy.Message().value();
          objects[t] = objectOf(g);
          mint = [g] { return g->NewMessageID(); };
        }
        for (int i = 0; i < kEach; ++i) ids[t].push_back(mint().value());
      });
    }
  }
  EXPECT_EQ(builds.load(), 1);
  std::set<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(objects[t], objects[0]) << "thread " << t;
    expectRising(ids[t]);
    all.insert(ids[t].begin(), ids[t].end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(IDGenRunIDTest, FailedBuildIsNotKept) {
  class countingRunIDs final : public RunIDGenerator {
   public:
    base::Result<std::string> NewRunID() override { return "run-" + std::to_string(++n_); }

   private:
    int n_ = 0;
  };
  int builds = 0;
  LazyRunIDGenerator lazy([&]() -> base::Result<std::shared_ptr<RunIDGenerator>> {
    if (++builds <= 2) return std::unexpected(base::New("no address yet"));
    return std::make_shared<countingRunIDs>();
  });
  auto session = lazy.Session();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().Text(), "initialize snowflake session ID generator: no address yet");
  auto message = lazy.Message();
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().Text(), "initialize snowflake message ID generator: no address yet");

  // Built now, and kept. A generator that only makes run ids is wrapped: its run ids serve.
  auto sessions = lazy.Session();
  ASSERT_OK(sessions);
  EXPECT_EQ((*sessions)->NewSessionID().value(), "run-1");
  auto messages = lazy.Message();
  ASSERT_OK(messages);
  EXPECT_EQ((*messages)->NewMessageID().value(), "run-2");
  EXPECT_EQ(lazy.Run().value()->NewRunID().value(), "run-3");
  EXPECT_EQ(builds, 3);
}

TEST(IDGenRunIDTest, FactoryThatBuildsNothing) {
  int builds = 0;
  LazyRunIDGenerator lazy([&]() -> base::Result<std::shared_ptr<RunIDGenerator>> {
    ++builds;
    return nullptr;
  });
  auto session = lazy.Session();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().Text(), "snowflake session ID generator is not initialized");
  auto message = lazy.Message();
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().Text(), "snowflake message ID generator is not initialized");
  EXPECT_EQ(builds, 2);  // nothing was kept
}

TEST(IDGenRunIDTest, ProcessDefaultsAreOneGeneratorOnOneState) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const void*> objects(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        if (t % 3 == 0) objects[t] = objectOf(DefaultRunIDGenerator().value());
        if (t % 3 == 1) objects[t] = objectOf(DefaultSessionIDGenerator().value());
        if (t % 3 == 2) objects[t] = objectOf(DefaultMessageIDGenerator().value());
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(objects[t], objects[0]) << "thread " << t;

  auto runs = DefaultRunIDGenerator().value();
  auto sessions = DefaultSessionIDGenerator().value();
  auto messages = DefaultMessageIDGenerator().value();
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    ids.push_back(runs->NewRunID().value());
    ids.push_back(sessions->NewSessionID().value());
    ids.push_back(messages->NewMessageID().value());
  }
  expectRising(ids);
}

// Processes sharing a folder each hold a machine number of their own (a lock on its file there):
// the preferred one while it is free, else the next free one, wrapping; a number goes back to the
// pool with its holder.
TEST(MachineIDClaims, EachHolderOfAFolderGetsANumberOfItsOwn) {
  testsupport::TempDir dir("machine-ids-");
  const std::string ids = dir.Join("machine-ids");
  auto first = internal::ClaimMachineIDIn(ids, 1022);
  ASSERT_OK(first);
  auto second = internal::ClaimMachineIDIn(ids, 1022);
  ASSERT_OK(second);
  auto third = internal::ClaimMachineIDIn(ids, 1022);
  ASSERT_OK(third);
  EXPECT_EQ(first->ID, 1022);
  EXPECT_EQ(second->ID, 1023);
  EXPECT_EQ(third->ID, 0);
  ::close(second->Fd);
  auto again = internal::ClaimMachineIDIn(ids, 1022);
  ASSERT_OK(again);
  EXPECT_EQ(again->ID, 1023);
  for (int fd : {first->Fd, third->Fd, again->Fd}) ::close(fd);
}

}  // namespace
}  // namespace quillo::core::idgen
