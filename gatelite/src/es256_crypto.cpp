#include "gatelite/src/es256_crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstring>

#include "gatelite/src/base64url.h"
#include "gatelite/src/log.h"

namespace gatelite {

ICrypto::~ICrypto() = default;

namespace {

constexpr const char* kKeyName = "ES256";

// The passphrase callback of the PEM routines: u is the passphrase; 0 (failure) when it is empty or
// does not fit.
int pemPassphraseCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* passphrase = static_cast<const StdString*>(u);
  if (passphrase == nullptr || passphrase->empty()) return 0;
  if (passphrase->size() >= static_cast<size_t>(size)) return 0;
  std::memcpy(buf, passphrase->data(), passphrase->size());
  return static_cast<int>(passphrase->size());
}

// bioText is the whole content of a memory BIO.
bool bioText(BIO* bio, StdString& out) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return false;
  out.assign(data, static_cast<size_t>(n));
  return true;
}

StdByteArray sha256Digest(const StdString& data) {
  StdByteArray digest(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

bool convertBNtoByteArray(const BIGNUM* bn, StdByteArray& out) {
  if (bn == nullptr) {
    logError("convertBNtoByteArray", "bn is nullptr");
    return false;
  }
  const int len = BN_num_bytes(bn);
  if (len <= 0) {
    logError("convertBNtoByteArray", "bnLen <= 0");
    return false;
  }
  out = StdByteArray(static_cast<size_t>(len));
  BN_bn2bin(bn, out.data());
  return true;
}

bool convertSIGtoByteArray(const ECDSA_SIG* sig, StdByteArray& out) {
  if (sig == nullptr) {
    logError("convertSIGtoByteArray", "sig is nullptr");
    return false;
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  if (r == nullptr || s == nullptr) {
    logError("convertSIGtoByteArray", "ECDSA_SIG_get0 failed");
    return false;
  }
  const int rBits = BN_num_bits(r);
  const int sBits = BN_num_bits(s);
  if (rBits <= 0 || sBits <= 0) {
    logError("convertSIGtoByteArray", "BN_num_bytes failed");
    return false;
  }
  if (rBits > 256 || sBits > 256) {
    logError("convertSIGtoByteArray", "rLen/sLen error");
    return false;
  }
  out = StdByteArray(64);
  BN_bn2binpad(r, out.data(), 32);
  BN_bn2binpad(s, out.data() + 32, 32);
  return true;
}

// publicKeyMatches tells whether the public PEM text holds the public point of key.
bool publicKeyMatches(const StdString& publicKey, const EC_KEY* key) {
  BIO* bio = BIO_new_mem_buf(publicKey.data(), static_cast<int>(publicKey.size()));
  if (bio == nullptr) return false;
  EC_KEY* stored = PEM_read_bio_EC_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (stored == nullptr) return false;
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* a = EC_KEY_get0_public_key(key);
  const EC_POINT* b = EC_KEY_get0_public_key(stored);
  const bool same = group != nullptr && a != nullptr && b != nullptr &&
                    EC_GROUP_cmp(group, EC_KEY_get0_group(stored), nullptr) == 0 &&
                    EC_POINT_cmp(group, a, b, nullptr) == 0;
  EC_KEY_free(stored);
  return same;
}

// ensurePublicPoint gives key its public point when its text carried only the private number.
bool ensurePublicPoint(EC_KEY* key) {
  if (EC_KEY_get0_public_key(key) != nullptr) return true;
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const BIGNUM* priv = EC_KEY_get0_private_key(key);
  if (group == nullptr || priv == nullptr) return false;
  EC_POINT* point = EC_POINT_new(group);
  const bool ok = point != nullptr && EC_POINT_mul(group, point, priv, nullptr, nullptr, nullptr) == 1 &&
                  EC_KEY_set_public_key(key, point) == 1;
  EC_POINT_free(point);
  return ok;
}

EC_KEY* generateECKeyPair() {
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  if (key == nullptr) {
    logError("generateECKeyPair", "ecKey is nullptr");
    return nullptr;
  }
  if (EC_KEY_generate_key(key) != 1) {
    EC_KEY_free(key);
    logError("generateECKeyPair", "EC_KEY_generate_key failed");
    return nullptr;
  }
  return key;
}

}  // namespace

namespace internal {

EC_KEY* convertPrivKeyToECKey(const StdString& privateKey, const StdString& passphrase) {
  BIO* bio = BIO_new_mem_buf(privateKey.data(), static_cast<int>(privateKey.size()));
  if (bio == nullptr) {
    logError("convertPrivKeyToECKey", "bio is nullptr");
    return nullptr;
  }
  EC_KEY* key =
      PEM_read_bio_ECPrivateKey(bio, nullptr, pemPassphraseCallback, const_cast<StdString*>(&passphrase));
  BIO_free(bio);
  if (key == nullptr) {
    logError("convertPrivKeyToECKey", "ecKey is nullptr");
    return nullptr;
  }
  return key;
}

bool convertPublicKeyToJWK(const StdString& publicKey, StdString& jwk) {
  BIO* bio = BIO_new_mem_buf(publicKey.data(), static_cast<int>(publicKey.size()));
  if (bio == nullptr) {
    logError("convertPublicKeyToJWK", "bio is nullptr");
    return false;
  }
  EC_KEY* key = PEM_read_bio_EC_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    logError("convertPublicKeyToJWK", "ecKey is nullptr");
    return false;
  }
  bool ok = false;
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* point = EC_KEY_get0_public_key(key);
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  StdByteArray xBytes;
  StdByteArray yBytes;
  if (group == nullptr || point == nullptr) {
    logError("convertPublicKeyToJWK", "ecGroup or ecPoint is nullptr");
  } else if ((x = BN_new()) == nullptr || (y = BN_new()) == nullptr) {
    logError("convertPublicKeyToJWK", "BIGNUM x or y is nullptr");
  } else if (EC_POINT_get_affine_coordinates_GFp(group, point, x, y, nullptr) != 1) {
    logError("convertPublicKeyToJWK", "EC_POINT_get_affine_coordinates_GFp failed");
  } else if (convertBNtoByteArray(x, xBytes) && convertBNtoByteArray(y, yBytes)) {
    StdString text = "{\"kty\":\"EC\",\"crv\":\"P-256\",\"x\":\"";
    text += toBase64Url(xBytes);
    text += "\",\"y\":\"";
    text += toBase64Url(yBytes);
    text += "\"}";
    jwk = toBase64Url(StdByteArray(text));
    ok = true;
  }
  BN_free(x);
  BN_free(y);
  EC_KEY_free(key);
  return ok;
}

bool convertECKeyToPubKey(EC_KEY* key, StdString& publicKey) {
  if (key == nullptr) {
    logError("convertECKeyToPubKey", "ecKey is nullptr");
    return false;
  }
  if (EC_KEY_get0_public_key(key) == nullptr) {
    logError("convertECKeyToPubKey", "pubkey is nullptr");
    return false;
  }
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    logError("convertECKeyToPubKey", "bio is nullptr");
    return false;
  }
  bool ok = false;
  if (PEM_write_bio_EC_PUBKEY(bio, key) != 1) {
    logError("convertECKeyToPubKey", "PEM_write_bio_EC_PUBKEY failed");
  } else if (!bioText(bio, publicKey)) {
    logError("convertECKeyToPubKey", "BIO_get_mem_data failed");
  } else {
    ok = true;
  }
  BIO_free(bio);
  return ok;
}

bool convertECKeyToPrivKey(EC_KEY* key, const StdString& passphrase, StdString& privateKey) {
  if (key == nullptr) {
    logError("convertECKeyToPrivKey", "ecKey is nullptr");
    return false;
  }
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    logError("convertECKeyToPrivKey", "bio is nullptr");
    return false;
  }
  bool ok = false;
  if (PEM_write_bio_ECPrivateKey(bio, key, EVP_aes_256_cbc(), nullptr, 0, pemPassphraseCallback,
                                 const_cast<StdString*>(&passphrase)) != 1) {
    logError("convertECKeyToPrivKey", "PEM_write_bio_ECPrivateKey failed");
  } else if (!bioText(bio, privateKey)) {
    logError("convertECKeyToPrivKey", "privKeyData is nullptr");
  } else {
    ok = true;
  }
  BIO_free(bio);
  return ok;
}

}  // namespace internal

