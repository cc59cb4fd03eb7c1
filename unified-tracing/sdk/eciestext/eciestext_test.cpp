#include "unified-tracing/sdk/eciestext/eciestext.h"

#include <gtest/gtest.h>

#include "rer-over/pkg/encrypt/crypto.h"
#include "testsupport/ok.h"
#include "unified-tracing/sdk/eciestext/eciestext_testing.h"

namespace unified_tracing::sdk::eciestext {
namespace {

TEST(EciesSeal, ARecordOpensWithTheRecipientsKeyAndHasTheFixedLayout) {
  const auto kp = testing::NewKeyPair();
  auto keyR = ClientKeyFromPublic(kp.Public);
  ASSERT_TRUE(keyR) << keyR.error().Text();
  const ClientKey key = *keyR;
  EXPECT_EQ(key.PublicBytes(), kp.Public);
  const std::string plain(100, 'p');
  auto sealedR = key.SealBytes(plain, "aad");
  ASSERT_TRUE(sealedR) << sealedR.error().Text();
  const std::string sealed = *sealedR;
  ASSERT_EQ(sealed.size(), 173u);
  EXPECT_EQ(static_cast<unsigned char>(sealed[0]), 1);
  EXPECT_EQ(testing::Open(kp, sealed, "aad"), plain);
  EXPECT_EQ(testing::Open(kp, sealed, "other"), std::nullopt);
  for (size_t i : {size_t{1}, size_t{40}, size_t{60}, sealed.size() - 1}) {
    std::string changed = sealed;
    changed[i] ^= 0x01;
    EXPECT_EQ(testing::Open(kp, changed, "aad"), std::nullopt) << "byte " << i;
  }
  auto textR = key.SealTransport(plain, {});
  ASSERT_TRUE(textR) << textR.error().Text();
  const std::string text = *textR;
  EXPECT_EQ(text.size(), 232u);
  auto decodedR = rer_over::pkg::encrypt::StdDecode(text);
  ASSERT_TRUE(decodedR) << decodedR.error().Text();
  const std::string decoded = *decodedR;
  EXPECT_EQ(testing::Open(kp, decoded, {}), plain);
  auto emptyR = key.SealBytes({}, {});
  ASSERT_TRUE(emptyR) << emptyR.error().Text();
  const std::string empty = *emptyR;
  EXPECT_EQ(empty.size(), 73u);
  EXPECT_EQ(testing::Open(kp, empty, {}), "");
}

TEST(EciesSeal, TwoSealsShareNoEphemeralKeyNonceOrCiphertext) {
  const auto kp = testing::NewKeyPair();
  auto keyR = ClientKeyFromPublic(kp.Public);
  ASSERT_TRUE(keyR) << keyR.error().Text();
  const ClientKey key = *keyR;
  auto aR = key.SealBytes("same", {});
  ASSERT_TRUE(aR) << aR.error().Text();
  const std::string a = *aR;
  auto bR = key.SealBytes("same", {});
  ASSERT_TRUE(bR) << bR.error().Text();
  const std::string b = *bR;
  EXPECT_NE(a.substr(1, 32), b.substr(1, 32));
  EXPECT_NE(a.substr(33, 24), b.substr(33, 24));
  EXPECT_NE(a.substr(57), b.substr(57));
}

TEST(EciesSeal, BadKeysAreRefusedWithTheFixedErrors) {
  EXPECT_EQ(ClientKeyFromPublic(std::string(31, 'k')).error(), ErrPublicKeySize);
  auto zeroR = ClientKeyFromPublic(std::string(32, '\0'));
  ASSERT_TRUE(zeroR) << zeroR.error().Text();
  const ClientKey zero = *zeroR;
  auto sealed = zero.SealBytes("x", {});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), ErrInvalidArgument);
  EXPECT_EQ(sealed.error().Text(), "eciestext: invalid argument");
  EXPECT_EQ(zero.SealTransport("x", {}).error(), ErrInvalidArgument);
  EXPECT_EQ(internal::Label().size(), 13u);
}

}  // namespace
}  // namespace unified_tracing::sdk::eciestext
