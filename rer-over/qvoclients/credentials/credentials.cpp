#include "rer-over/qvoclients/credentials/credentials.h"

namespace rer_over::qvoclients::credentials {

namespace {

bool validCookieValueByte(unsigned char b) {
  return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// sanitizeCookieValue keeps a value from ending the cookie or the header early.
std::string sanitizeCookieValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (validCookieValueByte(static_cast<unsigned char>(c))) out += c;
  }
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

class credential final : public Credential {
 public:
  credential(TokenPtr token, std::string language, CredentialOptions opts)
      : token_(std::move(token)), language_(std::move(language)), opts_(std::move(opts)) {}

  void AttachToRequest(rer_over::pkg::httpclient::Request& req) const override {
    if (token_) token_->AttachToRequest(req);
  }
  std::string GetLanguage() const override { return language_; }
  QueryValues GetQueryParams() const override { return opts_.QueryParams; }
  std::string GetXForwardedFor() const override { return opts_.XForwardedFor; }
  HeaderMap GetXHeaders() const override { return {}; }
  std::string GetXUserIP() const override { return opts_.XUserIP; }

 private:
  TokenPtr token_;
  std::string language_;
  CredentialOptions opts_;
};

}  // namespace

void VeloSid::AttachToRequest(rer_over::pkg::httpclient::Request& req) const {
  std::string cookie = "velo_sid=" + sanitizeCookieValue(sid_);
  std::string existing = req.Headers.Get("Cookie");
  req.Headers.Set("Cookie", existing.empty() ? cookie : existing + "; " + cookie);
}

void AccessToken::AttachToRequest(rer_over::pkg::httpclient::Request& req) const {
  req.Headers.Set("X-Qvo-AccessToken", "Bearer " + token_);
}

CredentialPtr NewCredential(TokenPtr token, std::string language, CredentialOptions opts) {
  return std::make_shared<const credential>(std::move(token), std::move(language), std::move(opts));
}

}  // namespace rer_over::qvoclients::credentials
