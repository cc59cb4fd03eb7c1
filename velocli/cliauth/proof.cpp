#include "velocli/cliauth/proof.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "base/fs.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"

#ifndef VELOCLI_PROOF_KEY
#define VELOCLI_PROOF_KEY ""
#endif

namespace velocli::cliauth {

namespace enc = rer_over::pkg::encrypt;

namespace {

// A key file is a line of base64; anything much longer is not one.
constexpr int64_t kMaxKeyFile = 4096;

}  // namespace

std::optional<std::string> ProofKeyPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return base::fs::Join({xdg, "velocli", "proof-key"});
  const char* home = std::getenv("HOME");
  if (!home || *home == '\0') return std::nullopt;
  return base::fs::Join({home, ".config", "velocli", "proof-key"});
}

std::optional<std::string> ProofKeyText() {
  constexpr std::string_view built = VELOCLI_PROOF_KEY;
  if (!base::TrimSpace(built).empty()) return std::string(built);
  auto path = ProofKeyPath();
  if (!path) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A key that others may read is no secret of this user's: it is not used.
  if ((st.st_mode & 0077) != 0 || st.st_size > kMaxKeyFile) return std::nullopt;
  auto text = base::fs::ReadFile(*path);
  if (!text) return std::nullopt;
  return *text;
}

namespace internal {

std::optional<std::pair<std::string, std::string>> Seal(std::string_view key_text, base::Time now) {
  auto key = enc::StdDecode(base::TrimSpace(key_text));
  if (!key || key->size() != 32) return std::nullopt;
  const auto since = now.time_since_epoch();
  if (since < std::chrono::seconds(0)) return std::nullopt;
  const std::string plaintext =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  auto nonce = enc::RandomBytes(enc::GCMSIVNonceSize);
  if (!nonce) return std::nullopt;
  auto sealed = enc::AESGCMSIVSeal(*key, *nonce, plaintext);
  if (!sealed) return std::nullopt;
  return std::pair{enc::StdEncode(*nonce), enc::StdEncode(*sealed)};
}

}  // namespace internal

namespace imp {

std::optional<std::pair<std::string, std::string>> encrypt_timestamp() {
  auto key = ProofKeyText();
  if (!key) return std::nullopt;
  return internal::Seal(*key, std::chrono::system_clock::now());
}

}  // namespace imp

std::optional<AuthProof> auth_json() {
  auto sealed = imp::encrypt_timestamp();
  if (!sealed) return std::nullopt;
  return AuthProof{.nonce = std::move(sealed->first), .blob = std::move(sealed->second)};
}

}  // namespace velocli::cliauth
