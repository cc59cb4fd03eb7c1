#include "quillo/internal/outbound/outbound.h"

#include <mutex>

#include "adk/sandbox/runmeta/runmeta.h"
#include "base/strings.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/masking/masking.h"
#include "rer-over/qvoclients/drive_client.h"
#include "rer-over/qvoclients/httputil/httputil.h"

namespace quillo::internal::outbound {

namespace runmeta = ::adk::sandbox::runmeta;

namespace {

struct signingState {
  std::mutex mu;
  Signer signer;
};

signingState& signing() {
  static signingState s;
  return s;
}

bool keysSet(const SigningKeys& keys) {
  return !base::TrimSpace(keys.AccessKey).empty() && !base::TrimSpace(keys.SecretKey).empty();
}

// underPath: path is prefix itself or lies below it.
bool underPath(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

base::Result<base::Context> EnsureRequestID(const base::Context& ctx, const quillo::core::idgen::RandomFill& random) {
  return runmeta::NewRequestID(ctx, random);
}

void ApplyHeaders(const base::Context& ctx, http::Header& headers) {
  auto md = runmeta::FromContext(ctx);
  if (!md) return;
  if (!md->SessionID.empty()) headers.Set(HeaderSessionID, md->SessionID);
  if (!md->RunID.empty()) headers.Set(HeaderRunID, md->RunID);
  if (!md->RequestID.empty()) headers.Set(HeaderRequestID, md->RequestID);
}

void SetSigner(Signer signer) {
  auto& s = signing();
  std::lock_guard g(s.mu);
  s.signer = std::move(signer);
}

bool SignedPath(std::string_view path) {
  return underPath(path, "/api/public/v1/agent-runtime") || underPath(path, "/api/logs/v1/app-server/dw") ||
         path == "/api/logs/v1/app-server/logs";
}

base::Error Sign(http::Request& req, Body body) {
  if (!SignedPath(req.URL.path)) return {};
  Signer signer;
  {
    auto& s = signing();
    std::lock_guard g(s.mu);
    signer = s.signer;
  }
  if (!signer) return {};
  const SigningKeys keys{.AccessKey = buildinfo::AgentRuntimeAccessKey(), .SecretKey = buildinfo::AgentRuntimeSecretKey()};
  if (!keysSet(keys)) return {};
  if (auto err = signer(req, body, keys)) return base::Errorf("sign request: %w", err);
  return {};
}

Signer VELO2Signer(const base::Clock* clock) {
  namespace httputil = ::rer_over::qvoclients::httputil;
  return [clock](http::Request& req, Body body, const SigningKeys& keys) -> base::Error {
    // The whole URL is the template: it has no path arguments and no query of its own.
    httputil::HTTPRequest signing(req.Method, req.URL.String(), {});
    for (const auto& [k, vs] : req.Headers) {
      for (const auto& v : vs) signing.AddHeader(k, v);
    }
    if (body) signing.AddRawBody(std::string(*body));
    httputil::NewVELO2Signer([ak = keys.AccessKey] { return ak; }, [sk = keys.SecretKey] { return sk; }, clock)
        ->Sign(signing);
    for (const auto& [k, vs] : signing.Header()) req.Headers.map()[k] = vs;
    return {};
  };
}

void ReportUnsigned() {
  {
    auto& s = signing();
    std::lock_guard g(s.mu);
    if (s.signer) return;
  }
  if (!keysSet(
          {.AccessKey = buildinfo::AgentRuntimeAccessKey(), .SecretKey = buildinfo::AgentRuntimeSecretKey()}))
    return;
  rer_over::pkg::logs::Warn(
      "request signing keys are set but no signer is installed; signed paths go out unsigned");
}

base::Error InstallBackendTransport(std::shared_ptr<http::Transport> transport) {
  // One default per process, so that starting again in the same process installs the same one.
  static const std::shared_ptr<http::Transport> processTransport =
      rer_over::pkg::masking::NewSafeDumpRoundTrip(rer_over::pkg::httpclient::NewPlatformTransport({}));
  if (!transport) transport = processTransport;
  if (auto err = rer_over::qvoclients::SetORBTransport(transport))
    return base::Errorf("install backend transport: %w", err);
  if (auto err = rer_over::qvoclients::SetPublicAPITransport(transport))
    return base::Errorf("install backend transport: %w", err);
  return {};
}

}  // namespace quillo::internal::outbound
