// Built-in defaults of the service records, and the operations of the smaller ones (records_models.cpp
// has those of the model and credit records: the two are compiled apart, each a heavy unit). Service addresses are deployment settings: the built-in
// ones are placeholders on a reserved domain, all over HTTPS, and no service carries a built-in key
// pair: a service whose record has no credentials reports that it is not configured.
#include <cstdlib>

#include "rer-over/configcenter/configs/account.h"
#include "rer-over/configcenter/configs/codec.h"
#include "rer-over/configcenter/configs/credit.h"
#include "rer-over/configcenter/configs/drive.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/configcenter/configs/model_registry.h"
#include "rer-over/configcenter/configs/objectstorage.h"
#include "rer-over/configcenter/configs/privilegecenter.h"
#include "rer-over/configcenter/configs/publicapi.h"
#include "rer-over/configcenter/configs/redis.h"
#include "rer-over/configcenter/configs/websearch.h"

namespace rer_over::configcenter::configs {
namespace {

// envOr reads a variable at each call; set but empty counts as unset.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return std::string(fallback);
}

}  // namespace

// Base64 of "VELOUA/1.0 (mobile; cloud-documents; Linux x86_64; Chrome/106.0.0.0) device/0".
const std::string_view DefaultVeloUA =
    "VkVMT1VBLzEuMCAobW9iaWxlOyBjbG91ZC1kb2N1bWVudHM7IExpbnV4IHg4Nl82NDsgQ2hyb21lLzEwNi4wLjAuMCkgZGV2aWNlLzA"
    "=";
const std::string_view DefaultPublicAPIHost = "https://publicapi.example.invalid";
const std::string_view DefaultSearchGatewayHost = "https://search-gateway.example.invalid";

AccountConfig AccountConfig::Defaults() {
  AccountConfig c;
  c.InternalGateway = envOr("ACCOUNT_INTERNAL_GATEWAY", "https://account-gateway.example.invalid");
  return c;
}

DriveConfig DriveConfig::Defaults() {
  DriveConfig c;
  const std::string webdesk = envOr("DRIVE_WEBDESK_GATEWAY", "https://docs.example.invalid");
  c.DriveCommon.InternalGateway = envOr("DRIVE_INTERNAL_GATEWAY", "https://drive-gateway.example.invalid");
  c.DriveCommon.VeloUA = envOr("DRIVE_VELO_UA", DefaultVeloUA);
  c.ORB.BaseEndpoint = envOr("DRIVE_ORB_BASE_ENDPOINT", "https://orb.example.invalid");
  c.ORB.InnerEndpoint = envOr("DRIVE_ORB_INNER_ENDPOINT", "https://orb-internal.example.invalid");
  c.ORB.VeloUA = envOr("DRIVE_ORB_VELO_UA", DefaultVeloUA);
  c.Webdesk.Gateway = webdesk;
  c.AIBot.Host = envOr("AIBOT_HOST", "https://aibot.example.invalid");
  c.AIBot.AccessKey = envOr("AIBOT_ACCESS_KEY", "");
  c.AIBot.EncryptedSecretKey = envOr("AIBOT_ENCRYPTED_SECRET_KEY", "");
  c.DMC.Host = envOr("DRIVE_DMC_HOST", webdesk);
  c.DMC.AccessKey = envOr("DRIVE_DMC_ACCESS_KEY", "");
  c.DMC.EncryptedSecretKey = envOr("DRIVE_DMC_ENCRYPTED_SECRET_KEY", "");
  c.ASR.Host = envOr("ASR_HOST", "https://asr.example.invalid");
  c.ASR.AccessKey = envOr("ASR_ACCESS_KEY", "");
  c.ASR.EncryptedSecretKey = envOr("ASR_ENCRYPTED_SECRET_KEY", "");
  return c;
}

ObjectStorageConfig ObjectStorageConfig::Defaults() {
  ObjectStorageConfig c;
  c.AIGC.Provider = envOr("OBJECT_STORAGE_PROVIDER", "nbs");
  return c;
}

PrivilegeCenterConfig PrivilegeCenterConfig::Defaults() {
  PrivilegeCenterConfig c;
  c.PersonalAIBillingConfig.Host = "https://personal-ai-billing.example.invalid";
  c.VASConfig.Host = "https://vas.example.invalid";
  c.PlusConfig.Host = "https://privilege.example.invalid";
  return c;
}

PublicAPIConfig PublicAPIConfig::Defaults() {
  PublicAPIConfig c;
  c.Host = std::string(DefaultPublicAPIHost);
  return c;
}

RedisConfig RedisConfig::Defaults() { return RedisConfig(); }

ModelRegistryConfig ModelRegistryConfig::Defaults() { return ModelRegistryConfig(); }

WebSearchConfig WebSearchConfig::Defaults() {
  WebSearchConfig c;
  c.GatewayAliyun.Host = std::string(DefaultSearchGatewayHost);
  c.GatewayAliyun.WorkflowCode = "gateway_aliyun_search";
  c.GatewayBaidu.TopK = 10;
  c.GatewayMCP.Host = std::string(DefaultSearchGatewayHost);
  c.Sources = {{"baidu", 50}, {"aliyun", 50}};
  for (const char* name : {"arxiv", "metaso", "world_bank"}) {
    DataSourceConfig d;
    d.Name = name;
    c.DataSources.push_back(d);
  }
  return c;
}

