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
#include "rer-over/ollmagent/llm/message.h"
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

  // ---- image assets and generation (assets.cpp)
  // uploadImage stores image bytes as an asset and returns its relative key.
  base::Result<std::string> uploadImage(const base::Context& ctx, std::string_view bytes) const;
  // downloadURL resolves an asset key to a download URL.
  base::Result<std::string> downloadURL(const base::Context& ctx, const std::string& key) const;
  // generatedBytes: the generated image, from its base64 text or else from its URL.
  base::Result<std::string> generatedBytes(const base::Context& ctx, const std::string& url,
                                           const std::string& b64) const;
  struct generatedImage {
    std::string URL;
    int64_t Width = 0;
    int64_t Height = 0;
  };
  // generate makes one image of a prompt, marks it as generated content, stores it and returns its
  // download URL and size (the size also when only the URL's resolution failed).
  base::Result<generatedImage> generate(const base::Context& ctx, const std::string& prompt,
                                        const std::string& aspectRatio, const std::vector<std::string>& inputs,
                                        generatedImage* measured = nullptr) const;

  // ---- pictures (pictures.cpp): base64 image data URLs, uploaded as assets first
  base::Result<std::vector<std::string>> pictureKeys(const base::Context& ctx,
                                                     const std::vector<std::string>& pictures) const;
  // prepare: references the main model can be shown, one per picture in input order.
  base::Result<std::vector<std::shared_ptr<const rer_over::ollmagent::llm::MessageContent>>> prepare(
      const base::Context& ctx, const std::vector<std::string>& pictures) const;
  // extract: the service's reading of the pictures ("[source=ocr|vlm]\n" and its text).
  base::Result<std::string> extract(const base::Context& ctx, const std::vector<std::string>& pictures,
                                    const std::string& question) const;

 private:
  std::string origin_;
  std::string sessionID_;
  CredentialFunc credential_;
  http::HTTPClientPtr http_;
  http::HTTPClientPtr storage_;
};

// newClient is the run's client over the process's cloud client "parley" (600 s, no redirects);
// an empty origin is DefaultParleyOrigin.
client newClient(std::string origin, std::string sessionID, CredentialFunc credential);
// parleyHTTPClient is that cloud client.
http::HTTPClientPtr parleyHTTPClient();

// storageHTTPClient is the client of presigned uploads and generated-image downloads: the
// process's base transport itself, 60 s, no redirects, no credential.
http::HTTPClientPtr storageHTTPClient();
// privateAssets: the service-hosted asset mode (PRIVATE is "1" or "true" in any case, trimmed).
bool privateAssets();
// extractText reads the answer of a picture extract event stream.
base::Result<std::string> extractText(base::Reader& r);

// readLimited reads at most limit bytes; more fail with "parley response exceeds size limit".
base::Result<std::string> readLimited(base::Reader& r, size_t limit);
// decodeEnvelopeData checks the envelope of an answer and returns its data member (raw JSON).
base::Result<std::string> decodeEnvelopeData(base::Reader& r);

}  // namespace quillo::business::tob
