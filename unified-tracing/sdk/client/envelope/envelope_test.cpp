#include "unified-tracing/sdk/client/envelope/envelope.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "rer-over/pkg/encrypt/crypto.h"
#include "unified-tracing/sdk/client/envelope/envelope_testing.h"

namespace unified_tracing::sdk::client::envelope {
namespace {

constexpr std::string_view kEnvelopeTestIV = "0123456789abcdef";

std::string ecPublicKeyPEM() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  std::string out = testing::detail::bioText(b);
  BIO_free(b);
  EVP_PKEY_free(key);
  return out;
}

TEST(EnvelopeCipher, ASealedPayloadOpensWithTheCollectorsKey) {
  const auto& kp = testing::TestRSAKey();
  auto c = NewCipher(kp.PublicPEM, kEnvelopeTestIV);
  ASSERT_TRUE(c) << c.error().Text();
  for (size_t n : {0, 15, 16, 1000}) {
    const std::string plain(n, 'q');
    auto sealed = (*c)->Seal(plain);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    ASSERT_EQ(std::count(sealed->begin(), sealed->end(), '|'), 1);
    const size_t bar = sealed->find('|');
    EXPECT_EQ(bar, 344u);
    auto cipher = rer_over::pkg::encrypt::StdDecode(sealed->substr(bar + 1));
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->size(), (n / 16 + 1) * 16) << n;
    EXPECT_EQ(testing::Open(kp.PrivatePEM, kEnvelopeTestIV, *sealed), plain);
  }
  auto a = (*c)->Seal("same"), b = (*c)->Seal("same");
  EXPECT_NE(a->substr(0, 344), b->substr(0, 344));
  EXPECT_NE(a->substr(345), b->substr(345));
}

TEST(EnvelopeCipher, BadKeysAndIVsAreRefused) {
  const auto& kp = testing::TestRSAKey();
  const struct {
    std::string pem, iv, want;
  } cases[] = {
      {"no pem here", std::string(kEnvelopeTestIV), "envelope: no PEM block in public key"},
      {ecPublicKeyPEM(), std::string(kEnvelopeTestIV), "envelope: not an RSA public key"},
      {kp.PublicPEM, "", "envelope: IV is required"},
      {kp.PublicPEM, std::string(32, 'a'), "envelope: IV must be 16 bytes, got 32"},
  };
  for (const auto& c : cases) {
    auto got = NewCipher(c.pem, c.iv);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  auto garbled = NewCipher("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", kEnvelopeTestIV);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().Text().starts_with("envelope: parse public key: ")) << garbled.error().Text();
}

TEST(EnvelopeCipher, PaddingAddsOneToSixteenBytes) {
  EXPECT_EQ(internal::pkcs7Pad("abc"), "abc" + std::string(13, '\x0d'));
  EXPECT_EQ(internal::pkcs7Pad(std::string(16, 'x')), std::string(16, 'x') + std::string(16, '\x10'));
}

}  // namespace
}  // namespace unified_tracing::sdk::client::envelope