LLMConfig LLMConfig::Defaults() {
  LLMConfig c;
  c.Gateway.Host = "https://ai-gateway-test.example.invalid";
  c.Gateway.SecTextFrom = "AI_VELO_SMARTASSISTANT";
  c.Gateway.SecTextScene = "pc_browser";
  c.Gateway.ProductName = "velocloud-quillo-web";
  c.Gateway.ClientTypeProductNames = {{"quillo_perch", "velocloud-quillo-client"},
                                      {"wechat_mp", "velocloud-quillo-miniprogram"}};
  c.ModelTraffic = ModelTrafficConfig::Defaults();
  CandidateModel fast;
  fast.Key = "quillo_v2";
  fast.DisplayName = "Quillo v2 快速";
  fast.Description = "适合日常办公的轻量级代理";
  fast.Thinking = "disabled";
  CandidateModel thinking;
  thinking.Key = "quillo_v2_thinking";
  thinking.DisplayName = "Quillo v2 思考";
  thinking.Description = "为复杂办公任务设计的高性能代理";
  thinking.Thinking = "enabled";
  c.CandidateModels = {fast, thinking};
  CandidateModel max;
  max.Key = "plan_max";
  max.Thinking = "enabled";
  CandidateModel pro;
  pro.Key = "plan_pro";
  pro.Thinking = "disabled";
  c.CandidatePlans = {max, pro};
  auto& r = c.RetryConfig;
  r.MaxRetries = 3;
  r.RetryDelay = 1000;
  r.MaxRetryDelay = 30000;
  r.RetryableCodes = {"GateWayLimitError",   "ModelLimitError",          "RateLimited.User",
                      "RateLimited.TokenId", "RateLimited.queueTimeout", "NetworkError.External",
                      "EmptyToolCalls",      "ModelInnerError",          "Privilege.UserNotAvailable"};
  r.NonRetryableCodes = {
      "InvalidArgument",           "InvalidParameter", "InvalidParameters",   "BadRequest",
      "InvalidRequestParameter.*", "ModelParamsError", "ToolInvalidArgument", "InvalidModel"};
  r.ClassifierMode = "whitelist";
  r.JitterFactor = 0.25;
  r.OverflowRetryEnabled = true;
  r.ChannelNotifyText = "请求模型失败，正在为您重试，请稍后";
  r.MetricsEnabled = true;
  return c;
}

std::pair<DouBaoConfig, bool> LLMConfig::GetDouBaoConfig(std::string_view name) const {
  for (const auto& d : DouBao) {
    if (d.ModelName == name) return {d, true};
  }
  return {DouBaoConfig(), false};
}

bool CandidateModel::IsVisibleTo(std::string_view userID, std::string_view corpID) const {
  if (UserIDs.empty() && CorpIDs.empty()) return true;
  for (const auto& u : UserIDs) {
    if (u == userID) return true;
  }
  for (const auto& c : CorpIDs) {
    if (c == corpID) return true;
  }
  return false;
}

CreditConfig DefaultCreditConfig() {
  CreditConfig c;
  c.CreditsPerYuan = 80;
  c.SearchPriceCents = 3;
  c.TextFallbackPricing.InputPriceCents = 320;
  c.TextFallbackPricing.OutputPriceCents = 1600;
  c.TextFallbackPricing.CachedPriceCents = 64;
  c.ImageFallbackPriceCents = 8;
  c.ImageSearchFallbackPriceCents = 1;
  c.VideoFallbackPriceCentsPerMillionTokens = 1400;
  c.TTSFallbackPriceCentsPer10KChars = 300;
  c.ASRFileFallbackPriceCentsPerHour = 80;
  c.VASCreditPrivilegeID = "ai_credits";
  c.VASBusinessType = "partner";
  c.VASScene = "ai_credits";
  c.GrantAmount = 8000;
  c.GrantSKUKey = "ai_credits_grant";
  c.GrantDurationDays = 31;
  c.GrantChannel = "expert_mode_grant";
  c.GrantSource = "zfb_qrcode";
  c.GrantTradeNoPrefix = "GRANT_T";
  c.SubscribeGrantAmount = 8000;
  c.SubscribeGrantSKUKey = "ai_credits_grant";
  c.SubscribeGrantDurationDays = 31;
  c.SubscribeGrantChannel = "subscribe_grant";
  c.SubscribeGrantSource = "ai_credits_grant";
  c.SubscribeGrantTradeNoPrefix = "GRANT_S";
  for (int i = 0; i < 4; ++i) c.ExtraGrant.Rounds.push_back({8000, "ai_credits_grant", 31});
  c.ExtraGrant.Channel = "expert_mode_extra_grant";
  c.ExtraGrant.Source = "ai_credits_grant";
  c.ExtraGrant.TradeNoPrefix = "GRANT_E";
  return c;
}

CreditConfig CreditConfig::Defaults() { return DefaultCreditConfig(); }

CreditConfigReg CreditConfigReg::Defaults() {
  CreditConfigReg r;
  r.CreditConfig = DefaultCreditConfig();
  return r;
}

CONFIG_RECORD_IMPL(AccountConfig)
CONFIG_RECORD_IMPL(DriveConfig)
CONFIG_RECORD_IMPL(ObjectStorageConfig)
CONFIG_RECORD_IMPL(PrivilegeCenterConfig)
CONFIG_RECORD_IMPL(PublicAPIConfig)
CONFIG_RECORD_IMPL(RedisConfig)
CONFIG_RECORD_IMPL(ModelRegistryConfig)
CONFIG_RECORD_IMPL(WebSearchConfig)

}  // namespace rer_over::configcenter::configs
