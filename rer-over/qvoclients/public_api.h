// The public API client as the rest of the system holds it: BackendAPIClient offers every
// operation of the public API client, PublicAPIClient every one but the six agent-runtime calls.
// NewPublicAPIClientWithHostAndKeys builds one over the process's traced HTTP client, so that a
// transport installed later applies to it.
//
//   std::shared_ptr<qvoclients::PublicAPIClient> api =
//       qvoclients::NewPublicAPIClientWithHostAndKeys(baseURL, accessKey, secretKey);
//   auto page = api->GetSessionMessages(ctx, cred, sessionID, {.Mode = "all"});
//
// The object also offers what neither interface lists (chunk uploads, message-group pages and
// writes, execution reports): a holder asks for publicapi's narrower interfaces by a checked cast.
// The developer-credit operations need a developer-credit client, which no facade built here has:
// they fail with publicapi::ErrDMCUnavailable and send nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/credit/consume.h"
#include "rer-over/qvoclients/credentials/credentials.h"
#include "rer-over/qvoclients/publicapi/client.h"

namespace rer_over::qvoclients {

// PublicAPIClient: the public API without the agent-runtime calls.
class PublicAPIClient {
 public:
  virtual ~PublicAPIClient() = default;
  virtual base::Result<publicapi::BatchGetAgentsResp> BatchGetAgents(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::vector<publicapi::BatchAgentKey>& keys) = 0;
  virtual base::Result<publicapi::BatchGetSkillsResp> BatchGetSkills(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::vector<std::string>& skillIDs) = 0;
  virtual base::Result<publicapi::CreditConsumeResp> ConsumeCredits(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::CreditConsumeReq& req) = 0;
  virtual base::Result<publicapi::PageResponse> CreateMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::CreatePageInput& req) = 0;
  virtual base::Result<publicapi::CreateSessionResp> CreateSession(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::CreateSessionReq& req) = 0;
  virtual base::Result<publicapi::CreateMessagesResp> CreateSessionMessages(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::vector<publicapi::MessageItem>& messages) = 0;
  virtual base::Result<publicapi::PageResponse> DeleteMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const std::string& pagePath, const publicapi::DeletePageOpts& opts) = 0;
  virtual base::Error DeleteSession(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) = 0;
  virtual base::Error DeleteSessions(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::optional<std::vector<std::string>>& sessionIDs) = 0;
  virtual base::Result<publicapi::CreditConsumeResp> DevConsumeCredits(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& userID, const credit::ConsumeReq& req, bool onlyCalc) = 0;
  virtual base::Result<publicapi::CreditConsumeResp> DevConsumeTeamCredits(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& userID, const std::string& teamID, const credit::ConsumeReq& req, bool onlyCalc) = 0;
  virtual base::Result<publicapi::DMCSkillChargeFinalizeResp> DevFinalizeSkillCharges(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::DMCSkillChargeFinalizeReq& req) = 0;
  virtual base::Result<publicapi::CreditBalanceResp> DevGetCreditBalance(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& userID, const std::string& corpID) = 0;
  virtual base::Result<publicapi::TeamCreditBalanceResp> DevGetTeamCreditBalance(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& teamID) = 0;
  virtual base::Error DropFileMessagesByGroupID(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& groupID) = 0;
  virtual base::Error DropMessagesByGroupID(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& groupID) = 0;
  virtual base::Result<publicapi::ForkAgentResp> ForkAgent(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::ForkAgentReq& req) = 0;
  virtual base::Result<publicapi::ForkFromSessionResp> ForkAgentFromSession(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::ForkFromSessionReq& req) = 0;
  virtual base::Result<publicapi::AgentInfo> GetAgent(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID) = 0;
  virtual base::Result<publicapi::TandemProject> GetTandemProject(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& projectID) = 0;
  virtual base::Result<publicapi::CreditBalanceResp> GetCreditBalance(const base::Context& ctx, const credentials::CredentialPtr& cred) = 0;
  virtual base::Result<std::string> GetMaxMessageID(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) = 0;
  virtual base::Result<publicapi::PageResponse> GetMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const std::string& pagePath, const publicapi::GetPageOpts& opts) = 0;
  virtual base::Result<publicapi::ListPagesResponse> GetMemoryPages(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::ListPagesOpts& opts) = 0;
  virtual base::Result<publicapi::MemoryStatusResponse> GetMemoryStatus(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID) = 0;
  virtual base::Result<publicapi::SessionDetail> GetSessionDetail(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) = 0;
  virtual base::Result<publicapi::EventListResp> GetSessionEvents(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const publicapi::PaginationOpts& opts) = 0;
  virtual base::Result<publicapi::SessionFileItem> GetSessionFileByID(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& fileID, bool includeDeleted) = 0;
  virtual base::Result<publicapi::FileContentResp> GetSessionFileContent(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& fileID) = 0;
  virtual base::Result<publicapi::SessionFileListResp> GetSessionFiles(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) = 0;
  virtual base::Result<publicapi::MessageListResp> GetSessionMessages(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const publicapi::GetSessionMessagesOpts& opts) = 0;
  virtual base::Result<std::string> GetSessionTitle(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) = 0;
  virtual base::Error InsertRunRecord(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::AgentRunRecordInput& req) = 0;
  virtual base::Result<publicapi::ListSkillsResp> ListAgentSkills(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, bool includeOfficial) = 0;
  virtual base::Result<publicapi::CreditTransactionListResp> ListCreditTransactions(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::CreditTransactionListOpts& opts) = 0;
  virtual base::Result<publicapi::ListSessionsResp> ListSessions(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::ListSessionsOpts& opts) = 0;
  virtual base::Result<publicapi::ListSkillsResp> ListSkills(const base::Context& ctx, const credentials::CredentialPtr& cred, bool includeOfficial) = 0;
  virtual base::Result<publicapi::ListConnectorsResp> ListUserConnectors(const base::Context& ctx, const credentials::CredentialPtr& cred) = 0;
  virtual base::Result<publicapi::PageResponse> PatchMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const std::string& pagePath, const publicapi::PatchPageInput& req) = 0;
  virtual base::Error RenameSession(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& title) = 0;
  virtual base::Error SaveSessionFiles(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::vector<publicapi::FileItem>& files) = 0;
  virtual base::Result<publicapi::SearchPagesResponse> SearchMemoryPages(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::SearchPagesOpts& opts) = 0;
  virtual base::Error SetSessionPin(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, bool pinned) = 0;
  virtual base::Result<publicapi::AgentInfo> UpdateAgent(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::UpdateAgentReq& req) = 0;
  virtual base::Result<publicapi::PageResponse> UpdateMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const std::string& pagePath, const publicapi::UpdatePageInput& req) = 0;
  virtual base::Result<publicapi::UpdateMemoryStatusResponse> UpdateMemoryStatus(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::UpdateMemoryStatusInput& req) = 0;
  virtual base::Error UpdateSessionExtra(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::optional<std::string>& extra) = 0;
  virtual base::Error UpdateSessionFile(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& fileID, const publicapi::UpdateFileReq& req) = 0;
  virtual base::Error UpdateSessionStatus(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, int8_t status) = 0;
  virtual base::Error UpdateSessionTime(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) = 0;
  virtual base::Error UpdateSessionTitle(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& title) = 0;
};

