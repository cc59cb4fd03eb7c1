// How a caller is identified to a backend service: a Token attaches the user's session id or
// access token to a request; a Credential carries a token with the caller's language, forwarded
// addresses, extra headers and extra query values.
//
//   auto cred = credentials::NewCredential(std::make_shared<credentials::AccessToken>(token), "zh",
//                                          {.XUserIP = ip});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace rer_over::qvoclients::credentials {

// QueryValues and HeaderMap map a key to its values, in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
using HeaderMap = std::map<std::string, std::vector<std::string>>;

class Token {
 public:
  virtual ~Token() = default;
  virtual void AttachToRequest(rer_over::pkg::httpclient::Request& req) const = 0;
};
using TokenPtr = std::shared_ptr<const Token>;

// VeloSid is the user's session id; it travels as the cookie "velo_sid".
class VeloSid : public Token {
 public:
  explicit VeloSid(std::string sid) : sid_(std::move(sid)) {}
  // AttachToRequest adds the cookie beside any cookies the request already has. Bytes a cookie
  // value cannot hold are dropped, and a value with a space or comma is quoted.
  void AttachToRequest(rer_over::pkg::httpclient::Request& req) const override;

 private:
  std::string sid_;
};

// AccessToken is an access token; it travels as "X-Qvo-AccessToken: Bearer <token>".
class AccessToken : public Token {
 public:
  explicit AccessToken(std::string token) : token_(std::move(token)) {}
  // AttachToRequest sets the header, replacing earlier values.
  void AttachToRequest(rer_over::pkg::httpclient::Request& req) const override;

 private:
  std::string token_;
};

class Credential {
 public:
  virtual ~Credential() = default;
  // AttachToRequest attaches the token only; the clients read the rest through the getters.
  virtual void AttachToRequest(rer_over::pkg::httpclient::Request& req) const = 0;
  virtual std::string GetLanguage() const = 0;
  virtual QueryValues GetQueryParams() const = 0;
  virtual std::string GetXForwardedFor() const = 0;
  virtual HeaderMap GetXHeaders() const = 0;
  virtual std::string GetXUserIP() const = 0;
};

using CredentialPtr = std::shared_ptr<const Credential>;

// PublicCredentialProvider returns the account's current credential for a language ("zh"); a
// null credential without an error means there is none.
using PublicCredentialProvider = std::function<base::Result<CredentialPtr>(const std::string& language)>;

// CredentialOptions fill the optional parts of a credential; extra headers have no option and
// stay empty.
struct CredentialOptions {
  QueryValues QueryParams;    // extra query values for the service
  std::string XForwardedFor;  // the end user's forwarded-for address list
  std::string XUserIP;        // the end user's IP address
};

// NewCredential makes an immutable credential from a token (may be null: nothing is attached), a
// language such as "zh" and the options.
CredentialPtr NewCredential(TokenPtr token, std::string language, CredentialOptions opts = {});

}  // namespace rer_over::qvoclients::credentials
