// Test helpers of the configuration packages: a fixture that configures key management "local"
// with the work key "config" (or leaves it off), restoring the process state afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"
#include "rer-over/pkg/kms/kms.h"
#include "rer-over/pkg/rootkey/rootkey.h"

namespace rer_over::configcenter::utils::testing {

class KeyManagement : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = ::environ; e && *e; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("KMS_") || entry.starts_with("ROOT_KEY_")) {
        const auto eq = entry.find('=');
        saved_.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
      }
    }
    for (const auto& [k, v] : saved_) ::unsetenv(k.c_str());
    reset();
  }
  void TearDown() override {
    for (const auto& k : set_) ::unsetenv(k.c_str());
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    reset();
  }
  static void reset() {
    pkg::kms::ResetForTesting();
    pkg::rootkey::ResetForTesting();
  }
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }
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

  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<std::string> set_;
};

}  // namespace rer_over::configcenter::utils::testing
