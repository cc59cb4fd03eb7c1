#include "rer-over/qvoclients/public_api.h"

namespace rer_over::qvoclients {

namespace {

// publicAPIClientWrapper forwards every operation to the client, the developer-credit ones to the
// developer-credit client when there is one. It is also publicapi's message-archive client, which
// answers the capability queries for the operations neither interface lists.
class publicAPIClientWrapper final : public BackendAPIClient, public publicapi::PublicAPIClient {
 public:
  publicAPIClientWrapper(std::shared_ptr<publicapi::Client> c, std::shared_ptr<const publicapi::DMCClient> dmc)
      : c_(std::move(c)), dmc_(std::move(dmc)) {}

  base::Result<publicapi::BatchGetAgentsResp> BatchGetAgents(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::vector<publicapi::BatchAgentKey>& keys) override;
  base::Result<publicapi::BatchGetSkillsResp> BatchGetSkills(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::vector<std::string>& skillIDs) override;
  base::Result<publicapi::CreditConsumeResp> ConsumeCredits(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::CreditConsumeReq& req) override;
  base::Result<publicapi::PageResponse> CreateMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::CreatePageInput& req) override;
  base::Result<publicapi::CreateSessionResp> CreateSession(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::CreateSessionReq& req) override;
  base::Result<publicapi::CreateMessagesResp> CreateSessionMessages(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::vector<publicapi::MessageItem>& messages) override;
  base::Result<publicapi::PageResponse> DeleteMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const std::string& pagePath, const publicapi::DeletePageOpts& opts) override;
  base::Error DeleteSession(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) override;
  base::Error DeleteSessions(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::optional<std::vector<std::string>>& sessionIDs) override;
  base::Result<publicapi::CreditConsumeResp> DevConsumeCredits(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& userID, const credit::ConsumeReq& req, bool onlyCalc) override;
  base::Result<publicapi::CreditConsumeResp> DevConsumeTeamCredits(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& userID, const std::string& teamID, const credit::ConsumeReq& req, bool onlyCalc) override;
  base::Result<publicapi::DMCSkillChargeFinalizeResp> DevFinalizeSkillCharges(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::DMCSkillChargeFinalizeReq& req) override;
  base::Result<publicapi::CreditBalanceResp> DevGetCreditBalance(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& userID, const std::string& corpID) override;
  base::Result<publicapi::TeamCreditBalanceResp> DevGetTeamCreditBalance(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& teamID) override;
  base::Error DropFileMessagesByGroupID(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& groupID) override;
  base::Error DropMessagesByGroupID(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& groupID) override;
  base::Result<publicapi::URLFetchResponse> FetchURLs(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::URLFetchRequest& req) override;
  base::Result<publicapi::ForkAgentResp> ForkAgent(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::ForkAgentReq& req) override;
  base::Result<publicapi::ForkFromSessionResp> ForkAgentFromSession(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::ForkFromSessionReq& req) override;
  base::Result<publicapi::AgentInfo> GetAgent(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID) override;
  base::Result<publicapi::TandemProject> GetTandemProject(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& projectID) override;
  base::Result<publicapi::CreditBalanceResp> GetCreditBalance(const base::Context& ctx, const credentials::CredentialPtr& cred) override;
  base::Result<std::string> GetMaxMessageID(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) override;
  base::Result<publicapi::PageResponse> GetMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const std::string& pagePath, const publicapi::GetPageOpts& opts) override;
  base::Result<publicapi::ListPagesResponse> GetMemoryPages(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::ListPagesOpts& opts) override;
  base::Result<publicapi::MemoryStatusResponse> GetMemoryStatus(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID) override;
  base::Result<publicapi::PPTTemplateDetailResponse> GetPPTTemplate(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& templateID) override;
  base::Result<publicapi::SessionDetail> GetSessionDetail(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) override;
  base::Result<publicapi::EventListResp> GetSessionEvents(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const publicapi::PaginationOpts& opts) override;
  base::Result<publicapi::SessionFileItem> GetSessionFileByID(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& fileID, bool includeDeleted) override;
  base::Result<publicapi::FileContentResp> GetSessionFileContent(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& fileID) override;
  base::Result<publicapi::SessionFileListResp> GetSessionFiles(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) override;
  base::Result<publicapi::MessageListResp> GetSessionMessages(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const publicapi::GetSessionMessagesOpts& opts) override;
  base::Result<std::string> GetSessionTitle(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) override;
  base::Error InsertRunRecord(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::AgentRunRecordInput& req) override;
  base::Result<publicapi::ListSkillsResp> ListAgentSkills(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, bool includeOfficial) override;
  base::Result<publicapi::CreditTransactionListResp> ListCreditTransactions(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::CreditTransactionListOpts& opts) override;
  base::Result<publicapi::PPTTemplateListResponse> ListPPTTemplates(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::PPTTemplateListOptions& opts) override;
  base::Result<publicapi::PPTTemplateListResponse> ListRecommendedPPTTemplates(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::PPTTemplateListOptions& opts) override;
  base::Result<publicapi::ListSessionsResp> ListSessions(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::ListSessionsOpts& opts) override;
  base::Result<publicapi::ListSkillsResp> ListSkills(const base::Context& ctx, const credentials::CredentialPtr& cred, bool includeOfficial) override;
  base::Result<publicapi::ListConnectorsResp> ListUserConnectors(const base::Context& ctx, const credentials::CredentialPtr& cred) override;
  base::Result<publicapi::PageResponse> PatchMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const std::string& pagePath, const publicapi::PatchPageInput& req) override;
  base::Error RenameSession(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& title) override;
  base::Error SaveSessionFiles(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::vector<publicapi::FileItem>& files) override;
  base::Result<publicapi::ImageSearchResponse> SearchImages(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::ImageSearchRequest& req) override;
  base::Result<publicapi::SearchPagesResponse> SearchMemoryPages(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::SearchPagesOpts& opts) override;
  base::Result<publicapi::WebSearchResponse> SearchWeb(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::WebSearchRequest& req) override;
  base::Error SetSessionPin(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, bool pinned) override;
  base::Result<publicapi::AgentInfo> UpdateAgent(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::UpdateAgentReq& req) override;
  base::Result<publicapi::PageResponse> UpdateMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const std::string& pagePath, const publicapi::UpdatePageInput& req) override;
  base::Result<publicapi::UpdateMemoryStatusResponse> UpdateMemoryStatus(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::UpdateMemoryStatusInput& req) override;
  base::Error UpdateSessionExtra(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::optional<std::string>& extra) override;
  base::Error UpdateSessionFile(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& fileID, const publicapi::UpdateFileReq& req) override;
  base::Error UpdateSessionStatus(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, int8_t status) override;
  base::Error UpdateSessionTime(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) override;
  base::Error UpdateSessionTitle(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& title) override;

  // What neither interface lists, offered through publicapi's narrower interfaces.
  base::Result<publicapi::UploadGroupToChunkResp> UploadGroupToChunk(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& groupID, const std::vector<publicapi::MessageItem>& messages) override;
  base::Result<publicapi::MessageGroupListResp> GetSessionMessageGroups(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const publicapi::GetSessionMessageGroupsOpts& opts) override;
  base::Result<publicapi::CreateMessagesResp> CreateSessionMessageGroup(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& groupID, const std::vector<publicapi::MessageItem>& messages) override;
  base::Result<publicapi::UpdateSessionExecutionStatusResp> UpdateSessionExecutionStatus(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const publicapi::UpdateSessionExecutionStatusReq& req) override;

 private:
  std::shared_ptr<publicapi::Client> c_;
  std::shared_ptr<const publicapi::DMCClient> dmc_;  // none in every facade built by the constructor
};

}  // namespace

