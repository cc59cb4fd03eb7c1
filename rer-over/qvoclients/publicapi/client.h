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
//
// Ids are put into paths escaped as one segment ("/" becomes %2F); a memory page path keeps its
// slashes and has each segment escaped. A "." or ".." segment is refused before anything is sent:
// the transport's dot-segment removal would carry the user's credential to another endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/qvoclients/httputil/httputil.h"
#include "rer-over/qvoclients/publicapi/api.h"
#include "rer-over/qvoclients/publicapi/credits.h"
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
  // DMC serves the developer-credit calls (the Dev ones and BatchGetAgents); without it they fail
  // with ErrDMCUnavailable and send nothing.
  std::shared_ptr<const DMCClient> DMC;
};

// The package's two HTTP clients, made once: PlainHTTPClient and TracedHTTPClient (calls traced),
// both logging each exchange masked when request dumping is on.
pkg::httpclient::HTTPClientPtr PlainHTTPClient();
pkg::httpclient::HTTPClientPtr TracedHTTPClient();

// SetTransport installs the process's transport into both package clients, once, before any call:
// "publicapi: transport must not be nil"; installing the same transport again changes nothing; a
// different one fails with "publicapi: transport already set to a different value".
base::Error SetTransport(pkg::httpclient::TransportPtr transport);

namespace internal {

// PathArg is one path argument: an id escaped as one segment, or (Segments) a path whose
// segments are escaped one by one, its slashes kept.
struct PathArg {
  std::string_view What;  // "session id", "page path", ... for the refusal
  std::string Value;
  bool Segments = false;
};

// Call is one endpoint call: the path after the host, whose each "%s" takes one argument; the
// metric name; the JSON body, when there is one; the call's own query entries and headers.
struct Call {
  std::string Method;
  std::string Path;
  std::vector<PathArg> Args;
  std::string Metric;
  std::optional<base::Result<std::string>> JSON;
  credentials::QueryValues Query;
  std::vector<std::pair<std::string, std::string>> Headers;
};

// SendEnvelope sends req and judges the answer by the envelope rule; it returns the raw data.
base::Result<std::string> SendEnvelope(const httputil::HTTPClient& client, const base::Context& ctx,
                                       const credentials::Credential& cred, httputil::HTTPRequest& req);

}  // namespace internal

// Client is the whole public API (BackendAPI) and each capability of the message archive
// (PublicAPIClient); its developer-credit calls go to the options' DMC client.
class Client : public BackendAPI, public PublicAPIClient {
 public:
  explicit Client(ClientOptions opts);

  // WithDMC is a copy of this client whose developer-credit calls go to dmc.
  std::shared_ptr<Client> WithDMC(std::shared_ptr<const DMCClient> dmc) const;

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

  // The session's events and message archive, and its highest message id.
  base::Result<EventListResp> GetSessionEvents(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                               const std::string& sessionID, const PaginationOpts& opts = {}) override;
  base::Result<MessageListResp> GetSessionMessages(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                   const std::string& sessionID,
                                                   const GetSessionMessagesOpts& opts = {}) override;
  base::Result<std::string> GetMaxMessageID(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                            const std::string& sessionID) override;

  // The agent runtime: search, page fetching and the presentation templates. FetchURLs posts to
  // the fetch path (signed when it lies under the agent runtime).
  base::Result<WebSearchResponse> SearchWeb(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                            const WebSearchRequest& req) override;
  base::Result<ImageSearchResponse> SearchImages(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                 const ImageSearchRequest& req) override;
  base::Result<URLFetchResponse> FetchURLs(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                           const URLFetchRequest& req) override;
  base::Result<PPTTemplateListResponse> ListPPTTemplates(const base::Context& ctx,
                                                         const credentials::CredentialPtr& cred,
                                                         const PPTTemplateListOptions& opts = {}) override;
  base::Result<PPTTemplateListResponse> ListRecommendedPPTTemplates(const base::Context& ctx,
                                                                    const credentials::CredentialPtr& cred,
                                                                    const PPTTemplateListOptions& opts = {}) override;
  base::Result<PPTTemplateDetailResponse> GetPPTTemplate(const base::Context& ctx,
                                                         const credentials::CredentialPtr& cred,
                                                         const std::string& templateID) override;

