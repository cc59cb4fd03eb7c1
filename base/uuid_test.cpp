#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>

namespace base {
namespace {

bool countingFill(std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 1);
  return true;
}
bool failingFill(std::span<uint8_t>) { return false; }

TEST(UUIDTest, Version4FromEachSource) {
  EXPECT_EQ(NewRandomV4(countingFill), "01020304-0506-4708-890a-0b0c0d0e0f10");
  EXPECT_EQ(NewRandomV4(failingFill), std::nullopt) << "a failed source is reported";
  EXPECT_EQ(NewV4(countingFill), "01020304-0506-4708-890a-0b0c0d0e0f10");
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // A failing source still gives an id, and two of them differ.
  const std::string a = NewV4(failingFill), b = NewV4(failingFill);
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(NewV4(), v4));
}

}  // namespace
}  // namespace base
