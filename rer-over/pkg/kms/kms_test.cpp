#include "rer-over/pkg/kms/kms.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/fs.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"
#include "rer-over/pkg/kms/zimkms/zimkms.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/logs/logs_testing.h"
#include "rer-over/pkg/metrics/metrics.h"
#include "rer-over/pkg/rootkey/rootkey.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::pkg::kms {
namespace {

namespace enc = rer_over::pkg::encrypt;
using Records = std::vector<std::pair<std::string, std::string>>;

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Root-key inputs and the key they derive, computed apart (PBKDF2-HMAC-SHA-256, 20000 rounds).
constexpr const char* kFixed = "q1Lo-rk-Fx3d-P2!";
constexpr const char* kPart1 = "component-one-16";
constexpr const char* kPart2 = "component-two-16";
constexpr const char* kSalt = "salt-salt-salt-16";
const std::string kRootKey = Unhex("dadb5fa133bdb1fd5a67e0e169855dd4");
const std::string kWorkKey = "config-work-key!";

constexpr const char* kAppID = "app-1";
constexpr const char* kAppKey = "app-key-1";
constexpr const char* kToken =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiIsImFwcF9pZCI6ImFwcC0xIn0.e30.BxjvS-9bxKrN8NK-"
    "BJzjGpEvrpqUPU4NMXRZaOxmD50";

// KmsTest starts every test without any key-management or root-key variable, with fresh process
// state, and captures the log as (level, message) pairs.
class KmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearEnv();
    ResetForTesting();
    rootkey::ResetForTesting();
    logs::Config cfg;
    cfg.Format = "json";
    cfg.Level = "debug";
    logs::MustSetup(cfg);
    logs::SetLevel("debug");
    logs::StandardLogger().SetOutput(out_);
  }
  void TearDown() override {
    logs::StandardLogger().SetOutput(logs::Stderr());
    env_.Restore();
    ResetForTesting();
    rootkey::ResetForTesting();
  }
  // ClearEnv leaves no key-management or root-key variable but the fixed root-key part.
  void ClearEnv() {
    env_.Restore();
    env_.UnsetPrefixed({"KMS_", "ROOT_KEY_"});
    Set(rootkey::EnvFixedPart, kFixed);
  }
  void Set(const std::string& name, const std::string& value) { env_.Set(name.c_str(), value); }
  void SetRootKey() {
    Set(rootkey::EnvPart1, kPart1);
    Set(rootkey::EnvPart2, kPart2);
    Set(rootkey::EnvSalt, kSalt);
  }
  Records Logged(std::string_view level = "") const {
    Records got;
    for (const auto& r : out_->Records()) {
      auto j = base::json::Parse(r).value_or(nlohmann::json::object());
      if (level.empty() || j.value("level", "") == level)
        got.emplace_back(j.value("level", ""), j.value("msg", ""));
    }
    return got;
  }

  testsupport::ScopedEnvSet env_;
  std::shared_ptr<logs::testing::MemoryWriter> out_ = std::make_shared<logs::testing::MemoryWriter>();
};

TEST(KeysFromEnviron, TakesNonEmptyKmsKeyEntriesLaterOnesWinning) {
  const std::vector<std::string> environ = {"KMS_KEY_Config=first", "PATH=/bin",     "KMS_KEY_CONFIG=second",
                                            "KMS_KEY_EMPTY=",       "kms_key_low=x", "KMS_KEY_B64=YQ==",
                                            "KMS_TYPE=local",       "XKMS_KEY_NO=1"};
  EXPECT_EQ(keysFromEnviron(environ),
            (std::map<std::string, std::string>{{"b64", "YQ=="}, {"config", "second"}}));
}

TEST_F(KmsTest, DisabledKeyManagementPassesConfigValuesThrough) {
  auto key = GetWorkKey("config");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->DecryptFromBase64(base::Context(), "abc").value_or("?"), "abc");
  EXPECT_EQ(key->Encrypt(base::Context(), "abc").value_or("?"), "abc");
  EXPECT_NE(GetWorkKey("anything"), nullptr);
  EXPECT_EQ(Logged(), (Records{{"info", "KMS disabled: not configured"}}));
  EXPECT_EQ(metrics::DecryptBasicAuthPassword("pw").value_or("?"), "pw");
  EXPECT_EQ(decryptMetricBasicAuthPassword("").value_or("?"), "");
}

