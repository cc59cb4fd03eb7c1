#include <gtest/gtest.h>

#include "rer-over/configcenter/configs/account.h"
#include "rer-over/configcenter/configs/credit.h"
#include "rer-over/configcenter/configs/drive.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/configcenter/configs/model_registry.h"
#include "rer-over/configcenter/configs/objectstorage.h"
#include "rer-over/configcenter/configs/privilegecenter.h"
#include "rer-over/configcenter/configs/publicapi.h"
#include "rer-over/configcenter/configs/redis.h"
#include "rer-over/configcenter/configs/websearch.h"
#include "testsupport/scoped_env.h"

namespace rer_over::configcenter::configs {
namespace {

using testsupport::ScopedEnv;

TEST(RecordDefaults, ReadTheirVariablesAtEachCallWithEmptyCountingAsUnset) {
  {
    ScopedEnv host("AIBOT_HOST", "");
    ScopedEnv storage("OBJECT_STORAGE_PROVIDER", nullptr);
    ScopedEnv gw("ACCOUNT_INTERNAL_GATEWAY", nullptr);
    EXPECT_EQ(DriveConfig::Defaults().AIBot.Host, "https://aibot.example.invalid");
    EXPECT_EQ(ObjectStorageConfig::Defaults().AIGC.Provider, "nbs");
    EXPECT_EQ(AccountConfig::Defaults().InternalGateway, "https://account-gateway.example.invalid");
  }
  ScopedEnv host("AIBOT_HOST", "https://bot.local");
  ScopedEnv storage("OBJECT_STORAGE_PROVIDER", "s3");
  ScopedEnv webdesk("DRIVE_WEBDESK_GATEWAY", "https://docs.local");
  ScopedEnv gw("ACCOUNT_INTERNAL_GATEWAY", "https://acct.local");
  EXPECT_EQ(DriveConfig::Defaults().AIBot.Host, "https://bot.local");
  EXPECT_EQ(DriveConfig::Defaults().DMC.Host, "https://docs.local")
      << "the DMC host follows the web office gateway";
  EXPECT_EQ(ObjectStorageConfig::Defaults().AIGC.Provider, "s3");
  EXPECT_EQ(AccountConfig::Defaults().InternalGateway, "https://acct.local");
}

TEST(RecordDefaults, CarryNoBuiltInCredentialsAndOnlyHTTPSAddresses) {
  for (const char* v : {"AIBOT_ACCESS_KEY", "AIBOT_ENCRYPTED_SECRET_KEY", "DRIVE_DMC_ACCESS_KEY",
                        "DRIVE_DMC_ENCRYPTED_SECRET_KEY", "ASR_ACCESS_KEY", "ASR_ENCRYPTED_SECRET_KEY"}) {
    ASSERT_EQ(std::getenv(v), nullptr) << v;
  }
  const auto drive = DriveConfig::Defaults();
  const auto priv = PrivilegeCenterConfig::Defaults();
  for (const auto* dmc : {&drive.DMC, &priv.PapyraBillingConfig, &priv.SaaSBillingConfig,
                          &priv.PersonalAIBillingConfig, &priv.VASConfig, &priv.PlusConfig}) {
    EXPECT_EQ(dmc->AccessKey, "");
    EXPECT_EQ(dmc->EncryptedSecretKey, "");
    EXPECT_FALSE(dmc->Configured()) << "a service without credentials reports that it is not configured";
  }
  EXPECT_FALSE(drive.AIBot.Configured());
  EXPECT_FALSE(drive.ASR.Configured());
  for (const std::string& url :
       {drive.DriveCommon.InternalGateway, drive.ORB.BaseEndpoint, drive.ORB.InnerEndpoint,
        drive.Webdesk.Gateway, drive.AIBot.Host, drive.ASR.Host, priv.PersonalAIBillingConfig.Host,
        priv.VASConfig.Host, priv.PlusConfig.Host, PublicAPIConfig::Defaults().Host,
        LLMConfig::Defaults().Gateway.Host, WebSearchConfig::Defaults().GatewayAliyun.Host,
        WebSearchConfig::Defaults().GatewayMCP.Host}) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
  }
  DMC set{"https://h", "ak", "sk", ""};
  EXPECT_TRUE(set.Configured());
}

TEST(RecordDefaults, DefaultReturnsAFreshRecordOfItsOwnType) {
  RedisConfig zero;
  zero.Server = "changed";
  auto d = zero.Default();
  auto* r = dynamic_cast<RedisConfig*>(d.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Server, "") << "the default does not depend on the receiver";
  EXPECT_NE(zero.Default().get(), d.get());
  EXPECT_EQ(zero.TypeName(), "configs.RedisConfig");
  EXPECT_TRUE(RedisConfig().IsEmpty());
}

TEST(LLMRecord, DefaultsAndLookups) {
  const auto c = LLMConfig::Defaults();
  EXPECT_EQ(c.Gateway.ProductName, "velocloud-quillo-web");
  EXPECT_EQ(c.Gateway.ClientTypeProductNames.at("wechat_mp"), "velocloud-quillo-miniprogram");
  ASSERT_EQ(c.CandidateModels.size(), 2u);
  EXPECT_EQ(c.CandidateModels[1].Key, "quillo_v2_thinking");
  EXPECT_EQ(c.CandidatePlans[0].Key, "plan_max");
  EXPECT_EQ(c.RetryConfig.RetryableCodes->size(), 9u);
  EXPECT_EQ(c.RetryConfig.NonRetryableCodes->back(), "InvalidModel");
  EXPECT_EQ(c.RetryConfig.JitterFactor, 0.25);
  EXPECT_TRUE(c.RetryConfig.OverflowRetryEnabled);
  EXPECT_EQ(c.ModelTraffic.Planner.Image.at(0).Model, "Doubao-Seed-2.0-pro");

  LLMConfig l;
  l.DouBao = {{"m", "first", "", "", ""}, {"m", "second", "", "", ""}};
  EXPECT_EQ(l.GetDouBaoConfig("m").first.Token, "first");
  auto [none, found] = l.GetDouBaoConfig("M");
  EXPECT_FALSE(found);
  EXPECT_EQ(none.ModelName, "");
}

TEST(LLMRecord, CandidateVisibilityAndFaultInjection) {
  struct Case {
    std::vector<std::string> users, corps;
    std::string user, corp;
    bool visible;
  };
  for (const auto& c : std::vector<Case>{{{}, {}, "", "", true},
                                         {{"u1"}, {}, "u2", "any", false},
                                         {{"u1"}, {}, "u1", "", true},
                                         {{}, {"c1"}, "u9", "c1", true},
                                         {{"u1"}, {"c1"}, "u2", "c2", false}}) {
    CandidateModel m;
    m.UserIDs = c.users;
    m.CorpIDs = c.corps;
    EXPECT_EQ(m.IsVisibleTo(c.user, c.corp), c.visible) << c.user << "/" << c.corp;
  }
  EXPECT_FALSE((FaultInjectionConfig{false, true}.BreakExplicitCacheEnabled()));
  EXPECT_TRUE((FaultInjectionConfig{true, true}.BreakExplicitCacheEnabled()));
}

TEST(LLMRecord, TOMLOverDefaultsKeepsUnnamedFields) {
  auto c = LLMConfig::Defaults();
  ASSERT_FALSE(c.DecodeTOML(R"(
[Gateway]
host = "https://gw.local"
[[DouBao]]
ModelName = "d"
EncryptedToken = "x"
[ModelTraffic]
Planner = "p"
)"));
  EXPECT_EQ(c.Gateway.Host, "https://gw.local");
  EXPECT_EQ(c.Gateway.ProductName, "velocloud-quillo-web");
  ASSERT_EQ(c.DouBao.size(), 1u);
  EXPECT_EQ(c.ModelTraffic.Planner.Think.at(0).Model, "p");
  EXPECT_EQ(c.ModelTraffic.DefaultConfig.Image.at(0).Model, "Doubao-image-seedream-v4.5");
}

TEST(CreditRecord, DefaultsAndTopLevelKeysOfTheRegistrationRecord) {
  const auto d = DefaultCreditConfig();
  EXPECT_EQ(d.CreditsPerYuan, 80);
  EXPECT_EQ(d.TextFallbackPricing.OutputPriceCents, 1600);
  ASSERT_EQ(d.ExtraGrant.Rounds.size(), 4u);
  EXPECT_EQ(d.ExtraGrant.Rounds[3], (ExtraGrantRound{8000, "ai_credits_grant", 31}));
  EXPECT_EQ(d.GrantSource, "zfb_qrcode");

  CreditConfigReg reg;
  ASSERT_FALSE(reg.DecodeTOML(R"(
CreditsPerYuan = 100
disabled = true
[ModelPricing.m]
InputPriceCents = 5
[skill_billing]
default_max_per_call = 3
[[skill_billing.entries]]
name = "s"
source = "x"
)"));
  EXPECT_EQ(reg.CreditConfig.CreditsPerYuan, 100);
  EXPECT_TRUE(reg.CreditConfig.Disabled);
  EXPECT_EQ(reg.CreditConfig.ModelPricing.at("m").InputPriceCents, 5);
  ASSERT_TRUE(reg.CreditConfig.SkillBilling.has_value());
  EXPECT_EQ(reg.CreditConfig.SkillBilling->DefaultMaxPerCall, 3);
  EXPECT_EQ(reg.CreditConfig.SkillBilling->Entries.at(0).Name, "s");

  CreditConfig c;
  ASSERT_FALSE(c.DecodeJSON(R"({"SkillBilling":{"DefaultMaxPerRound":4},"GrantAmount":2})"));
  EXPECT_EQ(c.SkillBilling->DefaultMaxPerRound, 4);
  EXPECT_EQ(c.GrantAmount, 2);
}

TEST(RegistryRecord, DocumentsUseSnakeCaseKeys) {
  ModelRegistryConfig r;
  ASSERT_FALSE(r.DecodeJSON(R"({"revision":"r1","models":[{"name":"m","kind":"text","provider":"p",
    "support_reasoning_in_history":false,"pricing":{"tiers":[{"min_k_tokens":0,"min_inclusive":true}]}}]})"));
  EXPECT_EQ(r.Revision, "r1");
  ASSERT_EQ(r.Models.size(), 1u);
  ASSERT_TRUE(r.Models[0].SupportReasoningInHistory.has_value()) << "absent differs from false";
  EXPECT_FALSE(*r.Models[0].SupportReasoningInHistory);
  EXPECT_TRUE(r.Models[0].Pricing->Tiers[0].MinInclusive);
  EXPECT_EQ(r.BindingKeys(), (std::vector<std::string>{"revision", "models"}));
}

}  // namespace
}  // namespace rer_over::configcenter::configs
