#include "testsupport/pattern.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace testsupport {
namespace {

TEST(PatternTest, MatchesTakesTheWholeTextAndContainsAPart) {
  struct Case {
    std::string_view text, pattern;
    bool whole, part;
  };
  const Case cases[] = {
      {"2026/12/31 plain\n", R"(\d{4}/\d\d/\d\d plain\n)", true, true},
      {"id 5f0e", "[0-9a-f]{4}", false, true},
      {"abc", "b", false, true},
      {"abc", "^b", false, false},
      {"", "", true, true},
      {"a.b", R"(a\.b)", true, true},
      {"axb", R"(a\.b)", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Matches(c.text, c.pattern), c.whole) << c.text << " ~ " << c.pattern;
    EXPECT_EQ(Contains(c.text, c.pattern), c.part) << c.text << " ~ " << c.pattern;
  }
}

TEST(PatternTest, CapturesGiveTheGroupsInOrderAndAnUnmatchedOneEmpty) {
  auto got = Captures("search/images_0a1b2c3d_1_1", R"(search/images_([0-9a-f]{8})_(\d)_(\d)(x)?)");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"0a1b2c3d", "1", "1", ""}));
  EXPECT_FALSE(Captures("search/images_0a1b2c3d_1_1 and more", R"(search/images_([0-9a-f]{8})_1_1)"));

  auto first = FindCaptures("clock sync ok skew offset_ms=-42 then offset_ms=7", R"(offset_ms=(-?[0-9]+))");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<std::string>{"-42"});
}

TEST(PatternTest, FindAllGivesEveryMatchAndMovesOnAfterAnEmptyOne) {
  EXPECT_EQ(FindAll("-32600 `InvalidRequest`, -32601 and -32700 `ParseError`",
                    R"((-32[0-9]{3})(?:\s+`([A-Za-z]+)`)?)"),
            (std::vector<std::vector<std::string>>{
                {"-32600", "InvalidRequest"}, {"-32601", ""}, {"-32700", "ParseError"}}));
  EXPECT_EQ(FindAll("ab", "x*").size(), 3u);  // before a, before b, at the end
  EXPECT_TRUE(FindAll("ab", "c").empty());
}

TEST(PatternTest, ReplaceAllRewritesEachMatchWithItsGroups) {
  EXPECT_EQ(ReplaceAll(R"({"elapsedMs":12,"x":{"elapsedMs":3}})", R"("elapsedMs":\d+)", R"("elapsedMs":_)"),
            R"({"elapsedMs":_,"x":{"elapsedMs":_}})");
  EXPECT_EQ(ReplaceAll("a=1 b=2", R"((\w)=(\d))", R"(\2:\1)"), "1:a 2:b");
  EXPECT_EQ(ReplaceAll("nothing", "z", "y"), "nothing");
}

TEST(PatternTest, ABadPatternFailsTheTestAndMatchesNothing) {
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(Matches("a(", "a(")), "bad pattern \"a(\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(FindAll("aaa", "(a").empty()), "missing )");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(ReplaceAll("a[", "[", "b"), "a["), "bad pattern");
}

}  // namespace
}  // namespace testsupport
