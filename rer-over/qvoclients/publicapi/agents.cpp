// The skill, connector, agent, run record and memory page calls.
#include "rer-over/qvoclients/publicapi/client.h"
#include "rer-over/qvoclients/publicapi/decode.h"

namespace rer_over::qvoclients::publicapi {

namespace {

struct batchGetSkillsReq {
  const std::vector<std::string>& SkillIDs;
  static constexpr std::string_view kRecordName = "BatchGetSkillsReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("skill_ids", s.SkillIDs);
  }
};

internal::PathArg agentArg(const std::string& id) { return {.What = "agent id", .Value = id}; }
internal::PathArg pageArg(const std::string& path) { return {.What = "page path", .Value = path, .Segments = true}; }

credentials::QueryValues includeOfficialQuery(bool includeOfficial) {
  if (!includeOfficial) return {};
  return {{"include_official", {"true"}}};
}

// flag adds a boolean query entry as "true" when set; "false" is never sent.
void flag(credentials::QueryValues& q, const char* key, bool set) {
  if (set) q[key].push_back("true");
}

}  // namespace

base::Result<ListSkillsResp> Client::ListSkills(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                bool includeOfficial) {
  return internal::DecodeData<ListSkillsResp>(call(ctx, cred,
                                                   {.Method = "GET",
                                                    .Path = "/api/public/v1/skills",
                                                    .Metric = "GET_/api/public/v1/skills",
                                                    .Query = includeOfficialQuery(includeOfficial)}));
}

base::Result<ListSkillsResp> Client::ListAgentSkills(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                     const std::string& agentID, bool includeOfficial) {
  return internal::DecodeData<ListSkillsResp>(call(ctx, cred,
                                                   {.Method = "GET",
                                                    .Path = "/api/public/v1/agents/%s/skills",
                                                    .Args = {agentArg(agentID)},
                                                    .Metric = "GET_/api/public/v1/agents/:agent_id/skills",
                                                    .Query = includeOfficialQuery(includeOfficial)}));
}

base::Result<BatchGetSkillsResp> Client::BatchGetSkills(const base::Context& ctx,
                                                        const credentials::CredentialPtr& cred,
                                                        const std::vector<std::string>& skillIDs) {
  if (skillIDs.empty()) return BatchGetSkillsResp{};
  return internal::DecodeData<BatchGetSkillsResp>(call(ctx, cred,
                                                       {.Method = "POST",
                                                        .Path = "/api/public/v1/skills/batch",
                                                        .Metric = "POST_/api/public/v1/skills/batch",
                                                        .JSON = base::record::Marshal(batchGetSkillsReq{skillIDs})}));
}

base::Result<ListConnectorsResp> Client::ListUserConnectors(const base::Context& ctx,
                                                            const credentials::CredentialPtr& cred) {
  return internal::DecodeData<ListConnectorsResp>(call(
      ctx, cred,
      {.Method = "GET", .Path = "/api/public/v1/connectors/remote", .Metric = "GET_/api/public/v1/connectors/remote"}));
}

base::Result<AgentInfo> Client::GetAgent(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                         const std::string& agentID) {
  return internal::DecodeData<AgentInfo>(call(ctx, cred,
                                              {.Method = "GET",
                                               .Path = "/api/public/v1/agents/%s",
                                               .Args = {agentArg(agentID)},
                                               .Metric = "GET_/api/public/v1/agents/:agent_id"}));
}

base::Result<AgentInfo> Client::UpdateAgent(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                            const std::string& agentID, const UpdateAgentReq& r) {
  return internal::DecodeData<AgentInfo>(call(ctx, cred,
                                              {.Method = "PUT",
                                               .Path = "/api/public/v1/agents/%s",
                                               .Args = {agentArg(agentID)},
                                               .Metric = "PUT_/api/public/v1/agents/:agent_id",
                                               .JSON = base::record::Marshal(r)}));
}

base::Result<ForkAgentResp> Client::ForkAgent(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                              const ForkAgentReq& r) {
  return internal::DecodeData<ForkAgentResp>(call(ctx, cred,
                                                  {.Method = "POST",
                                                   .Path = "/api/public/v1/agents/%s/fork",
                                                   .Args = {agentArg(r.SourceAgentID)},
                                                   .Metric = "POST_/api/public/v1/agents/:agent_id/fork",
                                                   .JSON = base::record::Marshal(r)}));
}

base::Result<ForkFromSessionResp> Client::ForkAgentFromSession(const base::Context& ctx,
                                                               const credentials::CredentialPtr& cred,
                                                               const ForkFromSessionReq& r) {
  return internal::DecodeData<ForkFromSessionResp>(call(ctx, cred,
                                                        {.Method = "POST",
                                                         .Path = "/api/public/v1/agents/fork_from_session",
                                                         .Metric = "POST_/api/public/v1/agents/fork_from_session",
                                                         .JSON = base::record::Marshal(r)}));
}

base::Error Client::InsertRunRecord(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                    const AgentRunRecordInput& r) {
  auto got = call(ctx, cred,
                  {.Method = "POST",
                   .Path = "/api/public/v1/agents/run_records",
                   .Metric = "POST_/api/public/v1/agents/run_records",
                   .JSON = base::record::Marshal(r)});
  return got ? base::Error{} : got.error();
}