TEST_F(KmsTest, LocalKindOpensValuesSealedUnderTheRootKey) {
  SetRootKey();
  Set("KMS_TYPE", "local");
  // The fixture: the work key sealed with the derived root key, and a value sealed with the work key.
  Set("KMS_KEY_CONFIG", enc::StdEncode(enc::AESOFBEncrypt(kRootKey, kWorkKey).value()));
  const std::string value = enc::StdEncode(enc::AESOFBEncrypt(kWorkKey, "db-password").value());

  auto key = GetWorkKey("config");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->DecryptFromBase64(base::Context(), value).value_or("?"), "db-password");
  EXPECT_EQ(GetWorkKey("missing"), nullptr);
  EXPECT_EQ(Logged(), (Records{{"info", "KMS initialized: local, workkeys: 1"}}));
  // The metrics password hook opens with the same work key.
  EXPECT_EQ(metrics::DecryptBasicAuthPassword(value).value_or("?"), "db-password");
  EXPECT_EQ(decryptMetricBasicAuthPassword("%").error().Text(), "illegal base64 data at input byte 0");
}

TEST_F(KmsTest, ZimKindFetchesTheKeyFromTheServiceRetryingFailures) {
  httplib::Server srv;
  std::atomic<int> calls{0};
  srv.Get("/api/workkey", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != std::string("Bearer ") + kToken) {
      res.status = 401;
      return;
    }
    if (++calls < 3) {
      res.status = 500;
      res.set_content(R"({"result":"busy"})", "application/json");
      return;
    }
    const std::string sealed =
        enc::StdEncode(enc::AESGCMEncrypt(enc::RawStdEncode(kWorkKey), enc::SHA256(kAppKey)).value());
    nlohmann::ordered_json j{{"key_data", sealed}, {"key_id", req.get_param_value("id")}, {"result", "ok"}};
    res.set_content(base::json::Marshal(j), "application/json");
  });
  srv.set_keep_alive_max_count(1);  // no idle connection keeps stop() waiting
  const int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread th([&] { srv.listen_after_bind(); });

  SetRootKey();
  Set("KMS_TYPE", "zim");
  Set("KMS_ACCESSKEY", kAppID);
  Set("KMS_SECRETKEY", enc::StdEncode(enc::AESOFBEncrypt(kRootKey, kAppKey).value()));
  Set("KMS_ENDPOINT", "127.0.0.1:" + std::to_string(port));
  Set("KMS_KEY_CONFIG", "kid-config");

  auto key = GetWorkKey("config");
  ASSERT_NE(key, nullptr);
  const std::string value = enc::AESOFBEncrypt(kWorkKey, "secret").value();
  auto got = key->Decrypt(base::Context(), value);
  srv.stop();
  ASSERT_OK(got);
  EXPECT_EQ(*got, "secret");
  EXPECT_EQ(calls.load(), 3);
  const std::string failed =
      "load key from kms failed:request GET_https://******/api/workkey failed: status: 500, result: busy";
  EXPECT_EQ(Logged("error"), (Records{{"error", failed}, {"error", failed}}));
}

