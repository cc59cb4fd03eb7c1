// LocalCredential is the app-server's identity on backend requests: the user's session as the
// "velo_sid" cookie (read live from the auth manager, so a refreshed session is seen by the next
// request), and the identity facts the backend clients ask for (language, addresses, extra
// headers and query parameters). Read-only after construction; shared between tasks.
//
//   auto cred = agent::NewLocalCredential({.Language = "zh", .Query = {{"x_cc_region", {"cn"}}}, .Mgr = authMgr});
//   cred->AttachToRequest(req);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillo/core/serverapi/serverapi.h"
#include "rer-over/pkg/httpclient/core/http.h"
#include "rer-over/qvoclients/credentials/credentials.h"

namespace quillo::core::auth {
class AuthManager;
}

namespace quillo::core::agent {

namespace http = ::rer_over::pkg::httpclient::core;
namespace credentials = ::rer_over::qvoclients::credentials;

// LocalCredentialOptions fill a credential; every member may be left empty.
struct LocalCredentialOptions {
  // SID is the session id used only when neither the manager nor Fallback gives a token.
  std::string SID;
  std::string Language;  // empty: "zh"
  std::string UserIP;
  std::string ForwardIP;
  http::Header Headers;
  credentials::QueryValues Query;
  // Mgr, when set, is the live source of the session token.
  std::shared_ptr<auth::AuthManager> Mgr;
  // Fallback is the token used when the manager gives none.
  credentials::TokenPtr Fallback;
};

class LocalCredential final : public serverapi::Credential {
 public:
  explicit LocalCredential(LocalCredentialOptions opts);

  // AttachToRequest puts one identity on the request: the manager's current session, else the
  // fallback token, else SID as the "velo_sid" cookie, else nothing.
  void AttachToRequest(http::Request& req) const override;
  std::string GetLanguage() const override;
  std::string GetXForwardedFor() const override { return forwardIP_; }
  std::string GetXUserIP() const override { return userIP_; }
  // GetXHeaders lists the extra headers, one pair per value.
  std::vector<std::pair<std::string, std::string>> GetXHeaders() const override;
  // GetQueryParams lists the extra query parameters, one pair per value; a new list every call.
  std::vector<std::pair<std::string, std::string>> GetQueryParams() const override;
  // QueryValues is a deep copy of the extra query parameters: callers may change it freely.
  credentials::QueryValues QueryValues() const { return query_; }
  // Headers are the extra headers themselves.
  const http::Header& Headers() const { return headers_; }

 private:
  std::string sid_;
  std::string language_;
  std::string userIP_;
  std::string forwardIP_;
  http::Header headers_;
  credentials::QueryValues query_;
  std::shared_ptr<auth::AuthManager> mgr_;
  credentials::TokenPtr fallback_;
};

// NewLocalCredential: credentials of a language alone (the one every session holds until it is
// given its own) are one shared value per language.
std::shared_ptr<const LocalCredential> NewLocalCredential(LocalCredentialOptions opts);

// AccountCredentialProvider is the credential of the account's own backend calls: a
// LocalCredential over the auth manager (its token is read at every request) with the backend
// region as the x_cc_region query parameter when it is not blank; none while signed out.
serverapi::CredentialProvider AccountCredentialProvider(std::shared_ptr<auth::AuthManager> authMgr,
                                                        std::string region);

}  // namespace quillo::core::agent
