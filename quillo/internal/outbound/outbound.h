// What every outbound request made on a run's behalf carries: a fresh request id in the run
// metadata of its context, the run headers taken from that metadata, and, on the backend paths
// that require it, the request signature.
//
//   auto ctx2 = outbound::EnsureRequestID(ctx);          // Result<Context>
//   outbound::ApplyHeaders(*ctx2, req.Headers);
//   if (auto err = outbound::Sign(req, body)) ...        // after every other header is set
//
// The program installs the VELO-2 signer (VELO2Signer) at start.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/idgen/idgen.h"
#include "rer-over/pkg/httpclient/core/http.h"

namespace quillo::internal::outbound {

namespace http = ::rer_over::pkg::httpclient::core;

// The run headers.
inline constexpr std::string_view HeaderSessionID = "X-Cc-Session-ID";
inline constexpr std::string_view HeaderRunID = "X-Cc-Run-ID";
inline constexpr std::string_view HeaderRequestID = "X-Request-Id";

// EnsureRequestID returns, when the context carries run metadata, a copy whose request id is a new
// random version-4 UUID; otherwise the context unchanged. random replaces the kernel's source
// (tests); its failure is "generate request id: %w".
base::Result<base::Context> EnsureRequestID(const base::Context& ctx,
                                            const quillo::core::idgen::RandomFill& random = {});

// ApplyHeaders sets the run headers from the context's run metadata, each only when not empty;
// nothing without metadata.
void ApplyHeaders(const base::Context& ctx, http::Header& headers);

// SigningKeys are the access key and secret key of request signing (the build's agent-runtime
// keys); signing is off while either is blank.
struct SigningKeys {
  std::string AccessKey;
  std::string SecretKey;
};
// Body is a request's body as the signer sees it: none differs from an empty one.
using Body = std::optional<std::string_view>;
// Signer computes the signature of a request over its method, URL, headers and body and sets the
// headers it produces (it may replace Authorization).
using Signer = std::function<base::Error(http::Request& req, Body body, const SigningKeys& keys)>;

// VELO2Signer signs with the VELO-2 signature: "Date", "Content-Md5" (of the body, or of the
// request URI when there is none), "Authorization" and "Access-Id", each replacing an earlier
// value. A null clock is the real one.
Signer VELO2Signer(const base::Clock* clock = nullptr);

// SetSigner installs the process's signer (at start-up); null turns signing off.
void SetSigner(Signer signer);

// SignedPath reports whether requests to path are signed: "/api/public/v1/agent-runtime" and
// below, "/api/logs/v1/app-server/dw" and below, and exactly "/api/logs/v1/app-server/logs".
bool SignedPath(std::string_view path);

// Sign signs the request when its path is a signed one, both build keys are set and a signer is
// installed; otherwise it does nothing. A signer's failure fails the request ("sign request: %w"):
// sent unsigned, it would only be refused, or worse, taken.
base::Error Sign(http::Request& req, Body body);

// InstallBackendTransport installs the process transport into the backend clients of the cloud
// documents' engine and of the public API, once at start, before their first request: the given
// transport, or when null the platform transport with the masking request dumper. A failure reads
// "install backend transport: %w".
base::Error InstallBackendTransport(std::shared_ptr<http::Transport> transport = nullptr);

// ReportUnsigned logs one warning when the build's signing keys are set but no signer is installed:
// requests to the signed paths then go out unsigned. The program calls it once at start.
void ReportUnsigned();

}  // namespace quillo::internal::outbound