TEST_F(KmsTest, ZimKmsLocalKindSealsWithTheBusinessKey) {
  auto dir = base::fs::MakeTempDir("kms-test-").value();
  const std::string cfgPath = base::fs::Join({dir, "config"}), secretPath = base::fs::Join({dir, "secret"});
  ASSERT_OK(base::fs::WriteFile(cfgPath, "cfg-text\n"));
  ASSERT_OK(base::fs::WriteFile(secretPath, "secret-text\n"));
  const std::string root = zimkms::makeKey(zimkms::LocalFixedText(), "cfg-text", "secret-text");
  const std::string business(32, 'B');
  Set("KMS_TYPE", "zim_kms_local");
  Set("KMS_ACCESSKEY", cfgPath);
  Set("KMS_SECRETKEY", secretPath);
  Set("KMS_KEY_BIZ", enc::StdEncode(enc::AESGCMEncrypt(business, root).value()));
  Set("KMS_KEY_BROKEN", "not-a-sealed-key");

  auto key = GetWorkKey("biz");
  ASSERT_NE(key, nullptr);
  auto sealed = key->EncryptToBase64(base::Context(), "v");
  ASSERT_OK(sealed);
  EXPECT_EQ(enc::AESGCMDecrypt(enc::StdDecode(*sealed).value(), business).value_or("?"), "v");
  EXPECT_EQ(key->DecryptFromBase64(base::Context(), *sealed).value_or("?"), "v");

  EXPECT_FALSE(GetWorkKey("broken")->Encrypt(base::Context(), "v"));
  auto errors = Logged("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].second.starts_with("zim local encrypt failed:")) << errors[0].second;
  (void)base::fs::RemoveAll(dir);
}

TEST_F(KmsTest, InitialisationFailures) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool rootKey;
    std::string err;
  } cases[] = {
      {{{"KMS_TYPE", "local"}, {"KMS_KEY_CONFIG", "x"}},
       false,
       "KMS initialize failed: ROOT KEY not configured"},
      {{{"KMS_TYPE", "zim"}, {"KMS_KEY_CONFIG", ""}}, true, "KMS initialize failed: no WORK KEY configured"},
      {{{"KMS_TYPE", "zim_kms_local"}}, false, "KMS initialize failed: no WORK KEY configured"},
      {{{"KMS_TYPE", "ZIM"}}, true, "KMS initialize failed: unknown typeZIM"},
      {{{"KMS_TYPE", "zim"}, {"KMS_KEY_CONFIG", "k"}, {"KMS_SECRETKEY", "!"}},
       true,
       "new multi-key-id zim kms failed: illegal base64 data at input byte 0"},
      {{{"KMS_TYPE", "zim"},
        {"KMS_KEY_CONFIG", "k"},
        {"KMS_SECRETKEY", enc::StdEncode(std::string(20, 's'))}},
       true,
       "new multi-key-id zim kms failed: zim kms config invalid: no AppID"},
      {{{"KMS_TYPE", "zim_kms_local"}, {"KMS_KEY_CONFIG", "k"}, {"KMS_ACCESSKEY", "/nonexistent/cfg"}},
       false,
       "new zim kms local failed: open /nonexistent/cfg: no such file or directory"},
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.env) Set(k, v);
    if (c.rootKey) SetRootKey();
    rootkey::ResetForTesting();
    auto got = initKMS();
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().Text(), c.err);
    ClearEnv();
  }
}

TEST_F(KmsTest, UnsecureKeyWorksWhileTheEnvironmentIsBroken) {
  Set("KMS_TYPE", "broken");
  Set(EnvUnsecureKey, "0123456789abcdef");
  auto key = GetWorkKey("unsecure");
  ASSERT_NE(key, nullptr);
  auto sealed = key->Encrypt(base::Context(), "cache entry").value();
  EXPECT_EQ(enc::AESOFBDecrypt("0123456789abcdef", sealed).value_or("?"), "cache entry");
  EXPECT_TRUE(Logged().empty());
}

TEST_F(KmsTest, UnsecureKeyWithoutASettingFails) {
  struct Case {
    std::optional<std::string> setting;
    std::string err;
  } cases[] = {{std::nullopt, "unsecure work key not configured"},
               {"short", "unsecure work key must be 16 bytes, got 5"}};
  for (const auto& c : cases) {
    ResetForTesting();
    if (c.setting) Set(EnvUnsecureKey, *c.setting);
    auto got = GetWorkKey("unsecure")->Encrypt(base::Context(), "x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "load key from kms failed: retried 3 times, last err: " + c.err);
  }
}

using KmsDeathTest = KmsTest;

TEST_F(KmsDeathTest, FailedInitialisationEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Set("KMS_TYPE", "local");
  Set("KMS_KEY_CONFIG", "x");
  logs::StandardLogger().SetOutput(logs::Stderr());
  EXPECT_EXIT((void)GetWorkKey("config"), ::testing::ExitedWithCode(1),
              "KMS initialize failed: KMS initialize failed: ROOT KEY not configured");
}

}  // namespace
}  // namespace rer_over::pkg::kms
