// The ES256 key pair: made and stored, loaded again, replaced when the stored one cannot be used,
// and its signatures and JWK as a peer reads them.
#include "gatelite/src/es256_crypto.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "gatelite/src/base64url.h"
#include "gatelite/src/gatelite_testing.h"
#include "gatelite/src/signature_testing.h"

namespace gatelite {
namespace {

using gatelite::testing::Log;
using gatelite::testing::Logged;
using gatelite::testing::MemoryKeyStorage;

const StdString kPassphrase = "a passphrase of the test";

// StoredPair makes a key pair and its stored texts, the private one under passphrase.
std::pair<std::string, std::string> StoredPair(const StdString& passphrase) {
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EC_KEY_generate_key(key);
  StdString pub;
  StdString pri;
  EXPECT_TRUE(internal::convertECKeyToPubKey(key, pub));
  EXPECT_TRUE(internal::convertECKeyToPrivKey(key, passphrase, pri));
  EC_KEY_free(key);
  return {pub, pri};
}

std::string JwkOf(const std::string& publicPem) {
  StdString jwk;
  EXPECT_TRUE(internal::convertPublicKeyToJWK(publicPem, jwk));
  return jwk;
}

TEST(ES256CryptoTest, NewPairIsStoredAndSignsWhatItsJwkVerifies) {
  MemoryKeyStorage storage;
  Log().Clear();
  std::unique_ptr<KES256Crypto> crypto(KES256Crypto::create(&storage, kPassphrase));
  ASSERT_NE(crypto, nullptr);
  EXPECT_TRUE(Logged("info gatelite create create ES256Crypto success"));
  ASSERT_EQ(storage.pairs.count("ES256"), 1u);
  const auto& [pub, pri] = storage.pairs["ES256"];
  EXPECT_NE(pub.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
  // The private key is stored encrypted (traditional PEM encryption, AES-256-CBC).
  EXPECT_NE(pri.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(pri.find("DEK-Info: AES-256-CBC,"), std::string::npos);
  EXPECT_EQ(crypto->getJWKPublicKey(), JwkOf(pub));
  EXPECT_EQ(crypto->getAlgorithmType(), "ES256");

  StdString signature;
  ASSERT_TRUE(crypto->sign("1700000000x-qvo-app-name=a", signature));
  EXPECT_EQ(crypto->m_errorString, "success");
  EXPECT_EQ(signature.size(), 88u);
  EXPECT_TRUE(signature.ends_with("=="));
  EXPECT_EQ(fromBase64Url(signature).size(), 64u);
  EXPECT_TRUE(
      testing::VerifyDeviceSignature(crypto->getJWKPublicKey(), "1700000000x-qvo-app-name=a", signature));
  EXPECT_TRUE(crypto->verify("1700000000x-qvo-app-name=a", signature));
  EXPECT_FALSE(
      testing::VerifyDeviceSignature(crypto->getJWKPublicKey(), "1700000001x-qvo-app-name=a", signature));
}

TEST(ES256CryptoTest, JwkIsBase64UrlOfTheFixedJsonForm) {
  MemoryKeyStorage storage;
  std::unique_ptr<KES256Crypto> crypto(KES256Crypto::create(&storage, kPassphrase));
  ASSERT_NE(crypto, nullptr);
  const std::string jwk = fromBase64Url(crypto->getJWKPublicKey()).text();
  ASSERT_TRUE(jwk.starts_with(R"({"kty":"EC","crv":"P-256","x":")")) << jwk;
  ASSERT_TRUE(jwk.ends_with(R"("})")) << jwk;
  const std::string x = testing::JwkMember(jwk, "x");
  const std::string y = testing::JwkMember(jwk, "y");
  // Coordinates keep their "=" padding: 32 bytes are 44 characters (fewer bytes when the top one is 0).
  for (const std::string& c : {x, y}) {
    EXPECT_TRUE(c.ends_with("=")) << c;
    EXPECT_LE(fromBase64Url(c).size(), 32u);
  }
  EXPECT_EQ(jwk, R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + R"("})");
}

TEST(ES256CryptoTest, StoredPairIsLoadedNotReplaced) {
  MemoryKeyStorage storage;
  const auto pair = StoredPair(kPassphrase);
  storage.pairs["ES256"] = pair;
  std::unique_ptr<KES256Crypto> crypto(KES256Crypto::create(&storage, kPassphrase));
  ASSERT_NE(crypto, nullptr);
  EXPECT_EQ(storage.imports, 0);
  EXPECT_EQ(crypto->getJWKPublicKey(), JwkOf(pair.first));
}

TEST(ES256CryptoTest, UnusableStoredPairIsReplaced) {
  const struct {
    std::string name;
    bool withPublic, withPrivate;
    StdString privatePassphrase;
    std::string log;  // the line loading writes, "" for none
  } cases[] = {
      {"private missing", true, false, kPassphrase, ""},
      {"public missing", false, true, kPassphrase, ""},
      {"other passphrase", true, true, "another passphrase",
       "error gatelite convertPrivKeyToECKey ecKey is nullptr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryKeyStorage storage;
    const auto pair = StoredPair(c.privatePassphrase);
    storage.pairs["ES256"] = {c.withPublic ? pair.first : "", c.withPrivate ? pair.second : ""};
    Log().Clear();
    std::unique_ptr<KES256Crypto> crypto(KES256Crypto::create(&storage, kPassphrase));
    ASSERT_NE(crypto, nullptr);
    EXPECT_EQ(storage.imports, 1);
    EXPECT_NE(storage.pairs["ES256"].first, pair.first);
    EXPECT_EQ(crypto->getJWKPublicKey(), JwkOf(storage.pairs["ES256"].first));
    if (c.log.empty()) {
      for (const auto& line : Log().Lines()) EXPECT_EQ(line.find("loadKeyPair"), std::string::npos) << line;
    } else {
      EXPECT_TRUE(Logged(c.log)) << testing::LogText();
    }
  }
}

TEST(ES256CryptoTest, PublicKeyComesFromThePrivateKeyAndAMismatchIsStoredAgain) {
  // Half of a pair written over: the public text of one key beside the private text of another.
  MemoryKeyStorage storage;
  const auto signing = StoredPair(kPassphrase);
  const auto other = StoredPair(kPassphrase);
  storage.pairs["ES256"] = {other.first, signing.second};
  Log().Clear();
  std::unique_ptr<KES256Crypto> crypto(KES256Crypto::create(&storage, kPassphrase));
  ASSERT_NE(crypto, nullptr);
  EXPECT_EQ(crypto->getJWKPublicKey(), JwkOf(signing.first));
  EXPECT_EQ(storage.pairs["ES256"].first, signing.first);
  EXPECT_EQ(storage.pairs["ES256"].second, signing.second);
  EXPECT_TRUE(
      Logged("warning gatelite loadKeyPair stored public key does not match the private key, stored again"))
      << testing::LogText();
  StdString signature;
  ASSERT_TRUE(crypto->sign("data", signature));
  EXPECT_TRUE(testing::VerifyDeviceSignature(crypto->getJWKPublicKey(), "data", signature));
}

TEST(ES256CryptoTest, CreationFailsWhenThePairCannotBeStored) {
  MemoryKeyStorage storage;
  storage.refuseImport = true;
  EXPECT_EQ(KES256Crypto::create(&storage, kPassphrase), nullptr);
  Log().Clear();
  EXPECT_EQ(KES256Crypto::create(nullptr, kPassphrase), nullptr);
  EXPECT_TRUE(Logged("error gatelite init storage is nullptr"));
  // An empty passphrase cannot protect the private key.
  MemoryKeyStorage open;
  EXPECT_EQ(KES256Crypto::create(&open, ""), nullptr);
  EXPECT_EQ(open.imports, 0);
}

TEST(ES256CryptoTest, SignAndVerifyNeedAnInitialisedObject) {
  KES256Crypto crypto;
  const struct {
    std::string name;
    std::function<bool()> call;
  } calls[] = {
      {"sign",
       [&] {
         StdString sig = "untouched";
         const bool ok = crypto.sign("data", sig);
         EXPECT_EQ(sig, "untouched");
         return ok;
       }},
      {"verify", [&] { return crypto.verify("data", "sig"); }},
  };
  for (const auto& c : calls) {
    Log().Clear();
    EXPECT_FALSE(c.call()) << c.name;
    EXPECT_EQ(crypto.m_errorString, "check env failed");
    EXPECT_EQ(Log().Lines(), std::vector<std::string>{"error gatelite " + c.name + " check env failed"});
  }
  MemoryKeyStorage storage;
  ASSERT_TRUE(crypto.init(&storage, kPassphrase));
  crypto.uninit();
  StdString sig;
  EXPECT_FALSE(crypto.sign("data", sig));
  EXPECT_EQ(crypto.m_errorString, "check env failed");
}

TEST(ES256CryptoTest, VerifyReadsHalvesAndRefusesBadSignatures) {
  MemoryKeyStorage storage;
  std::unique_ptr<KES256Crypto> crypto(KES256Crypto::create(&storage, kPassphrase));
  ASSERT_NE(crypto, nullptr);
  StdString signature;
  ASSERT_TRUE(crypto->sign("data", signature));
  // One byte more makes the length odd: the halves stay 32 bytes and the last byte is ignored.
  StdByteArray longer = fromBase64Url(signature);
  longer.bytes().push_back(0x7f);
  EXPECT_TRUE(crypto->verify("data", toBase64Url(longer)));
  StdByteArray flipped = fromBase64Url(signature);
  flipped.bytes()[10] ^= 1;
  Log().Clear();
  EXPECT_FALSE(crypto->verify("data", toBase64Url(flipped)));
  EXPECT_EQ(crypto->m_errorString, "verify failed");
  EXPECT_TRUE(Logged("error gatelite verifyInternal ECDSA_do_verify failed"));
  Log().Clear();
  EXPECT_FALSE(crypto->verify("data", ""));
  EXPECT_TRUE(Logged("error gatelite verifyInternal ECDSA_do_verify failed"));
}

}  // namespace
}  // namespace gatelite
