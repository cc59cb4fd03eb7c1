#include <gtest/gtest.h>

#include "base/fs.h"
#include "quillo/memory/ids.h"
#include "quillo/memory/paths.h"
#include "testsupport/ok.h"

namespace quillo::memory::helpers_test {
namespace {

TEST(MemoryPaths, ComposeTheFiveRootsOfAnAccount) {
  auto p = ResolveAccountPaths(" /data//state/ ", "/data/./memory", " u1 ");
  ASSERT_OK(p);
  EXPECT_EQ(*p, (AccountPaths{.StateRoot = "/data/state",
                              .MemoryRoot = "/data/memory",
                              .AccountRoot = "/data/memory/accounts/u1",
                              .WorkspaceRoot = "/data/memory/accounts/u1/memories",
                              .RolloutRoot = "/data/state/accounts/u1/sessions"}));
  auto wd = base::fs::Getwd();
  ASSERT_OK(wd);
  auto rel = ResolveAccountPaths("state", "mem", "u1");
  ASSERT_OK(rel);
  EXPECT_EQ(rel->StateRoot, base::fs::Join({*wd, "state"}));
  EXPECT_EQ(rel->AccountRoot, base::fs::Join({*wd, "mem/accounts/u1"}));
}

TEST(MemoryPaths, RefuseWhatIsNotOneAccountElement) {
  struct Case {
    std::string state, memory, account, want;
  };
  const Case cases[] = {
      {"/s", "/m", "", "memory paths: state root, memory root, and account ID are required"},
      {"/s", "/m", "  ", "memory paths: state root, memory root, and account ID are required"},
      {" ", "/m", "u1", "memory paths: state root, memory root, and account ID are required"},
      {"/s", "", "u1", "memory paths: state root, memory root, and account ID are required"},
      {"/s", "/m", ".", "memory paths: invalid account ID \".\""},
      {"/s", "/m", "..", "memory paths: invalid account ID \"..\""},
      {"/s", "/m", "a/b", "memory paths: invalid account ID \"a/b\""},
      {"/s", "/m", "a/", "memory paths: invalid account ID \"a/\""},
  };
  for (const auto& c : cases) {
    auto p = ResolveAccountPaths(c.state, c.memory, c.account);
    ASSERT_FALSE(p) << c.account;
    EXPECT_EQ(p.error().Text(), c.want);
  }
}

TEST(MemoryWatermarks, IncrementDecimal) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "1"}, {"0", "1"}, {"000", "1"}, {"009", "10"}, {"999", "1000"}, {" 41 ", "42"},
      {"18446744073709551615", "18446744073709551616"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(incrementDecimal(in), want) << in;
}

TEST(MemoryWatermarks, CompareDecimalIDsByValue) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"0010", "10", 0}, {"9", "10", -1}, {"10", "9", 1},  {"", "0", 0},
      {"000", "", 0},    {"", "1", -1},   {"123", "124", -1}, {"99999999999999999999", "100000000000000000000", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(compareDecimalIDs(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(MemoryWatermarks, NewerNeedsADifferentLargerText) {
  EXPECT_TRUE(isNewerWatermark("5", ""));
  EXPECT_TRUE(isNewerWatermark("10", "9"));
  EXPECT_FALSE(isNewerWatermark("", "5"));
  EXPECT_FALSE(isNewerWatermark("5", "5"));
  EXPECT_FALSE(isNewerWatermark("05", "5"));
  EXPECT_FALSE(isNewerWatermark("4", "5"));
}

TEST(MemoryRolloutIDs, LettersDigitsUnderscoreAndDashUpTo200Bytes) {
  EXPECT_OK(validateRolloutID(std::string(200, 'a')));
  EXPECT_OK(validateRolloutID("Ab_9-z"));
  for (const std::string& bad : {std::string(201, 'a'), std::string(), std::string("a.b"), std::string("a b"),
                                std::string("é")}) {
    base::Error err = validateRolloutID(bad);
    ASSERT_TRUE(err) << bad;
  }
  EXPECT_EQ(validateRolloutID("a.b").Text(), "invalid rollout session ID \"a.b\"");
}

}  // namespace
}  // namespace quillo::memory::helpers_test
