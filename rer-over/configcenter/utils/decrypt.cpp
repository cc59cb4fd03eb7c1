#include "rer-over/configcenter/utils/decrypt.h"

#include <chrono>

#include "rer-over/pkg/kms/kms.h"
#include "rer-over/pkg/kms/workkey/workkey.h"

namespace rer_over::configcenter::utils {

const base::Error ErrKeyManagementOff =
    base::New("key management is not configured: encrypted configuration value left closed");

base::Result<std::string> DecryptFromBase64(const base::Context& ctx, std::string_view data) {
  auto key = pkg::kms::GetWorkKey("config");
  if (!key) return std::unexpected(base::New("work key config is not configured"));
  // The pass-through key would hand the ciphertext back as if it were the secret.
  if (dynamic_cast<pkg::kms::workkey::NoopKms*>(key.get())) return std::unexpected(ErrKeyManagementOff);
  return key->DecryptFromBase64(ctx, data);
}

base::Result<std::string> Decrypt(const base::Context& ctx, std::string_view text) {
  if (text.empty()) return std::unexpected(base::New("empty decryption key"));
  auto [deadline, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto out = DecryptFromBase64(deadline, text);
  cancel();
  return out;
}

base::Result<std::string> Decrypt(std::string_view text) { return Decrypt(base::Context(), text); }

base::Error DecryptObject(const base::Context& ctx, configs::DefaultValue& value) {
  return value.DecryptFields([&ctx](std::string_view ciphertext) { return Decrypt(ctx, ciphertext); });
}

base::Error DecryptObject(configs::DefaultValue& value) { return DecryptObject(base::Context(), value); }

bool IsEmptyValue(const configs::DefaultValue& value) { return value.IsEmpty(); }

configs::DefaultValuePtr GetNewPointer(const configs::DefaultValue& value) { return value.NewZero(); }

}  // namespace rer_over::configcenter::utils
