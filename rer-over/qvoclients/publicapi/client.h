// Client is the HTTP client of the public API (paths under "/api/public/v1/"): each call builds
// one request under the base URL with the caller's credential (its token, extra headers and extra
// query values), sends it through the shared outbound HTTP client and judges the answer by the
// service's common envelope {v7code, result, msg, hint, data}.
//
//   auto api = publicapi::NewClient({.Host = "https://api.example.test"});
//   auto page = api->GetSessionMessageGroups(ctx, cred, sessionID, {.View = "history", .PageSize = 20});
//
// The answer is judged in this order: a transport failure is returned as it is; an envelope whose
// result is not "ok" becomes the coded error with BizStatus and ErrNo = result and the details
// msg, hint and v7code; any other answer whose status is not 200 becomes the coded error with
// BizStatus "unknown" and ErrNo by status ("UserUnauthorized" 401, "PermissionDenied" 403,
// "InternalError" otherwise); a 200 answer that is no envelope is a decoding failure. No call
// retries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/qvoclients/httputil/httputil.h"
#include "rer-over/qvoclients/publicapi/publicapi.h"

namespace rer_over::qvoclients::publicapi {

// The fixed failures of the calls, before anything is sent or when a page is unusable:
// "publicapi: messages must not be empty", "publicapi: message group view is required",
// "publicapi: invalid message group pagination response", "publicapi: credential is required".
extern const base::Error ErrMessagesEmpty;
extern const base::Error ErrMessageGroupViewRequired;
extern const base::Error ErrInvalidMessageGroupPagination;
extern const base::Error ErrCredentialRequired;
// ErrInvalidPathSegment: an id that would not stay one path segment ("." or ".."), refused before
// anything is sent ("publicapi: id is not a path segment").
extern const base::Error ErrInvalidPathSegment;
// ErrResponseBodyTooLarge: an answer longer than MaxResponseBytes ("HTTP response body exceeds limit").
extern const base::Error ErrResponseBodyTooLarge;

// MaxResponseBytes bounds the body of one answer (64 MiB): a page of message groups fits well.
inline constexpr int64_t MaxResponseBytes = 64 << 20;

struct ClientOptions {
  // Host is the base URL (scheme, host, optional port and path); trailing slashes are dropped.
  std::string Host;
  // HTTPClient carries every call; the package's traced client (TracedHTTPClient) when null.
  pkg::httpclient::HTTPClientPtr HTTPClient;
  // DefaultQueryParams go with every request, except keys the credential supplies itself.
  credentials::QueryValues DefaultQueryParams;
  // The agent-runtime key pair: requests to "/api/public/v1/agent-runtime" and below carry the
  // VELO-2 signature when both are set. The secret key is never logged.
  std::string RuntimeAccessKey;
  std::string RuntimeSecretKey;
  // URLFetchPath is the path FetchURLs posts to; "/api/public/v1/agent-runtime/fetch/urls" when empty.
  std::string URLFetchPath;
  // Clock times requests and dates signatures; the real clock when null.
  const base::Clock* Clock = nullptr;
};

// URLFetchRequest asks the agent runtime to fetch pages: "urls", and "brief" when not empty.
struct URLFetchRequest {
  std::vector<std::string> URLs;
  std::string Brief;
};

struct URLFetchResult {
  std::string URL;            // "url"
  std::string Title;          // "title"
  std::string Content;        // "content"
  int64_t ContentLength = 0;  // "content_length"
  bool Success = false;       // "success"
};

struct URLFetchResponse {
  std::vector<std::optional<URLFetchResult>> Results;  // "results"
};

// The package's two HTTP clients, made once: PlainHTTPClient and TracedHTTPClient (calls traced),
// both logging each exchange masked when request dumping is on.
pkg::httpclient::HTTPClientPtr PlainHTTPClient();
pkg::httpclient::HTTPClientPtr TracedHTTPClient();

// SetTransport installs the process's transport into both package clients, once, before any call:
// "publicapi: transport must not be nil"; installing the same transport again changes nothing; a
// different one fails with "publicapi: transport already set to a different value".
base::Error SetTransport(pkg::httpclient::TransportPtr transport);

class Client : public PublicAPIClient {
 public:
  explicit Client(ClientOptions opts);

  base::Result<MessageGroupListResp> GetSessionMessageGroups(
      const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID,
      const GetSessionMessageGroupsOpts& opts) override;
  base::Result<CreateMessagesResp> CreateSessionMessages(const base::Context& ctx,
                                                         const credentials::CredentialPtr& cred,
                                                         const std::string& sessionID,
                                                         const std::vector<MessageItem>& messages) override;
  base::Result<CreateMessagesResp> CreateSessionMessageGroup(
      const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID,
      const std::string& groupID, const std::vector<MessageItem>& messages) override;
  base::Result<UploadGroupToChunkResp> UploadGroupToChunk(const base::Context& ctx,
                                                          const credentials::CredentialPtr& cred,
                                                          const std::string& sessionID,
                                                          const std::string& groupID,
                                                          const std::vector<MessageItem>& messages) override;
  base::Error DropMessagesByGroupID(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                    const std::string& sessionID, const std::string& groupID) override;
  base::Error DropFileMessagesByGroupID(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                        const std::string& sessionID, const std::string& groupID) override;
  base::Result<UpdateSessionExecutionStatusResp> UpdateSessionExecutionStatus(
      const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID,
      const UpdateSessionExecutionStatusReq& req) override;

  // FetchURLs posts to the fetch path (signed when it lies under the agent runtime).
  base::Result<URLFetchResponse> FetchURLs(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                           const URLFetchRequest& req);

 private:
  // newRequest starts a call: the path format (after the host) filled with the escaped ids, the
  // default query values the credential does not override, the credential's extra headers and
  // query values, the metric name, and the runtime signer on agent-runtime paths.
  httputil::HTTPRequest newRequest(const credentials::Credential& cred, std::string method,
                                   std::string_view pathFormat, std::vector<std::string> ids,
                                   std::string metricURL) const;
  void attachRuntimeSigner(httputil::HTTPRequest& req) const;
  // send sends the call and returns the envelope's raw data ("" when the answer has none).
  base::Result<std::string> send(const base::Context& ctx, const credentials::Credential& cred,
                                 httputil::HTTPRequest& req) const;
  base::Error drop(const base::Context& ctx, const credentials::CredentialPtr& cred, std::string_view kind,
                   const std::string& sessionID, const std::string& groupID) const;

  std::string host_;
  httputil::HTTPClient httpClient_;
  credentials::QueryValues defaultQueryParams_;
  std::string runtimeAccessKey_;
  std::string runtimeSecretKey_;
  std::string urlFetchPath_;
};

// NewClient makes a client; it holds no state beyond its options and serves concurrent calls.
std::shared_ptr<Client> NewClient(ClientOptions opts);

}  // namespace rer_over::qvoclients::publicapi