base::Result<publicapi::BatchGetSkillsResp> publicAPIClientWrapper::BatchGetSkills(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::vector<std::string>& skillIDs) {
  return c_->BatchGetSkills(ctx, cred, skillIDs);
}

base::Result<publicapi::CreditConsumeResp> publicAPIClientWrapper::ConsumeCredits(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::CreditConsumeReq& req) {
  return c_->ConsumeCredits(ctx, cred, req);
}

base::Result<publicapi::PageResponse> publicAPIClientWrapper::CreateMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::CreatePageInput& req) {
  return c_->CreateMemoryPage(ctx, cred, agentID, req);
}

base::Result<publicapi::CreateSessionResp> publicAPIClientWrapper::CreateSession(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::CreateSessionReq& req) {
  return c_->CreateSession(ctx, cred, req);
}

base::Result<publicapi::CreateMessagesResp> publicAPIClientWrapper::CreateSessionMessages(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::vector<publicapi::MessageItem>& messages) {
  return c_->CreateSessionMessages(ctx, cred, sessionID, messages);
}

base::Result<publicapi::PageResponse> publicAPIClientWrapper::DeleteMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const std::string& pagePath, const publicapi::DeletePageOpts& opts) {
  return c_->DeleteMemoryPage(ctx, cred, agentID, pagePath, opts);
}

