// Client is the app server's client of the assistant service's backend HTTP API: it builds each
// request under the base URL with the identity headers and credential of the call, reads the answer
// up to a limit, unwraps the common envelope (v7code, result, msg, hint, detail, data) and records
// one counter and one duration sample per call.
//
// Requests carry the run headers of their context (session, run and a fresh request id), the
// credential, the region query and, on the paths the outbound layer signs, the signature. The
// endpoint families: the session directory (session_directory.h), titles, recommendations and
// runs, memory pages, status, snapshots and the writer lease (memory_pages.h, memory.cpp),
// settings, policies, reports and the personal space (settings.cpp), the account and app look-ups
// (lookups.cpp) and a session's completion stream (completion.h).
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
#include "base/fmt.h"
#include "base/sync.h"
#include "base/url.h"
#include "quillo/core/serverapi/app_reader.h"
#include "quillo/core/serverapi/completion.h"
#include "quillo/core/serverapi/memory_pages.h"
#include "quillo/core/serverapi/records.h"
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

// ResponseLimitPullMemory is the one larger limit: a pulled snapshot.
inline constexpr int64_t PullMemoryResponseLimit = 268435456;  // 256 MiB

// ErrRecommendationLimits: a recommendation request over its text or body limits, refused unsent.
extern const base::Error ErrRecommendationLimits;  // "recommendation request exceeds limits"

