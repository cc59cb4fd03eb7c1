#include "qvo/internal/formater/formater.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace qvo::internal::formater {
namespace {

TEST(Formater, EncodeKeepsEmptyAndZeroAndRefusesWhatIsNoNumber) {
  for (std::string id : {"", "0"}) {
    EXPECT_EQ(encode("user_id", "salt", id).value(), id);
    EXPECT_EQ(decode("user_id", "salt", id).value(), id);
  }
  auto bad = encode("user_id", "salt", "12a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "encode value: 12a failed, err : strconv.ParseInt: parsing \"12a\": invalid syntax");
}

TEST(Formater, DecodeGivesTheIdBackOnlyUnderTheSameKind) {
  auto mixed = encode("user_id", "qvo-vendor", "12345");
  ASSERT_OK(mixed);
  EXPECT_EQ(*mixed, "LOXwj");  // the golden text of salt "qvo-vendoruser_id"
  EXPECT_EQ(decode("user_id", "qvo-vendor", *mixed).value(), "12345");
  auto other = decode("dept_id", "qvo-vendor", *mixed);
  EXPECT_TRUE(!other || *other != "12345");
  auto none = decode("user_id", "qvo-vendor", "!!!!!");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("decode value: !!!!! failed, err : ")) << none.error().Text();
}

TEST(Formater, AccountIdsMixAsUserIds) {
  const SaltConf conf{.VendorSalt = "v"};
  for (const auto* table : {&MixHandlers(), &DeMixHandlers()}) {
    EXPECT_EQ(table->size(), 6u);
  }
  auto user = MixHandlers().at("user_id")("777", conf);
  auto account = MixHandlers().at("account_id")("777", conf);
  ASSERT_OK(user);
  EXPECT_EQ(account.value(), *user);
  EXPECT_NE(MixHandlers().at("drive_id")("777", conf).value(), *user);
  EXPECT_EQ(DeMixHandlers().at("account_id")(*user, conf).value(), "777");
}

TEST(Formater, ExIdCachesExpireAfterTheirLifetime) {
  base::FakeClock clock;
  ExpiringMap m(&clock);
  m.Set("a", "1");
  clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(m.Get("a"), "1");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(m.Get("a"), std::nullopt);
  clock.Advance(std::chrono::seconds(600));
  m.Set("b", "2");
  EXPECT_EQ(m.Len(), 1u) << "the expired entry is swept";
  EXPECT_NE(ExIdCache("user_id", "convert"), nullptr);
  EXPECT_NE(ExIdCache("dept_id", "revert"), ExIdCache("dept_id", "convert"));
  EXPECT_EQ(ExIdCache("group_id", "convert"), nullptr);
  EXPECT_EQ(ExIdMixTypes().at("dept_id"), "dept_id");
}

}  // namespace
}  // namespace qvo::internal::formater