base::Error publicAPIClientWrapper::DeleteSession(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) {
  return c_->DeleteSession(ctx, cred, sessionID);
}

base::Error publicAPIClientWrapper::DeleteSessions(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::optional<std::vector<std::string>>& sessionIDs) {
  return c_->DeleteSessions(ctx, cred, sessionIDs);
}

base::Error publicAPIClientWrapper::DropFileMessagesByGroupID(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& groupID) {
  return c_->DropFileMessagesByGroupID(ctx, cred, sessionID, groupID);
}

base::Error publicAPIClientWrapper::DropMessagesByGroupID(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& groupID) {
  return c_->DropMessagesByGroupID(ctx, cred, sessionID, groupID);
}

base::Result<publicapi::URLFetchResponse> publicAPIClientWrapper::FetchURLs(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::URLFetchRequest& req) {
  return c_->FetchURLs(ctx, cred, req);
}

base::Result<publicapi::ForkAgentResp> publicAPIClientWrapper::ForkAgent(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::ForkAgentReq& req) {
  return c_->ForkAgent(ctx, cred, req);
}

base::Result<publicapi::ForkFromSessionResp> publicAPIClientWrapper::ForkAgentFromSession(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::ForkFromSessionReq& req) {
  return c_->ForkAgentFromSession(ctx, cred, req);
}

base::Result<publicapi::AgentInfo> publicAPIClientWrapper::GetAgent(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID) {
  return c_->GetAgent(ctx, cred, agentID);
}

base::Result<publicapi::TandemProject> publicAPIClientWrapper::GetTandemProject(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& projectID) {
  return c_->GetTandemProject(ctx, cred, projectID);
}

base::Result<publicapi::CreditBalanceResp> publicAPIClientWrapper::GetCreditBalance(const base::Context& ctx, const credentials::CredentialPtr& cred) {
  return c_->GetCreditBalance(ctx, cred);
}

base::Result<std::string> publicAPIClientWrapper::GetMaxMessageID(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) {
  return c_->GetMaxMessageID(ctx, cred, sessionID);
}

base::Result<publicapi::PageResponse> publicAPIClientWrapper::GetMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const std::string& pagePath, const publicapi::GetPageOpts& opts) {
  return c_->GetMemoryPage(ctx, cred, agentID, pagePath, opts);
}

base::Result<publicapi::ListPagesResponse> publicAPIClientWrapper::GetMemoryPages(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::ListPagesOpts& opts) {
  return c_->GetMemoryPages(ctx, cred, agentID, opts);
}

base::Result<publicapi::MemoryStatusResponse> publicAPIClientWrapper::GetMemoryStatus(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID) {
  return c_->GetMemoryStatus(ctx, cred, agentID);
}

base::Result<publicapi::PPTTemplateDetailResponse> publicAPIClientWrapper::GetPPTTemplate(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& templateID) {
  return c_->GetPPTTemplate(ctx, cred, templateID);
}

base::Result<publicapi::SessionDetail> publicAPIClientWrapper::GetSessionDetail(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) {
  return c_->GetSessionDetail(ctx, cred, sessionID);
}

base::Result<publicapi::EventListResp> publicAPIClientWrapper::GetSessionEvents(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const publicapi::PaginationOpts& opts) {
  return c_->GetSessionEvents(ctx, cred, sessionID, opts);
}

base::Result<publicapi::SessionFileItem> publicAPIClientWrapper::GetSessionFileByID(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& fileID, bool includeDeleted) {
  return c_->GetSessionFileByID(ctx, cred, sessionID, fileID, includeDeleted);
}

