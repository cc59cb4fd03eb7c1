#include "rer-over/configcenter/sources/source.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace rer_over::configcenter::sources {
namespace {

struct Rec final : configs::DefaultValue {
  int N = 0;
  configs::DefaultValuePtr Default() const override { return std::make_shared<Rec>(); }
  base::Error DecodeTOML(std::string_view) override { return {}; }
  base::Error DecodeJSON(std::string_view) override { return {}; }
  configs::DefaultValuePtr NewZero() const override { return std::make_shared<Rec>(); }
  std::string TypeName() const override { return "sources.Rec"; }
  std::vector<std::string> BindingKeys() const override { return {}; }
  base::Error DecodeStrings(const std::map<std::string, std::string>&) override { return {}; }
  bool IsEmpty() const override { return N == 0; }
  base::Error DecryptFields(const configs::FieldDecryptor&) override { return {}; }
};

TEST(CustomizedConfigCacheTest, LatestIsTheStoredRecordEveryTime) {
  auto rec = std::make_shared<const Rec>();
  CustomizedConfigCache cache(rec);
  EXPECT_EQ(cache.Latest().get(), rec.get());
  EXPECT_EQ(cache.Latest().get(), rec.get());
}

TEST(CustomizedConfigCacheTest, EachUpdateCallDeliversTheStoredRecordOnceOnItsOwnChannel) {
  auto rec = std::make_shared<const Rec>();
  CustomizedConfigCache cache(rec);
  auto ctx = base::Context::Background();

  auto first = cache.Update();
  auto second = cache.Update();
  ASSERT_EQ(first.Len(), 1u);  // delivered without anyone waiting: Update never blocks
  auto v1 = first.Recv(ctx);
  ASSERT_OK(v1);
  EXPECT_EQ(v1->get(), rec.get());
  EXPECT_FALSE(first.TryRecv().has_value()) << "exactly one value per call";

  auto v2 = second.TryRecv();
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->get(), rec.get());
}

TEST(CustomizedConfigCacheTest, EmptyCacheHasNoLatestAndOffersNull) {
  CustomizedConfigCache cache;
  EXPECT_EQ(cache.Latest(), nullptr);
  auto v = cache.Update().TryRecv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, nullptr);

  auto rec = std::make_shared<const Rec>();
  cache.Store(rec);
  EXPECT_EQ(cache.Latest().get(), rec.get());
}

}  // namespace
}  // namespace rer_over::configcenter::sources
