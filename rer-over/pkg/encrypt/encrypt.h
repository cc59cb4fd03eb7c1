// The AES forms key management uses: GCM (authenticated; keys sealed by a key service or a local
// root key) and OFB (unauthenticated stream; work keys and the root key), the latter also as pull
// readers for large payloads; and GCM-SIV, the proof of the office suite's handshake. Every
// operation is a free function of key and data; nothing is kept, logged or cached.
//
// Keys are 16, 24 or 32 raw bytes (AES-128, -192, -256; GCM-SIV: 32). Layouts:
//   GCM: nonce (12) | ciphertext | tag (16)
//   GCM-SIV: ciphertext | tag (16), the nonce given apart
//   OFB: iv (16) | data XOR key stream
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace rer_over::pkg::encrypt {

inline constexpr size_t GCMNonceSize = 12;
inline constexpr size_t GCMTagSize = 16;
inline constexpr size_t BlockSize = 16;

// KeySizeError is the failure of cipher set-up for a key of the wrong length:
// "aes: invalid key size 20".
class KeySizeError : public base::ErrorValue {
 public:
  explicit KeySizeError(size_t size) : size_(size) {}
  size_t Size() const { return size_; }
  std::string Text() const override;
  std::string TypeName() const override { return "encrypt::KeySizeError"; }

 private:
  size_t size_;
};

// ErrOpen is the GCM failure for a wrong key or changed data: "cipher: message authentication failed".
extern const base::Error ErrOpen;
// ErrGCMShort refuses sealed GCM input shorter than its nonce: "cipher: sealed data shorter than nonce".
extern const base::Error ErrGCMShort;
// ErrOFBShort refuses OFB input shorter than one block: "invalid cipher secret, length less than 128 bit".
extern const base::Error ErrOFBShort;
// ErrSmallBuffer is the encrypting reader's answer to an empty buffer: "p is too small".
extern const base::Error ErrSmallBuffer;
// ErrInvalidIV is the decrypting reader's answer to a source shorter than the iv: "invalid iv".
extern const base::Error ErrInvalidIV;

// The GCM operations take the data first, the key second.
base::Result<std::string> AESGCMEncrypt(std::string_view data, std::string_view key);
base::Result<std::string> AESGCMDecrypt(std::string_view data, std::string_view key);

// AES-256-GCM-SIV (RFC 8452) without associated data: nonce-misuse-resistant sealing, built on the
// AES block because the crypto library lacks the mode. Seal returns ciphertext | tag (16); Open
// checks the tag and returns the plaintext, or ErrOpen. The key is 32 bytes, the nonce 12.
inline constexpr size_t GCMSIVNonceSize = 12;
inline constexpr size_t GCMSIVTagSize = 16;
base::Result<std::string> AESGCMSIVSeal(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext);
base::Result<std::string> AESGCMSIVOpen(std::string_view key, std::string_view nonce,
                                        std::string_view sealed);

// The OFB operations take the key first.
base::Result<std::string> AESOFBEncrypt(std::string_view key, std::string_view data);
base::Result<std::string> AESOFBDecrypt(std::string_view key, std::string_view data);

// AESOFBEncryptReader yields the 16 iv bytes first (a read that hands out iv bytes returns no
// stream bytes), then the source XORed with the key stream.
base::Result<std::shared_ptr<base::Reader>> AESOFBEncryptReader(std::string_view key,
                                                                std::shared_ptr<base::Reader> reader);
// AESOFBDecryptReader reads the iv with one read of 16 bytes at once, then yields the rest of the
// source decrypted.
base::Result<std::shared_ptr<base::Reader>> AESOFBDecryptReader(std::string_view key,
                                                                std::shared_ptr<base::Reader> reader);

}  // namespace rer_over::pkg::encrypt
