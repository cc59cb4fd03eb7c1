#include "rer-over/pkg/libicu/libicu.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "testsupport/ok.h"

namespace rer_over::pkg::libicu {
namespace {

TEST(ToLower, IsTheFullUnicodeMappingOfTheRootLocale) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Plain ASCII 42", "plain ascii 42"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"İ", "i\xCC\x87"},         // one code point becomes two
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},  // a final sigma where a word ends
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},  // a byte that is not UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(Forwarded, CallsReachTheLibrary) {
  ASSERT_OK(Open());
  EXPECT_EQ(u_charType(U'A'), U_UPPERCASE_LETTER);
  EXPECT_EQ(u_foldCase(U'Σ', U_FOLD_CASE_DEFAULT), U'σ');
  UErrorCode err = U_ZERO_ERROR;
  EXPECT_EQ(uscript_getScript(U'中', &err), USCRIPT_HAN);
  EXPECT_TRUE(U_SUCCESS(err));
}

}  // namespace
}  // namespace rer_over::pkg::libicu
