#include "tallylite/common/account/crypto/ecdsa_crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QThread>
#include <QtCore/QUuid>
#include <cstring>
#include <random>

namespace acctsdk {

namespace {

QByteArray base64Url(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray fromBase64Url(const QByteArray& text) { return QByteArray::fromBase64(text, QByteArray::Base64UrlEncoding); }

QByteArray sha256(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256); }

// passwordCallback hands OpenSSL the pass phrase (user data); 0, a failure to OpenSSL, when there is
// none or it does not fit.
int passwordCallback(char* buffer, int size, int, void* userData) {
  const auto* passPhrase = static_cast<const QByteArray*>(userData);
  if (passPhrase == nullptr || passPhrase->isEmpty() || passPhrase->size() >= size) return 0;
  std::memcpy(buffer, passPhrase->constData(), static_cast<size_t>(passPhrase->size()));
  return passPhrase->size();
}

QByteArray bioContent(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? QByteArray(data, static_cast<int>(length)) : QByteArray();
}

QByteArray convertECKeyToPubKey(EC_KEY* key) {
  if (key == nullptr || EC_KEY_get0_public_key(key) == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  QByteArray text;
  if (PEM_write_bio_EC_PUBKEY(bio, key) == 1) text = bioContent(bio);
  BIO_free(bio);
  return text;
}

// convertBNtoQByteArray writes number big-endian in its minimal length.
bool convertBNtoQByteArray(const BIGNUM* number, QByteArray& bytes) {
  if (number == nullptr || BN_num_bits(number) == 0) return false;
  bytes.resize(BN_num_bytes(number));
  return BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data())) > 0;
}

bool verifyInternal(const QByteArray& digest, const QByteArray& signature, EC_KEY* key) {
  if (digest.isEmpty() || signature.size() < 2 || key == nullptr) return false;
  const int half = signature.size() / 2;
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.constData()), half, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.constData()) + half, half, nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (r == nullptr || s == nullptr || sig == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  const int ok = ECDSA_do_verify(reinterpret_cast<const unsigned char*>(digest.constData()), digest.size(), sig, key);
  ECDSA_SIG_free(sig);
  return ok == 1;
}

}  // namespace

bool internal::convertPublicKeyToJWK(const QByteArray& publicPem, QByteArray& json) {
  BIO* bio = BIO_new_mem_buf(publicPem.constData(), publicPem.size());
  if (bio == nullptr) return false;
  EC_KEY* key = PEM_read_bio_EC_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  bool ok = false;
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* point = EC_KEY_get0_public_key(key);
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  QByteArray xBytes, yBytes;
  if (group != nullptr && point != nullptr && x != nullptr && y != nullptr &&
      EC_POINT_get_affine_coordinates_GFp(group, point, x, y, nullptr) == 1 && convertBNtoQByteArray(x, xBytes) &&
      convertBNtoQByteArray(y, yBytes)) {
    json = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + base64Url(xBytes) + "\",\"y\":\"" + base64Url(yBytes) +
           "\"}";
    ok = true;
  }
  BN_free(x);
  BN_free(y);
  EC_KEY_free(key);
  return ok;
}

KECDSACrypto::KECDSACrypto() = default;

KECDSACrypto::~KECDSACrypto() { KECDSACrypto::uninit(); }

bool KECDSACrypto::init(const QString&) { return false; }

bool KECDSACrypto::init(IStorageContainer* storage, const QByteArray& passPhrase) {
  if (storage == nullptr || m_initialized) return false;
  m_initialized = true;
  m_threadId = QThread::currentThreadId();
  if (loadKeyPair(storage, passPhrase) || generateKeyPair(storage, passPhrase)) return true;
  uninit();
  return false;
}

void KECDSACrypto::uninit() {
  if (!m_initialized) return;
  m_initialized = false;
  EC_KEY_free(m_ecKey);
  m_ecKey = nullptr;
}

bool KECDSACrypto::loadKeyPair(IStorageContainer* storage, const QByteArray& passPhrase) {
  if (storage == nullptr) {
    setError("keyStroge is nullptr");
    return false;
  }
  QByteArray publicText, privateText;
  if (!storage->exportKeyPair(publicText, privateText)) {
    setError("exportKeyPair failed");
    return false;
  }
  if (privateText.isEmpty()) {
    setError("pubkey or privkey not found");
    return false;
  }
  // The text up to its first zero byte.
  const QByteArray pem(privateText.constData());
  BIO* bio = BIO_new_mem_buf(pem.constData(), pem.size());
  EC_KEY* key = bio ? PEM_read_bio_ECPrivateKey(bio, nullptr, passwordCallback, const_cast<QByteArray*>(&passPhrase))
                    : nullptr;
  BIO_free(bio);
  if (key == nullptr) {
    setError("convert privkey failed");
    return false;
  }
  EC_KEY_free(m_ecKey);
  m_ecKey = key;
  const QByteArray derived = convertECKeyToPubKey(m_ecKey);
  if (derived != publicText) {
    publicText = derived;
    (void)storage->importKeyPair(publicText, privateText);
  }
  return keepJWK(publicText);
}

