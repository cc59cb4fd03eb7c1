#include "papyra-cli/client/proof.h"

#include "base/fmt.h"
#include "base/json.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace papyra_cli::client {
namespace {

namespace encrypt = rer_over::pkg::encrypt;

constexpr auto kReuse = std::chrono::seconds(200);
constexpr int64_t kValidSeconds = 300;

}  // namespace

base::Result<encrypt::PublicKey> RequestSourceProof::key() {
  std::call_once(parsed_, [this] {
    if (keyBase64_.empty()) {
      key_ =
          std::unexpected(base::New("parse request-source public key: no key is configured for this build"));
      return;
    }
    auto der = encrypt::StdDecode(keyBase64_);
    if (!der) {
      key_ = std::unexpected(base::Errorf("decode request-source public key: %w", der.error()));
      return;
    }
    auto parsed = encrypt::ParsePKIXPublicKey(*der);
    if (!parsed) {
      key_ = std::unexpected(base::Errorf("parse request-source public key: %w", parsed.error()));
    } else if (!parsed->IsRSA()) {
      key_ = std::unexpected(base::New("request-source public key must be RSA"));
    } else {
      key_ = std::move(*parsed);
    }
  });
  return *key_;
}

base::Result<std::string> RequestSourceProof::EncryptedHeader() {
  auto k = key();
  if (!k) return std::unexpected(k.error());
  std::lock_guard lock(mu_);
  const base::Time now = clock_.Now();
  const auto age = now - cachedAt_;
  // A clock that went back makes the value stale as well.
  if (!cached_.empty() && age >= base::Duration::zero() && age < kReuse) return cached_;
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  base::json::Writer w;
  w.BeginObject()
      .Key("v")
      .Int(1)
      .Key("kid")
      .String(keyID_)
      .Key("source")
      .String(source_)
      .Key("iat")
      .Int(iat)
      .Key("exp")
      .Int(iat + kValidSeconds)
      .EndObject();
  auto sealed = encrypt::EncryptOAEPSHA256(*k, w.str(), label_);
  if (!sealed) return std::unexpected(base::Errorf("encrypt request-source proof: %w", sealed.error()));
  cached_ = keyID_ + "_" + encrypt::RawURLEncode(*sealed);
  cachedAt_ = now;
  return cached_;
}

}  // namespace papyra_cli::client
