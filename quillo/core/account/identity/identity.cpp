#include "quillo/core/account/identity/identity.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/core/agent/local_credential.h"

namespace quillo::core::account::identity {

namespace credentials = ::rer_over::qvoclients::credentials;

namespace {

// An empty mode is the session-id mode on either side of a comparison.
std::string_view effectiveMode(std::string_view mode) { return mode.empty() ? auth::ModeVeloSid : mode; }
// sessionID is the record's session id, empty when it carries none.
std::string sessionID(const auth::AuthDotJson& a) { return a.VeloSid ? a.VeloSid->Value : std::string(); }

// publicCredential shows a LocalCredential to the public-API clients of the account's stores.
class publicCredential final : public credentials::Credential {
 public:
  explicit publicCredential(std::shared_ptr<const agent::LocalCredential> inner) : inner_(std::move(inner)) {}
  void AttachToRequest(rer_over::pkg::httpclient::Request& req) const override {
    inner_->AttachToRequest(req);
  }
  std::string GetLanguage() const override { return inner_->GetLanguage(); }
  credentials::QueryValues GetQueryParams() const override { return inner_->QueryValues(); }
  std::string GetXForwardedFor() const override { return inner_->GetXForwardedFor(); }
  std::string GetXUserIP() const override { return inner_->GetXUserIP(); }
  credentials::HeaderMap GetXHeaders() const override {
    credentials::HeaderMap out;
    for (const auto& [name, values] : inner_->Headers()) out[name] = values;
    return out;
  }

 private:
  std::shared_ptr<const agent::LocalCredential> inner_;
};

}  // namespace

credentials::QueryValues regionQuery(const CredentialConfig& cfg, const Credential& credential) {
  std::string region(base::TrimSpace(credential.Region));
  if (region.empty()) region = std::string(base::TrimSpace(cfg.XCCRegion));
  if (region.empty()) return {};
  return {{"x_cc_region", {region}}};
}

base::Result<std::shared_ptr<const agent::LocalCredential>> credentialFromAccount(
    const CredentialConfig& cfg, const Credential& credential) {
  if (base::TrimSpace(credential.SID).empty())
    return std::unexpected(base::New("account credential: session id is unavailable"));
  std::string lang = !credential.Lang.empty() ? credential.Lang : !cfg.Lang.empty() ? cfg.Lang : "zh";
  return agent::NewLocalCredential({.SID = credential.SID,
                                    .Language = std::move(lang),
                                    .Headers = {},
                                    .Query = regionQuery(cfg, credential)});
}

base::Result<Identity> AccountClientResolver::Resolve(const base::Context& ctx,
                                                      const Credential& credential) {
  if (!client_) return std::unexpected(base::New("account resolver: account client is unavailable"));
  auto cred = credentialFromAccount(cfg_, credential);
  if (!cred) return std::unexpected(cred.error());
  auto profile = client_->GetAccountProfile(ctx, *cred);
  if (!profile) return std::unexpected(base::Errorf("resolve cloud account identity: %w", profile.error()));
  if (!*profile || base::TrimSpace((*profile)->ID).empty())
    return std::unexpected(base::New("cloud account returned an empty stable user ID"));
  // The stable id is kept as received; the corporation is not carried over.
  return Identity{.UserID = (*profile)->ID, .Name = (*profile)->Name, .CorpID = ""};
}

base::Error AuthCredentialStore::Adopt(const base::Context&, const Credential&) {
  std::lock_guard g(mu_);
  if (!authMgr_) return base::New("account credential store: auth manager is unavailable");
  // The credential already in force is taken over as it is; committed_ keeps its value.
  baseline_ = authMgr_->Current();
  return {};
}

base::Error AuthCredentialStore::Commit(const base::Context&, const Credential& credential) {
  std::lock_guard g(mu_);
  if (!authMgr_) return base::New("account credential store: auth manager is unavailable");
  if (base::TrimSpace(credential.SID).empty())
    return base::New("account credential store: credential is unavailable");
  if (auto err = authMgr_->SetVeloSid(credential.SID))
    return base::Errorf("commit account credential: %w", err);
  baseline_ = authMgr_->Current();
  committed_ = true;
  return {};
}

base::Error AuthCredentialStore::clearCredential() {
  if (clearFn_) return clearFn_();
  if (authMgr_) return authMgr_->Clear();
  return base::New("account credential store: auth manager is unavailable");
}

base::Error AuthCredentialStore::Rollback() {
  std::lock_guard g(mu_);
  // An adopted credential was not written here and is never removed.
  if (!committed_) return {};
  if (auto err = clearCredential()) return base::Errorf("rollback account credential: %w", err);
  committed_ = false;
  baseline_.reset();
  return {};
}

class authSnapshotCredentialSource final : public CredentialSource {
 public:
  explicit authSnapshotCredentialSource(std::shared_ptr<AuthCredentialStore> store)
      : store_(std::move(store)) {}

  base::Result<credentials::CredentialPtr> Credential(const std::string& language) override {
    std::shared_ptr<auth::AuthManager> mgr;
    std::optional<auth::AuthDotJson> baseline;
    CredentialConfig cfg;
    {
      // Only the read is locked: backend calls of many tasks run side by side.
      std::lock_guard g(store_->mu_);
      mgr = store_->authMgr_;
      baseline = store_->baseline_;
      cfg = store_->config_;
    }
    if (!mgr) return std::unexpected(base::New("credential source: auth manager is unavailable"));
    if (!baseline) return std::unexpected(base::New("credential source: no binding baseline"));
    auto current = mgr->Current();
    if (!current || sessionID(*current).empty() || sessionID(*baseline).empty() ||
        effectiveMode(current->AuthMode) != effectiveMode(baseline->AuthMode) ||
        sessionID(*current) != sessionID(*baseline)) {
      return std::unexpected(base::New("credential source: authenticated account changed; restart required"));
    }
    if (base::TrimSpace(sessionID(*baseline)).empty())
      return std::unexpected(base::New("credential source: credential is unavailable"));
    auto cred = credentialFromAccount(
        cfg, {.Mode = baseline->AuthMode, .SID = sessionID(*baseline), .Region = "", .Lang = language});
    if (!cred) return std::unexpected(cred.error());
    return std::make_shared<const publicCredential>(*cred);
  }

 private:
  std::shared_ptr<AuthCredentialStore> store_;
};

std::shared_ptr<CredentialSource> AuthCredentialStore::Source() {
  return std::make_shared<authSnapshotCredentialSource>(shared_from_this());
}

std::shared_ptr<AuthCredentialStore> NewAuthCredentialStore(std::shared_ptr<auth::AuthManager> authMgr,
                                                            CredentialConfig cfg,
                                                            AuthCredentialStore::ClearFunc clear) {
  return std::make_shared<AuthCredentialStore>(std::move(authMgr), std::move(cfg), std::move(clear));
}

}  // namespace quillo::core::account::identity
