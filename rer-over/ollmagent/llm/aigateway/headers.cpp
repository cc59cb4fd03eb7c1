// The header set of every gateway request, the caller's address, the bearer token of a call and
// the redacted copy of the headers for the debug log.
#include <arpa/inet.h>

#include "base/strings.h"
#include "qvo/qvo.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/pkg/deployenv/deployenv.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway {

namespace {

// The service user id a development-gateway call is attributed to.
constexpr std::string_view kServiceUserID = "6960";

// splitGatewayHostPort splits "host:port" and "[host]:port"; none when the text is not of that form
// (no port, or more colons than a host and port allow).
std::optional<std::string> splitGatewayHostPort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = s.substr(1, close - 1);
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
    return std::nullopt;
  return std::string(host);
}

bool isIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isDevelopmentGatewayRequest(const Request& req, const GatewaySettings& settings) {
  if (settings.PublicHost.empty()) return false;
  return req.URL.scheme + "://" + req.URL.host == "http://" + settings.PublicHost;
}

}  // namespace

namespace internal {

std::string getGatewayLanguage(std::string_view language) {
  if (language == "en") return "en-US";
  if (language == "ja") return "ja-JP";
  if (language == "zh-Hant") return "zh-HK";
  return "zh-CN";
}

std::string normalizeClientIP(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return {};
  std::string host = splitGatewayHostPort(s).value_or(std::string(s));
  size_t b = 0, e = host.size();
  while (b < e && (host[b] == '[' || host[b] == ']')) ++b;
  while (e > b && (host[e - 1] == '[' || host[e - 1] == ']')) --e;
  host = host.substr(b, e - b);
  return isIPAddress(host) ? host : std::string();
}

std::string clientIPFromContext(const base::Context* ctx) {
  if (!ctx) return {};
  if (auto device = qvo::GetDevice(*ctx)) {
    if (auto ip = normalizeClientIP((*device)->GetOriginIP()); !ip.empty()) return ip;
  }
  if (auto real = qvo::GetRealIP(*ctx)) return normalizeClientIP(*real);
  return {};
}

std::optional<Header> sanitizedGatewayHeadersForDebug(const Header* headers) {
  if (!headers) return std::nullopt;
  Header copy = *headers;
  if (!copy.Get("Authorization").empty()) copy.Set("Authorization", "[REDACTED]");
  if (!copy.Get("AI-Gateway-Billing-Token").empty()) copy.Set("AI-Gateway-Billing-Token", "[REDACTED]");
  return copy;
}

void setPrivateGatewayHeaders(Request& req, const llm::GatewayParameters* params) {
  if (!params || pkg::deployenv::Local() != pkg::deployenv::Private) return;
  if (std::string_view(req.URL.path).ends_with("/mixed/customized")) return;
  if (isDevelopmentGatewayRequest(req, CurrentGatewaySettings())) {
    req.Headers.Set("AI-Gateway-Uid", std::string(kServiceUserID));
    return;
  }
  req.Headers.Add("Ai-Gateway-Model-Choice", "private");
  req.Headers.Set("Ai-Gateway-Company-Id", params->CompanyID);
}

void setGatewayHeaders(Request& req, const std::string& token, const llm::GatewayParameters* params) {
  static const llm::GatewayParameters none;
  const llm::GatewayParameters& p = params ? *params : none;
  auto& h = req.Headers;
  h.Set("Content-Type", "application/json");
  h.Set("Authorization", "Bearer " + token);
  h.Set("Client-Request-Id", pkg::logs::TraceIDFromContext(req.Ctx));
  h.Set("AI-Gateway-Uid", p.UserID);
  h.Set("AI-Gateway-Product-Name", p.ProductName);
  h.Set("AI-Gateway-Intention-Code", p.IntentionCode);
  h.Set("AI-Gateway-Ui-Position", p.UIPosition);
  h.Set("Ai-Gateway-Language", getGatewayLanguage(p.Language));
  if (!p.ActionID.empty()) h.Set("X-Action-Id", p.ActionID);
  if (!p.BillingToken.empty()) h.Set("AI-Gateway-Billing-Token", p.BillingToken);
  if (!p.CompanyID.empty()) h.Set("AI-Gateway-Company-Id", p.CompanyID);
  if (auto ip = clientIPFromContext(&req.Ctx); !ip.empty()) h.Set("X-Client-IP", ip);
  setPrivateGatewayHeaders(req, params);
  auto redacted = sanitizedGatewayHeadersForDebug(&h);
  pkg::logs::WithContext(req.Ctx)->Debugf("gateway request headers prepared, host=%s, headers=%v",
                                          req.URL.host, redacted->String());
}

std::string resolveChatBearerToken(const base::Context& ctx, const std::string& defaultToken,
                                   const llm::GatewayParameters* params, const std::string& modelName) {
  const std::string userID = params ? params->UserID : std::string();
  std::string token = llm::ResolveGatewayToken(&ctx, defaultToken, userID, modelName);
  if (token != defaultToken)
    pkg::logs::WithContext(ctx)->Infof("gateway: priority token applied for chat, user_id=%s model=%s",
                                       userID, modelName);
  return token;
}

}  // namespace internal

}  // namespace rer_over::ollmagent::llm::aigateway
