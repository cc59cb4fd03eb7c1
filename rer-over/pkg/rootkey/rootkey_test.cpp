#include "rer-over/pkg/rootkey/rootkey.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "base/fs.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::pkg::rootkey {
namespace {

namespace enc = rer_over::pkg::encrypt;

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

constexpr const char* kFixed = "q1Lo-rk-Fx3d-P2!";
constexpr const char* kPart1 = "component-one-16";
constexpr const char* kPart2 = "component-two-16";
constexpr const char* kSalt = "salt-salt-salt-16";
// PBKDF2-HMAC-SHA-256(kFixed ^ kPart1 ^ kPart2, kSalt, 20000 rounds, 16 bytes), computed apart.
const std::string kDerived = Unhex("dadb5fa133bdb1fd5a67e0e169855dd4");

class TempDir {
 public:
  TempDir() : path_(base::fs::MakeTempDir("rootkey-test-").value()) {}
  ~TempDir() { (void)base::fs::RemoveAll(path_); }
  std::string Write(const char* name, std::string_view data) const {
    const std::string p = base::fs::Join({path_, name});
    EXPECT_OK(base::fs::WriteFile(p, data));
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every test starts with no root-key variable set and a fresh process state.
class RootKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }
  testsupport::ScopedEnv dir_{EnvDir, std::nullopt};
  testsupport::ScopedEnv p1_{EnvPart1, std::nullopt};
  testsupport::ScopedEnv p2_{EnvPart2, std::nullopt};
  testsupport::ScopedEnv salt_{EnvSalt, std::nullopt};
  testsupport::ScopedEnv fixed_{EnvFixedPart, std::string(kFixed)};
};

TEST_F(RootKeyTest, WithoutInputsNothingIsConfigured) {
  EXPECT_TRUE(Noop());
  EXPECT_EQ(Encrypt("data").error(), errRootKeyNotConfigured);
  EXPECT_EQ(Decrypt(std::string(32, 'x')).error().Text(), "RootKey not configured yet");
  EXPECT_EQ(DecryptFromBase64("AAAA").error(), errRootKeyNotConfigured);
}

TEST_F(RootKeyTest, EnvironmentSourceDerivesTheKnownKey) {
  testsupport::ScopedEnv p1(EnvPart1, kPart1), p2(EnvPart2, kPart2), salt(EnvSalt, kSalt);
  EXPECT_FALSE(Noop());
  const std::string sealed = enc::AESOFBEncrypt(kDerived, "app secret").value();
  EXPECT_EQ(Decrypt(sealed).value_or("?"), "app secret");
  EXPECT_EQ(DecryptFromBase64(enc::StdEncode(sealed)).value_or("?"), "app secret");
  EXPECT_EQ(enc::AESOFBDecrypt(kDerived, Encrypt("other").value()).value_or("?"), "other");
}

TEST_F(RootKeyTest, InputsAreReadOnlyAtTheFirstUse) {
  testsupport::ScopedEnv p1(EnvPart1, kPart1), p2(EnvPart2, kPart2), salt(EnvSalt, kSalt);
  ASSERT_FALSE(Noop());
  testsupport::ScopedEnv gone(EnvSalt, std::nullopt);
  EXPECT_FALSE(Noop());
  EXPECT_EQ(Decrypt(enc::AESOFBEncrypt(kDerived, "x").value()).value_or("?"), "x");
}

TEST_F(RootKeyTest, FixedPartIsASetting) {
  testsupport::ScopedEnv p1(EnvPart1, kPart1), p2(EnvPart2, kPart2), salt(EnvSalt, kSalt);
  testsupport::ScopedEnv fixed(EnvFixedPart, "another-fixed-part");
  const std::string sealed = enc::AESOFBEncrypt(kDerived, "app secret").value();
  EXPECT_NE(Decrypt(sealed).value_or("?"), "app secret");
}

TEST_F(RootKeyTest, EnvironmentSourceWinsOverDirectorySource) {
  TempDir dir;
  dir.Write(EnvPart1, "directory-part-one");
  dir.Write(EnvPart2, "directory-part-two");
  testsupport::ScopedEnv d(EnvDir, dir.path()), p1(EnvPart1, kPart1), p2(EnvPart2, kPart2),
      salt(EnvSalt, kSalt);
  EXPECT_EQ(Decrypt(enc::AESOFBEncrypt(kDerived, "x").value()).value_or("?"), "x");
}

TEST_F(RootKeyTest, DirectorySourceReadsTheComponentFiles) {
  TempDir dir;
  dir.Write(EnvPart1, kPart1);
  dir.Write(EnvPart2, kPart2);
  testsupport::ScopedEnv d(EnvDir, dir.path() + "/./"), salt(EnvSalt, kSalt);
  EXPECT_EQ(Decrypt(enc::AESOFBEncrypt(kDerived, "x").value()).value_or("?"), "x");
}

TEST_F(RootKeyTest, OnlyTheFirstSixteenBytesOfLongComponentsCount) {
  auto shortKey = newDefaultRootKey({kPart1, kPart2, kFixed, kSalt}).value();
  // The fixed part is 16 bytes, so it bounds the key material.
  auto longKey = newDefaultRootKey({std::string(kPart1) + std::string(24, 'a'),
                                    std::string(kPart2) + std::string(24, 'b'), kFixed, kSalt})
                     .value();
  EXPECT_EQ(longKey->Decrypt(shortKey->Encrypt("same").value()).value_or("?"), "same");
}

TEST(NewDefaultRootKey, NamesTheFirstShortInput) {
  const std::string ok(16, 'o');
  struct Case {
    defaultConfig cfg;
    std::string err;
  } cases[] = {
      {{"", "", "", ""}, "component part0 with invalid length 0"},
      {{ok, std::string(15, 's'), "", ""}, "component part1 with invalid length 15"},
      {{ok, ok, "short", ok}, "component part2 with invalid length 5"},
      {{ok, ok, ok, std::string(15, 's')}, "component salt with invalid length 15"},
  };
  for (const auto& c : cases) {
    auto got = newDefaultRootKey(c.cfg);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST_F(RootKeyTest, DecryptFromBase64PassesDecoderAndCipherErrors) {
  testsupport::ScopedEnv p1(EnvPart1, kPart1), p2(EnvPart2, kPart2), salt(EnvSalt, kSalt);
  EXPECT_EQ(DecryptFromBase64("not base64!").error().Text(), "illegal base64 data at input byte 3");
  EXPECT_EQ(DecryptFromBase64(enc::StdEncode(std::string(15, 'x'))).error().Text(),
            "invalid cipher secret, length less than 128 bit");
}

using RootKeyDeathTest = RootKeyTest;

TEST_F(RootKeyDeathTest, ShortSaltEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::ScopedEnv p1(EnvPart1, kPart1), p2(EnvPart2, kPart2), salt(EnvSalt, std::string(15, 's'));
  EXPECT_EXIT((void)Noop(), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} RootKey config invalid: component salt with invalid "
              "length 15\n$");
}

TEST_F(RootKeyDeathTest, MissingDirectoryFileIsPrintedThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  dir.Write(EnvPart2, kPart2);
  // A valid environment source does not save an invalid directory source.
  testsupport::ScopedEnv d(EnvDir, dir.path()), p1(EnvPart1, kPart1), p2(EnvPart2, kPart2),
      salt(EnvSalt, kSalt);
  // The child re-runs the test and ends without removing what it made: its directory is made in
  // this one, which goes when this test ends. It is its own, so the path is matched loosely.
  testsupport::ScopedEnv tmp("TMPDIR", dir.path());
  EXPECT_EXIT((void)Encrypt("x"), ::testing::ExitedWithCode(1),
              "read /[^ ]+/ROOT_KEY_PART1 failed: open /[^ ]+/ROOT_KEY_PART1: no such file or directory \n"
              "[0-9/: ]+RootKey config invalid: component part0 with invalid length 0\n");
}

}  // namespace
}  // namespace rer_over::pkg::rootkey
