#include "velocli/textcase/textcase.h"

#include <gtest/gtest.h>

namespace velocli::textcase {
namespace {

TEST(TextCase, LowerCasesEveryScriptInFull) {
  EXPECT_EQ(lower("MarkDown"), "markdown");
  EXPECT_EQ(lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
  EXPECT_EQ(lower("\xc4\xb0"), "i\xcc\x87") << "İ lower-cases to two code points";
  EXPECT_EQ(lower("\xe2\x84\xaa"), "k") << "the Kelvin sign";
  EXPECT_EQ(lower(""), "");
}

}  // namespace
}  // namespace velocli::textcase
