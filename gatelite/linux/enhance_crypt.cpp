#include "gatelite/linux/enhance_crypt.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "gatelite/linux/linux_sys_info.h"
#include "gatelite/src/files.h"
#include "gatelite/src/rsa_common.h"

namespace gatelite {
namespace {

constexpr size_t kIvBytes = 16;
constexpr size_t kAesKeyBytes = 32;
constexpr const char* kPkcs1PublicLabel = "-----BEGIN RSA PUBLIC KEY-----";

// pemBio is a memory BIO over a PEM text up to its first zero byte.
BIO* pemBio(const StdString& pem) {
  const size_t n = strnlen(pem.data(), pem.size());
  return BIO_new_mem_buf(pem.data(), static_cast<int>(n));
}

StdString randomAesKey() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, 61);
  StdString key;
  for (size_t i = 0; i < kAesKeyBytes; ++i) key.push_back(kAlphabet[pick(device)]);
  return key;
}

bool readKeyFile(const StdString& path, const StdString& aesKey, StdString& pem) {
  if (path.empty()) return false;
  std::optional<std::string> blob = readWholeFile(path);
  if (!blob) return false;
  const StdString content(*blob);
  WipeBytes(blob->data(), blob->size());
  return internal::aesCbcDecrypt(content, pem, aesKey);
}

}  // namespace

namespace internal {

bool generateRSAPemPair(int bits, StdString& privatePem, StdString& publicPem) {
  if (!generateRsaPemPair(bits, true, privatePem, publicPem)) return false;
  // The texts are kept with a terminating zero byte, which the key files hold too.
  privatePem.push_back('\0');
  publicPem.push_back('\0');
  return true;
}

bool aesCbcEncrypt(const StdString& plain, StdString& output, const StdString& key) {
  if (plain.empty() || key.size() < kAesKeyBytes) return false;
  output.wipe();
  unsigned char iv[kIvBytes];
  if (RAND_bytes(iv, sizeof iv) != 1) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  StdByteArray out(kIvBytes + plain.size() + kIvBytes);
  std::memcpy(out.data(), iv, kIvBytes);
  int n = 0;
  int tail = 0;
  const bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         iv) == 1 &&
      EVP_EncryptUpdate(ctx, out.data() + kIvBytes, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + kIvBytes + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return false;
  output.assign(reinterpret_cast<const char*>(out.data()), kIvBytes + static_cast<size_t>(n + tail));
  return true;
}

bool aesCbcDecrypt(const StdString& blob, StdString& output, const StdString& key) {
  // A blob without a whole block after its IV cannot come from aesCbcEncrypt.
  if (blob.size() < 2 * kIvBytes || key.size() < kAesKeyBytes) return false;
  output.wipe();
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  StdByteArray out(blob.size());
  int n = 0;
  int tail = 0;
  const bool ok = ctx != nullptr &&
                  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                                     reinterpret_cast<const unsigned char*>(key.data()), bytes) == 1 &&
                  EVP_DecryptUpdate(ctx, out.data(), &n, bytes + kIvBytes,
                                    static_cast<int>(blob.size() - kIvBytes)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return false;
  output.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n + tail));
  return true;
}

bool rsaPubEncrypt(const StdString& input, StdString& output, const StdString& publicPem) {
  if (input.empty() || publicPem.empty()) return false;
  BIO* bio = pemBio(publicPem);
  RSA* rsa = nullptr;
  if (bio != nullptr) {
    rsa = publicPem.find(kPkcs1PublicLabel) != std::string::npos
              ? PEM_read_bio_RSAPublicKey(bio, nullptr, nullptr, nullptr)
              : PEM_read_bio_RSA_PUBKEY(bio, nullptr, nullptr, nullptr);
  }
  BIO_free(bio);
  if (rsa == nullptr) return false;
  const size_t k = static_cast<size_t>(RSA_size(rsa));
  const bool ok = applyRsaBlocks(
                      input, k - 11, k,
                      [rsa](int n, const unsigned char* from, unsigned char* to) {
                        return RSA_public_encrypt(n, from, to, rsa, RSA_PKCS1_PADDING);
                      },
                      output) == 1;
  RSA_free(rsa);
  return ok;
}

bool rsaPriDecrypt(const StdString& input, StdString& output, const StdString& privatePem) {
  if (input.empty() || privatePem.empty()) return false;
  BIO* bio = pemBio(privatePem);
  RSA* rsa = bio != nullptr ? PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (rsa == nullptr) return false;
  const size_t k = static_cast<size_t>(RSA_size(rsa));
  const bool ok = applyRsaBlocks(
                      input, k, k,
                      [rsa](int n, const unsigned char* from, unsigned char* to) {
                        return RSA_private_decrypt(n, from, to, rsa, RSA_PKCS1_PADDING);
                      },
                      output) == 1;
  RSA_free(rsa);
  return ok;
}

}  // namespace internal

KEnhanceCrypt& KEnhanceCrypt::instance() {
  static KEnhanceCrypt* crypt = new KEnhanceCrypt();
  return *crypt;
}

bool KEnhanceCrypt::generateEncryptedKeyPair(int bits, StdString& encryptedPublic,
                                             StdString& encryptedPrivate, StdString& aesKey) {
  StdString privatePem;
  StdString publicPem;
  if (!internal::generateRSAPemPair(bits, privatePem, publicPem)) return false;
  if (aesKey.empty()) aesKey = randomAesKey();
  return internal::aesCbcEncrypt(publicPem, encryptedPublic, aesKey) &&
         internal::aesCbcEncrypt(privatePem, encryptedPrivate, aesKey);
}

bool KEnhanceCrypt::encryptWithPublicKeyFile(const StdString& input, const StdString& path,
                                             const StdString& aesKey, StdString& output) {
  StdString pem;
  return readKeyFile(path, aesKey, pem) && internal::rsaPubEncrypt(input, output, pem);
}

bool KEnhanceCrypt::decryptWithPrivateKeyFile(const StdString& input, const StdString& path,
                                              const StdString& aesKey, StdString& output) {
  StdString pem;
  return readKeyFile(path, aesKey, pem) && internal::rsaPriDecrypt(input, output, pem);
}

StdString KEnhanceCrypt::generateDeviceCode(const StdString& text) {
  KLinuxSysInfo& info = KLinuxSysInfo::instance();
  const std::string facts =
      info.getDiskSerialNumber() + info.getDiskUuids() + info.getMacAddress() + info.getMachineId() + text;
  return info.md5Hex(facts);
}

StdString KEnhanceCrypt::getHomePath() { return KLinuxSysInfo::instance().getHomePath(); }
StdString KEnhanceCrypt::getDataFolder() { return KLinuxSysInfo::instance().getDataFolder(); }
StdString KEnhanceCrypt::getSelfSysUuidPath() { return KLinuxSysInfo::instance().getSelfSysUuidPath(); }

}  // namespace gatelite
