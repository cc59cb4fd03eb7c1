#include "quillo/core/account/gateway/gateway.h"

#include <gtest/gtest.h>

namespace quillo::core::account::gateway {
namespace {

TEST(GatewayIdentityTest, ClientTypesNormaliseToARowOfTheTable) {
  struct Case {
    std::string in, type, product;
  };
  const Case cases[] = {
      {" QUILLO_IOS ", "quillo_ios", "velocloud-quillo-mobile"},
      {"quillo_android_remote", "quillo_android_remote", "velocloud-quillo-mobile"},
      {"wechat_mp", "wechat_mp", "velocloud-quillo-miniprogram"},
      {"Pc_Velo", "pc_velo", "velocloud-quillo-web"},
      {"ios_sidekick", "ios_sidekick", "velocloud-quillo-web"},
      {"quillo_perch", "quillo_perch", "velocloud-quillo-client"},
      {"desktop", "quillo_perch", "velocloud-quillo-client"},
      {"", "quillo_perch", "velocloud-quillo-client"},
      {"quillo ios", "quillo_perch", "velocloud-quillo-client"},
  };
  for (const auto& c : cases) {
    std::string got = normalizeGatewayClientType(c.in);
    EXPECT_EQ(got, c.type) << c.in;
    GatewayIdentity id = IdentityFor(got);
    EXPECT_EQ(id.ProductName, c.product) << c.in;
    EXPECT_EQ(id.IntentionCode, "velocloud_quillo_expert") << c.in;
  }
}

TEST(GatewayIdentityTest, DefaultIsTheServersOwnRow) {
  EXPECT_EQ(DefaultGatewayIdentity(),
            (GatewayIdentity{"velocloud-quillo-client", "velocloud_quillo_expert"}));
  EXPECT_EQ(IdentityFor("not-normalised"), DefaultGatewayIdentity());
}

}  // namespace
}  // namespace quillo::core::account::gateway
