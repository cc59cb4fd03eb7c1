#include "rer-over/ollmagent/imagegen/imagegen.h"

#include <gtest/gtest.h>

namespace rer_over::ollmagent::imagegen {
namespace {

TEST(NormalizePlanKey, KnownPlansBlankAndRefusals) {
  struct planCase {
    const char* in;
    const char* key;  // null: refused
    const char* err;
  };
  const planCase cases[] = {
      {"  pro ", "plan_pro", ""},
      {"plan_pro", "plan_pro", ""},
      {"max", "plan_max", ""},
      {"\tplan_max\n", "plan_max", ""},
      {"   ", "", ""},
      {"", "", ""},
      {"PRO", nullptr, "unsupported image plan: PRO"},
      {" free ", nullptr, "unsupported image plan:  free "},
  };
  for (const auto& c : cases) {
    auto got = NormalizePlanKey(c.in);
    if (c.key) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.key) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace rer_over::ollmagent::imagegen
