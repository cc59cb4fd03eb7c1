#include "tallylite/common/account/crypto/ecdsa_crypto.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <thread>

#include "gatelite/src/signature_testing.h"

namespace acctsdk {
namespace {

// MemoryStorage keeps the pair in memory, counting imports.
class MemoryStorage : public IStorageContainer {
 public:
  bool isReadOnly() const override { return readOnly; }
  bool importKeyPair(const QByteArray& pub, const QByteArray& priv) override {
    ++imports;
    if (refuseImport) return false;
    publicKey = pub;
    privateKey = priv;
    stored = true;
    return true;
  }
  bool exportKeyPair(QByteArray& pub, QByteArray& priv) override {
    if (!stored) return false;
    pub = publicKey;
    priv = privateKey;
    return true;
  }
  bool stored = false, readOnly = false, refuseImport = false;
  int imports = 0;
  QByteArray publicKey, privateKey;
};

const QByteArray kPass = "a pass phrase of the tests";

QByteArray fromUrl(const QByteArray& text) { return QByteArray::fromBase64(text, QByteArray::Base64UrlEncoding); }

// OtherKeyPem is the public PEM of a new key that is not the stored one.
QByteArray otherKeyPem() {
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EC_KEY_generate_key(key);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_EC_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  QByteArray pem(data, static_cast<int>(n));
  BIO_free(bio);
  EC_KEY_free(key);
  return pem;
}

TEST(KECDSACrypto, EmptyStoreMakesAndStoresAPairTheNextObjectLoads) {
  MemoryStorage storage;
  KECDSACrypto first;
  ASSERT_TRUE(first.init(&storage, kPass));
  // The failed load is the error text left behind.
  EXPECT_EQ(first.getErrorString(), "exportKeyPair failed");
  EXPECT_EQ(first.getAlgorithmType(), "ES256");
  ASSERT_TRUE(storage.stored);
  EXPECT_TRUE(storage.publicKey.startsWith("-----BEGIN PUBLIC KEY-----"));
  EXPECT_TRUE(storage.privateKey.contains("Proc-Type: 4,ENCRYPTED"));
  EXPECT_TRUE(storage.privateKey.contains("AES-256-CBC"));
  const QJsonObject jwk = QJsonDocument::fromJson(fromUrl(first.getJWKPublicKey())).object();
  EXPECT_EQ(jwk.keys(), (QStringList{"crv", "kty", "x", "y"}));
  EXPECT_EQ(jwk.value("crv").toString(), "P-256");
  EXPECT_EQ(jwk.value("kty").toString(), "EC");
  EXPECT_FALSE(first.getJWKPublicKey().contains('='));

  KECDSACrypto second;
  ASSERT_TRUE(second.init(&storage, kPass));
  EXPECT_EQ(second.getJWKPublicKey(), first.getJWKPublicKey());
  EXPECT_EQ(storage.imports, 1);
  EXPECT_FALSE(second.init(&storage, kPass));  // once per object
  EXPECT_FALSE(second.init(QStringLiteral("anything")));
}

TEST(KECDSACrypto, SignaturesVerifyWithOpenSSLFromTheJwk) {
  MemoryStorage storage;
  KECDSACrypto crypto;
  ASSERT_TRUE(crypto.init(&storage, kPass));
  for (const QByteArray& data : {QByteArray("header.payload"), QByteArray(), QByteArray(1000, 'x')}) {
    QByteArray signature;
    ASSERT_TRUE(crypto.sign(data, signature));
    EXPECT_EQ(signature.size(), 86);
    EXPECT_EQ(fromUrl(signature).size(), 64);
    EXPECT_TRUE(gatelite::testing::VerifyDeviceSignature(crypto.getJWKPublicKey().toStdString(),
                                                         data.toStdString(), signature.toStdString()));
    EXPECT_TRUE(crypto.verify(data, signature));
    EXPECT_FALSE(crypto.verify(data + "!", signature));
    EXPECT_EQ(crypto.getErrorString(), "verify failed");
  }
}

TEST(KECDSACrypto, VerifyTakesHalvesAndRefusesShortSignatures) {
  MemoryStorage storage;
  KECDSACrypto crypto;
  ASSERT_TRUE(crypto.init(&storage, kPass));
  QByteArray signature;
  ASSERT_TRUE(crypto.sign("data", signature));
  // A trailing odd byte is ignored.
  const QByteArray odd = (fromUrl(signature) + 'x').toBase64(QByteArray::Base64UrlEncoding);
  EXPECT_TRUE(crypto.verify("data", odd));
  for (const QByteArray& bad : {QByteArray(), QByteArray("AA")}) {
    EXPECT_FALSE(crypto.verify("data", bad));
    EXPECT_EQ(crypto.getErrorString(), "verify failed");
  }
}

TEST(KECDSACrypto, VerifyWithPublicKeyReadsAStandardBase64Jwk) {
  MemoryStorage storage;
  KECDSACrypto crypto;
  ASSERT_TRUE(crypto.init(&storage, kPass));
  QByteArray signature;
  ASSERT_TRUE(crypto.sign("message", signature));
  const QByteArray jwkJson = fromUrl(crypto.getJWKPublicKey());
  EXPECT_TRUE(crypto.verifyWithPublicKey(jwkJson.toBase64(), "message", signature));
  EXPECT_FALSE(crypto.verifyWithPublicKey(jwkJson.toBase64(), "other", signature));
  EXPECT_FALSE(crypto.verifyWithPublicKey(QByteArray("not json").toBase64(), "message", signature));
  // Another key does not verify.
  MemoryStorage otherStorage;
  KECDSACrypto other;
  ASSERT_TRUE(other.init(&otherStorage, kPass));
  EXPECT_FALSE(crypto.verifyWithPublicKey(fromUrl(other.getJWKPublicKey()).toBase64(), "message", signature));
}

TEST(KECDSACrypto, UseBeforeInitAfterUninitOrOnAnotherThreadFails) {
  MemoryStorage storage;
  KECDSACrypto crypto;
  QByteArray signature = "untouched";
  EXPECT_FALSE(crypto.sign("data", signature));
  EXPECT_EQ(crypto.getErrorString(), "not init");
  ASSERT_TRUE(crypto.init(&storage, kPass));
  std::thread([&] {
    EXPECT_FALSE(crypto.sign("data", signature));
    EXPECT_EQ(crypto.getErrorString(), "need to switch thread environment");
    EXPECT_FALSE(crypto.verify("data", "x"));
  }).join();
  EXPECT_EQ(signature, "untouched");
  const QByteArray jwk = crypto.getJWKPublicKey();
  crypto.uninit();
  EXPECT_FALSE(crypto.sign("data", signature));
  EXPECT_EQ(crypto.getErrorString(), "not init");
  EXPECT_EQ(crypto.getJWKPublicKey(), jwk);  // kept after uninit
}

TEST(KECDSACrypto, StoredPublicTextIsRepairedFromThePrivateKey) {
  MemoryStorage storage;
  QByteArray jwk;
  {
    KECDSACrypto made;
    ASSERT_TRUE(made.init(&storage, kPass));
    jwk = made.getJWKPublicKey();
  }
  const QByteArray rightPublic = storage.publicKey;
  for (const QByteArray& wrong : {QByteArray(), otherKeyPem()}) {
    storage.publicKey = wrong;
    const int imports = storage.imports;
    KECDSACrypto loaded;
    ASSERT_TRUE(loaded.init(&storage, kPass));
    EXPECT_EQ(loaded.getJWKPublicKey(), jwk);
    EXPECT_EQ(storage.publicKey, rightPublic);
    EXPECT_EQ(storage.imports, imports + 1);
  }
}

TEST(KECDSACrypto, APrivateKeyThatNoLongerReadsIsReplaced) {
  struct Case {
    const char* name;
    QByteArray pass;
    QByteArray privateText;  // empty: as stored
  };
  const Case cases[] = {{"another pass phrase", "another pass phrase", {}},
                        {"damaged text", kPass, "-----BEGIN EC PRIVATE KEY-----\nbroken\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStorage storage;
    QByteArray before;
    {
      KECDSACrypto made;
      ASSERT_TRUE(made.init(&storage, kPass));
      before = made.getJWKPublicKey();
    }
    if (!c.privateText.isEmpty()) storage.privateKey = c.privateText;
    KECDSACrypto healed;
    ASSERT_TRUE(healed.init(&storage, c.pass));
    EXPECT_EQ(healed.getErrorString(), "convert privkey failed");
    EXPECT_NE(healed.getJWKPublicKey(), before);
    EXPECT_EQ(storage.imports, 2);
  }
}

TEST(KECDSACrypto, InitFailuresLeaveTheObjectUnusable) {
  struct Case {
    const char* name;
    bool readOnly, refuseImport;
    const char* error;
  };
  const Case cases[] = {{"read-only store", true, false, "keyStroge is read only"},
                        {"store refuses the pair", false, true, "importKeyPair failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStorage storage;
    storage.readOnly = c.readOnly;
    storage.refuseImport = c.refuseImport;
    KECDSACrypto crypto;
    EXPECT_FALSE(crypto.init(&storage, kPass));
    EXPECT_EQ(crypto.getErrorString(), c.error);
    QByteArray signature;
    EXPECT_FALSE(crypto.sign("data", signature));
    EXPECT_EQ(crypto.getErrorString(), "not init");
  }
  // A null store: false, no text.
  KECDSACrypto none;
  EXPECT_FALSE(none.init(nullptr, kPass));
  EXPECT_EQ(none.getErrorString(), "");
  // No pass phrase: the private key cannot be written.
  MemoryStorage storage;
  KECDSACrypto noPass;
  EXPECT_FALSE(noPass.init(&storage, QByteArray()));
  EXPECT_EQ(noPass.getErrorString(), "convert failed");
}

TEST(KECDSACrypto, JwkCoordinatesKeepTheirMinimalLength) {
  // About one key in 256 has an x coordinate whose top byte is zero.
  for (int i = 0; i < 20000; ++i) {
    EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    ASSERT_EQ(EC_KEY_generate_key(key), 1);
    BIGNUM* x = BN_new();
    EC_POINT_get_affine_coordinates_GFp(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), x, nullptr, nullptr);
    const int bytes = BN_num_bytes(x);
    BN_free(x);
    if (bytes == 32) {
      EC_KEY_free(key);
      continue;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_EC_PUBKEY(bio, key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    const QByteArray pem(data, static_cast<int>(n));
    BIO_free(bio);
    EC_KEY_free(key);
    QByteArray json;
    ASSERT_TRUE(internal::convertPublicKeyToJWK(pem, json));
    EXPECT_EQ(fromUrl(QJsonDocument::fromJson(json).object().value("x").toString().toUtf8()).size(), bytes);
    return;
  }
  FAIL() << "no key with a short coordinate";
}

TEST(GeneratePKCEParam, VerifierAndItsS256Challenge) {
  const QRegularExpression hex("^[0-9a-f]+$");
  QSet<QString> verifiers;
  for (int i = 0; i < 50; ++i) {
    QString verifier, challenge;
    ASSERT_TRUE(utility::generatePKCEParam(verifier, challenge));
    EXPECT_GE(verifier.size(), 43);
    EXPECT_LE(verifier.size(), 128);
    EXPECT_TRUE(hex.match(verifier).hasMatch()) << verifier.toStdString();
    EXPECT_EQ(challenge.size(), 43);
    EXPECT_EQ(challenge.toLatin1(), QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    verifiers.insert(verifier);
  }
  EXPECT_EQ(verifiers.size(), 50);
}

}  // namespace
}  // namespace acctsdk
