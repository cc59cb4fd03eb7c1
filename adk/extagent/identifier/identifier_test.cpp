#include "adk/extagent/identifier/identifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "rer-over/pkg/flake/flake.h"

namespace adk::extagent::identifier {
namespace {

// hostIDs answers the texts it is given, one per call, then the last one again.
class hostIDs final : public em::Identifier {
 public:
  explicit hostIDs(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  std::string ID() override {
    std::lock_guard l(mu_);
    ++calls;
    if (next_ + 1 < answers_.size()) return answers_[next_++];
    return answers_.back();
  }
  int calls = 0;

 private:
  std::mutex mu_;
  std::vector<std::string> answers_;
  size_t next_ = 0;
};

Generator failing() {
  return [] { return base::Result<int64_t>(std::unexpected(base::New("over the time limit"))); };
}

template <class E>
std::shared_ptr<const v3::Event> ev(std::string id, std::string parent, std::string group) {
  auto e = std::make_shared<E>();
  e->ID = std::move(id);
  if constexpr (requires { e->ParentID; }) e->ParentID = std::move(parent);
  e->GroupID = std::move(group);
  return e;
}

common::EventList historyUpTo(const std::string& id) { return {ev<v3::ComponentEnd>(id, "", "")}; }

TEST(IDIdentifier, WithoutBackingOrGeneratorStepsBy500) {
  auto ids = NewIDIdentifierWithBacking(historyUpTo("1000"), nullptr, failing());
  EXPECT_EQ(ids->ID(), "1500");
  EXPECT_EQ(ids->ID(), "2000");
  EXPECT_EQ(ids->ID(), "2500");
  // A generator whose id is not above the last one counts as none.
  auto behind =
      NewIDIdentifierWithBacking(historyUpTo("1000"), nullptr, [] { return base::Result<int64_t>(900); });
  EXPECT_EQ(behind->ID(), "1500");
}

TEST(IDIdentifier, TheBackingIsPreferredWhenItGivesALargerNumber) {
  // Blank-padded 42 after a history of 100 is not larger: the process-wide generator's id is used.
  auto small = std::make_shared<hostIDs>(std::vector<std::string>{" 42 "});
  auto ids = NewIDIdentifierWithBacking(historyUpTo("100"), small);
  const std::string first = ids->ID();
  ASSERT_TRUE(internal::parseDecimalID(first));
  EXPECT_GT(*internal::parseDecimalID(first), 1'000'000'000);  // a time-ordered id, far above 100 + 500
  EXPECT_EQ(small->calls, 1);

  // A larger backing id is used as given, even though the generator's would be larger still.
  auto host = std::make_shared<hostIDs>(std::vector<std::string>{"5000", "junk", "", "5000", " 7000\n"});
  auto g = [] { return base::Result<int64_t>(int64_t{1} << 60); };
  auto preferred = NewIDIdentifierWithBacking(historyUpTo("100"), host, g);
  EXPECT_EQ(preferred->ID(), "5000");
  EXPECT_EQ(preferred->ID(), std::to_string(int64_t{1} << 60));  // "junk": the generator
  auto fallback = NewIDIdentifierWithBacking(
      historyUpTo("100"), std::make_shared<hostIDs>(std::vector<std::string>{"", "abc", " 7000\n"}),
      failing());
  EXPECT_EQ(fallback->ID(), "600");   // blank
  EXPECT_EQ(fallback->ID(), "1100");  // not a number
  EXPECT_EQ(fallback->ID(), "7000");
  EXPECT_EQ(fallback->ID(), "7500");  // 7000 again: not larger
}

TEST(IDIdentifier, SeedsFromTheIDsOfTheHistory) {
  struct seedCase {
    const char* name;
    common::EventList events;
    std::string want;  // the first id with a failing generator
  };
  auto input = std::make_shared<v3::UserInputText>();
  auto steer = std::make_shared<v3::SteerAccepted>();
  steer->SteerID = "90000";
  steer->RunID = "90000";
  steer->GroupID = "90000";
  const seedCase cases[] = {
      {"empty history", {}, "500"},
      {"turn start parent", {ev<v3::TurnStart>("1", "7000", "2")}, "7500"},
      {"turn end group", {ev<v3::TurnEnd>("1", "2", "8000")}, "8500"},
      {"component start", {ev<v3::ComponentStart>("3000", "", "")}, "3500"},
      {"component content parent", {ev<v3::ComponentContent>("1", "4000", "")}, "4500"},
      {"component end group", {ev<v3::ComponentEnd>("1", "", "+4100")}, "4600"},
      {"run start", {ev<v3::RunStart>("5000", "", "1")}, "5500"},
      {"run end group", {ev<v3::RunEnd>("1", "", "5100")}, "5600"},
      {"force stop", {ev<v3::ForceStop>("6000", "", "")}, "6500"},
      {"largest of several",
       {ev<v3::ComponentEnd>("10", "", ""), ev<v3::TurnEnd>("2000", "", ""), ev<v3::RunEnd>("99", "", "")},
       "2500"},
      {"text ids ignored",
       {ev<v3::ComponentEnd>("c-9000", "9000x", " 9000"), ev<v3::ComponentEnd>("300", "", "")},
       "800"},
      {"negative ids seed 0", {ev<v3::ComponentEnd>("-5000", "-1", "")}, "500"},
      {"other events do not count", {input, steer}, "500"},
  };
  for (const auto& c : cases) {
    auto ids = NewIDIdentifierWithBacking(c.events, nullptr, failing());
    EXPECT_EQ(ids->ID(), c.want) << c.name;
  }
}

TEST(IDIdentifier, DecimalIDs) {
  struct parseCase {
    std::string_view text;
    std::optional<int64_t> want;
  };
  const parseCase cases[] = {{"12", 12},
                             {"+12", 12},
                             {"-3", -3},
                             {"0", 0},
                             {"", std::nullopt},
                             {"+", std::nullopt},
                             {"-", std::nullopt},
                             {"+-1", std::nullopt},
                             {" 1", std::nullopt},
                             {"1a", std::nullopt},
                             {"9223372036854775807", INT64_MAX},
                             {"9223372036854775808", std::nullopt},
                             {"1.5", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(internal::parseDecimalID(c.text), c.want) << c.text;
}

TEST(IDIdentifier, ConcurrentCallersNeverGetTheSameID) {
  // Each fixture forces a different race: the shared generator, and only the fixed step.
  for (bool withGenerator : {true, false}) {
    auto ids =
        NewIDIdentifierWithBacking(historyUpTo("100"), nullptr, withGenerator ? Generator{} : failing());
    constexpr int kThreads = 8, kEach = 300;
    std::vector<std::vector<int64_t>> got(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) got[t].push_back(*internal::parseDecimalID(ids->ID()));
        });
      }
    }
    std::set<int64_t> all;
    for (const auto& g : got) {
      EXPECT_TRUE(std::is_sorted(g.begin(), g.end())) << withGenerator;  // each caller sees them grow
      all.insert(g.begin(), g.end());
    }
    EXPECT_EQ(all.size(), size_t{kThreads * kEach}) << withGenerator;
    EXPECT_GT(*all.begin(), 100);
  }
}

}  // namespace
}  // namespace adk::extagent::identifier
