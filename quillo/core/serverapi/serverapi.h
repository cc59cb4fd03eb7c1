// Client is the app server's client of the assistant service's backend HTTP API: it builds each
// request under the base URL with the identity headers and credential of the call, reads the answer
// up to a limit, unwraps the common envelope (v7code, result, msg, hint, detail, data) and records
// one counter and one duration sample per call.
//
// This is the least form the server needs today: construction, the request core, the IM-compaction
// policy and connector-skill manifest endpoints, the session directory (session_directory.h) and a
// session's completion stream (completion.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/url.h"
#include "quillo/core/serverapi/completion.h"
#include "quillo/core/serverapi/memory_pages.h"
#include "quillo/core/serverapi/session_directory.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace quillo::core::telemetry {
class Recorder;
}

namespace quillo::core::serverapi {

namespace httpclient = ::rer_over::pkg::httpclient;

// Credential attaches an account's identity to one request.
class Credential {
 public:
  virtual ~Credential() = default;
  // AttachToRequest sets the session cookie or access-token header.
  virtual void AttachToRequest(httpclient::Request& req) const = 0;
  // GetXHeaders are extra headers, set under the key exactly as spelled.
  virtual std::vector<std::pair<std::string, std::string>> GetXHeaders() const { return {}; }
  // GetQueryParams are extra query parameters, replacing earlier values.
  virtual std::vector<std::pair<std::string, std::string>> GetQueryParams() const { return {}; }
  // GetLanguage is the user's language code ("zh" when unknown).
  virtual std::string GetLanguage() const { return "zh"; }
  // GetXForwardedFor and GetXUserIP are the end user's forwarded-for chain and address, for the
  // "X-Forwarded-For" and "X-User-IP" headers; empty when unknown.
  virtual std::string GetXForwardedFor() const { return {}; }
  virtual std::string GetXUserIP() const { return {}; }
};
// CredentialProvider returns the credential of one request, or null for none.
using CredentialProvider = std::function<std::shared_ptr<const Credential>()>;

// ErrRequestFailed: the exchange failed before a response arrived ("server API request failed").
extern const base::Error ErrRequestFailed;
// ErrInvalidResponse: the answer is unreadable or lacks the required shape.
extern const base::Error ErrInvalidResponse;
// ErrResponseTooLarge is the backend packages' "API response too large".
extern const base::Error& ErrResponseTooLarge;

inline constexpr int64_t StandardResponseLimit = 67108864;  // 64 MiB

struct IMCompactPolicy {
  int64_t Threshold = 0;  // threshold
  std::string ModelName;  // model_name
};

struct ConnectorSkillManifest {
  std::string Name;
  std::string Directory;
  std::string DownloadURL;
  std::string SHA256;
  int64_t SizeBytes = 0;
};

// ParallelToolsPolicy names the tools an agent may call in parallel; only version 1 is understood.
struct ParallelToolsPolicy {
  bool Enabled = false;            // enabled
  int64_t Version = 0;             // version
  std::vector<std::string> Tools;  // tools
};

// TraceConfig is the backend's client-tracing configuration; only version 1 is understood.
// Durations are duration texts.
struct TraceConfig {
  int64_t Version = 0;                // version
  std::string ServiceName;            // service_name
  std::string EnvelopePublicKeyPEM;   // envelope_public_key_pem
  std::string EnvelopeIV;             // envelope_iv
  std::string FlushInterval;          // flush_interval
  std::string FlushJitter;            // flush_jitter
  std::string HTTPTimeout;            // http_timeout
  std::string ClockSyncInterval;      // clock_sync_interval
  std::optional<int64_t> MaxRetries;  // max_retries
  int64_t SizeTriggerBytes = 0;       // size_trigger_bytes
  int64_t SpillMaxBytes = 0;          // spill_max_bytes
};

// CreateRunRequest is the credits service's create-run call.
struct CreateRunRequest {
  std::string ClientRequestID;  // client_request_id
  std::string SessionID;        // session_id
  std::string ModelProvider;    // model_provider
  std::string ModelID;          // model_id
  std::string AgentInput;       // agent_input, raw JSON; left out when empty
  std::string TaskName;         // task_name; left out when empty
  std::string ClientType;       // client_type
};
struct CreateRunResponse {
  std::string RunID;           // run_id
  std::string Status;          // status
  int64_t Balance = 0;         // balance
  bool CreditEnabled = false;  // credit_enabled
};

class Client : public SessionDirectoryAPI, public CompletionSubscriber, public MemoryPageClient {
 public:
  // SetXCCRegion stores the region, trimmed; it is sent as the x_cc_region query parameter.
  void SetXCCRegion(std::string_view region);
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder);

