// Test doubles for sealing: a trivial cipher put in the native one's place for the life of a scope,
// and a key provider that hands out a fixed key. Test code only.
#pragma once

#include <atomic>
#include <string>

#include "unified-tracing/sdk/encrypt/encrypt.h"

namespace unified_tracing::sdk::encrypt::testing {

// plainCipher "seals" as "sealed(<key length>):" followed by the plaintext, so a test can read an
// envelope's ciphertext back.
class plainCipher final : public SivCipher {
 public:
  base::Error Init() override { return {}; }
  base::Result<std::string> Seal(std::string_view key, std::string_view plaintext) override {
    lastKey = std::string(key);
    return "sealed(" + std::to_string(key.size()) + "):" + std::string(plaintext);
  }
  std::string lastKey;
};

// ScopedCipher puts plainCipher in place and the native one back at the end of the scope.
class ScopedCipher {
 public:
  ScopedCipher() : cipher_(std::make_shared<plainCipher>()) { previous_ = internal::SetSivCipher(cipher_); }
  ~ScopedCipher() { internal::SetSivCipher(previous_); }
  ScopedCipher(const ScopedCipher&) = delete;
  ScopedCipher& operator=(const ScopedCipher&) = delete;
  plainCipher& cipher() { return *cipher_; }

 private:
  std::shared_ptr<plainCipher> cipher_;
  SivCipherPtr previous_;
};

// FixedKeyProvider answers a fixed 32-byte key (or the error it is given) and counts the fetches.
class FixedKeyProvider final : public L2KeyProvider {
 public:
  base::Result<std::string> FetchL2Key(const std::string&, const std::string&) override {
    ++fetches;
    if (fail) return std::unexpected(fail);
    return std::string(32, 'k');
  }
  base::Error fail;
  std::atomic<int> fetches{0};
};

}  // namespace unified_tracing::sdk::encrypt::testing