// BackendAPIClient: every operation, the agent-runtime calls too.
class BackendAPIClient : public PublicAPIClient {
 public:
  virtual base::Result<publicapi::URLFetchResponse> FetchURLs(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::URLFetchRequest& req) = 0;
  virtual base::Result<publicapi::PPTTemplateDetailResponse> GetPPTTemplate(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& templateID) = 0;
  virtual base::Result<publicapi::PPTTemplateListResponse> ListPPTTemplates(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::PPTTemplateListOptions& opts) = 0;
  virtual base::Result<publicapi::PPTTemplateListResponse> ListRecommendedPPTTemplates(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::PPTTemplateListOptions& opts) = 0;
  virtual base::Result<publicapi::ImageSearchResponse> SearchImages(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::ImageSearchRequest& req) = 0;
  virtual base::Result<publicapi::WebSearchResponse> SearchWeb(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::WebSearchRequest& req) = 0;
};

// NewPublicAPIClientWithHostAndKeys makes the facade for host (trailing slashes dropped) with the
// runtime key pair that signs agent-runtime calls (either key empty: unsigned). It checks nothing
// and contacts nobody.
std::shared_ptr<BackendAPIClient> NewPublicAPIClientWithHostAndKeys(std::string host, std::string runtimeAccessKey,
                                                                    std::string runtimeSecretKey);

namespace internal {

// NewPublicAPIClientWrapper makes the facade over a client and an optional developer-credit client.
std::shared_ptr<BackendAPIClient> NewPublicAPIClientWrapper(std::shared_ptr<publicapi::Client> c,
                                                            std::shared_ptr<const publicapi::DMCClient> dmc);

// CreditReqToPublicAPI turns a task's consumption into the public API's request: texts and counts
// by name, the per-model usages as a list that is present even when empty; the request's own
// token totals are not carried over.
publicapi::CreditConsumeReq CreditReqToPublicAPI(const credit::ConsumeReq& req, bool onlyCalc);

}  // namespace internal

}  // namespace rer_over::qvoclients
