// How a caller is identified to a backend service: a Token attaches the user's session id or
// access token to a request; a Credential carries a token with the caller's language, forwarded
// addresses, extra headers and extra query values.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace rer_over::qvoclients::credentials
