// Which token a call uses: the --token option, the stored token, the environment (unless the build
// ignores it), checked against the service where two disagree; and, with session renewal on, the
// token obtained from the suite's session id: exchanged at the token service, stored with a
// fingerprint of its session, discarded when the session changes, renewed once per process after
// an authentication failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "papyra-cli/client/client.h"
#include "papyra-cli/client/options.h"
#include "papyra-cli/token/store.h"

namespace papyra_cli::token {

enum class Check { Valid, Invalid, RequestFailed, Unexpected };

// ComputeSidFingerprint is SHA-256 (hex) of the trimmed session id, and of a zero byte and the
// trimmed maker session id when there is one; "" for no material.
std::string ComputeSidFingerprint(std::string_view sid, std::string_view qvo);

// RetryCall is what a retried call repeats.
struct RetryCall {
  std::string Endpoint, Tool, Args, Host, Trace;
  bool Verbose = false;
  int64_t TimeoutMs = 0;
};

class Tokens {
 public:
  Tokens(client::Client& client, Store& store) : c_(client), store_(store), sys_(client.Sys()) {}

  Store& Stored() { return store_; }

  // ReadEnvToken is the cleaned ORVANE_DOCS_TOKEN, "" when the build ignores the environment.
  std::string ReadEnvToken() const;
  // Primary: --token, else the stored token, else the environment's, cleaned.
  std::string Primary(const client::Options& o);
  // Verify probes a token with a small search.
  Check Verify(std::string_view token, const std::string& endpoint, const std::string& host);
  // Resolve is the effective token; Source names where it comes from.
  std::string Resolve(const client::Options& o);
  std::string Source(const client::Options& o);
  // Alternative is another token for one retry: the stored one, else the environment's, when it
  // differs from the one used.
  std::string Alternative(std::string_view used);

  // The suite's session id ("env": VELO_SID or velo_sid; "quillo": TMP_QU_UUID), the variable
  // named in messages, the maker session id (QVO_SID or qvo_sid, "env" source only) and the token
  // service's base (PAPYRA_SKILLDEPOT_API_BASE, else the built-in).
  base::Result<std::string> ResolveVeloSid() const;
  std::string SidVariableName() const;
  std::string ResolveQvoSid() const;
  std::string SkillDepotAPIBase() const;

  // Exchange posts the session ids to the token service path ("token/create", "token/reset").
  base::Result<std::string> Exchange(std::string_view path, std::string_view sid, std::string_view qvo);
  // CreateFromSid and ResetForSidChange exchange, clean and store; "" (after a warning) on failure.
  std::string CreateFromSid(std::string_view sid, std::string_view qvo, const client::Options& o);
  std::string ResetForSidChange(std::string_view sid, std::string_view qvo, const client::Options& o);
  base::Error PersistRenewed(std::string_view token);
  base::Error PersistRenewedAndFingerprint(std::string_view token, std::string_view sid,
                                           std::string_view qvo);

  // The fingerprint file (~/.papyra-cli/sid.fp).
  std::string FingerprintPath() const;
  base::Result<std::string> LoadFingerprint() const;
  base::Error SaveFingerprint(std::string_view fp) const;
  base::Error DeleteFingerprint() const;
  // FingerprintMismatch: renewal on and the current session is not the stored token's.
  bool FingerprintMismatch();
  void SyncFingerprintAfterManualSave();

  // EnsureCallToken is the token for a tool call (possibly empty).
  std::string EnsureCallToken(const client::Options& o);
  // TryRefresh renews the token once per process; none when not renewed.
  std::optional<std::string> TryRefresh(const client::Options& o);
  // RetryWithSidRefresh: after an authentication failure, renew and call again once; token is
  // replaced by the renewed one.
  std::string RetryWithSidRefresh(std::string result, std::string& token, const RetryCall& call,
                                  const client::Options& o);

 private:
  std::string exchangeAndStore(std::string_view path, std::string_view sid, std::string_view qvo,
                               const client::Options& o, bool create);

  client::Client& c_;
  Store& store_;
  sys::System& sys_;
  bool renewalTried_ = false;
};

}  // namespace papyra_cli::token