base::Result<ListPagesResponse> Client::GetMemoryPages(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                       const std::string& agentID, const ListPagesOpts& opts) {
  credentials::QueryValues q;
  if (opts.Limit) q["limit"].push_back(std::to_string(*opts.Limit));
  if (opts.Sort) q["sort"].push_back(*opts.Sort);
  return internal::DecodeData<ListPagesResponse>(call(ctx, cred,
                                                      {.Method = "GET",
                                                       .Path = "/api/public/v1/agents/%s/memory/pages",
                                                       .Args = {agentArg(agentID)},
                                                       .Metric = "GET_/api/public/v1/agents/:agent_id/memory/pages",
                                                       .Query = std::move(q)}));
}

base::Result<PageResponse> Client::GetMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                 const std::string& agentID, const std::string& pagePath,
                                                 const GetPageOpts& opts) {
  credentials::QueryValues q;
  flag(q, "record_access", opts.RecordAccess);
  flag(q, "keep_source_anchors", opts.KeepSourceAnchors);
  return internal::DecodeData<PageResponse>(call(ctx, cred,
                                                 {.Method = "GET",
                                                  .Path = "/api/public/v1/agents/%s/memory/pages/%s",
                                                  .Args = {agentArg(agentID), pageArg(pagePath)},
                                                  .Metric = "GET_/api/public/v1/agents/:agent_id/memory/pages/*path",
                                                  .Query = std::move(q)}));
}

base::Result<PageResponse> Client::CreateMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                    const std::string& agentID, const CreatePageInput& r) {
  return internal::DecodeData<PageResponse>(call(ctx, cred,
                                                 {.Method = "POST",
                                                  .Path = "/api/public/v1/agents/%s/memory/pages",
                                                  .Args = {agentArg(agentID)},
                                                  .Metric = "POST_/api/public/v1/agents/:agent_id/memory/pages",
                                                  .JSON = base::record::Marshal(r)}));
}

base::Result<PageResponse> Client::DeleteMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                    const std::string& agentID, const std::string& pagePath,
                                                    const DeletePageOpts& opts) {
  credentials::QueryValues q;
  flag(q, "keep_source_anchors", opts.KeepSourceAnchors);
  return internal::DecodeData<PageResponse>(
      call(ctx, cred,
           {.Method = "DELETE",
            .Path = "/api/public/v1/agents/%s/memory/pages/%s",
            .Args = {agentArg(agentID), pageArg(pagePath)},
            .Metric = "DELETE_/api/public/v1/agents/:agent_id/memory/pages/*path",
            .Query = std::move(q)}));
}

base::Result<PageResponse> Client::UpdateMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                    const std::string& agentID, const std::string& pagePath,
                                                    const UpdatePageInput& r) {
  return internal::DecodeData<PageResponse>(call(ctx, cred,
                                                 {.Method = "PUT",
                                                  .Path = "/api/public/v1/agents/%s/memory/pages/%s",
                                                  .Args = {agentArg(agentID), pageArg(pagePath)},
                                                  .Metric = "PUT_/api/public/v1/agents/:agent_id/memory/pages/*path",
                                                  .JSON = base::record::Marshal(r)}));
}

base::Result<PageResponse> Client::PatchMemoryPage(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                   const std::string& agentID, const std::string& pagePath,
                                                   const PatchPageInput& r) {
  return internal::DecodeData<PageResponse>(
      call(ctx, cred,
           {.Method = "PATCH",
            .Path = "/api/public/v1/agents/%s/memory/pages/%s",
            .Args = {agentArg(agentID), pageArg(pagePath)},
            .Metric = "PATCH_/api/public/v1/agents/:agent_id/memory/pages/*path",
            .JSON = base::record::Marshal(r)}));
}

base::Result<MemoryStatusResponse> Client::GetMemoryStatus(const base::Context& ctx,
                                                           const credentials::CredentialPtr& cred,
                                                           const std::string& agentID) {
  return internal::DecodeData<MemoryStatusResponse>(call(ctx, cred,
                                                         {.Method = "GET",
                                                          .Path = "/api/public/v1/agents/%s/memory/status",
                                                          .Args = {agentArg(agentID)},
                                                          .Metric = "GET_/api/public/v1/agents/:agent_id/memory/status"}));
}

base::Result<UpdateMemoryStatusResponse> Client::UpdateMemoryStatus(const base::Context& ctx,
                                                                    const credentials::CredentialPtr& cred,
                                                                    const std::string& agentID,
                                                                    const UpdateMemoryStatusInput& r) {
  return internal::DecodeData<UpdateMemoryStatusResponse>(
      call(ctx, cred,
           {.Method = "PUT",
            .Path = "/api/public/v1/agents/%s/memory/status",
            .Args = {agentArg(agentID)},
            .Metric = "PUT_/api/public/v1/agents/:agent_id/memory/status",
            .JSON = base::record::Marshal(r)}));
}

base::Result<SearchPagesResponse> Client::SearchMemoryPages(const base::Context& ctx,
                                                            const credentials::CredentialPtr& cred,
                                                            const std::string& agentID, const SearchPagesOpts& opts) {
  credentials::QueryValues q;
  if (!opts.Query.empty()) q["query"].push_back(opts.Query);
  if (opts.MaxResults > 0) q["max_results"].push_back(std::to_string(opts.MaxResults));
  flag(q, "keep_source_anchors", opts.KeepSourceAnchors);
  return internal::DecodeData<SearchPagesResponse>(call(ctx, cred,
                                                        {.Method = "GET",
                                                         .Path = "/api/public/v1/agents/%s/memory/search",
                                                         .Args = {agentArg(agentID)},
                                                         .Metric = "GET_/api/public/v1/agents/:agent_id/memory/search",
                                                         .Query = std::move(q)}));
}

}  // namespace rer_over::qvoclients::publicapi
