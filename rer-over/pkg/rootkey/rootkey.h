// The process root key: a 16-byte AES key derived at run time from three components and a salt,
// two components and the salt supplied by the deployment. It opens the secrets key management is
// configured with and never leaves the process: it is not logged and not written anywhere.
//
// Inputs come from two sources, read once at the first use; when both are present the
// environment source wins:
//   directory source    ROOT_KEY_DIR and ROOT_KEY_SALT set: the components are the files
//                       ROOT_KEY_PART1 and ROOT_KEY_PART2 inside ROOT_KEY_DIR
//   environment source  ROOT_KEY_PART1, ROOT_KEY_PART2 and ROOT_KEY_SALT set
// The third component is the fixed part: ROOT_KEY_FIXED_PART when set, otherwise the build's
// QUILLO_ROOT_KEY_FIXED_PART. A present source with an invalid input ends the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rer_over::pkg::rootkey {

inline constexpr const char* EnvDir = "ROOT_KEY_DIR";
inline constexpr const char* EnvPart1 = "ROOT_KEY_PART1";
inline constexpr const char* EnvPart2 = "ROOT_KEY_PART2";
inline constexpr const char* EnvSalt = "ROOT_KEY_SALT";
inline constexpr const char* EnvFixedPart = "ROOT_KEY_FIXED_PART";

inline constexpr size_t MinComponentLength = 16;
inline constexpr int Iterations = 20000;
inline constexpr size_t KeyLength = 16;

// errRootKeyNotConfigured: "RootKey not configured yet".
extern const base::Error errRootKeyNotConfigured;

// defaultConfig holds the inputs of the derivation; each must be at least 16 bytes.
struct defaultConfig {
  std::string part0;
  std::string part1;
  std::string part2;
  std::string salt;
};

class rootkey {
 public:
  virtual ~rootkey() = default;
  virtual base::Result<std::string> Decrypt(std::string_view data) const = 0;
  virtual base::Result<std::string> Encrypt(std::string_view data) const = 0;
};

// defaultRootKey seals with AES-OFB under the derived key.
class defaultRootKey : public rootkey {
 public:
  explicit defaultRootKey(std::string key) : key_(std::move(key)) {}
  base::Result<std::string> Decrypt(std::string_view data) const override;
  base::Result<std::string> Encrypt(std::string_view data) const override;

 private:
  std::string key_;
};

// newDefaultRootKey validates the inputs ("component %v with invalid length %v" for the first one
// shorter than 16 bytes, in the order part0, part1, part2, salt) and derives the key: PBKDF2-HMAC-
// SHA-256 over the byte-wise XOR of the three components (as long as the shortest), 20000 rounds,
// 16 bytes.
base::Result<std::shared_ptr<const defaultRootKey>> newDefaultRootKey(const defaultConfig& cfg);

// FixedPart is the fixed component in force: ROOT_KEY_FIXED_PART or the build default.
std::string FixedPart();

// The process-wide operations. Without a root key they fail with errRootKeyNotConfigured.
base::Result<std::string> Encrypt(std::string_view data);
base::Result<std::string> Decrypt(std::string_view data);
// DecryptFromBase64 decodes standard base64 (with padding) and decrypts.
base::Result<std::string> DecryptFromBase64(std::string_view data);
// Noop reports that no root key is configured.
bool Noop();

// ResetForTesting forgets the process root key so that the next use reads the inputs again.
void ResetForTesting();

}  // namespace rer_over::pkg::rootkey
