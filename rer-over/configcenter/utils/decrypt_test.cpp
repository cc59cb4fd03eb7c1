#include "rer-over/configcenter/utils/decrypt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "rer-over/configcenter/configs/configs_testing.h"
#include "rer-over/configcenter/configs/credit.h"
#include "rer-over/configcenter/configs/drive.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/configcenter/configs/redis.h"
#include "rer-over/configcenter/utils/utils_testing.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"
#include "rer-over/pkg/kms/kms.h"
#include "rer-over/pkg/rootkey/rootkey.h"
#include "testsupport/ok.h"

namespace rer_over::configcenter::utils {
namespace {

namespace enc = rer_over::pkg::encrypt;
namespace configs = rer_over::configcenter::configs;
using configs::testing::LogCapture;

using KeyManagement = testing::KeyManagement;

TEST_F(KeyManagement, LocalKeyOpensEveryEncryptedFieldOfARecord) {
  useLocal();
  LogCapture log;
  configs::RedisConfig r;
  const std::string cipher = seal("redis-pw");
  r.EncryptedPassword = cipher;
  r.EncryptedSentinelPassword = seal("sentinel-pw");
  ASSERT_OK(DecryptObject(base::Context(), r));
  EXPECT_EQ(r.Password, "redis-pw");
  EXPECT_EQ(r.SentinelPassword, "sentinel-pw");
  EXPECT_EQ(r.EncryptedPassword, cipher) << "the ciphertext is kept";

  configs::DriveConfig d;
  d.AIBot.EncryptedSecretKey = seal("bot-secret");
  d.DMC.SecretKey = "given-plainly";
  ASSERT_OK(DecryptObject(d));
  EXPECT_EQ(d.AIBot.SecretKey, "bot-secret");
  EXPECT_EQ(d.DMC.SecretKey, "given-plainly") << "an empty ciphertext leaves the plain value";
  EXPECT_TRUE(log.Logged("error").empty());
}

TEST_F(KeyManagement, LocalKeyOpensTokensOfTheLLMAndCreditRecords) {
  useLocal();
  configs::LLMConfig llm;
  llm.Gateway.V2EncryptGatewayToken = seal("gw-token");
  llm.MiniMaxPro.EncryptedToken = seal("mm-token");
  llm.DouBao = {{"d1", "", seal("doubao-token"), "", ""}};
  ASSERT_OK(DecryptObject(llm));
  EXPECT_EQ(llm.Gateway.V2GatewayToken, "gw-token");
  EXPECT_EQ(llm.MiniMaxPro.Token, "mm-token");
  EXPECT_EQ(llm.GetDouBaoConfig("d1").first.Token, "doubao-token") << "list entries are opened too";

  configs::CreditConfig credit;
  credit.DMCEncryptedSecretKey = seal("dmc-secret");
  ASSERT_OK(DecryptObject(credit));
  EXPECT_EQ(credit.DMCSecretKey, "dmc-secret");
}

TEST_F(KeyManagement, AFieldThatCannotBeOpenedIsReportedToTheCaller) {
  useLocal();
  LogCapture log;
  configs::RedisConfig r;
  r.EncryptedPassword = "%%%";
  r.EncryptedSentinelPassword = seal("sentinel-pw");
  base::Error err = DecryptObject(r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "configs.RedisConfig: target field Password Decrypt error: illegal base64 data at input byte 0");
  EXPECT_EQ(r.Password, "");
  EXPECT_EQ(r.SentinelPassword, "sentinel-pw");
  EXPECT_EQ(log.Messages("error"),
            (std::vector<std::string>{"configs.RedisConfig: target field Password Decrypt "
                                      "error: illegal base64 data at input byte 0"}));
}

TEST_F(KeyManagement, WithoutKeyManagementCiphertextNeverBecomesTheSecret) {
  LogCapture log;
  configs::RedisConfig r;
  r.EncryptedPassword = "Y2lwaGVy";
  base::Error err = DecryptObject(r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrKeyManagementOff));
  EXPECT_EQ(r.Password, "");
  // Records without ciphertext need no key management.
  configs::RedisConfig plain;
  plain.Password = "p";
  EXPECT_OK(DecryptObject(plain));
  EXPECT_EQ(plain.Password, "p");
}

TEST_F(KeyManagement, ConfiguredWithoutAConfigWorkKeyFails) {
  useLocal();
  env_.Set("KMS_KEY_CONFIG", std::nullopt);
  set("KMS_KEY_OTHER", enc::StdEncode(enc::AESOFBEncrypt(rootKey(), kWorkKey).value()));
  LogCapture log;
  EXPECT_EQ(Decrypt("abc").error().Text(), "work key config is not configured");
}

TEST(DecryptText, EmptyInputAndRecordHelpers) {
  EXPECT_EQ(Decrypt("").error().Text(), "empty decryption key");
  configs::RedisConfig r;
  r.Server = "x";
  auto fresh = GetNewPointer(r);
  ASSERT_NE(dynamic_cast<configs::RedisConfig*>(fresh.get()), nullptr);
  EXPECT_TRUE(IsEmptyValue(*fresh));
  EXPECT_FALSE(IsEmptyValue(r));
}

}  // namespace
}  // namespace rer_over::configcenter::utils
