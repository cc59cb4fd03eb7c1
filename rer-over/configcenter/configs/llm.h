// Record of the model services: the AI gateway, directly reached vendors, model traffic, the models
// and plans offered for choice, the retry policy of model calls and fault injection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rer-over/configcenter/configs/fields.h"
#include "rer-over/configcenter/configs/model_traffic.h"

namespace rer_over::configcenter::configs {

struct GatewayConfig {
  std::string Host;
  std::string V2GatewayToken;
  std::string V2EncryptGatewayToken;
  std::string SecTextFrom;
  std::string SecTextScene;
  std::string ProductName;
  std::map<std::string, std::string> ClientTypeProductNames;
  bool DisableExplicitPrefixCache = false;

  static constexpr std::string_view kTypeName = "configs.GatewayConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Host", "host"), s.Host);
    v(F("V2GatewayToken", "v2_gateway_token"), s.V2GatewayToken);
    v(F("V2EncryptGatewayToken", "v2_encrypt_gateway_token").Decrypt("V2GatewayToken"),
      s.V2EncryptGatewayToken);
    v(F("SecTextFrom", "sec_text_from"), s.SecTextFrom);
    v(F("SecTextScene", "sec_text_scene"), s.SecTextScene);
    v(F("ProductName", "product_name"), s.ProductName);
    v(F("ClientTypeProductNames", "client_type_product_names"), s.ClientTypeProductNames);
    v(F("DisableExplicitPrefixCache", "disable_explicit_prefix_cache"), s.DisableExplicitPrefixCache);
  }
};

struct MiniMaxProConfig {
  std::string Token;
  std::string EncryptedToken;
  std::string Host;

  static constexpr std::string_view kTypeName = "configs.MiniMaxProConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Token", "token"), s.Token);
    v(F("EncryptedToken", "encrypted_token").Decrypt("Token"), s.EncryptedToken);
    v(F("Host", "host"), s.Host);
  }
};

struct DouBaoConfig {
  std::string ModelName;
  std::string Token;
  std::string EncryptedToken;
  std::string Host;
  std::string ModelID;

  static constexpr std::string_view kTypeName = "configs.DouBaoConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("ModelName", "model_name"), s.ModelName);
    v(F("Token", "token"), s.Token);
    v(F("EncryptedToken", "encrypted_token").Decrypt("Token"), s.EncryptedToken);
    v(F("Host", "host"), s.Host);
    v(F("ModelID", "model_id"), s.ModelID);
  }
};

struct OpenRouterConfig {
  std::string Host;
  std::string Token;
  std::string EncryptedToken;

  static constexpr std::string_view kTypeName = "configs.OpenRouterConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Host", "host"), s.Host);
    v(F("Token", "token"), s.Token);
    v(F("EncryptedToken", "encrypted_token").Decrypt("Token"), s.EncryptedToken);
  }
};

struct XiaomiConfig {
  std::string Host;
  std::string Token;
  std::string EncryptedToken;

  static constexpr std::string_view kTypeName = "configs.XiaomiConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Host", "host"), s.Host);
    v(F("Token", "token"), s.Token);
    v(F("EncryptedToken", "encrypted_token").Decrypt("Token"), s.EncryptedToken);
  }
};

struct CandidateModel {
  std::string Key;
  std::string DisplayName;
  std::string Description;
  std::string Tag;
  std::string Icon;
  std::string Multiplier;
  std::string Intro;
  std::vector<std::string> ReasoningEfforts;
  std::string ModelName;
  std::string Thinking;
  std::vector<std::string> UserIDs;
  std::vector<std::string> CorpIDs;

  static constexpr std::string_view kTypeName = "configs.CandidateModel";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Key", "key"), s.Key);
    v(F("DisplayName", "display_name"), s.DisplayName);
    v(F("Description", "description"), s.Description);
    v(F("Tag", "tag"), s.Tag);
    v(F("Icon", "icon"), s.Icon);
    v(F("Multiplier", "multiplier"), s.Multiplier);
    v(F("Intro", "intro"), s.Intro);
    v(F("ReasoningEfforts", "reasoning_efforts"), s.ReasoningEfforts);
    v(F("ModelName", "model_name"), s.ModelName);
    v(F("Thinking", "thinking"), s.Thinking);
    v(F("UserIDs", "user_ids"), s.UserIDs);
    v(F("CorpIDs", "corp_ids"), s.CorpIDs);
  }
  // IsVisibleTo: everybody when no user or corporation is listed, else a listed user or corporation.
  bool IsVisibleTo(std::string_view userID, std::string_view corpID) const;
};

