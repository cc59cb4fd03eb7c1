// LocalAgentHost, the host of an agent: the kit's execution-context host and context manager over
// the session context, and the session's services it names.
#include "adk/extagent/hostops/exec_context.h"
#include "quillo/core/agent/local_runtime.h"
#include "quillo/core/serverapi/serverapi.h"

namespace quillo::core::agent {

namespace desktop = adk::runtime::desktop;

namespace {

namespace common = adk::extagent::common;
namespace credentials = rer_over::qvoclients::credentials;

// hostCredential shows the session's backend credential to the agent kit's clients.
class hostCredential final : public credentials::Credential {
 public:
  explicit hostCredential(std::shared_ptr<const serverapi::Credential> inner) : inner_(std::move(inner)) {}
  void AttachToRequest(rer_over::pkg::httpclient::Request& req) const override { inner_->AttachToRequest(req); }
  std::string GetLanguage() const override { return inner_->GetLanguage(); }
  credentials::QueryValues GetQueryParams() const override {
    credentials::QueryValues out;
    for (const auto& [k, v] : inner_->GetQueryParams()) out[k] = {v};
    return out;
  }
  std::string GetXForwardedFor() const override { return inner_->GetXForwardedFor(); }
  credentials::HeaderMap GetXHeaders() const override {
    credentials::HeaderMap out;
    for (const auto& [k, v] : inner_->GetXHeaders()) out[k].push_back(v);
    return out;
  }
  std::string GetXUserIP() const override { return inner_->GetXUserIP(); }

 private:
  std::shared_ptr<const serverapi::Credential> inner_;
};

}  // namespace

LocalAgentHost::LocalAgentHost(std::shared_ptr<LocalSessionContext> session)
    : LocalAgentHost(std::move(session), [](desktop::HostCapabilities own) { return own; }, nullptr) {}

LocalAgentHost::LocalAgentHost(std::shared_ptr<LocalSessionContext> session,
                               const std::function<desktop::HostCapabilities(desktop::HostCapabilities)>& replace,
                               std::shared_ptr<const void> owner)
    : session_(std::move(session)),
      owner_(std::move(owner)),
      wiki_(session_->Services().Wiki()),
      parent_(session_->Services().Parent()) {
  desktop::HostCapabilities own = session_->Services().Capabilities();
  own.Manager = this;
  own.Retriers = this;
  OfferCapabilities(replace(own));
}

base::Result<std::unique_ptr<common::Operation>> LocalAgentHost::NewOperation(const base::Context& ctx,
                                                                              const common::OperationType& kind) {
  return session_->NewOperation(ctx, kind);
}
std::string LocalAgentHost::ClientType() { return session_->ClientType(); }
std::string LocalAgentHost::GetObjectKey(const std::string& name) {
  return session_->Services().Storage().GetObjectKey(name);
}
std::string LocalAgentHost::ID() { return session_->ID(); }
std::string LocalAgentHost::Language() { return session_->Language(); }
std::string LocalAgentHost::Mode() { return session_->Mode(); }
std::string LocalAgentHost::SessionID() { return session_->SessionID(); }
std::string LocalAgentHost::SourceType() { return session_->SourceType(); }

common::URLContents LocalAgentHost::URLFetch(const base::Context& ctx, const std::vector<std::string>& urls) {
  common::URLContents out;
  for (auto& c : session_->Services().Pages().URLFetch(ctx, urls))
    out.push_back(std::make_shared<common::URLContent>(std::move(c)));
  return out;
}

credentials::CredentialPtr LocalAgentHost::GetCredential() {
  auto c = session_->GetCredential();
  if (!c) return nullptr;
  return std::make_shared<hostCredential>(std::move(c));
}

std::optional<common::HostUser> LocalAgentHost::CurrentUser() {
  auto u = session_->CurrentUser();
  if (!u) return std::nullopt;
  return common::HostUser{.ID = u->ID, .Name = u->Name, .CorpID = u->CorpID()};
}

base::Result<common::HostModelConfig> LocalAgentHost::GetModelConfig(const base::Context& ctx,
                                                                     const std::string& agent,
                                                                     const std::string& scene) {
  auto got = session_->Services().Models().GetModelConfig(ctx, agent, scene);
  if (!got) return std::unexpected(got.error());
  return common::HostModelConfig{
      .Config = std::move(got->Config), .Thinking = std::move(got->Thinking), .Tier = std::move(got->ModelName)};
}

rer_over::ollmagent::llm::GatewayParameters LocalAgentHost::GetGatewayParams(const base::Context& ctx,
                                                                             const std::string& product,
                                                                             const std::string& intention,
                                                                             const std::string& extra) {
  return session_->Services().Models().GetGatewayParams(ctx, product, intention, extra);
}

rer_over::ollmagent::agents::RetrierPtr LocalAgentHost::NewRetrier() { return NewSessionRetrier(session_); }

base::Result<std::vector<desktop::Reference>> LocalAgentHost::WebSearch(const base::Context& ctx,
                                                                        const desktop::WebSearchReq& req) {
  if (auto* web = Capabilities().Web) return web->WebSearch(ctx, req);
  return session_->Services().Web().WebSearch(ctx, req);
}
base::Result<desktop::ImageSearchResult> LocalAgentHost::ImageSearch(const base::Context& ctx,
                                                                     const desktop::ImageSearchReq& req) {
  return session_->Services().Web().ImageSearch(ctx, req);
}
base::Result<std::string> LocalAgentHost::GetArtifact(const base::Context&, const std::string&, const std::string&) {
  return std::unexpected(base::New("artifact storage is not supported by app-server"));
}
base::Error LocalAgentHost::DeleteArtifact(const base::Context&, const std::string&, const std::string&) {
  return base::New("artifact storage is not supported by app-server");
}

}  // namespace quillo::core::agent