class Client : public SessionDirectoryAPI, public CompletionSubscriber, public MemoryPageClient, public AppReader {
 public:
  // SetXCCRegion stores the region, trimmed; it is sent as the x_cc_region query parameter.
  void SetXCCRegion(std::string_view region);
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder);

  // requestWithLimit sends one JSON request (body: JSON text, or none) and returns the body of a
  // status-200 answer; the route is the metric label.
  base::Result<std::string> requestWithLimit(const base::Context& ctx, std::string_view method,
                                             std::string_view path, std::string_view route,
                                             std::optional<std::string> body, int64_t limit);

  // requestGzipJSON sends a JSON body gzip-compressed (standard limit, no metrics) and, when
  // QUILLO_SERVERAPI_DUMP_FILE names a file, appends the exchange to it.
  base::Result<std::string> requestGzipJSON(const base::Context& ctx, std::string_view method,
                                            std::string_view path, const std::string& body);

  // Settings, policies, reports and the personal space (settings.cpp).
  // GetIMCompactPolicy is GET /api/smartdesk/v1/immemory/compact/policy.
  base::Result<IMCompactPolicy> GetIMCompactPolicy(const base::Context& ctx);
  // GetParallelToolsPolicy is GET /api/smartdesk/v1/agent/parallel-tools/policy.
  base::Result<ParallelToolsPolicy> GetParallelToolsPolicy(const base::Context& ctx);
  // GetSearchDataSources is GET /api/public/v1/agent-runtime/search/data-sources: the account's
  // search data sources.
  base::Result<SearchDataSources> GetSearchDataSources(const base::Context& ctx);
  // GetTraceConfig is GET /api/smartdesk/v1/trace/config.
  base::Result<TraceConfig> GetTraceConfig(const base::Context& ctx);
  // GetConnectorSkillManifest is GET /api/public/v1/connector-skills/{name}/manifest.
  base::Result<ConnectorSkillManifest> GetConnectorSkillManifest(const base::Context& ctx,
                                                                 std::string_view connectorID);
  // GetModelPlans is GET /api/smartdesk/v1/sessions/plans: the backend's model list.
  base::Result<ModelPlans> GetModelPlans(const base::Context& ctx);
  // ReportDWBatch is POST /api/logs/v1/app-server/dw/events.
  base::Result<DWBatchResponse> ReportDWBatch(const base::Context& ctx, const DWBatchRequest& batch);
  // ReportLogs is POST /api/logs/v1/app-server/logs, gzip-compressed.
  base::Result<LogBatchResponse> ReportLogs(const base::Context& ctx, const LogBatchRequest& batch);
  // The personal space under /api/smartdesk/v1/my-quillo.
  base::Result<MyQuilloSettings> GetMyQuilloSettings(const base::Context& ctx);
  base::Result<MyQuilloSettings> SetMyQuilloSettings(const base::Context& ctx, bool enabled,
                                                     bool backgroundMemoryEnabled);
  // MyQuilloPolicy is GetMyQuilloSettings as a generation context without modules or feedback.
  base::Result<GenerationContext> MyQuilloPolicy(const base::Context& ctx);
  base::Result<GenerationContext> MyQuilloGenerationContext(const base::Context& ctx);
  base::Error MyQuilloReportGeneration(const base::Context& ctx, const GenerationReport& report);
  base::Result<SaveResult> MyQuilloSaveModule(const base::Context& ctx, const SaveModuleRequest& req);
  // MyQuilloImportPublished tells the backend that a session's imported memory is published.
  base::Error MyQuilloImportPublished(const base::Context& ctx, const std::string& sessionID);

  // Titles, recommendations and runs (runs.cpp).
  // TriggerSessionTitle is POST /api/public/v1/sessions/{session_id}/title.
  base::Result<TriggerSessionTitleResponse> TriggerSessionTitle(const base::Context& ctx,
                                                                const std::string& sessionID,
                                                                const TriggerSessionTitleRequest& req);
  // GetSessionTitle is GET /api/public/v1/sessions/{session_id}/title.
  base::Result<SessionTitle> GetSessionTitle(const base::Context& ctx, const std::string& sessionID);
  // GenerateRecommendations is POST /api/public/v1/agent-runtime/chat/recommendations (a signed
  // path). Over 4,000 code points of query, 32,000 of answer or 256 KiB of body it fails with
  // ErrRecommendationLimits unsent. The answer has its own envelope {code, msg, data}.
  base::Result<std::vector<std::string>> GenerateRecommendations(const base::Context& ctx,
                                                                 const GenerateRecommendationsRequest& req);
  // CreateRun is POST /api/public/v1/credits/runs: the run id the credits service gives a run.
  base::Result<CreateRunResponse> CreateRun(const base::Context& ctx, const CreateRunRequest& req);

  // Memory status, snapshots and the writer lease (memory.cpp).
  // GetMemoryStatus is GET /api/public/v1/agents/{agent_id}/memory/status.
  base::Result<MemoryStatus> GetMemoryStatus(const base::Context& ctx, const std::string& agentID);
  // GetMemoryManifest and GetPublishedMemoryManifest give none when no snapshot exists (data null).
  base::Result<std::optional<MemorySnapshotManifest>> GetMemoryManifest(const base::Context& ctx);
  base::Result<std::optional<MemorySnapshotManifest>> GetPublishedMemoryManifest(const base::Context& ctx);
  // PullMemory reads answers up to 256 MiB.
  base::Result<MemorySnapshotView> PullMemory(const base::Context& ctx, const MemorySnapshotPull& req);
  base::Result<MemorySnapshotManifest> PushMemory(const base::Context& ctx, const MemorySnapshotPublish& req);
  base::Result<MemoryWriterGrant> AcquireMemoryWriterLease(const base::Context& ctx,
                                                           const MemoryWriterCredentials& creds);
  base::Result<MemoryWriterRenewal> RenewMemoryWriterLease(const base::Context& ctx,
                                                           const MemoryWriterCredentials& creds);
  base::Error ReleaseMemoryWriterLease(const base::Context& ctx, const MemoryWriterCredentials& creds);

  // Account and app look-ups (lookups.cpp).
  // GetAccountProfile is GET /api/public/v1/account/profile under the given credential.
  base::Result<AccountProfile> GetAccountProfile(const base::Context& ctx,
                                                 std::shared_ptr<const Credential> credential);
  // GetApp is GET /api/public/v1/aiapps/{app_id}; the id must be a positive decimal ("invalid app id").
  base::Result<AppInfo> GetApp(const base::Context& ctx, const std::string& appID) override;

  // The session directory (session_directory.cpp). Ids are sent as one path segment; an id that
  // cannot be one fails with ErrInvalidSessionID before anything is sent.
  // CreateSession is POST /api/smartdesk/v1/tandem/sessions, logged as "tandem session create
  // completed" or "tandem session create failed".
  base::Result<CreatedSession> CreateSession(const base::Context& ctx, const CreateSessionRequest& req) override;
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
                                                   CredentialProvider, const base::Context&);
  explicit Client(const base::Context& lifetime) : lifetime_(lifetime), streams_(lifetime) {}
  // buildRequest makes a request under the base URL: headers, run headers, credential, region
  // query, and the signature over signBytes (none: no body) on the signed paths.
  base::Result<httpclient::Request> buildRequest(const base::Context& ctx, std::string_view method,
                                                 std::string_view path, std::optional<std::string> body,
                                                 std::optional<std::string_view> signBytes,
                                                 std::string_view contentEncoding);
  // dataRequest is requestWithLimit of a record body (none: no body) decoded into T.
  template <class T>
  base::Result<T> dataRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                              std::string_view route, std::optional<std::string> body,
                              int64_t limit = StandardResponseLimit);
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
  base::Context lifetime_;
  // The readers of open completion streams, under the client's lifetime. Last, so that it is
  // closed (its tasks ended and joined) before anything else of the client goes; the tasks
  // themselves never touch the client.
  base::TaskGroup streams_;
};

