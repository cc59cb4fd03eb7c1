#include "gatelite/mac/rsa_crypto_mac.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "gatelite/mac/mac_platform.h"
#include "gatelite/mac/plist.h"
#include "gatelite/src/base64url.h"
#include "gatelite/src/log.h"
#include "gatelite/src/rsa_common.h"

namespace gatelite {
namespace {

constexpr const char* kPubEntry = "rsa_pub";
constexpr const char* kPriEntry = "rsa_pri";
constexpr const char* kPkcs1PublicBegin = "-----BEGIN RSA PUBLIC KEY-----";

// keyBio is a read-only memory BIO over a key text up to its terminating zero.
BIO* keyBio(const StdString& key) {
  return BIO_new_mem_buf(key.c_str(), static_cast<int>(std::strlen(key.c_str())));
}

}  // namespace

namespace internal {

bool rsaPriEncrypt(const StdString& input, StdString& blocks, const StdString& privateKeyPem) {
  if (input.empty()) {
    logWarning("rsaPriEncrypt", "strInput is empty");
    return false;
  }
  if (privateKeyPem.empty()) {
    logWarning("rsaPriEncrypt", "strKey is empty");
    return false;
  }
  BIO* bio = keyBio(privateKeyPem);
  RSA* rsa = bio != nullptr ? PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (rsa == nullptr) {
    logWarning("rsaPriEncrypt", "PEM_read_bio_RSAPrivateKey failed");
    return false;
  }
  const size_t k = static_cast<size_t>(RSA_size(rsa));
  const int result = applyRsaBlocks(
      input, k - 11, k,
      [rsa](int n, const unsigned char* from, unsigned char* to) {
        return RSA_private_encrypt(n, from, to, rsa, RSA_PKCS1_PADDING);
      },
      blocks);
  const bool ok = result == 1;
  if (!ok) logWarning("rsaPriEncrypt", "RSA_private_encrypt failed, error code: " + std::to_string(result));
  RSA_free(rsa);
  return ok;
}

bool rsaPubDecrypt(const StdString& blocks, StdString& output, const StdString& publicKeyPem) {
  if (blocks.empty()) {
    logWarning("rsaPubDecrypt", "strInput is empty");
    return false;
  }
  if (publicKeyPem.empty()) {
    logWarning("rsaPubDecrypt", "strKey is empty");
    return false;
  }
  BIO* bio = keyBio(publicKeyPem);
  RSA* rsa = nullptr;
  if (bio != nullptr) {
    rsa = publicKeyPem.find(kPkcs1PublicBegin) != std::string::npos
              ? PEM_read_bio_RSAPublicKey(bio, nullptr, nullptr, nullptr)
              : PEM_read_bio_RSA_PUBKEY(bio, nullptr, nullptr, nullptr);
  }
  BIO_free(bio);
  if (rsa == nullptr) {
    logWarning("rsaPubDecrypt", "PEM_read_bio_RSA_PUBKEY failed");
    return false;
  }
  const size_t k = static_cast<size_t>(RSA_size(rsa));
  const int result = applyRsaBlocks(
      blocks, k, k,
      [rsa](int n, const unsigned char* from, unsigned char* to) {
        return RSA_public_decrypt(n, from, to, rsa, RSA_PKCS1_PADDING);
      },
      output);
  const bool ok = result == 1;
  if (!ok) logWarning("rsaPubDecrypt", "RSA_public_decrypt failed, error code: " + std::to_string(result));
  RSA_free(rsa);
  return ok;
}

}  // namespace internal

StdString getAbstoragePlistPath() { return homePlistPath("Library/StorageAccess", "abstorage.plist"); }

KRSACryptoMac* KRSACryptoMac::create() {
  auto* crypto = new KRSACryptoMac();
  if (!crypto->init()) {
    delete crypto;
    return nullptr;
  }
  logInfo("create", "create KRSACryptoMac success");
  return crypto;
}

bool KRSACryptoMac::init() {
  if (m_initialized) return true;
  m_initialized = true;
  if (loadKeyPair() || generateKeyPair()) return true;
  uninit();
  return false;
}

void KRSACryptoMac::uninit() {
  if (!m_initialized) return;
  m_initialized = false;
  m_privRSAKey.wipe();
  m_pubRSAKey.wipe();
}

bool KRSACryptoMac::loadKeyPair() {
  const std::map<StdString, StdString> entries = readPlist(getAbstoragePlistPath());
  if (entries.empty()) {
    logWarning("loadKeyPair", "read from plist failed");
    return false;
  }
  const auto pub = entries.find(kPubEntry);
  const auto pri = entries.find(kPriEntry);
  const StdByteArray pubBytes = fromBase64Url(pub == entries.end() ? StdString() : pub->second);
  const StdByteArray priBytes = fromBase64Url(pri == entries.end() ? StdString() : pri->second);
  if (pubBytes.empty() || priBytes.empty()) {
    logWarning("loadKeyPair", "pubValue/priValue is empty");
    return false;
  }
  m_pubRSAKey = pubBytes.text();
  m_privRSAKey = priBytes.text();
  return true;
}

bool KRSACryptoMac::generateKeyPair() {
  if (!generateRsaPemPair(2048, false, m_privRSAKey, m_pubRSAKey) || m_privRSAKey.empty() ||
      m_pubRSAKey.empty()) {
    logWarning("generateKeyPair", "generateRSAKey failed");
    return false;
  }
  const std::map<StdString, StdString> entries{{kPubEntry, toBase64Url(StdByteArray(m_pubRSAKey))},
                                               {kPriEntry, toBase64Url(StdByteArray(m_privRSAKey))}};
  return writePlist(getAbstoragePlistPath(), entries);
}

bool KRSACryptoMac::encryt(const StdString& input, StdString& output) {
  if (!m_initialized) {
    logWarning("encryt", "check env failed");
    m_errorString = "check env failed";
    return false;
  }
  if (!encrytInternal(input, output)) {
    m_errorString = "encry failed";
    return false;
  }
  m_errorString = "success";
  return true;
}

bool KRSACryptoMac::decryt(const StdString& input, StdString& output) {
  if (!m_initialized) {
    logWarning("decryt", "check env failed");
    m_errorString = "check env failed";
    return false;
  }
  if (!decrytInternal(input, output)) {
    m_errorString = "decry failed";
    return false;
  }
  m_errorString = "success";
  return true;
}

bool KRSACryptoMac::encrytInternal(const StdString& input, StdString& output) {
  if (m_privRSAKey.empty()) {
    logWarning("encrytInternal", "m_privRSAKey is empty");
    return false;
  }
  StdString blocks;
  if (!internal::rsaPriEncrypt(input, blocks, m_privRSAKey)) return false;
  output = toBase64Url(StdByteArray(blocks));
  return true;
}

bool KRSACryptoMac::decrytInternal(const StdString& input, StdString& output) {
  if (m_pubRSAKey.empty()) {
    logWarning("decrytInternal", "m_pubRSAKey is empty");
    return false;
  }
  const StdByteArray blocks = fromBase64Url(input);
  return internal::rsaPubDecrypt(blocks.text(), output, m_pubRSAKey);
}

}  // namespace gatelite