  // requestWithLimit sends one JSON request (body: JSON text, or none) and returns the body of a
  // status-200 answer; the route is the metric label.
  base::Result<std::string> requestWithLimit(const base::Context& ctx, std::string_view method,
                                             std::string_view path, std::string_view route,
                                             std::optional<std::string> body, int64_t limit);

  // GetIMCompactPolicy is GET /api/smartdesk/v1/immemory/compact/policy.
  base::Result<IMCompactPolicy> GetIMCompactPolicy(const base::Context& ctx);
  // GetParallelToolsPolicy is GET /api/smartdesk/v1/agent/parallel-tools/policy.
  base::Result<ParallelToolsPolicy> GetParallelToolsPolicy(const base::Context& ctx);
  // GetTraceConfig is GET /api/smartdesk/v1/trace/config.
  base::Result<TraceConfig> GetTraceConfig(const base::Context& ctx);
  // CreateRun is POST /api/public/v1/credits/runs: the run id the credits service gives a run.
  base::Result<CreateRunResponse> CreateRun(const base::Context& ctx, const CreateRunRequest& req);
  // GetConnectorSkillManifest is GET /api/public/v1/connector-skills/{name}/manifest.
  base::Result<ConnectorSkillManifest> GetConnectorSkillManifest(const base::Context& ctx,
                                                                 std::string_view connectorID);

  // The session directory (session_directory.cpp). Ids are sent as one path segment; an id that
  // cannot be one fails with ErrInvalidSessionID before anything is sent.
  // CreateSession is POST /api/smartdesk/v1/tandem/sessions, logged as "tandem session create
  // completed" or "tandem session create failed".
  base::Result<Session> CreateSession(const base::Context& ctx, const CreateSessionRequest& req) override;
  // DeleteSession is DELETE /api/public/v1/sessions/{session_id}; any status-200 answer succeeds.
  base::Error DeleteSession(const base::Context& ctx, const std::string& sessionID) override;
  // GetSessionDetail is GET /api/public/v1/sessions/{session_id}.
  base::Result<SessionDetail> GetSessionDetail(const base::Context& ctx,
                                               const std::string& sessionID) override;
  // ListSessions is GET /api/public/v1/sessions, or /api/public/v1/session_list when the request
  // has a cursor (even an empty one); a failed request reads "list sessions: %w".
  base::Result<SessionList> ListSessions(const base::Context& ctx, const ListSessionsRequest& req) override;
  // SetSessionPin is POST /api/smartdesk/v1/sessions/{session_id}/pin; any status-200 answer
  // succeeds.
  base::Error SetSessionPin(const base::Context& ctx, const std::string& sessionID, bool pinned) override;

  // SubscribeCompletion is GET /sessions/{session_id}/completions, answered with server-sent
  // events (completion.cpp). The stream's reader belongs to the client: destroying the client ends
  // every stream still open and waits for its reader.
  base::Result<CompletionStream> SubscribeCompletion(const base::Context& ctx,
                                                     const std::string& sessionID) override;

