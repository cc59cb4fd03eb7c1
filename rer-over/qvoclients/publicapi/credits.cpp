// The credit calls of the user's client, its developer-credit calls and the developer-credit client.
#include "rer-over/qvoclients/errors/errors.h"
#include "rer-over/qvoclients/publicapi/client.h"
#include "rer-over/qvoclients/publicapi/decode.h"

namespace rer_over::qvoclients::publicapi {

const base::Error ErrDMCUnavailable =
    base::New("publicapi: DMC credit client is unavailable without configcenter credentials");

namespace {

// BatchGetAgents asks for this many agents per request.
constexpr size_t batchAgentsChunk = 20;

std::vector<std::pair<std::string, std::string>> gatewayHeaders(const CreditConsumeReq& r) {
  return {{"AI-Gateway-Intention-Code", r.IntentionCode}, {"AI-Gateway-Product-Name", r.ProductName}};
}

void addGatewayHeaders(httputil::HTTPRequest& req, const CreditConsumeReq& r) {
  for (auto& [k, v] : gatewayHeaders(r)) req.AddHeader(k, std::move(v));
}

template <class T>
base::Result<T> wrapped(base::Result<T> got, const char* prefix) {
  if (!got) return std::unexpected(base::Errorf(prefix, got.error()));
  return got;
}

}  // namespace

base::Result<CreditBalanceResp> Client::GetCreditBalance(const base::Context& ctx,
                                                         const credentials::CredentialPtr& cred) {
  return internal::DecodeData<CreditBalanceResp>(call(
      ctx, cred,
      {.Method = "GET", .Path = "/api/public/v1/credits/balance", .Metric = "GET_/api/public/v1/credits/balance"}));
}

base::Result<CreditTransactionListResp> Client::ListCreditTransactions(const base::Context& ctx,
                                                                       const credentials::CredentialPtr& cred,
                                                                       const CreditTransactionListOpts& o) {
  credentials::QueryValues q;
  if (!o.Type.empty()) q["type"].push_back(o.Type);
  if (o.IncomeCursor > 0) q["income_cursor"].push_back(std::to_string(o.IncomeCursor));
  if (o.ExpenseCursor > 0) q["expense_cursor"].push_back(std::to_string(o.ExpenseCursor));
  if (o.Limit > 0) q["limit"].push_back(std::to_string(o.Limit));
  return internal::DecodeData<CreditTransactionListResp>(
      call(ctx, cred,
           {.Method = "GET",
            .Path = "/api/public/v1/credits/transaction_summary",
            .Metric = "GET_/api/public/v1/credits/transaction_summary",
            .Query = std::move(q)}));
}

base::Result<CreditConsumeResp> Client::ConsumeCredits(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                       const CreditConsumeReq& r) {
  return internal::DecodeData<CreditConsumeResp>(call(ctx, cred,
                                                      {.Method = "POST",
                                                       .Path = "/api/public/v1/credits/consume",
                                                       .Metric = "POST_/api/public/v1/credits/consume",
                                                       .JSON = base::record::Marshal(r),
                                                       .Headers = gatewayHeaders(r)}));
}

base::Result<CreditConsumeResp> Client::DevConsumeCredits(const base::Context& ctx,
                                                          const credentials::CredentialPtr& cred,
                                                          const std::string& userID, const credit::ConsumeReq& req,
                                                          bool onlyCalc) {
  if (!dmc_) return std::unexpected(ErrDMCUnavailable);
  return dmc_->ConsumeCredits(ctx, cred, {.UserID = userID, .Req = internal::CreditReqToPublicAPI(req, onlyCalc)});
}

base::Result<CreditConsumeResp> Client::DevConsumeTeamCredits(const base::Context& ctx,
                                                              const credentials::CredentialPtr& cred,
                                                              const std::string& userID, const std::string& teamID,
                                                              const credit::ConsumeReq& req, bool onlyCalc) {
  if (!dmc_) return std::unexpected(ErrDMCUnavailable);
  return dmc_->ConsumeTeamCredits(
      ctx, cred, {.UserID = userID, .TeamID = teamID, .Req = internal::CreditReqToPublicAPI(req, onlyCalc)});
}

base::Result<DMCSkillChargeFinalizeResp> Client::DevFinalizeSkillCharges(const base::Context& ctx,
                                                                         const credentials::CredentialPtr& cred,
                                                                         const DMCSkillChargeFinalizeReq& req) {
  if (!dmc_) return std::unexpected(ErrDMCUnavailable);
  return dmc_->FinalizeSkillCharges(ctx, cred, req);
}

base::Result<CreditBalanceResp> Client::DevGetCreditBalance(const base::Context& ctx,
                                                            const credentials::CredentialPtr& cred,
                                                            const std::string& userID, const std::string& corpID) {
  if (!dmc_) return std::unexpected(ErrDMCUnavailable);
  return dmc_->GetCreditBalance(ctx, cred, userID, corpID);
}

base::Result<TeamCreditBalanceResp> Client::DevGetTeamCreditBalance(const base::Context& ctx,
                                                                    const credentials::CredentialPtr& cred,
                                                                    const std::string& teamID) {
  if (!dmc_) return std::unexpected(ErrDMCUnavailable);
  return dmc_->GetTeamCreditBalance(ctx, cred, teamID);
}

base::Result<BatchGetAgentsResp> Client::BatchGetAgents(const base::Context& ctx,
                                                        const credentials::CredentialPtr& cred,
                                                        const std::vector<BatchAgentKey>& keys) {
  if (keys.empty()) return BatchGetAgentsResp{};
  if (!dmc_) return std::unexpected(ErrDMCUnavailable);
  return dmc_->BatchGetAgents(ctx, cred, keys);
}

DMCClient::DMCClient(DMCClientOptions opts)
    : host_(std::move(opts.Host)),
      signer_(std::move(opts.Signer)),
      http_{.Client = opts.HTTPClient ? std::move(opts.HTTPClient) : TracedHTTPClient(), .Clock = opts.Clock} {
  while (!host_.empty() && host_.back() == '/') host_.pop_back();
}

httputil::HTTPRequest DMCClient::newRequest(const credentials::Credential& cred, std::string method,
                                            std::string path) const {
  std::string metric = method + "_" + path;
  httputil::HTTPRequest req(std::move(method), "%s" + path, {host_});
  req.AddHTTPHeader(cred.GetXHeaders());
  req.Query(cred.GetQueryParams());
  req.WithMetricURL(std::move(metric));
  return req;
}

base::Result<std::string> DMCClient::send(const base::Context& ctx, const credentials::Credential& cred,
                                          httputil::HTTPRequest& req) const {
  if (signer_) req.SetSigner(signer_);
  return internal::SendEnvelope(http_, ctx, cred, req);
}

base::Result<CreditConsumeResp> DMCClient::ConsumeCredits(const base::Context& ctx,
                                                          const credentials::CredentialPtr& cred,
                                                          const DMCCreditConsumeReq& r) const {
  if (!cred) return std::unexpected(base::Errorf("dmc credit consume: %w", ErrCredentialRequired));
  auto req = newRequest(*cred, "POST", "/api/public/v1/dev/credits/consume");
  req.SetJSON(base::record::Marshal(r));
  addGatewayHeaders(req, r.Req);
  return wrapped(internal::DecodeData<CreditConsumeResp>(send(ctx, *cred, req)), "dmc credit consume: %w");
}

base::Result<DMCSkillChargeFinalizeResp> DMCClient::FinalizeSkillCharges(const base::Context& ctx,
                                                                         const credentials::CredentialPtr& cred,
                                                                         const DMCSkillChargeFinalizeReq& r) const {
  if (!cred) return std::unexpected(base::Errorf("dmc skill charge finalize: %w", ErrCredentialRequired));
  auto req = newRequest(*cred, "POST", "/api/public/v1/dev/credits/skill_charges/finalize");
  req.SetJSON(base::record::Marshal(r));
  return wrapped(internal::DecodeData<DMCSkillChargeFinalizeResp>(send(ctx, *cred, req)),
                 "dmc skill charge finalize: %w");
}

base::Result<CreditConsumeResp> DMCClient::ConsumeTeamCredits(const base::Context& ctx,
                                                              const credentials::CredentialPtr& cred,
                                                              const DMCTeamCreditConsumeReq& r) const {
  if (!cred) return std::unexpected(ErrCredentialRequired);
  auto req = newRequest(*cred, "POST", "/api/public/v1/dev/credits/team_consume");
  req.SetJSON(base::record::Marshal(r));
  addGatewayHeaders(req, r.Req);
  return internal::DecodeData<CreditConsumeResp>(send(ctx, *cred, req));
}

base::Result<CreditBalanceResp> DMCClient::GetCreditBalance(const base::Context& ctx,
                                                            const credentials::CredentialPtr& cred,
                                                            const std::string& userID,
                                                            const std::string& corpID) const {
  if (!cred) return std::unexpected(base::Errorf("dmc credit balance: %w", ErrCredentialRequired));
  auto req = newRequest(*cred, "GET", "/api/public/v1/dev/credits/balance");
  credentials::QueryValues q{{"user_id", {userID}}};
  if (!corpID.empty()) q["corp_id"].push_back(corpID);
  req.Query(q);
  return wrapped(internal::DecodeData<CreditBalanceResp>(send(ctx, *cred, req)), "dmc credit balance: %w");
}

base::Result<TeamCreditBalanceResp> DMCClient::GetTeamCreditBalance(const base::Context& ctx,
                                                                    const credentials::CredentialPtr& cred,
                                                                    const std::string& teamID) const {
  if (teamID.empty())
    return std::unexpected(errors::NewError(
        errors::Error({}, "", "", "InternalError", {{"field", "team_id"}, {"reason", "team_id is required"}})));
  if (!cred) return std::unexpected(ErrCredentialRequired);
  auto req = newRequest(*cred, "GET", "/api/public/v1/dev/credits/team_balance");
  req.Query({{"team_id", {teamID}}});
  return internal::DecodeData<TeamCreditBalanceResp>(send(ctx, *cred, req));
}

base::Result<BatchGetAgentsResp> DMCClient::BatchGetAgents(const base::Context& ctx,
                                                           const credentials::CredentialPtr& cred,
                                                           const std::vector<BatchAgentKey>& keys) const {
  BatchGetAgentsResp out;
  if (keys.empty()) return out;
  if (!cred) return std::unexpected(base::Errorf("dmc batch get agents: %w", ErrCredentialRequired));
  for (size_t at = 0; at < keys.size(); at += batchAgentsChunk) {
    BatchGetAgentsReq chunk;
    chunk.Agents.assign(keys.begin() + at, keys.begin() + std::min(keys.size(), at + batchAgentsChunk));
    auto req = newRequest(*cred, "POST", "/api/public/v1/dev/agents/batch");
    req.SetJSON(base::record::Marshal(chunk));
    auto got = internal::DecodeData<BatchGetAgentsResp>(send(ctx, *cred, req));
    if (!got) return std::unexpected(base::Errorf("dmc batch get agents: %w", got.error()));
    for (auto& a : got->Agents) out.Agents.push_back(std::move(a));
  }
  return out;
}

namespace internal {

CreditConsumeReq CreditReqToPublicAPI(const credit::ConsumeReq& r, bool onlyCalc) {
  CreditConsumeReq out{.GroupID = r.GroupID,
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

}  // namespace rer_over::qvoclients::publicapi
