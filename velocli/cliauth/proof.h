// The handshake proof: the current time, in whole seconds since the epoch as decimal digits,
// sealed with AES-256-GCM-SIV under the proof key that the office suite also holds, so that the
// suite can tell a genuine client. The key is a setting: the build's VELOCLI_PROOF_KEY, else the
// file proof-key in the user's configuration folder (velocli/ under $XDG_CONFIG_HOME or
// ~/.config), readable by its owner alone; with neither, handshakes go out without a proof and the
// suite decides. The key is never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace velocli::cliauth {

// AuthProof is the value under "auth" in the handshake's configuration.
struct AuthProof {
  std::string nonce;  // the 12 nonce bytes in standard base64 (16 characters)
  std::string blob;   // ciphertext and tag in standard base64
  static constexpr std::string_view kRecordName = "AuthProof";
  static constexpr std::string_view kRecordPackage = "cliauth";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("nonce", s.nonce);
    v("blob", s.blob);
  }
};

// ProofKeyPath is where the user's key file is looked for; none without a home folder.
std::optional<std::string> ProofKeyPath();
// ProofKeyText is the key setting as text (44 characters of standard base64 when usable): the
// build's, else the key file's when it is a regular file that only its owner may read or write.
std::optional<std::string> ProofKeyText();

// auth_json is a new proof for the current time, or none when there is no usable key.
std::optional<AuthProof> auth_json();

namespace imp {
// encrypt_timestamp is (base64 nonce, base64 ciphertext and tag) for now, or none.
std::optional<std::pair<std::string, std::string>> encrypt_timestamp();
}  // namespace imp

namespace internal {
// Seal is encrypt_timestamp with the key text and the time given: none when the key text (white
// space at either end dropped) is not standard base64 of 32 bytes, or now is before the epoch.
std::optional<std::pair<std::string, std::string>> Seal(std::string_view key_text, base::Time now);
}  // namespace internal

}  // namespace velocli::cliauth
