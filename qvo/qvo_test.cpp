#include "qvo/qvo.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace qvo {
namespace {

TEST(QvoContext, ReadersReportMissingUntilASetterStoresAValue) {
  const base::Context bg = base::Context::Background();
  auto dev = GetDevice(bg);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Text(), "qvo device missing");
  EXPECT_TRUE(base::Is(dev.error(), ErrDeviceMissing));
  for (auto get : {&GetRealIP, &GetUserAgent}) {
    auto v = get(bg);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), "qvo env field missing");
  }
  EXPECT_FALSE(GetDevice(WithDevice(bg, nullptr)));

  auto ctx = WithUserAgent(WithRealIP(WithDeviceOriginIP(bg, "10.0.0.9"), "10.1.1.1"), "agent/1");
  EXPECT_EQ(GetDevice(ctx).value()->GetOriginIP(), "10.0.0.9");
  EXPECT_EQ(GetRealIP(ctx).value(), "10.1.1.1");
  EXPECT_EQ(GetUserAgent(ctx).value(), "agent/1");
  auto field = internal::env::RealIP().GetValue(ctx);
  ASSERT_OK(field);
  EXPECT_EQ(field->Key, "X-Real-IP");
  EXPECT_EQ(ErrExIdNotExist.Text(), "exId is not exist");
}

}  // namespace
}  // namespace qvo
