// Records of the cloud drive and the services its clients reach.
#pragma once

#include <string>

#include "rer-over/configcenter/configs/account.h"
#include "rer-over/configcenter/configs/fields.h"

namespace rer_over::configcenter::configs {

// PrivateConfig is an empty marker record embedded in DriveConfig.
struct PrivateConfig {
  static constexpr std::string_view kTypeName = "configs.PrivateConfig";
  template <class S, class V>
  static void Fields(S&, V&) {}
};

struct DriveCommon {
  std::string InternalGateway;
  std::string VeloUA;

  static constexpr std::string_view kTypeName = "configs.DriveCommon";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("InternalGateway", "internal_gateway"), s.InternalGateway);
    v(F("VeloUA", "velo_ua"), s.VeloUA);
  }
};

struct OrbConfig {
  std::string BaseEndpoint;
  std::string InnerEndpoint;
  std::string VeloUA;

  static constexpr std::string_view kTypeName = "configs.OrbConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("BaseEndpoint", "base_endpoint"), s.BaseEndpoint);
    v(F("InnerEndpoint", "inner_endpoint"), s.InnerEndpoint);
    v(F("VeloUA", "velo_ua"), s.VeloUA);
  }
};

struct WebdeskConfig {
  std::string Gateway;

  static constexpr std::string_view kTypeName = "configs.WebdeskConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Gateway", "gateway"), s.Gateway);
  }
};

// AIBotConfig and ASRConfig have the shape of DMC.
struct AIBotConfig {
  std::string Host;
  std::string AccessKey;
  std::string SecretKey;
  std::string EncryptedSecretKey;

  static constexpr std::string_view kTypeName = "configs.AIBotConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Host", "host"), s.Host);
    v(F("AccessKey", "access_key"), s.AccessKey);
    v(F("SecretKey", "secret_key"), s.SecretKey);
    v(F("EncryptedSecretKey", "encrypted_secret_key").Decrypt("SecretKey"), s.EncryptedSecretKey);
  }
  bool Configured() const { return !Host.empty() && !AccessKey.empty() && !SecretKey.empty(); }
};

struct ASRConfig {
  std::string Host;
  std::string AccessKey;
  std::string SecretKey;
  std::string EncryptedSecretKey;

  static constexpr std::string_view kTypeName = "configs.ASRConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Host", "host"), s.Host);
    v(F("AccessKey", "access_key"), s.AccessKey);
    v(F("SecretKey", "secret_key"), s.SecretKey);
    v(F("EncryptedSecretKey", "encrypted_secret_key").Decrypt("SecretKey"), s.EncryptedSecretKey);
  }
  bool Configured() const { return !Host.empty() && !AccessKey.empty() && !SecretKey.empty(); }
};

class DriveConfig : public DefaultValue {
  CONFIG_RECORD(DriveConfig)
  configs::PrivateConfig PrivateConfig;
  configs::DMC DMC;
  configs::DriveCommon DriveCommon;
  OrbConfig ORB;
  WebdeskConfig Webdesk;
  AIBotConfig AIBot;
  ASRConfig ASR;

  static constexpr std::string_view kTypeName = "configs.DriveConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("PrivateConfig", "private").Embed(), s.PrivateConfig);
    v(F("DMC", "dmc"), s.DMC);
    v(F("DriveCommon", "common"), s.DriveCommon);
    v(F("ORB", "orb"), s.ORB);
    v(F("Webdesk", "webdesk"), s.Webdesk);
    v(F("AIBot", "aibot"), s.AIBot);
    v(F("ASR", "asr"), s.ASR);
  }
};

// DefaultVeloUA is the built-in user-agent value (Base64 of a client user-agent line).
extern const std::string_view DefaultVeloUA;

}  // namespace rer_over::configcenter::configs
