// Records of the account service and the signed-backend access record shared by several services.
#pragma once

#include <string>

#include "rer-over/configcenter/configs/fields.h"

namespace rer_over::configcenter::configs {

// DMC is the access record of a signed backend service (developer credits, privilege centre...).
struct DMC {
  std::string Host;
  std::string AccessKey;
  std::string SecretKey;
  std::string EncryptedSecretKey;

  static constexpr std::string_view kTypeName = "configs.DMC";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Host", "host"), s.Host);
    v(F("AccessKey", "access_key"), s.AccessKey);
    v(F("SecretKey", "secret_key"), s.SecretKey);
    v(F("EncryptedSecretKey", "encrypted_secret_key").Decrypt("SecretKey"), s.EncryptedSecretKey);
  }
  // Configured is true when the record names a host and a complete key pair (plain or encrypted);
  // clients of a service whose record is not configured must report that instead of calling out.
  bool Configured() const { return !Host.empty() && !AccessKey.empty() && !SecretKey.empty(); }
};

class AccountConfig : public DefaultValue {
  CONFIG_RECORD(AccountConfig)
  std::string InternalGateway;
  configs::DMC DMC;

  static constexpr std::string_view kTypeName = "configs.AccountConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("InternalGateway", "internal_gateway"), s.InternalGateway);
    v(F("DMC", "dmc"), s.DMC);
  }
};

}  // namespace rer_over::configcenter::configs
