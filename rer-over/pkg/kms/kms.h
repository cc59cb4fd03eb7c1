// Process-wide key management of the service base. GetWorkKey hands out named work keys; the kind
// of key management behind them is chosen from the environment at the first request:
//   KMS_TYPE unset or empty   work keys pass data through unchanged
//   "zim"                     keys fetched from the key service (KMS_ACCESSKEY app id, KMS_SECRETKEY
//                             app key sealed with the root key, KMS_ENDPOINT host)
//   "local"                   work keys sealed with the process root key
//   "zim_kms_local"           business keys sealed with a root key derived from two files
//                             (KMS_ACCESSKEY configuration file, KMS_SECRETKEY secret file)
// Each KMS_KEY_<NAME> variable defines the work key <name> (lower case).
//
// The "unsecure" work key needs no key management: its 16-byte key is the KMS_UNSECURE_KEY setting
// (or the build's QUILLO_KMS_UNSECURE_KEY); without one its operations fail.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/kms/workkey/workkey.h"

namespace rer_over::pkg::kms {

inline constexpr const char* EnvType = "KMS_TYPE";
inline constexpr const char* EnvAccessKey = "KMS_ACCESSKEY";
inline constexpr const char* EnvSecretKey = "KMS_SECRETKEY";
inline constexpr const char* EnvEndpoint = "KMS_ENDPOINT";
inline constexpr std::string_view KeyPrefix = "KMS_KEY_";
inline constexpr const char* EnvUnsecureKey = "KMS_UNSECURE_KEY";
inline constexpr std::string_view UnsecureName = "unsecure";

// Options of the one-shot operations; accepted for the interface, read by no kind.
struct DecryptOption {};
struct EncryptOption {};

// kms is a kind of key management.
class kms {
 public:
  virtual ~kms() = default;
  virtual base::Result<std::string> Decrypt(const base::Context& ctx, const std::string& keyID,
                                            std::string_view data,
                                            std::span<const DecryptOption> opts = {}) = 0;
  virtual base::Result<std::string> Encrypt(const base::Context& ctx, const std::string& keyID,
                                            std::string_view data,
                                            std::span<const EncryptOption> opts = {}) = 0;
  // GetWorkKey is the work key built for the name, or null for a name that was not configured.
  virtual workkey::WorkKeyPtr GetWorkKey(std::string_view name) = 0;
};

// GetWorkKey returns the named work key, or null for a name that was not configured: callers must
// treat null as a failed operation. A failed initialisation ends the process.
workkey::WorkKeyPtr GetWorkKey(std::string_view name);

// keysFromEnviron collects the work keys from "NAME=value" entries: names starting with KMS_KEY_
// and a non-empty value; later entries win.
std::map<std::string, std::string> keysFromEnviron(std::span<const std::string> environ);
// initKMS reads the environment and builds the configured kind; null when key management is off.
base::Result<std::shared_ptr<kms>> initKMS();

// decryptMetricBasicAuthPassword opens a configured metrics password with the work key "config";
// it is installed into the metrics package's hook when the process starts.
base::Result<std::string> decryptMetricBasicAuthPassword(const std::string& text);

// ResetForTesting forgets the initialised kind and the "unsecure" key.
void ResetForTesting();

}  // namespace rer_over::pkg::kms
