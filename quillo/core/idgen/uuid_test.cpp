#include <gtest/gtest.h>

#include <set>

#include "quillo/core/idgen/idgen.h"

namespace quillo::core::idgen {
namespace {

// uuidShaped: 8-4-4-4-12 lower-case hex digits, the version digit given, the variant binary 10.
bool uuidShaped(std::string_view s, char version) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  return s[14] == version && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// counting fills the buffer with 1, 2, 3, ...
bool counting(std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 1);
  return true;
}

bool failing(std::span<uint8_t>) { return false; }

TEST(IDGenUUIDTest, Version7LayoutIsExact) {
  struct Case {
    int64_t unixMilli;
    RandomFill random;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0x0192'3456'789a, counting, "01923456-789a-7102-8304-05060708090a"},
      {0x0192'3456'789a,
       [](std::span<uint8_t> b) {
         std::ranges::fill(b, 0xff);
         return true;
       },
       "01923456-789a-7fff-bfff-ffffffffffff"},
      {0,
       [](std::span<uint8_t> b) {
         std::ranges::fill(b, 0);
         return true;
       },
       "00000000-0000-7000-8000-000000000000"},
  };
  for (const auto& c : cases) {
    base::FakeClock clock(base::FromUnixMilli(c.unixMilli));
    EXPECT_EQ(newV7({.Clock = &clock, .Random = c.random}), c.want) << c.unixMilli;
  }
}

TEST(IDGenUUIDTest, FailedRandomSourceGivesVersion4) {
  EXPECT_EQ(newV7({.Random = failing, .Fallback = counting}), "01020304-0506-4708-890a-0b0c0d0e0f10");

  // With every source failing, ids are still made and still differ.
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newV7({.Random = failing, .Fallback = failing});
    ASSERT_TRUE(uuidShaped(id, '4')) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(IDGenUUIDTest, IdsCarryTheTimeAndDiffer) {
  const int64_t before = base::UnixMilli(base::RealClock().Now());
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newV7();
    ASSERT_TRUE(uuidShaped(id, '7')) << id;
    ids.insert(id);
  }
  const int64_t after = base::UnixMilli(base::RealClock().Now());
  EXPECT_EQ(ids.size(), 1000u);
  const std::string& first = *ids.begin();
  const int64_t stamped = std::stoll(first.substr(0, 8) + first.substr(9, 4), nullptr, 16);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST(IDGenUUIDTest, DefaultGeneratorGivesVersion7SessionIds) {
  const std::string session = NewDefaultGenerator()->NewSessionID();
  EXPECT_TRUE(uuidShaped(session, '7')) << session;

  UUIDV7Generator gen;
  for (const std::string& id : {gen.NewSessionID(), gen.NewGroupID(), gen.NewMessageID()}) {
    EXPECT_TRUE(uuidShaped(id, '7')) << id;
  }
}

}  // namespace
}  // namespace quillo::core::idgen