// New checks the base URL (http or https, a host, no query or fragment; else "invalid server API
// base URL") and keeps the client and provider (both may be null). lifetime is the root of the
// client's open completion streams (its maker's; none: they end only with the stream or client).
base::Result<std::shared_ptr<Client>> New(std::string_view baseURL, httpclient::HTTPClientPtr httpClient,
                                          CredentialProvider credentialProvider,
                                          const base::Context& lifetime = {});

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

// decodeV3 unwraps a status-200 body into a new T: decodeV3Data, then the data decoded by the
// record codec (ErrInvalidResponse when it does not fit T).
template <class T>
base::Result<T> decodeV3(std::string_view body);

// sessionSegment is pathSegment for a session id, failing with "invalid session ID: %q".
base::Result<std::string> sessionSegment(const std::string& sessionID);

// marshalBody encodes a request record ("marshal server API request: %w").
template <class T>
base::Result<std::string> marshalBody(const T& v) {
  auto out = base::record::Marshal(v);
  if (!out) return std::unexpected(base::Errorf("marshal server API request: %w", out.error()));
  return out;
}

// pathSegment escapes an id as one path segment; an id that could leave its segment (empty, "."
// or "..", or holding a "/") fails with "invalid server API path".
base::Result<std::string> pathSegment(std::string_view id);

// decodeV3Data unwraps a status-200 body: the envelope must say v7code 0 and result "ok" (else
// decodeV3Error of the body) and carry a data value that is not null (else ErrInvalidResponse).
// The result is the data's bytes as they stand in body. With nullData a null data is no error:
// the result is then "null".
base::Result<std::string> decodeV3Data(std::string_view body, bool nullData = false);
}  // namespace internal

template <class T>
base::Result<T> internal::decodeV3(std::string_view body) {
  auto data = decodeV3Data(body);
  if (!data) return std::unexpected(data.error());
  T out{};
  if (base::record::UnmarshalValue(*data, out)) return std::unexpected(ErrInvalidResponse);
  return out;
}

template <class T>
base::Result<T> Client::dataRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                                    std::string_view route, std::optional<std::string> body, int64_t limit) {
  auto answer = requestWithLimit(ctx, method, path, route, std::move(body), limit);
  if (!answer) return std::unexpected(answer.error());
  return internal::decodeV3<T>(*answer);
}

// ErrInvalidServerAPIPath: "invalid server API path", an unparsable or absolute path, or an id or
// page path that would leave its place in the path; refused unsent.
extern const base::Error ErrInvalidServerAPIPath;

}  // namespace quillo::core::serverapi
