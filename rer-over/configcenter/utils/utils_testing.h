// Test helpers of the configuration packages: a fixture that configures key management "local"
// with the work key "config" (or leaves it off), restoring the process state afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"
#include "rer-over/pkg/kms/kms.h"
#include "rer-over/pkg/rootkey/rootkey.h"
#include "testsupport/scoped_env.h"

namespace rer_over::configcenter::utils::testing {

class KeyManagement : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.UnsetPrefixed({"KMS_", "ROOT_KEY_"});
    reset();
  }
  void TearDown() override {
    env_.Restore();
    reset();
  }
  static void reset() {
    pkg::kms::ResetForTesting();
    pkg::rootkey::ResetForTesting();
  }
  void set(const std::string& name, const std::string& value) { env_.Set(name.c_str(), value); }
  // useLocal configures key management "local" with the work key "config" sealed by the root key
  // that these inputs derive (PBKDF2-HMAC-SHA-256, 20000 rounds, computed apart).
  void useLocal() {
    set(pkg::rootkey::EnvFixedPart, "q1Lo-rk-Fx3d-P2!");
    set(pkg::rootkey::EnvPart1, "component-one-16");
    set(pkg::rootkey::EnvPart2, "component-two-16");
    set(pkg::rootkey::EnvSalt, "salt-salt-salt-16");
    set("KMS_TYPE", "local");
    set("KMS_KEY_CONFIG", pkg::encrypt::StdEncode(pkg::encrypt::AESOFBEncrypt(rootKey(), kWorkKey).value()));
  }
  // seal encrypts plain with the work key "config" as a configuration ciphertext.
  static std::string seal(std::string_view plain) {
    return pkg::encrypt::StdEncode(pkg::encrypt::AESOFBEncrypt(kWorkKey, plain).value());
  }

  static constexpr const char* kWorkKey = "config-work-key!";
  static std::string rootKey() {
    static const char* hex = "dadb5fa133bdb1fd5a67e0e169855dd4";
    std::string out;
    for (size_t i = 0; i < 32; i += 2)
      out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
  }

  testsupport::ScopedEnvSet env_;
};

}  // namespace rer_over::configcenter::utils::testing
