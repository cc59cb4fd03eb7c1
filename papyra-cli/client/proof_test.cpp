#include "papyra-cli/client/proof.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "papyra-cli/sys/system_testing.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/rsa.h"
#include "testsupport/ok.h"

namespace papyra_cli::client {
namespace {

namespace encrypt = rer_over::pkg::encrypt;

std::string open(const std::string& header) {
  const std::string prefix = std::string(testing::kTestProofKeyID) + "_";
  EXPECT_TRUE(header.starts_with(prefix)) << header;
  auto sealed = encrypt::RawURLDecode(header.substr(prefix.size()));
  EXPECT_TRUE(sealed.has_value());
  auto plain = encrypt::DecryptOAEPSHA256(testing::TestProofPrivateKey(), sealed.value_or(""),
                                          testing::kTestProofLabel);
  EXPECT_TRUE(plain.has_value());
  return plain.value_or("");
}

TEST(RequestSourceProof, SealsTheRecordAndReusesItFor200Seconds) {
  base::FakeClock clock(base::Time{} + std::chrono::seconds(1700000000));
  RequestSourceProof proof("quillo", testing::kTestProofKeyID, testing::TestProofPublicKey(),
                           testing::kTestProofLabel, clock);
  auto first = proof.EncryptedHeader();
  ASSERT_OK(first);
  EXPECT_EQ(first->size(), std::string(testing::kTestProofKeyID).size() + 1 + 342);
  EXPECT_EQ(first->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", 14),
            std::string::npos);
  EXPECT_EQ(open(*first),
            R"({"v":1,"kid":"test-key-0001","source":"quillo","iat":1700000000,"exp":1700000300})");
  clock.Advance(std::chrono::seconds(199));
  EXPECT_EQ(proof.EncryptedHeader().value_or(""), *first);
  clock.Advance(std::chrono::seconds(1));
  auto renewed = proof.EncryptedHeader();
  ASSERT_OK(renewed);
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(open(*renewed),
            R"({"v":1,"kid":"test-key-0001","source":"quillo","iat":1700000200,"exp":1700000500})");
  // A clock that went back makes the value stale.
  clock.Set(base::Time{} + std::chrono::seconds(1699999000));
  EXPECT_EQ(open(proof.EncryptedHeader().value_or("")),
            R"({"v":1,"kid":"test-key-0001","source":"quillo","iat":1699999000,"exp":1699999300})");
}

TEST(RequestSourceProof, AKeyThatCannotBeUsedFailsEveryTime) {
  base::FakeClock clock;
  const std::string ec =
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE559DwIaB9t2V9VIICMnwovC6CGeiOsuRCRG+BdEKgbcg27mBUeT3HwWforQXzLSb/"
      "IrJsdgZ7FdViWSjG3npRA==";
  struct Case {
    std::string key, want;
  } cases[] = {
      {"not base64!", "decode request-source public key: illegal base64 data at input byte 3"},
      {"AAAA", "parse request-source public key: malformed DER public key"},
      {ec, "request-source public key must be RSA"},
      {"", "parse request-source public key: no key is configured for this build"},
  };
  for (const auto& c : cases) {
    RequestSourceProof proof("quillo", "k", c.key, "l", clock);
    for (int i = 0; i < 2; ++i) {
      auto got = proof.EncryptedHeader();
      ASSERT_FALSE(got.has_value()) << c.key;
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace papyra_cli::client
