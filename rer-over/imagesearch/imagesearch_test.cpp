#include "rer-over/imagesearch/imagesearch.h"

#include <gtest/gtest.h>

namespace rer_over::imagesearch {
namespace {

TEST(ImageSearchValues, SizesAndRatiosAreDistinctSetsInTheListedOrder) {
  EXPECT_EQ(SizeValues(), (std::vector<std::string>{"小图", "中图", "大图", "超大图"}));
  EXPECT_EQ(RatioValues(), (std::vector<std::string>{"细长竖图", "竖图", "方图", "横图", "细长横图"}));
  struct Case {
    std::string text;
    bool size, ratio;
  } cases[] = {{"大图", true, false},
               {"方图", false, true},
               {"", false, false},
               {"大", false, false},
               {"大图 ", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Size{c.text}.Valid(), c.size) << c.text;
    EXPECT_EQ(Ratio{c.text}.Valid(), c.ratio) << c.text;
  }
}

}  // namespace
}  // namespace rer_over::imagesearch