  // The session directory and the session files.
  base::Result<CreateSessionResp> CreateSession(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                const CreateSessionReq& req) override;
  base::Result<ListSessionsResp> ListSessions(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                              const ListSessionsOpts& opts = {}) override;
  base::Error DeleteSession(const base::Context& ctx, const credentials::CredentialPtr& cred,
                            const std::string& sessionID) override;
  // DeleteSessions sends a DELETE with a body; no list is "session_ids":null.
  base::Error DeleteSessions(const base::Context& ctx, const credentials::CredentialPtr& cred,
                             const std::optional<std::vector<std::string>>& sessionIDs) override;
  base::Error SetSessionPin(const base::Context& ctx, const credentials::CredentialPtr& cred,
                            const std::string& sessionID, bool pinned) override;
  // RenameSession sends "force":true, UpdateSessionTitle "force":false, to the same path.
  base::Error RenameSession(const base::Context& ctx, const credentials::CredentialPtr& cred,
                            const std::string& sessionID, const std::string& title) override;
  base::Error UpdateSessionTitle(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                 const std::string& sessionID, const std::string& title) override;
  base::Result<std::string> GetSessionTitle(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                            const std::string& sessionID) override;
  base::Result<TandemProject> GetTandemProject(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                               const std::string& projectID) override;
  base::Result<SessionDetail> GetSessionDetail(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                               const std::string& sessionID) override;
  base::Error UpdateSessionStatus(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                  const std::string& sessionID, int8_t status) override;
  // UpdateSessionExtra copies the raw JSON under "extra"; text that is not one JSON value ("" too)
  // fails before sending, no value is null.
  base::Error UpdateSessionExtra(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                 const std::string& sessionID, const std::optional<std::string>& extra) override;
  // UpdateSessionTime is a PUT without a body.
  base::Error UpdateSessionTime(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                const std::string& sessionID) override;
  base::Error SaveSessionFiles(const base::Context& ctx, const credentials::CredentialPtr& cred,
                               const std::string& sessionID, const std::vector<FileItem>& files) override;
  base::Error UpdateSessionFile(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                const std::string& sessionID, const std::string& fileID,
                                const UpdateFileReq& req) override;
  base::Result<SessionFileListResp> GetSessionFiles(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                    const std::string& sessionID) override;
  // GetSessionFileByID: the flag adds "include_deleted=true" as the path's own query.
  base::Result<SessionFileItem> GetSessionFileByID(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                   const std::string& sessionID, const std::string& fileID,
                                                   bool includeDeleted) override;
  base::Result<FileContentResp> GetSessionFileContent(const base::Context& ctx,
                                                      const credentials::CredentialPtr& cred,
                                                      const std::string& sessionID, const std::string& fileID) override;