  // The agent's wiki memory pages (memory_pages.cpp), under /api/public/v1/agents/{agent_id}/memory.
  base::Result<MemoryPage> CreateMemoryPage(const base::Context& ctx, const std::string& agentID,
                                            const MemoryCreatePageRequest& req) override;
  base::Result<MemoryPage> GetMemoryPage(const base::Context& ctx, const std::string& agentID,
                                         const std::string& pagePath, bool recordAccess) override;
  base::Result<MemoryPage> PatchMemoryPage(const base::Context& ctx, const std::string& agentID,
                                           const std::string& pagePath, const MemoryPatchPageRequest& req) override;
  base::Result<MemoryPage> DeleteMemoryPage(const base::Context& ctx, const std::string& agentID,
                                            const std::string& pagePath) override;
  base::Result<MemorySearchResult> SearchMemoryPages(const base::Context& ctx, const std::string& agentID,
                                                     const std::string& query, int limit) override;
  base::Result<MemoryPageList> ListMemoryPages(const base::Context& ctx, const std::string& agentID) override;

  const base::URL& BaseURL() const { return baseURL_; }

 private:
  friend base::Result<std::shared_ptr<Client>> New(std::string_view, httpclient::HTTPClientPtr,
                                                   CredentialProvider);
  Client() = default;
  base::Result<httpclient::Request> buildRequest(const base::Context& ctx, std::string_view method,
                                                 std::string_view path, std::optional<std::string> body);
  // setRegionQuery puts the region, when set, into the URL's query.
  void setRegionQuery(base::URL& u) const;
  // applyCredential attaches the provider's credential, extra headers and query parameters.
  void applyCredential(httpclient::Request& req) const;
  base::Result<std::string> doRequestWithStatus(const base::Context& ctx, httpclient::Request req,
                                                int64_t limit, int* status);
  void recordRequestMetrics(std::string_view method, std::string_view route, int status, double seconds,
                            const base::Error& err);

  base::URL baseURL_;
  httpclient::HTTPClientPtr httpClient_;
  CredentialProvider credentialProvider_;
  std::string xCCRegion_;
  std::shared_ptr<telemetry::Recorder> telemetry_;
  // The readers of open completion streams. Last, so that it is closed (its tasks ended and
  // joined) before anything else of the client goes; the tasks themselves never touch the client.
  base::TaskGroup streams_;
};

// New checks the base URL (http or https, a host, no query or fragment; else "invalid server API
// base URL") and keeps the client and provider (both may be null).
base::Result<std::shared_ptr<Client>> New(std::string_view baseURL, httpclient::HTTPClientPtr httpClient,
                                          CredentialProvider credentialProvider);

// decodeV3Error is the error of a failed exchange from its body and status.
base::Error decodeV3Error(std::string_view body, int status);

namespace internal {
// causeError reads as its sentinel and unwraps to the sentinel and the cause; the cause never
// shows in the message.
class causeError : public base::ErrorValue {
 public:
  causeError(base::Error sentinel, base::Error cause)
      : sentinel_(std::move(sentinel)), cause_(std::move(cause)) {}
  std::string Text() const override { return sentinel_.Text(); }
  std::vector<base::Error> Unwrap() const override { return {sentinel_, cause_}; }
  std::string TypeName() const override { return "*serverapi.causeError"; }
  const base::Error& Sentinel() const { return sentinel_; }
  const base::Error& Cause() const { return cause_; }

 private:
  base::Error sentinel_, cause_;
};
// requestFailure is ErrRequestFailed with its cause; invalidResponse is ErrInvalidResponse with its.
base::Error requestFailure(base::Error cause);
base::Error invalidResponse(base::Error cause);
// readAnswer reads and closes a response's body (at most limit bytes): the body of a status-200
// answer, else the answer's error (decodeV3Error; a status error when there is no body).
base::Result<std::string> readAnswer(httpclient::Response& resp, int64_t limit);

// decodeV3Data unwraps a status-200 body: the envelope must say v7code 0 and result "ok" (else
// decodeV3Error of the body) and carry a data value that is not null (else ErrInvalidResponse).
// The result is the data's bytes as they stand in body.
base::Result<std::string_view> decodeV3Data(std::string_view body);
}  // namespace internal

}  // namespace quillo::core::serverapi