KES256Crypto* KES256Crypto::create(IKeyStorage* storage, const StdString& passphrase) {
  auto* crypto = new KES256Crypto();
  if (!crypto->init(storage, passphrase)) {
    delete crypto;
    return nullptr;
  }
  logInfo("create", "create ES256Crypto success");
  return crypto;
}

KES256Crypto::~KES256Crypto() {
  if (m_initialized) uninit();
  EC_KEY_free(m_ecKey);
}

bool KES256Crypto::init(IKeyStorage* storage, const StdString& passphrase) {
  if (storage == nullptr) {
    logError("init", "storage is nullptr");
    return false;
  }
  if (m_initialized) return false;
  m_initialized = true;
  if (loadKeyPair(storage, passphrase)) return true;
  if (generateKeyPair(storage, passphrase)) return true;
  uninit();
  return false;
}

void KES256Crypto::uninit() {
  if (!m_initialized) return;
  m_initialized = false;
  EC_KEY_free(m_ecKey);
  m_ecKey = nullptr;
}

bool KES256Crypto::loadKeyPair(IKeyStorage* storage, const StdString& passphrase) {
  if (storage == nullptr) {
    logError("loadKeyPair", "keyStroge is nullptr");
    return false;
  }
  StdString publicKey;
  StdString privateKey;
  if (!storage->exportKeyPair(kKeyName, publicKey, privateKey) || publicKey.empty() || privateKey.empty()) {
    return false;
  }
  EC_KEY* key = internal::convertPrivKeyToECKey(privateKey, passphrase);
  if (key == nullptr) return false;
  // The key handed out is the one signed with: the public text is made from the private key, and
  // a stored public text of another key (half of a pair written over) is replaced.
  StdString derived;
  if (!ensurePublicPoint(key) || !internal::convertECKeyToPubKey(key, derived)) {
    EC_KEY_free(key);
    return false;
  }
  if (!publicKeyMatches(publicKey, key)) {
    logWarning("loadKeyPair", "stored public key does not match the private key, stored again");
    if (!storage->importKeyPair(kKeyName, derived, privateKey)) {
      logWarning("loadKeyPair", "store public key failed");
    }
  }
  EC_KEY_free(m_ecKey);
  m_ecKey = key;
  return internal::convertPublicKeyToJWK(derived, m_jwk);
}

