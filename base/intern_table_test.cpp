#include "base/intern_table.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

struct settings {
  std::string name;
  int limit = 0;
  friend bool operator==(const settings&, const settings&) = default;
};

TEST(InternTable, EqualValuesShareOneInstanceAndADifferentOneGetsItsOwn) {
  InternTable<settings> table;
  auto a = table.Intern({.name = "pro", .limit = 8});
  auto b = table.Intern({.name = "pro", .limit = 8});
  auto c = table.Intern({.name = "pro", .limit = 9});
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(table.Held(), 2u);
}

TEST(InternTable, AValueGoesWithItsLastHolderAndIsMadeAgainAfter) {
  InternTable<settings> table;
  auto a = table.Intern({.name = "pro"});
  auto b = a;
  a.reset();
  EXPECT_EQ(table.Held(), 1u);
  b.reset();
  EXPECT_EQ(table.Held(), 0u);
  auto again = table.Intern({.name = "pro"});
  EXPECT_EQ(again->name, "pro");
  EXPECT_EQ(table.Held(), 1u);
}

TEST(InternTable, FindTakesAPredicateAndKeepHandsOutTheOneKeptMeanwhile) {
  InternTable<settings> table;
  EXPECT_EQ(table.Find([](const settings& s) { return s.name == "pro"; }), nullptr);
  auto sameName = [](const settings& held, const settings& made) { return held.name == made.name; };
  auto first = table.Keep(std::make_shared<const settings>(settings{.name = "pro", .limit = 1}), sameName);
  // A caller that found none and made its own gets the one another kept meanwhile.
  auto second = table.Keep(std::make_shared<const settings>(settings{.name = "pro", .limit = 2}), sameName);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(second->limit, 1);
  EXPECT_EQ(table.Find([](const settings& s) { return s.name == "pro"; }).get(), first.get());
}

TEST(InternTable, CallersOnManyThreadsGetOneInstance) {
  InternTable<settings> table;
  std::vector<std::shared_ptr<const settings>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&table, &got, i] { got[i] = table.Intern({.name = "pro"}); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(table.Held(), 1u);
}

}  // namespace
}  // namespace base