struct LLMRetryConfig {
  int64_t MaxRetries = 0;
  int64_t RetryDelay = 0;
  int64_t MaxRetryDelay = 0;
  // The two code lists tell an absent list (the defaults apply) from an empty one.
  std::optional<std::vector<std::string>> RetryableCodes;
  std::optional<std::vector<std::string>> NonRetryableCodes;
  std::string ClassifierMode;
  bool JitterEnabled = false;
  double JitterFactor = 0;
  bool FailoverEnabled = false;
  bool OverflowRetryEnabled = false;
  bool ChannelNotifyEnabled = false;
  std::string ChannelNotifyText;
  bool MetricsEnabled = false;
  bool RespectServerDelay = false;
  std::map<std::string, int64_t> CodeDelays;

  static constexpr std::string_view kTypeName = "configs.LLMRetryConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("MaxRetries", "max_retries"), s.MaxRetries);
    v(F("RetryDelay", "retry_delay"), s.RetryDelay);
    v(F("MaxRetryDelay", "max_retry_delay"), s.MaxRetryDelay);
    v(F("RetryableCodes", "retryable_codes"), s.RetryableCodes);
    v(F("NonRetryableCodes", "non_retryable_codes"), s.NonRetryableCodes);
    v(F("ClassifierMode", "classifier_mode"), s.ClassifierMode);
    v(F("JitterEnabled", "jitter_enabled"), s.JitterEnabled);
    v(F("JitterFactor", "jitter_factor"), s.JitterFactor);
    v(F("FailoverEnabled", "failover_enabled"), s.FailoverEnabled);
    v(F("OverflowRetryEnabled", "overflow_retry_enabled"), s.OverflowRetryEnabled);
    v(F("ChannelNotifyEnabled", "channel_notify_enabled"), s.ChannelNotifyEnabled);
    v(F("ChannelNotifyText", "channel_notify_text"), s.ChannelNotifyText);
    v(F("MetricsEnabled", "metrics_enabled"), s.MetricsEnabled);
    v(F("RespectServerDelay", "respect_server_delay"), s.RespectServerDelay);
    v(F("CodeDelays", "code_delays"), s.CodeDelays);
  }
};

struct FaultInjectionConfig {
  bool Enabled = false;
  bool BreakExplicitCache = false;

  static constexpr std::string_view kTypeName = "configs.FaultInjectionConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Enabled", "enabled"), s.Enabled);
    v(F("BreakExplicitCache", "break_explicit_cache"), s.BreakExplicitCache);
  }
  bool BreakExplicitCacheEnabled() const { return Enabled && BreakExplicitCache; }
};

class LLMConfig : public DefaultValue {
  CONFIG_RECORD(LLMConfig)
  GatewayConfig Gateway;
  GatewayConfig TestGateway;
  MiniMaxProConfig MiniMaxPro;
  std::vector<DouBaoConfig> DouBao;
  OpenRouterConfig OpenRouter;
  XiaomiConfig Xiaomi;
  ModelTrafficConfig ModelTraffic;
  std::vector<CandidateModel> CandidateModels;
  std::vector<CandidateModel> CandidatePlans;
  LLMRetryConfig RetryConfig;
  FaultInjectionConfig FaultInjection;

  static constexpr std::string_view kTypeName = "configs.LLMConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Gateway", "gateway"), s.Gateway);
    v(F("TestGateway", "test_gateway"), s.TestGateway);
    v(F("MiniMaxPro", "minimax_pro"), s.MiniMaxPro);
    v(F("DouBao", "doubao"), s.DouBao);
    v(F("OpenRouter", "open_router"), s.OpenRouter);
    v(F("Xiaomi", "xiaomi"), s.Xiaomi);
    v(F("ModelTraffic", "model_traffic"), s.ModelTraffic);
    v(F("CandidateModels", "candidate_models"), s.CandidateModels);
    v(F("CandidatePlans", "candidate_plans"), s.CandidatePlans);
    v(F("RetryConfig", "retry_config"), s.RetryConfig);
    v(F("FaultInjection", "fault_injection"), s.FaultInjection);
  }

  // GetDouBaoConfig returns a copy of the first DouBao entry whose ModelName equals name.
  std::pair<DouBaoConfig, bool> GetDouBaoConfig(std::string_view name) const;
};

}  // namespace rer_over::configcenter::configs
