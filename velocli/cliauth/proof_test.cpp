#include "velocli/cliauth/proof.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace velocli::cliauth {
namespace {

namespace enc = rer_over::pkg::encrypt;

const std::string kTestKey = enc::StdEncode(std::string(32, '\x07'));

TEST(ProofSeal, SealsThePresentTimeAsTenDigitsUnderTheKey) {
  const auto now = std::chrono::system_clock::now();
  auto proof = internal::Seal(kTestKey, now);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->first.size(), 16u);
  EXPECT_EQ(proof->second.size(), 36u);
  auto nonce = enc::StdDecode(proof->first);
  auto blob = enc::StdDecode(proof->second);
  ASSERT_OK(nonce);
  ASSERT_OK(blob);
  auto plain = enc::AESGCMSIVOpen(std::string(32, '\x07'), *nonce, *blob);
  ASSERT_OK(plain);
  EXPECT_EQ(*plain,
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
}

TEST(ProofSeal, TwoProofsOfOneSecondDiffer) {
  const auto now = std::chrono::system_clock::now();
  auto a = internal::Seal(kTestKey, now);
  auto b = internal::Seal(kTestKey, now);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->first, b->first);
  EXPECT_NE(a->second, b->second);
}

TEST(ProofSeal, AKeyOtherThan32BytesOfBase64OrATimeBeforeTheEpochGivesNone) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(internal::Seal("  " + kTestKey + "\n", now)) << "white space around the key is dropped";
  EXPECT_FALSE(internal::Seal(enc::StdEncode(std::string(31, 'k')), now));
  EXPECT_FALSE(internal::Seal(enc::StdEncode(std::string(33, 'k')), now));
  EXPECT_FALSE(internal::Seal("not base64 at all!", now));
  EXPECT_FALSE(internal::Seal("", now));
  EXPECT_FALSE(internal::Seal(kTestKey, base::Time{} - std::chrono::seconds(1)));
  auto epoch = internal::Seal(kTestKey, base::Time{});
  ASSERT_TRUE(epoch) << "the epoch itself is a time";
}

class ProofKeySetting : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", dir_.Join("xdg"));
    env_.Set("HOME", dir_.Join("home"));
    if (ProofKeyText()) GTEST_SKIP() << "this build has a proof key of its own";
  }
  void writeKey(const std::string& file, mode_t mode) {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(file), 0700));
    ASSERT_OK(base::fs::WriteFile(file, kTestKey + "\n", mode));
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
  testsupport::TempDir dir_;
  testsupport::ScopedEnvSet env_;
};

TEST_F(ProofKeySetting, WithoutAKeyFileHandshakesGoWithoutProof) {
  EXPECT_FALSE(ProofKeyText());
  EXPECT_FALSE(auth_json());
}

TEST_F(ProofKeySetting, TheKeyFileIsReadFromTheConfigurationFolderWhenOnlyItsOwnerMayReadIt) {
  EXPECT_EQ(ProofKeyPath(), dir_.Join("xdg/velocli/proof-key"));
  writeKey(dir_.Join("xdg/velocli/proof-key"), 0600);
  EXPECT_EQ(ProofKeyText(), kTestKey + "\n");
  auto proof = auth_json();
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->nonce.size(), 16u);
  EXPECT_EQ(proof->blob.size(), 36u);

  ASSERT_EQ(::chmod(dir_.Join("xdg/velocli/proof-key").c_str(), 0644), 0);
  EXPECT_FALSE(ProofKeyText()) << "a key others may read is not used";
  EXPECT_FALSE(auth_json());
}

TEST_F(ProofKeySetting, WithoutXDGConfigHomeTheHomesConfigFolderHoldsIt) {
  env_.Set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(ProofKeyPath(), dir_.Join("home/.config/velocli/proof-key"));
  writeKey(dir_.Join("home/.config/velocli/proof-key"), 0400);
  EXPECT_TRUE(auth_json());
  env_.Set("XDG_CONFIG_HOME", "relative/folder");
  EXPECT_EQ(ProofKeyPath(), dir_.Join("home/.config/velocli/proof-key"))
      << "a relative XDG_CONFIG_HOME is ignored";
}

TEST_F(ProofKeySetting, AFolderOrAnUnusableKeyInTheFileGivesNoProof) {
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("xdg/velocli/proof-key"), 0700));
  EXPECT_FALSE(ProofKeyText());
  ASSERT_OK(base::fs::RemoveAll(dir_.Join("xdg/velocli/proof-key")));
  ASSERT_OK(base::fs::WriteFile(dir_.Join("xdg/velocli/proof-key"), enc::StdEncode("short"), 0600));
  EXPECT_TRUE(ProofKeyText());
  EXPECT_FALSE(auth_json()) << "a key that is not 32 bytes seals nothing";
}

}  // namespace
}  // namespace velocli::cliauth
