#include "unified-tracing/sdk/client/config/config.h"

#include <gtest/gtest.h>

namespace unified_tracing::sdk::client::config {
namespace {

TEST(ExportConfig, TheBuiltInKeyIsThirtyTwoBytes) {
  auto key = EciesServerPublicKeyBytes(EciesServerPublicKeyHex);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->size(), 32u);
  EXPECT_TRUE(Defaults().UsesEciesTransport());
  ClientConfig withPEM;
  withPEM.EnvelopePublicKeyPEM = "-----BEGIN PUBLIC KEY-----";
  EXPECT_FALSE(withPEM.UsesEciesTransport());
  withPEM.EnvelopePublicKeyPEM = " \n ";
  EXPECT_TRUE(withPEM.UsesEciesTransport());
}

TEST(ExportConfig, KeyTextsThatAreNotThirtyTwoBytesAreRefused) {
  const struct {
    std::string in, want;
  } cases[] = {
      {std::string(62, 'a'), "config: ecies server public key: want 32 bytes, got 31"},
      {"  \t ", "config: empty ecies server public key"},
      {std::string(63, 'a') + "g",
       R"(config: ecies server public key: invalid hexadecimal digit "g" at byte 63)"},
      {std::string(63, 'a'), "config: ecies server public key: odd number of hexadecimal digits"},
  };
  for (const auto& c : cases) {
    auto got = EciesServerPublicKeyBytes(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_TRUE(EciesServerPublicKeyBytes(" " + std::string(64, 'A') + "\n"));
}

TEST(ExportConfig, DefaultsAreTheDocumentedValues) {
  const ClientConfig d = Defaults();
  EXPECT_EQ(d.FlushInterval, std::chrono::seconds(60));
  EXPECT_EQ(d.FlushJitter, std::chrono::seconds(5));
  EXPECT_EQ(d.SizeTriggerBytes, 716800);
  EXPECT_EQ(d.SpillMaxBytes, 10485760);
  EXPECT_EQ(d.HTTPTimeout, std::chrono::seconds(15));
  EXPECT_EQ(d.MaxRetries, 1);
  EXPECT_EQ(d.Endpoint, "");
  EXPECT_FALSE(d.CanExport);
}

}  // namespace
}  // namespace unified_tracing::sdk::client::config
