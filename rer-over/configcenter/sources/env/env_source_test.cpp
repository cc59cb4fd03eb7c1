#include "rer-over/configcenter/sources/env/env_source.h"

#include <gtest/gtest.h>

#include <thread>

#include "rer-over/configcenter/configs/account.h"
#include "rer-over/configcenter/configs/codec.h"
#include "rer-over/configcenter/configs/configs_testing.h"
#include "rer-over/configcenter/configs/credit.h"
#include "rer-over/configcenter/configs/drive.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/configcenter/configs/model_registry.h"
#include "rer-over/configcenter/configs/publicapi.h"
#include "rer-over/configcenter/configs/redis.h"
#include "rer-over/configcenter/configs/websearch.h"
#include "rer-over/configcenter/utils/utils_testing.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::configcenter::sources::env {

// myApp is a record a library defines for itself and reads through GetCustomerConfig.
class myApp : public configs::DefaultValue {
  CONFIG_RECORD(myApp)
  std::string Level;
  std::string Region;
  std::string Unbound;
  int64_t Workers = 0;

  static constexpr std::string_view kTypeName = "env.myApp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(configs::F("Level", "level"), s.Level);
    v(configs::F("Region", "region").AllowBareEnv(), s.Region);
    v(configs::F("Unbound"), s.Unbound);
    v(configs::F("Workers", "workers"), s.Workers);
  }
};
myApp myApp::Defaults() {
  myApp a;
  a.Level = "info";
  return a;
}
CONFIG_RECORD_IMPL(myApp)