bool KES256Crypto::generateKeyPair(IKeyStorage* storage, const StdString& passphrase) {
  if (storage == nullptr) {
    logError("generateKeyPair", "keyStroge is nullptr");
    return false;
  }
  EC_KEY* key = generateECKeyPair();
  if (key == nullptr) return false;
  EC_KEY_free(m_ecKey);
  m_ecKey = key;
  StdString publicKey;
  StdString privateKey;
  if (!internal::convertECKeyToPubKey(m_ecKey, publicKey)) return false;
  if (!internal::convertECKeyToPrivKey(m_ecKey, passphrase, privateKey)) return false;
  if (!storage->importKeyPair(kKeyName, publicKey, privateKey)) return false;
  return internal::convertPublicKeyToJWK(publicKey, m_jwk);
}

bool KES256Crypto::sign(const StdString& data, StdString& signature) {
  if (!m_initialized) {
    logError("sign", "check env failed");
    m_errorString = "check env failed";
    return false;
  }
  if (!signInternal(data, signature)) {
    m_errorString = "sign failed";
    return false;
  }
  m_errorString = "success";
  return true;
}

bool KES256Crypto::verify(const StdString& data, const StdString& signature) {
  if (!m_initialized) {
    logError("verify", "check env failed");
    m_errorString = "check env failed";
    return false;
  }
  if (!verifyInternal(data, signature)) {
    m_errorString = "verify failed";
    return false;
  }
  m_errorString = "success";
  return true;
}

bool KES256Crypto::signInternal(const StdString& data, StdString& signature) {
  const StdByteArray digest = sha256Digest(data);
  ECDSA_SIG* sig = ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), m_ecKey);
  if (sig == nullptr) {
    logError("signInternal", "ecSig is nullptr");
    return false;
  }
  StdByteArray bytes;
  const bool ok = convertSIGtoByteArray(sig, bytes);
  ECDSA_SIG_free(sig);
  if (!ok) return false;
  signature = toBase64Url(bytes);
  return true;
}

bool KES256Crypto::verifyInternal(const StdString& data, const StdString& signature) {
  const StdByteArray digest = sha256Digest(data);
  const StdByteArray bytes = fromBase64Url(signature);
  const size_t half = bytes.size() / 2;
  BIGNUM* r = BN_bin2bn(bytes.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(bytes.data() + half, static_cast<int>(half), nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  int verified = -1;
  if (r != nullptr && s != nullptr && sig != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = nullptr;  // owned by sig now
    s = nullptr;
    verified = ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig, m_ecKey);
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  if (verified != 1) {
    logError("verifyInternal", "ECDSA_do_verify failed");
    return false;
  }
  return true;
}

}  // namespace gatelite