base::Result<publicapi::FileContentResp> publicAPIClientWrapper::GetSessionFileContent(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& fileID) {
  return c_->GetSessionFileContent(ctx, cred, sessionID, fileID);
}

base::Result<publicapi::SessionFileListResp> publicAPIClientWrapper::GetSessionFiles(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) {
  return c_->GetSessionFiles(ctx, cred, sessionID);
}

base::Result<publicapi::MessageListResp> publicAPIClientWrapper::GetSessionMessages(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const publicapi::GetSessionMessagesOpts& opts) {
  return c_->GetSessionMessages(ctx, cred, sessionID, opts);
}

base::Result<std::string> publicAPIClientWrapper::GetSessionTitle(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) {
  return c_->GetSessionTitle(ctx, cred, sessionID);
}

base::Error publicAPIClientWrapper::InsertRunRecord(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::AgentRunRecordInput& req) {
  return c_->InsertRunRecord(ctx, cred, req);
}

base::Result<publicapi::ListSkillsResp> publicAPIClientWrapper::ListAgentSkills(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, bool includeOfficial) {
  return c_->ListAgentSkills(ctx, cred, agentID, includeOfficial);
}

base::Result<publicapi::CreditTransactionListResp> publicAPIClientWrapper::ListCreditTransactions(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::CreditTransactionListOpts& opts) {
  return c_->ListCreditTransactions(ctx, cred, opts);
}

base::Result<publicapi::PPTTemplateListResponse> publicAPIClientWrapper::ListPPTTemplates(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::PPTTemplateListOptions& opts) {
  return c_->ListPPTTemplates(ctx, cred, opts);
}

base::Result<publicapi::PPTTemplateListResponse> publicAPIClientWrapper::ListRecommendedPPTTemplates(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::PPTTemplateListOptions& opts) {
  return c_->ListRecommendedPPTTemplates(ctx, cred, opts);
}

base::Result<publicapi::ListSessionsResp> publicAPIClientWrapper::ListSessions(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::ListSessionsOpts& opts) {
  return c_->ListSessions(ctx, cred, opts);
}

base::Result<publicapi::ListSkillsResp> publicAPIClientWrapper::ListSkills(const base::Context& ctx, const credentials::CredentialPtr& cred, bool includeOfficial) {
  return c_->ListSkills(ctx, cred, includeOfficial);
}

base::Result<publicapi::ListConnectorsResp> publicAPIClientWrapper::ListUserConnectors(const base::Context& ctx, const credentials::CredentialPtr& cred) {
  return c_->ListUserConnectors(ctx, cred);
}

base::Result<publicapi::PageResponse> publicAPIClientWrapper::PatchMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const std::string& pagePath, const publicapi::PatchPageInput& req) {
  return c_->PatchMemoryPage(ctx, cred, agentID, pagePath, req);
}

base::Error publicAPIClientWrapper::RenameSession(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& title) {
  return c_->RenameSession(ctx, cred, sessionID, title);
}

base::Error publicAPIClientWrapper::SaveSessionFiles(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::vector<publicapi::FileItem>& files) {
  return c_->SaveSessionFiles(ctx, cred, sessionID, files);
}

base::Result<publicapi::ImageSearchResponse> publicAPIClientWrapper::SearchImages(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::ImageSearchRequest& req) {
  return c_->SearchImages(ctx, cred, req);
}

base::Result<publicapi::SearchPagesResponse> publicAPIClientWrapper::SearchMemoryPages(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::SearchPagesOpts& opts) {
  return c_->SearchMemoryPages(ctx, cred, agentID, opts);
}

base::Result<publicapi::WebSearchResponse> publicAPIClientWrapper::SearchWeb(const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::WebSearchRequest& req) {
  return c_->SearchWeb(ctx, cred, req);
}

base::Error publicAPIClientWrapper::SetSessionPin(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, bool pinned) {
  return c_->SetSessionPin(ctx, cred, sessionID, pinned);
}

base::Result<publicapi::AgentInfo> publicAPIClientWrapper::UpdateAgent(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::UpdateAgentReq& req) {
  return c_->UpdateAgent(ctx, cred, agentID, req);
}

