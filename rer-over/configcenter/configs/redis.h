// Record of Redis.
#pragma once

#include <cstdint>
#include <string>

#include "rer-over/configcenter/configs/fields.h"

namespace rer_over::configcenter::configs {

class RedisConfig : public DefaultValue {
  CONFIG_RECORD(RedisConfig)
  std::string Server;
  std::string Username;
  std::string Password;
  std::string EncryptedPassword;
  int64_t DB = 0;
  std::string ClusterMode;
  int64_t PoolSize = 0;
  int64_t DialTimeout = 0;
  std::string MasterName;
  std::string SentinelPassword;
  std::string EncryptedSentinelPassword;

  static constexpr std::string_view kTypeName = "configs.RedisConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Server", "server"), s.Server);
    v(F("Username", "username"), s.Username);
    v(F("Password", "password"), s.Password);
    v(F("EncryptedPassword", "encrypted_password").Decrypt("Password"), s.EncryptedPassword);
    v(F("DB", "db"), s.DB);
    v(F("ClusterMode", "cluster_mode"), s.ClusterMode);
    v(F("PoolSize", "pool_size"), s.PoolSize);
    v(F("DialTimeout", "dial_timeout"), s.DialTimeout);
    v(F("MasterName", "master_name"), s.MasterName);
    v(F("SentinelPassword", "sentinel_password"), s.SentinelPassword);
    v(F("EncryptedSentinelPassword", "encrypted_sentinel_password").Decrypt("SentinelPassword"),
      s.EncryptedSentinelPassword);
  }
};

}  // namespace rer_over::configcenter::configs
