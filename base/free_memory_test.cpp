#include "base/free_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace base {
namespace {

using std::chrono::seconds;

struct counted {
  FakeClock clock;
  std::atomic<int> released{0};
  FreeMemoryReleaser releaser{clock, [this] { released++; }};
};

// Each case asks at the given times (seconds after the start) and looks, at the end, at how many
// releases there were: one at each ask, and the follow-ups.
TEST(FreeMemoryReleaserTest, AFollowUpComesOnceTheAsksStop) {
  struct Case {
    const char* name;
    std::vector<int> asks;  // seconds from the start, ascending
    int end;                // seconds from the start when the count is taken
    int want;
  };
  const Case cases[] = {
      {"one ask: now and once after the quiet", {0}, 10, 2},
      {"not before the quiet", {0}, 1, 1},
      {"a burst of asks: one follow-up", {0, 0, 1, 1, 2}, 10, 6},
      {"the follow-up waits for the last ask", {0, 1, 2, 3}, 4, 4},
      {"asks apart: a follow-up each", {0, 10, 20}, 30, 6},
      // Asks every second for a minute: follow-ups at the latest bound, not never.
      {"asks that never stop",
       [] {
         std::vector<int> v;
         for (int i = 0; i < 60; i++) v.push_back(i);
         return v;
       }(),
       60, 62},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    counted t;
    int at = 0;
    for (int s : c.asks) {
      t.clock.Advance(seconds(s - at));
      at = s;
      t.releaser.Ask();
    }
    for (; at < c.end; at++) t.clock.Advance(seconds(1));
    EXPECT_EQ(t.released.load(), c.want);
  }
}

TEST(FreeMemoryReleaserTest, NoFollowUpAfterTheReleaserGoes) {
  FakeClock clock;
  std::atomic<int> released{0};
  {
    FreeMemoryReleaser r(clock, [&] { released++; });
    r.Ask();
  }
  clock.Advance(seconds(10));
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(clock.Waiters(), 0u);
}

}  // namespace
}  // namespace base
