// Records of object storage.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "rer-over/configcenter/configs/fields.h"

namespace rer_over::configcenter::configs {

struct ObjectStorageProviderConfig {
  std::string Provider;
  std::string AccessKey;
  std::string SecretKey;
  std::string EncryptedSecretKey;
  std::string ExternalDomain;
  std::string InternalDomain;
  std::string Region;
  std::string Server;
  std::string Bucket;
  bool DisablePathStyle = false;
  bool DisableSSL = false;
  int64_t ConnectTimeout = 0;
  int64_t ReadTimeout = 0;
  std::map<std::string, AnyValue> Extra;

  static constexpr std::string_view kTypeName = "configs.ObjectStorageProviderConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Provider", "provider"), s.Provider);
    v(F("AccessKey", "access_key"), s.AccessKey);
    v(F("SecretKey", "secret_key"), s.SecretKey);
    v(F("EncryptedSecretKey", "encrypted_secret_key").Decrypt("SecretKey"), s.EncryptedSecretKey);
    v(F("ExternalDomain", "external_domain"), s.ExternalDomain);
    v(F("InternalDomain", "internal_domain"), s.InternalDomain);
    v(F("Region", "region"), s.Region);
    v(F("Server", "server"), s.Server);
    v(F("Bucket", "bucket"), s.Bucket);
    v(F("DisablePathStyle", "disable_path_style"), s.DisablePathStyle);
    v(F("DisableSSL", "disable_ssl"), s.DisableSSL);
    v(F("ConnectTimeout", "connect_timeout"), s.ConnectTimeout);
    v(F("ReadTimeout", "read_timeout"), s.ReadTimeout);
    v(F("Extra", "extra"), s.Extra);
  }
};

class ObjectStorageConfig : public DefaultValue {
  CONFIG_RECORD(ObjectStorageConfig)
  ObjectStorageProviderConfig AIGC;

  static constexpr std::string_view kTypeName = "configs.ObjectStorageConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("AIGC", "aigc"), s.AIGC);
  }
};

}  // namespace rer_over::configcenter::configs
