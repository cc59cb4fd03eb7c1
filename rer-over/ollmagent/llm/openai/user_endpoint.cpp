#include "rer-over/ollmagent/llm/openai/user_endpoint.h"

#include "rer-over/ollmagent/httpclient/httpclient.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/pkg/httpclient/core/neterrors.h"

namespace rer_over::ollmagent::llm::userendpoint {

base::Result<http::Response> Send(const Options& opts, http::Request req) {
  if (opts.Do) return opts.Do(std::move(req));
  return ollmagent::httpclient::DoWithoutPrivate(std::move(req));
}

base::Error SendFailureError(std::string_view code, const base::Error& failure, bool timeoutText) {
  llm::Error e;
  e.Code = std::string(code);
  if (const auto* addr = base::As<http::AddrError>(failure); addr && addr->Err == "private IP") {
    e.Message = std::string(PrivateEndpointMessage);
    return NewError(std::move(e));
  }
  if (const auto* net = base::As<base::NetError>(failure); timeoutText && net && net->Timeout()) {
    e.Message = std::string(TimeoutMessage);
    return NewError(std::move(e));
  }
  return failure;
}

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace rer_over::ollmagent::llm::userendpoint
