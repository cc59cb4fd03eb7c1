#include "quillo/business/business.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace quillo::business {
namespace {

TEST(BusinessFactoryTest, BuildGivesLiteAndQuilloperchAndResolvesEverySessionToQuilloperch) {
  for (std::string_view type : {"", "2c", "2b"}) {
    SCOPED_TRACE(type);
    auto built = Factory{}.Build("", type);
    ASSERT_OK(built);
    ASSERT_EQ(built->Registry.size(), 2u);
    EXPECT_TRUE(built->Registry.contains("lite"));
    EXPECT_TRUE(built->Registry.contains("quilloperch"));
    EXPECT_EQ(built->Resolver(""), "quilloperch");
    EXPECT_EQ(built->Resolver("tandem_timer_client"), "quilloperch");
    auto lite = built->Registry["lite"](base::Context::Background(), nullptr, nullptr, {});
    ASSERT_FALSE(lite);
    EXPECT_EQ(lite.error().Text(), "lite mode is not implemented");
  }
  auto bad = Factory{}.Build("", "2B");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(unsupported business_type "2B")");
}

}  // namespace
}  // namespace quillo::business