base::Result<publicapi::PageResponse> publicAPIClientWrapper::UpdateMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const std::string& pagePath, const publicapi::UpdatePageInput& req) {
  return c_->UpdateMemoryPage(ctx, cred, agentID, pagePath, req);
}

base::Result<publicapi::UpdateMemoryStatusResponse> publicAPIClientWrapper::UpdateMemoryStatus(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& agentID, const publicapi::UpdateMemoryStatusInput& req) {
  return c_->UpdateMemoryStatus(ctx, cred, agentID, req);
}

base::Error publicAPIClientWrapper::UpdateSessionExtra(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::optional<std::string>& extra) {
  return c_->UpdateSessionExtra(ctx, cred, sessionID, extra);
}

base::Error publicAPIClientWrapper::UpdateSessionFile(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& fileID, const publicapi::UpdateFileReq& req) {
  return c_->UpdateSessionFile(ctx, cred, sessionID, fileID, req);
}

base::Error publicAPIClientWrapper::UpdateSessionStatus(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, int8_t status) {
  return c_->UpdateSessionStatus(ctx, cred, sessionID, status);
}

base::Error publicAPIClientWrapper::UpdateSessionTime(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID) {
  return c_->UpdateSessionTime(ctx, cred, sessionID);
}

base::Error publicAPIClientWrapper::UpdateSessionTitle(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& title) {
  return c_->UpdateSessionTitle(ctx, cred, sessionID, title);
}

base::Result<publicapi::UploadGroupToChunkResp> publicAPIClientWrapper::UploadGroupToChunk(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& groupID, const std::vector<publicapi::MessageItem>& messages) {
  return c_->UploadGroupToChunk(ctx, cred, sessionID, groupID, messages);
}

base::Result<publicapi::MessageGroupListResp> publicAPIClientWrapper::GetSessionMessageGroups(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const publicapi::GetSessionMessageGroupsOpts& opts) {
  return c_->GetSessionMessageGroups(ctx, cred, sessionID, opts);
}

base::Result<publicapi::CreateMessagesResp> publicAPIClientWrapper::CreateSessionMessageGroup(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const std::string& groupID, const std::vector<publicapi::MessageItem>& messages) {
  return c_->CreateSessionMessageGroup(ctx, cred, sessionID, groupID, messages);
}

base::Result<publicapi::UpdateSessionExecutionStatusResp> publicAPIClientWrapper::UpdateSessionExecutionStatus(const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID, const publicapi::UpdateSessionExecutionStatusReq& req) {
  return c_->UpdateSessionExecutionStatus(ctx, cred, sessionID, req);
}

base::Result<publicapi::BatchGetAgentsResp> publicAPIClientWrapper::BatchGetAgents(
    const base::Context& ctx, const credentials::CredentialPtr& cred, const std::vector<publicapi::BatchAgentKey>& keys) {
  if (keys.empty()) return publicapi::BatchGetAgentsResp{};
  if (!dmc_) return std::unexpected(publicapi::ErrDMCUnavailable);
  return dmc_->BatchGetAgents(ctx, cred, keys);
}

base::Result<publicapi::CreditConsumeResp> publicAPIClientWrapper::DevConsumeCredits(
    const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& userID,
    const credit::ConsumeReq& req, bool onlyCalc) {
  if (!dmc_) return std::unexpected(publicapi::ErrDMCUnavailable);
  return dmc_->ConsumeCredits(ctx, cred, {.UserID = userID, .Req = internal::CreditReqToPublicAPI(req, onlyCalc)});
}

base::Result<publicapi::CreditConsumeResp> publicAPIClientWrapper::DevConsumeTeamCredits(
    const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& userID,
    const std::string& teamID, const credit::ConsumeReq& req, bool onlyCalc) {
  if (!dmc_) return std::unexpected(publicapi::ErrDMCUnavailable);
  return dmc_->ConsumeTeamCredits(
      ctx, cred, {.UserID = userID, .TeamID = teamID, .Req = internal::CreditReqToPublicAPI(req, onlyCalc)});
}

