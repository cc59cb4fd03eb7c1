#include "gatelite/src/crypto_provider.h"

#include "gatelite/src/es256_crypto.h"
#include "gatelite/src/files.h"
#include "gatelite/src/log.h"

#ifndef GATELITE_ES256_PASSPHRASE_TABLE
#error "GATELITE_ES256_PASSPHRASE_TABLE (the build's passphrase table) is not defined"
#endif

namespace gatelite {
namespace {

// The calling thread's crypto objects; deleted when the thread ends.
struct ThreadCrypto {
  IES256Crypto* es256 = nullptr;
  bool es256Asked = false;
  IRSACrypto* rsa = nullptr;
  bool rsaAsked = false;

  ~ThreadCrypto() {
    IES256Crypto* e = es256;
    es256 = nullptr;
    delete e;
    IRSACrypto* r = rsa;
    rsa = nullptr;
    delete r;
  }
};

thread_local ThreadCrypto threadCrypto;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

StdString buildES256Passphrase() {
  // The table holds the passphrase's bytes each mapped through the transform below, as hexadecimal
  // digits; the clear text exists only in this buffer and in the caller's StdString.
  static constexpr char kTable[] = GATELITE_ES256_PASSPHRASE_TABLE;
  constexpr size_t kLength = (sizeof kTable - 1) / 2;
  static_assert(kLength == 55, "the passphrase table holds 55 bytes");
  char buf[kLength];
  for (size_t i = 0; i < kLength; ++i) {
    const auto t = static_cast<unsigned char>(hexDigit(kTable[2 * i]) * 16 + hexDigit(kTable[2 * i + 1]));
    buf[i] = static_cast<char>(static_cast<unsigned char>((t ^ 0x5A) + 0x11));
  }
  StdString passphrase(buf, kLength);
  WipeBytes(buf, sizeof buf);
  return passphrase;
}

bool KKeyStorage::importKeyPair(const StdString& name, const StdString& publicKey,
                                const StdString& privateKey) {
  if (m_keyStorage == nullptr) {
    logWarning("importKeyPair", "m_keyStorage is nullptr");
    return false;
  }
  return m_keyStorage->importKeyPair(name, publicKey, privateKey);
}

bool KKeyStorage::exportKeyPair(const StdString& name, StdString& publicKey, StdString& privateKey) {
  if (m_keyStorage == nullptr) {
    logWarning("exportKeyPair", "m_keyStorage is nullptr");
    return false;
  }
  return m_keyStorage->exportKeyPair(name, publicKey, privateKey);
}

KCryptoProvider* KCryptoProvider::getInstance() {
  static KCryptoProvider provider;
  return &provider;
}

KCryptoProvider::KCryptoProvider() : m_storage(new KKeyStorage(platform::newKeyStorage())) {}

KCryptoProvider::~KCryptoProvider() { delete m_storage; }

IES256Crypto* KCryptoProvider::getES256Crypto() {
  if (threadCrypto.es256Asked) return threadCrypto.es256;
  // Loading or making the pair is one step for all threads and processes of the user: two first
  // uses at once would each make a pair, and one of them would sign with a key no longer stored.
  KeyUseLock lock(platform::keyUseLockPath());
  const StdString passphrase = buildES256Passphrase();
  threadCrypto.es256 = KES256Crypto::create(m_storage, passphrase);
  threadCrypto.es256Asked = true;
  return threadCrypto.es256;
}

IRSACrypto* KCryptoProvider::getRSACrypto() {
  if (threadCrypto.rsaAsked) return threadCrypto.rsa;
  KeyUseLock lock(platform::keyUseLockPath());
  threadCrypto.rsa = platform::createRSACrypto();
  threadCrypto.rsaAsked = true;
  return threadCrypto.rsa;
}

bool encryptWithRSACrypto(const StdString& input, StdString& output) {
  KCryptoProvider* provider = KCryptoProvider::getInstance();
  IRSACrypto* rsa = provider != nullptr ? provider->getRSACrypto() : nullptr;
  return rsa != nullptr && rsa->encryt(input, output);
}

bool decryptWithRSACrypto(const StdString& input, StdString& output) {
  KCryptoProvider* provider = KCryptoProvider::getInstance();
  IRSACrypto* rsa = provider != nullptr ? provider->getRSACrypto() : nullptr;
  return rsa != nullptr && rsa->decryt(input, output);
}

}  // namespace gatelite
