// The client of the enterprise assistant service (Parley) for one agent run: each request carries
// the user's session cookie and the run headers, refuses to go out without a logged-in session,
// follows no redirect and reads every answer through a fixed bound; the answers' envelope is
// decoded here, and so is the web search. Every request is one entry of the operation log.
//
//   auto c = tob::newClient(origin, sessionID, [session] { return session->GetCredential(); });
//   auto refs = c.search(ctx, "query");
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adk/runtime/desktop/host.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "quillo/core/serverapi/serverapi.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace quillo::business::tob {

namespace http = ::rer_over::pkg::httpclient;
using adk::runtime::desktop::Reference;

// DefaultParleyOrigin is the service used when runtime_api.tob_base_url is empty.
inline constexpr std::string_view DefaultParleyOrigin = "https://parley.quillo.invalid";
// MaxEnvelopeBytes bounds an envelope answer.
inline constexpr size_t MaxEnvelopeBytes = 4 << 20;
// WebSearchPath is the web search of the service.
inline constexpr std::string_view WebSearchPath = "/api/waymark/v1/ai/web-search";

using CredentialFunc = std::function<std::shared_ptr<const core::serverapi::Credential>()>;

class client {
 public:
  client(std::string origin, std::string sessionID, CredentialFunc credential, http::HTTPClientPtr http);

  // request sends a POST of body to origin + path; only a 2xx answer comes back, its body unread.
  base::Result<http::Response> request(const base::Context& ctx, std::string_view path, std::string_view contentType,
                                       std::string body) const;
  // post sends the JSON requestJSON and returns the data member of the answer's envelope (raw
  // JSON, "null" for a data of null).
  base::Result<std::string> post(const base::Context& ctx, std::string_view path, std::string requestJSON) const;
  // search: at most three results of a query, each with a url, in the service's order.
  base::Result<std::vector<Reference>> search(const base::Context& ctx, const std::string& query) const;
  // validAssetURL: an https URL with a host and neither user information nor a fragment; plain
  // http only between loopback address literals.
  bool validAssetURL(std::string_view raw) const;

  const std::string& origin() const { return origin_; }

 private:
  std::string origin_;
  std::string sessionID_;
  CredentialFunc credential_;
  http::HTTPClientPtr http_;
};

// newClient is the run's client over the process's cloud client "parley" (600 s, no redirects);
// an empty origin is DefaultParleyOrigin.
client newClient(std::string origin, std::string sessionID, CredentialFunc credential);
// parleyHTTPClient is that cloud client.
http::HTTPClientPtr parleyHTTPClient();

// readLimited reads at most limit bytes; more fail with "parley response exceeds size limit".
base::Result<std::string> readLimited(base::Reader& r, size_t limit);
// decodeEnvelopeData checks the envelope of an answer and returns its data member (raw JSON).
base::Result<std::string> decodeEnvelopeData(base::Reader& r);

}  // namespace quillo::business::tob