base::Result<publicapi::DMCSkillChargeFinalizeResp> publicAPIClientWrapper::DevFinalizeSkillCharges(
    const base::Context& ctx, const credentials::CredentialPtr& cred, const publicapi::DMCSkillChargeFinalizeReq& req) {
  if (!dmc_) return std::unexpected(publicapi::ErrDMCUnavailable);
  return dmc_->FinalizeSkillCharges(ctx, cred, req);
}

base::Result<publicapi::CreditBalanceResp> publicAPIClientWrapper::DevGetCreditBalance(
    const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& userID,
    const std::string& corpID) {
  if (!dmc_) return std::unexpected(publicapi::ErrDMCUnavailable);
  return dmc_->GetCreditBalance(ctx, cred, userID, corpID);
}

base::Result<publicapi::TeamCreditBalanceResp> publicAPIClientWrapper::DevGetTeamCreditBalance(
    const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& teamID) {
  if (!dmc_) return std::unexpected(publicapi::ErrDMCUnavailable);
  return dmc_->GetTeamCreditBalance(ctx, cred, teamID);
}

std::shared_ptr<BackendAPIClient> NewPublicAPIClientWithHostAndKeys(std::string host, std::string runtimeAccessKey,
                                                                    std::string runtimeSecretKey) {
  return internal::NewPublicAPIClientWrapper(publicapi::NewClient({.Host = std::move(host),
                                                                   .HTTPClient = publicapi::TracedHTTPClient(),
                                                                   .RuntimeAccessKey = std::move(runtimeAccessKey),
                                                                   .RuntimeSecretKey = std::move(runtimeSecretKey)}),
                                             nullptr);
}

namespace internal {

std::shared_ptr<BackendAPIClient> NewPublicAPIClientWrapper(std::shared_ptr<publicapi::Client> c,
                                                            std::shared_ptr<const publicapi::DMCClient> dmc) {
  return std::make_shared<publicAPIClientWrapper>(std::move(c), std::move(dmc));
}

publicapi::CreditConsumeReq CreditReqToPublicAPI(const credit::ConsumeReq& r, bool onlyCalc) {
  publicapi::CreditConsumeReq out{.GroupID = r.GroupID,
                                  .SessionID = r.SessionID,
                                  .EntryPoint = r.EntryPoint,
                                  .SourceTag = r.SourceTag,
                                  .Mode = r.Mode,
                                  .ExecEnv = r.ExecEnv,
                                  .PrivilegeType = r.PrivilegeType,
                                  .OnlyCalc = onlyCalc,
                                  .TaskName = r.TaskName,
                                  .ModelUsages = {},
                                  .SearchCount = r.SearchCount,
                                  .ImageCount = r.ImageCount,
                                  .ImageUsages = r.ImageUsages,
                                  .ImageSearchCount = r.ImageSearchCount,
                                  .ImageSearchUsages = r.ImageSearchUsages,
                                  .IntentionCode = r.IntentionCode,
                                  .ProductName = r.ProductName,
                                  .VideoCount = r.VideoCount,
                                  .VideoTokens = r.VideoTokens,
                                  .VideoUsages = {},
                                  .TTSCount = r.TTSCount,
                                  .TTSTotalText = r.TTSTotalText,
                                  .TTSUsages = {}};
  // The usages are a list even when there are none: the service reads [] as "no model used".
  out.ModelUsages.Present = true;
  for (const auto& u : r.ModelUsages)
    out.ModelUsages.push_back({.Model = u.Model,
                               .InputTokens = u.InputTokens,
                               .OutputTokens = u.OutputTokens,
                               .CachedTokens = u.CachedTokens});
  for (const auto& [k, u] : r.VideoUsages)
    out.VideoUsages[k] = {.Model = u.Model,
                          .Size = u.Size,
                          .InputHasVideo = u.InputHasVideo,
                          .Count = u.Count,
                          .PromptTokens = u.PromptTokens,
                          .CompletionTokens = u.CompletionTokens,
                          .TotalTokens = u.TotalTokens};
  for (const auto& [k, u] : r.TTSUsages)
    out.TTSUsages[k] = {.Model = u.Model, .Count = u.Count, .TotalText = u.TotalText};
  return out;
}

}  // namespace internal

}  // namespace rer_over::qvoclients
