#include "qvo/internal/formater/hashids.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace qvo::internal::formater {
namespace {

// Golden texts made by another implementation of the algorithm (Debian's python3-hashids 1.3.1),
// so that texts made here decode on the other parties' side and theirs decode here.
TEST(Hashids, EncodesAndDecodesLikeTheOtherImplementations) {
  struct Case {
    std::string salt;
    size_t minLength;
    std::vector<int64_t> numbers;
    std::string hash;
  } cases[] = {
      {"", 0, {0}, "gY"},
      {"", 0, {1, 2, 3}, "o2fXhV"},
      {"this is my salt", 0, {12345}, "NkK9"},
      {"this is my salt", 8, {1}, "gB0NV05e"},
      {"this is my salt", 0, {683, 94108, 123, 5}, "aBMswoO2UB3Sj"},
      {"qvo-vendoruser_id", 5, {12345}, "LOXwj"},
      {"qvo-vendoruser_id", 5, {9223372036854775807LL}, "8O2YpR7br3a7O"},
      {"qvo-vendordept_id", 5, {12345}, "6BQ8a"},
      {"qvo-vendordrive_id", 5, {1}, "GMD4M"},
      {"qvo-vendorcompany_id", 5, {42}, "PvNA6"},
      {"", 20, {7, 0, 99}, "zlLoJpeExCJcwKdxQKAR"},
      {"saltgroup_id", 5, {100000000000LL}, "9bOz3zZw"},
  };
  for (const auto& c : cases) {
    auto h = Hashids::New(c.salt, c.minLength);
    ASSERT_OK(h);
    auto enc = h->Encode(c.numbers);
    ASSERT_OK(enc);
    EXPECT_EQ(*enc, c.hash) << c.salt;
    auto dec = h->Decode(c.hash);
    ASSERT_OK(dec);
    EXPECT_EQ(*dec, c.numbers) << c.hash;
  }
}

TEST(Hashids, RefusesWhatItCannotCode) {
  auto h = Hashids::New("this is my salt", 8);
  ASSERT_OK(h);
  EXPECT_FALSE(h->Encode({}));
  EXPECT_FALSE(h->Encode({-1}));
  // Outside the alphabet, a text that is not its numbers' encoding, empty text, past 64 bits.
  for (std::string_view bad : {"gB0N-05e", "gB0NV05f", "", "zzzzzzzzzzzzzzzzzzzzzzzzzzzz"})
    EXPECT_FALSE(h->Decode(bad)) << bad;
  EXPECT_FALSE(Hashids::New("salt", 0, "abcdefg"));
}

}  // namespace
}  // namespace qvo::internal::formater
