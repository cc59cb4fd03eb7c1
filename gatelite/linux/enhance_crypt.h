// KEnhanceCrypt: the Linux build's key-file crypto. The device code binds names and keys to the
// machine (MD5 of the disk serial, the disk identifiers, the MAC address, the machine id and a
// text); the device RSA key lives in files encrypted with AES-256-CBC (16 bytes of IV, then the
// ciphertext of the PEM text and one zero byte), and texts are RSA-encrypted with a key read from
// such a file at each use.
#pragma once

#include "gatelite/src/std_types.h"

namespace gatelite {

class IKEnhancedCrypt {
 public:
  // generateEncryptedKeyPair makes an RSA pair of bits (exponent 3) and writes both PEM texts
  // encrypted under aesKey; an empty aesKey is first replaced by 32 random letters and digits.
  virtual bool generateEncryptedKeyPair(int bits, StdString& encryptedPublic, StdString& encryptedPrivate,
                                        StdString& aesKey) = 0;
  virtual bool encryptWithPublicKeyFile(const StdString& input, const StdString& path,
                                        const StdString& aesKey, StdString& output) = 0;
  virtual bool decryptWithPrivateKeyFile(const StdString& input, const StdString& path,
                                         const StdString& aesKey, StdString& output) = 0;
  // generateDeviceCode is 32 lowercase hexadecimal digits bound to this machine and text.
  virtual StdString generateDeviceCode(const StdString& text) = 0;
  virtual StdString getHomePath() = 0;
  virtual StdString getDataFolder() = 0;
  virtual StdString getSelfSysUuidPath() = 0;

 protected:
  ~IKEnhancedCrypt() = default;
};

class KEnhanceCrypt : public IKEnhancedCrypt {
 public:
  // The process's one instance, never destroyed.
  static KEnhanceCrypt& instance();

  bool generateEncryptedKeyPair(int bits, StdString& encryptedPublic, StdString& encryptedPrivate,
                                StdString& aesKey) override;
  bool encryptWithPublicKeyFile(const StdString& input, const StdString& path, const StdString& aesKey,
                                StdString& output) override;
  bool decryptWithPrivateKeyFile(const StdString& input, const StdString& path, const StdString& aesKey,
                                 StdString& output) override;
  StdString generateDeviceCode(const StdString& text) override;
  StdString getHomePath() override;
  StdString getDataFolder() override;
  StdString getSelfSysUuidPath() override;
};

namespace internal {
// The steps, open to tests.
bool generateRSAPemPair(int bits, StdString& privatePem, StdString& publicPem);
bool aesCbcEncrypt(const StdString& plain, StdString& output, const StdString& key);
bool aesCbcDecrypt(const StdString& blob, StdString& output, const StdString& key);
bool rsaPubEncrypt(const StdString& input, StdString& output, const StdString& publicPem);
bool rsaPriDecrypt(const StdString& input, StdString& output, const StdString& privatePem);
}  // namespace internal

}  // namespace gatelite