namespace {

using configs::testing::LogCapture;
using testsupport::ScopedEnv;

class EnvSourceTest : public utils::testing::KeyManagement {
 protected:
  void SetUp() override {
    KeyManagement::SetUp();
    // Start from an environment without any variable these records read.
    for (char** e = ::environ; e && *e; ++e) {
      const std::string entry = *e;
      for (const char* p :
           {"ACCOUNT_", "DRIVE_", "PRIVILEGE_", "STORAGE_", "REDIS_", "MYAPP_", "AIBOT_", "ASR_"}) {
        if (entry.starts_with(p)) cleared_.push_back(entry.substr(0, entry.find('=')));
      }
    }
    for (const auto& k : cleared_) guards_.push_back(std::make_unique<ScopedEnv>(k.c_str(), nullptr));
    auto s = NewEnvSource();
    ASSERT_OK(s);
    src = *s;
  }
  void TearDown() override {
    guards_.clear();
    KeyManagement::TearDown();
  }
  std::shared_ptr<EnvSource> src;
  std::vector<std::string> cleared_;
  std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

TEST_F(EnvSourceTest, WithoutVariablesRecordsAreTheirDefaults) {
  auto acct = src->GetAccountConfig();
  EXPECT_EQ(acct->InternalGateway, configs::AccountConfig::Defaults().InternalGateway);
  ScopedEnv key("AIBOT_ENCRYPTED_SECRET_KEY", "c2VjcmV0");
  auto drive = src->GetDriveConfig();
  EXPECT_EQ(drive->AIBot.EncryptedSecretKey, "c2VjcmV0") << "defaults read their own variables";
  EXPECT_EQ(drive->AIBot.SecretKey, "") << "a default is not decrypted";
  EXPECT_EQ(src->GetRedisConfig()->Server, "");
  EXPECT_EQ(src->GetLLMConfig()->Gateway.ProductName, "velocloud-quillo-web");
  EXPECT_EQ(src->GetCreditConfig()->CreditsPerYuan, 80);
  EXPECT_EQ(src->GetPublicAPIConfig()->Host, std::string(configs::DefaultPublicAPIHost));
  EXPECT_TRUE(src->GetWebsearchConfig()->IsEmpty()) << "never the default";
  EXPECT_TRUE(src->GetModelRegistryConfig()->IsEmpty());
}

TEST_F(EnvSourceTest, ARecordComesWhollyFromTheEnvironmentOnceOneVariableIsSet) {
  ScopedEnv server("REDIS_SERVER", "h");
  ScopedEnv empty("REDIS_USERNAME", "");
  auto r = src->GetRedisConfig();
  EXPECT_EQ(r->Server, "h");
  configs::RedisConfig only;
  only.Server = "h";
  auto copy = *r;
  copy.Server = "";
  EXPECT_TRUE(copy.IsEmpty()) << "every other field is zero";

  ScopedEnv gw("ACCOUNT_DMC_HOST", "https://dmc.local");
  auto acct = src->GetAccountConfig();
  EXPECT_EQ(acct->DMC.Host, "https://dmc.local");
  EXPECT_EQ(acct->InternalGateway, "") << "no defaults mixed in";
}

TEST_F(EnvSourceTest, GenericBareVariablesAreNotRead) {
  ScopedEnv server("SERVER", "generic-host");
  ScopedEnv user("USERNAME", "someone");
  ScopedEnv pw("PASSWORD", "hunter2");
  ScopedEnv gw("INTERNAL_GATEWAY", "https://elsewhere");
  EXPECT_EQ(src->GetRedisConfig()->Server, "");
  EXPECT_EQ(src->GetRedisConfig()->Password, "");
  EXPECT_EQ(src->GetAccountConfig()->InternalGateway, configs::AccountConfig::Defaults().InternalGateway);
}

TEST_F(EnvSourceTest, ConversionFailureGivesAnAllZeroRecordAndALog) {
  LogCapture log;
  ScopedEnv server("REDIS_SERVER", "h");
  ScopedEnv pool("REDIS_POOL_SIZE", "many");
  auto r = src->GetRedisConfig();
  EXPECT_TRUE(r->IsEmpty());
  EXPECT_EQ(
      log.Messages("error"),
      (std::vector<std::string>{"get redisConfig failed: cannot parse 'pool_size' as int: strconv.ParseInt: "
                                "parsing \"many\": invalid syntax"}));
}

TEST_F(EnvSourceTest, EncryptedVariablesAreOpenedWithTheConfigKey) {
  useLocal();
  ScopedEnv pw("REDIS_ENCRYPTED_PASSWORD", seal("redis-pw").c_str());
  ScopedEnv ak("DRIVE_AIBOT_ENCRYPTED_SECRET_KEY", seal("bot").c_str());
  EXPECT_EQ(src->GetRedisConfig()->Password, "redis-pw");
  EXPECT_EQ(src->GetDriveConfig()->AIBot.SecretKey, "bot");
}

TEST_F(EnvSourceTest, CiphertextWithoutKeyManagementFailsTheRecord) {
  LogCapture log;
  ScopedEnv server("REDIS_SERVER", "h");
  ScopedEnv pw("REDIS_ENCRYPTED_PASSWORD", "Y2lwaGVy");
  auto r = src->GetRedisConfig();
  EXPECT_EQ(r->Password, "");
  EXPECT_EQ(r->Server, "") << "the record is not handed out with its secret missing";
  ASSERT_EQ(log.Messages("error").size(), 2u);
  EXPECT_TRUE(
      log.Messages("error")[1].starts_with("get redisConfig failed: configs.RedisConfig: target field "
                                           "Password Decrypt error: key management is not configured"))
      << log.Messages("error")[1];
}

TEST_F(EnvSourceTest, CustomerRecordsReadPrefixedNamesAndDeclaredBareNames) {
  ScopedEnv level("MYAPP_LEVEL", "debug");
  ScopedEnv bareLevel("LEVEL", "trace");
  ScopedEnv region("REGION", "eu");
  ScopedEnv unbound("MYAPP_UNBOUND", "x");
  auto var = src->GetCustomerConfig("myapp", myApp());
  ASSERT_OK(var);
  auto rec = std::dynamic_pointer_cast<const myApp>((*var)->Latest());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Level, "debug");
  EXPECT_EQ(rec->Region, "eu") << "declared bare on purpose";
  EXPECT_EQ(rec->Unbound, "") << "a field without a binding key is never filled";
  EXPECT_EQ((*var)->Latest(), rec) << "a snapshot";

  ScopedEnv noLevel("MYAPP_LEVEL", nullptr);
  auto again = src->GetCustomerConfig("myapp", myApp());
  ASSERT_OK(again);
  EXPECT_EQ(std::dynamic_pointer_cast<const myApp>((*again)->Latest())->Level, "")
      << "LEVEL alone is not read";

  ScopedEnv bad("MYAPP_WORKERS", "x");
  EXPECT_FALSE(src->GetCustomerConfig("myapp", myApp()));
}

TEST_F(EnvSourceTest, GettersAndCustomerReadsMayRunConcurrently) {
  ScopedEnv server("REDIS_SERVER", "h");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          if (src->GetRedisConfig()->Server == "h") ok++;
        } else {
          if (src->GetCustomerConfig(t == 1 ? "redis" : "myapp", myApp())) ok++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 200);
}

}  // namespace
}  // namespace rer_over::configcenter::sources::env
