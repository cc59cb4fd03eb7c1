#include "gatelite/linux/rsa_crypto_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "gatelite/linux/enhance_crypt.h"
#include "gatelite/linux/key_storage_linux.h"
#include "gatelite/src/base64url.h"
#include "gatelite/src/crypto_provider.h"
#include "gatelite/src/log.h"

#ifndef GATELITE_AES_KEY_SEED_BYTES
#error "GATELITE_AES_KEY_SEED_BYTES (the build's seed of the key-file key) is not defined"
#endif
#ifndef GATELITE_RSA_STORAGE_NAME_SCRAMBLED
#error "GATELITE_RSA_STORAGE_NAME_SCRAMBLED (the build's storage name) is not defined"
#endif

namespace gatelite {
namespace {

constexpr int kRsaBits = 4096;
constexpr size_t kAesKeyLength = 32;

// The storage name is kept scrambled: byte i is the name's byte xor (0xA5 + 7 i) mod 256.
constexpr unsigned char kScrambledStorageName[] = {GATELITE_RSA_STORAGE_NAME_SCRAMBLED};
static_assert(sizeof kScrambledStorageName == 49, "the storage name has 49 characters");

constexpr char kAesKeySeed[] = {GATELITE_AES_KEY_SEED_BYTES};
static_assert(sizeof kAesKeySeed == 9, "the seed has 9 characters");

StdString restoreStorageName() {
  StdString name(sizeof kScrambledStorageName, '\0');
  for (size_t i = 0; i < sizeof kScrambledStorageName; ++i) {
    name[i] = static_cast<char>(kScrambledStorageName[i] ^ static_cast<unsigned char>((0xA5 + 7 * i) & 0xFF));
  }
  return name;
}

// openForReading: 0 when the file opens, else the errno of the attempt.
int openForReading(const StdString& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == 0 ? EIO : errno;
  ::close(fd);
  return 0;
}

}  // namespace

KRSACryptoLinux* KRSACryptoLinux::create(const StdString& storageName) {
  auto* crypto = new KRSACryptoLinux();
  crypto->m_initialized = true;
  if (!crypto->setUp(storageName)) {
    delete crypto;
    return nullptr;
  }
  logInfo("create", "create KRSACryptoLinux success");
  return crypto;
}

bool KRSACryptoLinux::init(const StdString& storageName) {
  if (m_initialized) return true;
  m_initialized = true;
  if (setUp(storageName)) return true;
  uninit();
  return false;
}

bool KRSACryptoLinux::setUp(const StdString& storageName) {
  if (!initRsaStorageFilePaths(storageName)) return false;
  switch (loadKeyPair()) {
    case Load::Loaded:
      return true;
    case Load::Missing:
      return generateKeyPair();
    case Load::Unreadable:
      // The pair may still be good (a passing lack of descriptors, a permission to mend): making a
      // new one would lose every text protected by it.
      return false;
  }
  return false;
}

void KRSACryptoLinux::uninit() {
  if (!m_initialized) return;
  m_aesKey.wipe();
  m_enhanceCrypt = nullptr;
  m_initialized = false;
  m_pubKeyPath.wipe();
  m_priKeyPath.wipe();
}

bool KRSACryptoLinux::initRsaStorageFilePaths(const StdString& storageName) {
  KEnhanceCrypt& crypt = KEnhanceCrypt::instance();
  m_enhanceCrypt = &crypt;
  const StdString code = crypt.generateDeviceCode(storageName);
  if (code.empty()) {
    logWarning("initRsaStorageFilePaths", "generate device code failed");
    return false;
  }
  const StdString stem = crypt.getHomePath() + "/" + crypt.getDataFolder() + "/" + code;
  m_pubKeyPath = stem + "_pub.pem";
  m_priKeyPath = stem + "_pri.pem";
  return true;
}

KRSACryptoLinux::Load KRSACryptoLinux::loadKeyPair() {
  if (m_pubKeyPath.empty() || m_priKeyPath.empty()) {
    logWarning("loadKeyPair", "file path is empty");
    return Load::Unreadable;
  }
  const int pub = openForReading(m_pubKeyPath);
  const int pri = openForReading(m_priKeyPath);
  if (pub == 0 && pri == 0) return Load::Loaded;
  logWarning("loadKeyPair", "open file failed");
  // Only a missing file means there is no pair: then both go and a new pair is made.
  if ((pub != 0 && pub != ENOENT) || (pri != 0 && pri != ENOENT)) return Load::Unreadable;
  std::remove(m_pubKeyPath.c_str());
  std::remove(m_priKeyPath.c_str());
  return Load::Missing;
}

bool KRSACryptoLinux::generateKeyPair() {
  if (m_enhanceCrypt == nullptr) {
    logWarning("generateKeyPair", "get enhanced crypt failed");
    return false;
  }
  StdString aesKey = getAesKey();
  if (aesKey.empty()) {
    logWarning("generateKeyPair", "get aes key failed");
    return false;
  }
  StdString encryptedPublic;
  StdString encryptedPrivate;
  if (!m_enhanceCrypt->generateEncryptedKeyPair(kRsaBits, encryptedPublic, encryptedPrivate, aesKey)) {
    logWarning("generateKeyPair", "generate rsa key pair failed");
    return false;
  }
  if (!internal::saveKeyFile("saveToFile", "", m_pubKeyPath, encryptedPublic)) return false;
  return internal::saveKeyFile("saveToFile", "", m_priKeyPath, encryptedPrivate);
}

StdString KRSACryptoLinux::getAesKey() {
  if (m_aesKey.empty()) {
    if (m_enhanceCrypt == nullptr) return "";
    m_aesKey = internal::keyFileKey(*m_enhanceCrypt);
  }
  return m_aesKey;
}

bool KRSACryptoLinux::encryt(const StdString& input, StdString& output) {
  if (!m_initialized) {
    logWarning("encryt", "check env failed");
    m_errorString = "check env failed";
    return false;
  }
  bool ok = false;
  if (m_enhanceCrypt == nullptr) {
    logWarning("encrytInternal", "get enhanced crypt failed");
  } else {
    StdString raw;
    if (!m_enhanceCrypt->encryptWithPublicKeyFile(input, m_pubKeyPath, getAesKey(), raw)) {
      logWarning("encrytInternal", "rsa encrypt failed");
    } else {
      output = toBase64Url(StdByteArray(raw));
      ok = true;
    }
  }
  m_errorString = ok ? "success" : "encry failed";
  return ok;
}

bool KRSACryptoLinux::decryt(const StdString& input, StdString& output) {
  if (!m_initialized) {
    logWarning("decryt", "check env failed");
    m_errorString = "check env failed";
    return false;
  }
  bool ok = false;
  if (m_enhanceCrypt == nullptr) {
    logWarning("decrytInternal", "get enhanced crypt failed");
  } else {
    const StdByteArray blocks = fromBase64Url(input);
    if (!m_enhanceCrypt->decryptWithPrivateKeyFile(blocks.text(), m_priKeyPath, getAesKey(), output)) {
      logWarning("decrytInternal", "rsa decrypt failed");
    } else {
      ok = true;
    }
  }
  m_errorString = ok ? "success" : "decry failed";
  return ok;
}

namespace internal {
StdString keyFileKey(IKEnhancedCrypt& crypt) {
  StdString code = crypt.generateDeviceCode(StdString(kAesKeySeed, sizeof kAesKeySeed));
  code.resize(kAesKeyLength, '0');
  return code;
}
}  // namespace internal

KRSACryptoLinux* createDeviceRSACrypto() {
  StdString name = restoreStorageName();
  KRSACryptoLinux* crypto = KRSACryptoLinux::create(name);
  name.wipe();
  return crypto;
}

namespace platform {
IRSACrypto* createRSACrypto() { return createDeviceRSACrypto(); }
}  // namespace platform

}  // namespace gatelite
