#include "quillo/core/agent/local_credential.h"

#include <mutex>
#include <vector>

#include "base/intern_table.h"
#include "base/strings.h"
#include "quillo/core/auth/auth_manager.h"

namespace quillo::core::agent {

LocalCredential::LocalCredential(LocalCredentialOptions opts)
    : sid_(std::move(opts.SID)),
      language_(std::move(opts.Language)),
      userIP_(std::move(opts.UserIP)),
      forwardIP_(std::move(opts.ForwardIP)),
      headers_(std::move(opts.Headers)),
      query_(std::move(opts.Query)),
      mgr_(std::move(opts.Mgr)),
      fallback_(std::move(opts.Fallback)) {}

void LocalCredential::AttachToRequest(http::Request& req) const {
  credentials::TokenPtr token;
  if (mgr_) {
    if (auto sid = mgr_->Token(); sid && !sid->empty()) token = std::make_shared<credentials::VeloSid>(*sid);
  }
  if (!token) token = fallback_;
  if (token) {
    token->AttachToRequest(req);
    return;
  }
  // The cookie drops the bytes a cookie value cannot hold: a stored id is outside input.
  if (!sid_.empty()) credentials::VeloSid(sid_).AttachToRequest(req);
}

std::string LocalCredential::GetLanguage() const { return language_.empty() ? "zh" : language_; }

std::vector<std::pair<std::string, std::string>> LocalCredential::GetXHeaders() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, vs] : headers_)
    for (const auto& v : vs) out.emplace_back(k, v);
  return out;
}

std::vector<std::pair<std::string, std::string>> LocalCredential::GetQueryParams() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, vs] : query_)
    for (const auto& v : vs) out.emplace_back(k, v);
  return out;
}

namespace {
bool languageOnly(const LocalCredentialOptions& o) {
  return o.SID.empty() && o.UserIP.empty() && o.ForwardIP.empty() && o.Headers.empty() && o.Query.empty() &&
         !o.Mgr && !o.Fallback;
}
}  // namespace

std::shared_ptr<const LocalCredential> NewLocalCredential(LocalCredentialOptions opts) {
  if (!languageOnly(opts)) return std::make_shared<const LocalCredential>(std::move(opts));
  // A credential of a language alone, every session's until it is given one, is one value for all
  // of them: the live one of that language is handed out again.
  static auto& t = *new base::InternTable<LocalCredential>;  // never destroyed: credentials may outlive it
  const std::string language = opts.Language.empty() ? "zh" : opts.Language;
  if (auto kept = t.Find([&language](const LocalCredential& c) { return c.GetLanguage() == language; })) return kept;
  return t.Keep(std::shared_ptr<const LocalCredential>(new LocalCredential(std::move(opts))),
                [](const LocalCredential& a, const LocalCredential& b) { return a.GetLanguage() == b.GetLanguage(); });
}

serverapi::CredentialProvider AccountCredentialProvider(std::shared_ptr<auth::AuthManager> authMgr,
                                                        std::string region) {
  region = std::string(base::TrimSpace(region));
  return [authMgr = std::move(authMgr), region]() -> std::shared_ptr<const serverapi::Credential> {
    if (!authMgr) return nullptr;
    auto token = authMgr->Token();
    if (!token || token->empty()) return nullptr;
    LocalCredentialOptions opts{.Mgr = authMgr};
    if (!region.empty()) opts.Query["x_cc_region"] = {region};
    return NewLocalCredential(std::move(opts));
  };
}

}  // namespace quillo::core::agent