  // Skills, connectors, agents, run records and an agent's memory pages.
  base::Result<ListSkillsResp> ListSkills(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                          bool includeOfficial) override;
  base::Result<ListSkillsResp> ListAgentSkills(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                               const std::string& agentID, bool includeOfficial) override;
  // BatchGetSkills of no ids sends nothing and answers an empty record.
  base::Result<BatchGetSkillsResp> BatchGetSkills(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                  const std::vector<std::string>& skillIDs) override;
  base::Result<ListConnectorsResp> ListUserConnectors(const base::Context& ctx,
                                                      const credentials::CredentialPtr& cred) override;
  base::Result<AgentInfo> GetAgent(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                   const std::string& agentID) override;
  base::Result<AgentInfo> UpdateAgent(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                      const std::string& agentID, const UpdateAgentReq& req) override;
  base::Result<ForkAgentResp> ForkAgent(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                        const ForkAgentReq& req) override;
  base::Result<ForkFromSessionResp> ForkAgentFromSession(const base::Context& ctx,
                                                         const credentials::CredentialPtr& cred,
                                                         const ForkFromSessionReq& req) override;
  base::Error InsertRunRecord(const base::Context& ctx, const credentials::CredentialPtr& cred,
                              const AgentRunRecordInput& req) override;
  base::Result<ListPagesResponse> GetMemoryPages(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                 const std::string& agentID, const ListPagesOpts& opts = {}) override;
  base::Result<PageResponse> GetMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                           const std::string& agentID, const std::string& pagePath,
                                           const GetPageOpts& opts = {}) override;
  base::Result<PageResponse> CreateMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                              const std::string& agentID, const CreatePageInput& req) override;
  base::Result<PageResponse> DeleteMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                              const std::string& agentID, const std::string& pagePath,
                                              const DeletePageOpts& opts = {}) override;
  base::Result<PageResponse> UpdateMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                              const std::string& agentID, const std::string& pagePath,
                                              const UpdatePageInput& req) override;
  base::Result<PageResponse> PatchMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                             const std::string& agentID, const std::string& pagePath,
                                             const PatchPageInput& req) override;
  base::Result<MemoryStatusResponse> GetMemoryStatus(const base::Context& ctx,
                                                     const credentials::CredentialPtr& cred,
                                                     const std::string& agentID) override;
  base::Result<UpdateMemoryStatusResponse> UpdateMemoryStatus(const base::Context& ctx,
                                                              const credentials::CredentialPtr& cred,
                                                              const std::string& agentID,
                                                              const UpdateMemoryStatusInput& req) override;
  base::Result<SearchPagesResponse> SearchMemoryPages(const base::Context& ctx,
                                                      const credentials::CredentialPtr& cred,
                                                      const std::string& agentID, const SearchPagesOpts& opts) override;

  // The user's credits. ConsumeCredits sends IntentionCode and ProductName as the headers
  // "AI-Gateway-Intention-Code" and "AI-Gateway-Product-Name", always, never in the body.
  base::Result<CreditBalanceResp> GetCreditBalance(const base::Context& ctx,
                                                   const credentials::CredentialPtr& cred) override;
  base::Result<CreditTransactionListResp> ListCreditTransactions(const base::Context& ctx,
                                                                 const credentials::CredentialPtr& cred,
                                                                 const CreditTransactionListOpts& opts = {}) override;
  base::Result<CreditConsumeResp> ConsumeCredits(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                 const CreditConsumeReq& req) override;

  // The developer-credit calls, through the DMC client, for the user (and team) they name: a
  // task's consumption is sent as CreditReqToPublicAPI makes it. BatchGetAgents of no keys answers
  // an empty record, DMC client or not.
  base::Result<CreditConsumeResp> DevConsumeCredits(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                    const std::string& userID, const credit::ConsumeReq& req,
                                                    bool onlyCalc) override;
  base::Result<CreditConsumeResp> DevConsumeTeamCredits(const base::Context& ctx,
                                                        const credentials::CredentialPtr& cred,
                                                        const std::string& userID, const std::string& teamID,
                                                        const credit::ConsumeReq& req, bool onlyCalc) override;
  base::Result<DMCSkillChargeFinalizeResp> DevFinalizeSkillCharges(const base::Context& ctx,
                                                                   const credentials::CredentialPtr& cred,
                                                                   const DMCSkillChargeFinalizeReq& req) override;
  base::Result<CreditBalanceResp> DevGetCreditBalance(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                      const std::string& userID, const std::string& corpID) override;
  base::Result<TeamCreditBalanceResp> DevGetTeamCreditBalance(const base::Context& ctx,
                                                              const credentials::CredentialPtr& cred,
                                                              const std::string& teamID) override;
  base::Result<BatchGetAgentsResp> BatchGetAgents(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                  const std::vector<BatchAgentKey>& keys) override;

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
  // call makes one endpoint call and returns the envelope's raw data.
  base::Result<std::string> call(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                 internal::Call c) const;
  base::Result<PPTTemplateListResponse> listPPTTemplates(const base::Context& ctx,
                                                         const credentials::CredentialPtr& cred,
                                                         std::string path, const PPTTemplateListOptions& opts);

  std::string host_;
  httputil::HTTPClient httpClient_;
  credentials::QueryValues defaultQueryParams_;
  std::string runtimeAccessKey_;
  std::string runtimeSecretKey_;
  std::string urlFetchPath_;
  std::shared_ptr<const DMCClient> dmc_;
};

// NewClient makes a client; it holds no state beyond its options and serves concurrent calls.
std::shared_ptr<Client> NewClient(ClientOptions opts);

}  // namespace rer_over::qvoclients::publicapi
