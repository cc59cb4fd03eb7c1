// The public API as the rest of the system holds it: API, every call but the six of the agent
// runtime, and BackendAPI, every call. Client (client.h) implements both, and the narrower
// capability interfaces of publicapi.h too, which a holder of API asks for by a checked cast.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/credit/consume.h"
#include "rer-over/qvoclients/credentials/credentials.h"
#include "rer-over/qvoclients/publicapi/agent_runtime.h"
#include "rer-over/qvoclients/publicapi/agents.h"
#include "rer-over/qvoclients/publicapi/credits.h"
#include "rer-over/qvoclients/publicapi/publicapi.h"
#include "rer-over/qvoclients/publicapi/sessions.h"

namespace rer_over::qvoclients::publicapi {

// API is the public API without the agent-runtime calls. The developer-credit calls (the Dev ones
// and BatchGetAgents) name a user or a team and go to the developer endpoints (DMCClient).
class API {
 public:
  virtual ~API() = default;
  virtual base::Result<BatchGetAgentsResp> BatchGetAgents(const base::Context& ctx,
                                                          const credentials::CredentialPtr& cred,
                                                          const std::vector<BatchAgentKey>& keys) = 0;
  virtual base::Result<BatchGetSkillsResp> BatchGetSkills(const base::Context& ctx,
                                                          const credentials::CredentialPtr& cred,
                                                          const std::vector<std::string>& skillIDs) = 0;
  virtual base::Result<CreditConsumeResp> ConsumeCredits(const base::Context& ctx,
                                                         const credentials::CredentialPtr& cred,
                                                         const CreditConsumeReq& req) = 0;
  virtual base::Result<PageResponse> CreateMemoryPage(const base::Context& ctx,
                                                      const credentials::CredentialPtr& cred,
                                                      const std::string& agentID,
                                                      const CreatePageInput& req) = 0;
  virtual base::Result<CreateSessionResp> CreateSession(const base::Context& ctx,
                                                        const credentials::CredentialPtr& cred,
                                                        const CreateSessionReq& req) = 0;
  virtual base::Result<CreateMessagesResp> CreateSessionMessages(
      const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& sessionID,
      const std::vector<MessageItem>& messages) = 0;
  virtual base::Result<PageResponse> DeleteMemoryPage(const base::Context& ctx,
                                                      const credentials::CredentialPtr& cred,
                                                      const std::string& agentID, const std::string& pagePath,
                                                      const DeletePageOpts& opts) = 0;
  virtual base::Error DeleteSession(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                    const std::string& sessionID) = 0;
  virtual base::Error DeleteSessions(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                     const std::optional<std::vector<std::string>>& sessionIDs) = 0;
  virtual base::Result<CreditConsumeResp> DevConsumeCredits(const base::Context& ctx,
                                                            const credentials::CredentialPtr& cred,
                                                            const std::string& userID,
                                                            const credit::ConsumeReq& req, bool onlyCalc) = 0;
  virtual base::Result<CreditConsumeResp> DevConsumeTeamCredits(
      const base::Context& ctx, const credentials::CredentialPtr& cred, const std::string& userID,
      const std::string& teamID, const credit::ConsumeReq& req, bool onlyCalc) = 0;
  virtual base::Result<DMCSkillChargeFinalizeResp> DevFinalizeSkillCharges(
      const base::Context& ctx, const credentials::CredentialPtr& cred,
      const DMCSkillChargeFinalizeReq& req) = 0;
  virtual base::Result<CreditBalanceResp> DevGetCreditBalance(const base::Context& ctx,
                                                              const credentials::CredentialPtr& cred,
                                                              const std::string& userID,
                                                              const std::string& corpID) = 0;
  virtual base::Result<TeamCreditBalanceResp> DevGetTeamCreditBalance(const base::Context& ctx,
                                                                      const credentials::CredentialPtr& cred,
                                                                      const std::string& teamID) = 0;
  virtual base::Error DropFileMessagesByGroupID(const base::Context& ctx,
                                                const credentials::CredentialPtr& cred,
                                                const std::string& sessionID, const std::string& groupID) = 0;
  virtual base::Error DropMessagesByGroupID(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                            const std::string& sessionID, const std::string& groupID) = 0;
  virtual base::Result<ForkAgentResp> ForkAgent(const base::Context& ctx,
                                                const credentials::CredentialPtr& cred,
                                                const ForkAgentReq& req) = 0;
  virtual base::Result<ForkFromSessionResp> ForkAgentFromSession(const base::Context& ctx,
                                                                 const credentials::CredentialPtr& cred,
                                                                 const ForkFromSessionReq& req) = 0;
  virtual base::Result<AgentInfo> GetAgent(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                           const std::string& agentID) = 0;
  virtual base::Result<TandemProject> GetTandemProject(const base::Context& ctx,
                                                       const credentials::CredentialPtr& cred,
                                                       const std::string& projectID) = 0;
  virtual base::Result<CreditBalanceResp> GetCreditBalance(const base::Context& ctx,
                                                           const credentials::CredentialPtr& cred) = 0;
  virtual base::Result<std::string> GetMaxMessageID(const base::Context& ctx,
                                                    const credentials::CredentialPtr& cred,
                                                    const std::string& sessionID) = 0;
  virtual base::Result<PageResponse> GetMemoryPage(const base::Context& ctx,
                                                   const credentials::CredentialPtr& cred,
                                                   const std::string& agentID, const std::string& pagePath,
                                                   const GetPageOpts& opts) = 0;
  virtual base::Result<ListPagesResponse> GetMemoryPages(const base::Context& ctx,
                                                         const credentials::CredentialPtr& cred,
                                                         const std::string& agentID,
                                                         const ListPagesOpts& opts) = 0;
  virtual base::Result<MemoryStatusResponse> GetMemoryStatus(const base::Context& ctx,
                                                             const credentials::CredentialPtr& cred,
                                                             const std::string& agentID) = 0;
  virtual base::Result<SessionDetail> GetSessionDetail(const base::Context& ctx,
                                                       const credentials::CredentialPtr& cred,
                                                       const std::string& sessionID) = 0;
  virtual base::Result<EventListResp> GetSessionEvents(const base::Context& ctx,
                                                       const credentials::CredentialPtr& cred,
                                                       const std::string& sessionID,
                                                       const PaginationOpts& opts) = 0;
  virtual base::Result<SessionFileItem> GetSessionFileByID(const base::Context& ctx,
                                                           const credentials::CredentialPtr& cred,
                                                           const std::string& sessionID,
                                                           const std::string& fileID,
                                                           bool includeDeleted) = 0;
  virtual base::Result<FileContentResp> GetSessionFileContent(const base::Context& ctx,
                                                              const credentials::CredentialPtr& cred,
                                                              const std::string& sessionID,
                                                              const std::string& fileID) = 0;
  virtual base::Result<SessionFileListResp> GetSessionFiles(const base::Context& ctx,
                                                            const credentials::CredentialPtr& cred,
                                                            const std::string& sessionID) = 0;
  virtual base::Result<MessageListResp> GetSessionMessages(const base::Context& ctx,
                                                           const credentials::CredentialPtr& cred,
                                                           const std::string& sessionID,
                                                           const GetSessionMessagesOpts& opts) = 0;
  virtual base::Result<std::string> GetSessionTitle(const base::Context& ctx,
                                                    const credentials::CredentialPtr& cred,
                                                    const std::string& sessionID) = 0;
  virtual base::Error InsertRunRecord(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                      const AgentRunRecordInput& req) = 0;
  virtual base::Result<ListSkillsResp> ListAgentSkills(const base::Context& ctx,
                                                       const credentials::CredentialPtr& cred,
                                                       const std::string& agentID, bool includeOfficial) = 0;
  virtual base::Result<CreditTransactionListResp> ListCreditTransactions(
      const base::Context& ctx, const credentials::CredentialPtr& cred,
      const CreditTransactionListOpts& opts) = 0;
  virtual base::Result<ListSessionsResp> ListSessions(const base::Context& ctx,
                                                      const credentials::CredentialPtr& cred,
                                                      const ListSessionsOpts& opts) = 0;
  virtual base::Result<ListSkillsResp> ListSkills(const base::Context& ctx,
                                                  const credentials::CredentialPtr& cred,
                                                  bool includeOfficial) = 0;
  virtual base::Result<ListConnectorsResp> ListUserConnectors(const base::Context& ctx,
                                                              const credentials::CredentialPtr& cred) = 0;
  virtual base::Result<PageResponse> PatchMemoryPage(const base::Context& ctx,
                                                     const credentials::CredentialPtr& cred,
                                                     const std::string& agentID, const std::string& pagePath,
                                                     const PatchPageInput& req) = 0;
  virtual base::Error RenameSession(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                    const std::string& sessionID, const std::string& title) = 0;
  virtual base::Error SaveSessionFiles(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                       const std::string& sessionID, const std::vector<FileItem>& files) = 0;
  virtual base::Result<SearchPagesResponse> SearchMemoryPages(const base::Context& ctx,
                                                              const credentials::CredentialPtr& cred,
                                                              const std::string& agentID,
                                                              const SearchPagesOpts& opts) = 0;
  virtual base::Error SetSessionPin(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                    const std::string& sessionID, bool pinned) = 0;
  virtual base::Result<AgentInfo> UpdateAgent(const base::Context& ctx,
                                              const credentials::CredentialPtr& cred,
                                              const std::string& agentID, const UpdateAgentReq& req) = 0;
  virtual base::Result<PageResponse> UpdateMemoryPage(const base::Context& ctx,
                                                      const credentials::CredentialPtr& cred,
                                                      const std::string& agentID, const std::string& pagePath,
                                                      const UpdatePageInput& req) = 0;
  virtual base::Result<UpdateMemoryStatusResponse> UpdateMemoryStatus(const base::Context& ctx,
                                                                      const credentials::CredentialPtr& cred,
                                                                      const std::string& agentID,
                                                                      const UpdateMemoryStatusInput& req) = 0;
  virtual base::Error UpdateSessionExtra(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                         const std::string& sessionID,
                                         const std::optional<std::string>& extra) = 0;
  virtual base::Error UpdateSessionFile(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                        const std::string& sessionID, const std::string& fileID,
                                        const UpdateFileReq& req) = 0;
  virtual base::Error UpdateSessionStatus(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                          const std::string& sessionID, int8_t status) = 0;
  virtual base::Error UpdateSessionTime(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                        const std::string& sessionID) = 0;
  virtual base::Error UpdateSessionTitle(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                         const std::string& sessionID, const std::string& title) = 0;
};

// BackendAPI is every operation, the agent-runtime calls too.
class BackendAPI : public API {
 public:
  virtual base::Result<URLFetchResponse> FetchURLs(const base::Context& ctx,
                                                   const credentials::CredentialPtr& cred,
                                                   const URLFetchRequest& req) = 0;
  virtual base::Result<PPTTemplateDetailResponse> GetPPTTemplate(const base::Context& ctx,
                                                                 const credentials::CredentialPtr& cred,
                                                                 const std::string& templateID) = 0;
  virtual base::Result<PPTTemplateListResponse> ListPPTTemplates(const base::Context& ctx,
                                                                 const credentials::CredentialPtr& cred,
                                                                 const PPTTemplateListOptions& opts) = 0;
  virtual base::Result<PPTTemplateListResponse> ListRecommendedPPTTemplates(
      const base::Context& ctx, const credentials::CredentialPtr& cred,
      const PPTTemplateListOptions& opts) = 0;
  virtual base::Result<ImageSearchResponse> SearchImages(const base::Context& ctx,
                                                         const credentials::CredentialPtr& cred,
                                                         const ImageSearchRequest& req) = 0;
  virtual base::Result<WebSearchResponse> SearchWeb(const base::Context& ctx,
                                                    const credentials::CredentialPtr& cred,
                                                    const WebSearchRequest& req) = 0;
};

}  // namespace rer_over::qvoclients::publicapi
