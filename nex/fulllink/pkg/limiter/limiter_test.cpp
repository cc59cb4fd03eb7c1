#include "nex/fulllink/pkg/limiter/limiter.h"

#include <gtest/gtest.h>

namespace nex::fulllink::pkg::limiter {
namespace {

std::vector<int> passed(Sampler& s, types::Level lvl, std::string_view key, int n) {
  std::vector<int> out;
  for (int i = 1; i <= n; ++i) {
    if (s.Sample(lvl, key) == LogSampled) out.push_back(i);
  }
  return out;
}

std::vector<int> expectedDefault() {
  std::vector<int> want;
  for (int i = 1; i <= 128; ++i) want.push_back(i);
  want.push_back(138);
  want.push_back(148);
  return want;
}

TEST(SamplerTest, FirstThenEveryTenthPerWindow) {
  base::FakeClock clock;
  int dropped = 0;
  Sampler s(
      128, 10, [&](types::Level, std::string_view, SamplingDecision d) { dropped += d == LogDropped; },
      &clock);
  EXPECT_EQ(passed(s, types::InfoLevel, "same", 150), expectedDefault());
  EXPECT_EQ(dropped, 150 - 130);
  // Another level or another key has its own slot.
  EXPECT_EQ(passed(s, types::WarnLevel, "same", 3), (std::vector<int>{1, 2, 3}));
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(passed(s, types::InfoLevel, "same", 1), std::vector<int>{});  // still the 151st
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(passed(s, types::InfoLevel, "same", 150), expectedDefault());
}

TEST(SamplerTest, ThereafterZeroDropsEverythingAfterFirst) {
  base::FakeClock clock;
  Sampler s(2, 0, nullptr, &clock);
  EXPECT_EQ(passed(s, types::ErrorLevel, "k", 5), (std::vector<int>{1, 2}));
  EXPECT_EQ(passed(s, types::FatalLevel, "k", 3), (std::vector<int>{1, 2, 3}));  // no row: not limited
}

TEST(SamplerTest, Fnv32a) {
  EXPECT_EQ(Fnv32a(""), 2166136261u);
  EXPECT_EQ(Fnv32a("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv32a("foobar"), 0xbf9cf968u);
}

}  // namespace
}  // namespace nex::fulllink::pkg::limiter
