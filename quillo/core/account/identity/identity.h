// The account's identity and credentials as the account module uses them:
//   - AccountClientResolver asks the backend for the profile behind a credential;
//   - AuthCredentialStore ties a binding to the session credential manager: it remembers the
//     credential in force when the account was bound (the baseline), writes a login's credential
//     and removes it again at logout or when the login fails;
//   - its Source is the credential of every backend call of the bound account's stores, and
//     refuses once the signed-in account is no longer the bound one.
//
//   auto store = identity::NewAuthCredentialStore(authMgr, {.XCCRegion = region, .Lang = "zh"});
//   if (auto err = store->Commit(ctx, {.Mode = "velo_sid", .SID = sid})) ...;
//   auto cred = store->Source()->Credential("zh");  // the bound session, or an error
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/account/account_module.h"
#include "quillo/core/auth/auth_manager.h"
#include "rer-over/qvoclients/credentials/credentials.h"

namespace quillo::core::agent {
class LocalCredential;
}
namespace quillo::core::serverapi {
class Credential;
}

namespace quillo::core::account::identity {

// AccountProfile is the backend's answer to who the account is.
struct AccountProfile {
  std::string ID;
  std::string Name;
  std::string CorpID;
};

// AccountIdentityFetcher asks the backend for the profile behind a credential.
class AccountIdentityFetcher {
 public:
  virtual ~AccountIdentityFetcher() = default;
  virtual base::Result<std::optional<AccountProfile>> GetAccountProfile(
      const base::Context& ctx, std::shared_ptr<const serverapi::Credential> credential) = 0;
};

// regionQuery: {x_cc_region: region} for the credential's trimmed region, else the configured
// one; empty when both are blank.
rer_over::qvoclients::credentials::QueryValues regionQuery(const CredentialConfig& cfg,
                                                           const Credential& credential);

// credentialFromAccount is the backend credential of an account credential: its session id (as
// given) as the velo_sid cookie, the credential's language else the configured one else "zh", and
// the region query. A blank session id fails with "account credential: session id is unavailable".
base::Result<std::shared_ptr<const agent::LocalCredential>> credentialFromAccount(
    const CredentialConfig& cfg, const Credential& credential);

// AccountClientResolver resolves the stable identity behind a credential.
class AccountClientResolver final : public IdentityResolver {
 public:
  AccountClientResolver(std::shared_ptr<AccountIdentityFetcher> client, CredentialConfig cfg)
      : client_(std::move(client)), cfg_(std::move(cfg)) {}
  base::Result<Identity> Resolve(const base::Context& ctx, const Credential& credential) override;

 private:
  std::shared_ptr<AccountIdentityFetcher> client_;
  CredentialConfig cfg_;
};

// AuthCredentialStore: unbound (no baseline) → adopted (Adopt: the credential in force, written by
// nobody here) or committed (Commit: written here, removed by Rollback).
class AuthCredentialStore final : public AccountCredentialStore,
                                  public std::enable_shared_from_this<AuthCredentialStore> {
 public:
  // ClearFunc replaces the removal step of Rollback (tests); empty: the manager's Clear.
  using ClearFunc = std::function<base::Error()>;
  AuthCredentialStore(std::shared_ptr<auth::AuthManager> authMgr, CredentialConfig cfg, ClearFunc clear = {})
      : authMgr_(std::move(authMgr)), config_(std::move(cfg)), clearFn_(std::move(clear)) {}

  base::Error Adopt(const base::Context& ctx, const Credential& credential) override;
  base::Error Commit(const base::Context& ctx, const Credential& credential) override;
  base::Error Rollback() override;
  std::shared_ptr<auth::AuthManager> AuthManager() const override { return authMgr_; }
  std::shared_ptr<CredentialSource> Source() override;

 private:
  friend class authSnapshotCredentialSource;
  base::Error clearCredential();

  std::shared_ptr<auth::AuthManager> authMgr_;
  CredentialConfig config_;
  std::mutex mu_;  // guards baseline_ and committed_; held across the manager's calls
  std::optional<auth::AuthDotJson> baseline_;
  bool committed_ = false;
  ClearFunc clearFn_;
};

std::shared_ptr<AuthCredentialStore> NewAuthCredentialStore(std::shared_ptr<auth::AuthManager> authMgr,
                                                            CredentialConfig cfg,
                                                            AuthCredentialStore::ClearFunc clear = {});

}  // namespace quillo::core::account::identity
