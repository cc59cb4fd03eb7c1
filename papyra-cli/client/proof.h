// The request-source proof: a short-lived record naming the product that shipped the program,
// sealed with the service's public RSA key (OAEP, SHA-256, a fixed label), sent with every tool
// call and token exchange so that only the service can read it. One generator per process caches
// its value for 200 of the record's 300 seconds.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "rer-over/pkg/encrypt/rsa.h"

namespace papyra_cli::client {

class RequestSourceProof {
 public:
  RequestSourceProof(std::string source, std::string keyID, std::string keyBase64, std::string label,
                     const base::Clock& clock)
      : source_(std::move(source)),
        keyID_(std::move(keyID)),
        keyBase64_(std::move(keyBase64)),
        label_(std::move(label)),
        clock_(clock) {}

  const std::string& Source() const { return source_; }
  // EncryptedHeader is the X-Request-Source-Enc value: the key id, "_", and the sealed record in
  // URL-safe Base64 without padding. The key is parsed at the first call; its failure stays.
  base::Result<std::string> EncryptedHeader();

 private:
  base::Result<rer_over::pkg::encrypt::PublicKey> key();

  const std::string source_, keyID_, keyBase64_, label_;
  const base::Clock& clock_;
  std::once_flag parsed_;
  std::optional<base::Result<rer_over::pkg::encrypt::PublicKey>> key_;
  std::mutex mu_;
  std::string cached_;
  base::Time cachedAt_{};
};

}  // namespace papyra_cli::client