bool KECDSACrypto::keepJWK(const QByteArray& publicText) {
  QByteArray json;
  if (!internal::convertPublicKeyToJWK(publicText, json)) {
    setError("convert to jwk failed");
    return false;
  }
  m_jwk = base64Url(json);
  return true;
}

bool KECDSACrypto::generateKeyPair(IStorageContainer* storage, const QByteArray& passPhrase) {
  if (storage == nullptr) {
    setError("keyStroge is nullptr");
    return false;
  }
  if (storage->isReadOnly()) {
    setError("keyStroge is read only");
    return false;
  }
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  if (key == nullptr || EC_KEY_generate_key(key) != 1) {
    EC_KEY_free(key);
    EC_KEY_free(m_ecKey);
    m_ecKey = nullptr;
    setError("generate failed");
    return false;
  }
  EC_KEY_free(m_ecKey);
  m_ecKey = key;
  const QByteArray publicText = convertECKeyToPubKey(m_ecKey);
  QByteArray privateText;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    if (PEM_write_bio_ECPrivateKey(bio, m_ecKey, EVP_aes_256_cbc(), nullptr, 0, passwordCallback,
                                   const_cast<QByteArray*>(&passPhrase)) == 1) {
      privateText = bioContent(bio);
    }
    BIO_free(bio);
  }
  if (publicText.isEmpty() || privateText.isEmpty()) {
    setError("convert failed");
    return false;
  }
  if (!storage->importKeyPair(publicText, privateText)) {
    setError("importKeyPair failed");
    return false;
  }
  return keepJWK(publicText);
}

bool KECDSACrypto::checkEnv() {
  if (!m_initialized) {
    setError("not init");
    return false;
  }
  if (QThread::currentThreadId() != m_threadId) {
    setError("need to switch thread environment");
    return false;
  }
  return true;
}

bool KECDSACrypto::signInternal(const QByteArray& digest, QByteArray& raw) {
  ECDSA_SIG* sig =
      ECDSA_do_sign(reinterpret_cast<const unsigned char*>(digest.constData()), digest.size(), m_ecKey);
  if (sig == nullptr) {
    setError("ecSig is nullptr");
    return false;
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  QByteArray rBytes, sBytes;
  const bool converted = convertBNtoQByteArray(r, rBytes) && convertBNtoQByteArray(s, sBytes);
  ECDSA_SIG_free(sig);
  if (!converted) {
    setError("convertBNtoQByteArray failed");
    return false;
  }
  raw = QByteArray(32 - rBytes.size(), '\0') + rBytes + QByteArray(32 - sBytes.size(), '\0') + sBytes;
  return true;
}

bool KECDSACrypto::sign(const QByteArray& data, QByteArray& signature) {
  if (!checkEnv()) return false;
  QByteArray raw;
  if (!signInternal(sha256(data), raw)) return false;
  signature = base64Url(raw);
  return true;
}

bool KECDSACrypto::verify(const QByteArray& data, const QByteArray& signature) {
  if (!checkEnv()) return false;
  if (!verifyInternal(sha256(data), fromBase64Url(signature), m_ecKey)) {
    setError("verify failed");
    return false;
  }
  return true;
}

bool KECDSACrypto::verifyWithPublicKey(const QByteArray& publicKey, const QByteArray& data,
                                       const QByteArray& signature) {
  if (!checkEnv()) return false;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromBase64(publicKey));
  if (!doc.isObject()) return false;
  const QJsonObject jwk = doc.object();
  const QByteArray x = fromBase64Url(jwk.value(QStringLiteral("x")).toString().toUtf8());
  const QByteArray y = fromBase64Url(jwk.value(QStringLiteral("y")).toString().toUtf8());
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  const EC_GROUP* group = key ? EC_KEY_get0_group(key) : nullptr;
  EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
  BIGNUM* bx = BN_bin2bn(reinterpret_cast<const unsigned char*>(x.constData()), x.size(), nullptr);
  BIGNUM* by = BN_bin2bn(reinterpret_cast<const unsigned char*>(y.constData()), y.size(), nullptr);
  bool ok = false;
  if (point != nullptr && bx != nullptr && by != nullptr &&
      EC_POINT_set_affine_coordinates_GFp(group, point, bx, by, nullptr) == 1 &&
      EC_KEY_set_public_key(key, point) == 1) {
    ok = verifyInternal(sha256(data), fromBase64Url(signature), key);
  }
  BN_free(bx);
  BN_free(by);
  EC_POINT_free(point);
  EC_KEY_free(key);
  return ok;
}

bool utility::generatePKCEParam(QString& codeVerifier, QString& codeChallenge) {
  // The thread's own sequence, seeded again at every call with the millisecond of the time.
  thread_local std::minstd_rand sequence;
  sequence.seed(static_cast<unsigned>(QDateTime::currentDateTime().time().msec()) + 1u);
  const int length = 43 + static_cast<int>(sequence() % 86);
  QString verifier;
  while (verifier.size() < length) verifier += QUuid::createUuid().toString(QUuid::Id128);
  verifier.truncate(length);
  if (verifier.isEmpty()) return false;
  codeVerifier = verifier;
  codeChallenge = QString::fromLatin1(base64Url(sha256(verifier.toUtf8())));
  return !codeChallenge.isEmpty();
}

}  // namespace acctsdk
