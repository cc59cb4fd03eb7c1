#include "quillo/core/agent/network_errors.h"

#include "base/context.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/errors.h"

namespace quillo::core::agent {

const base::Error errBackendChatResponseHeaderTimeout = base::New("backend chat completion response header timeout");
const base::Error errBackendChatIdleReadTimeout = base::New("backend chat completion idle read timeout");

namespace {

constexpr std::string_view customEndpointTimedOut =
    "connection to custom model endpoint timed out, please check if the endpoint is reachable";

base::Error modelNetworkError(std::string_view code, std::string_view message, const base::Error& cause) {
  llm::Error e;
  e.Code = std::string(code);
  e.Message = std::string(message);
  e.InnerErr = cause;
  return llm::NewError(std::move(e));
}

// networkStream replaces the errors of its inner stream's pieces.
class networkStream final : public llm::ChatStream {
 public:
  networkStream(llm::ChatStreamPtr inner, bool backend) : inner_(std::move(inner)), backend_(backend) {}
  llm::Piece Delta() override {
    auto p = inner_->Delta();
    if (p.Err) p.Err = normalizeModelNetworkStreamError(p.Err, backend_);
    return p;
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  llm::ChatStreamPtr inner_;
  bool backend_;
};

}  // namespace

base::Error normalizeModelNetworkError(const base::Error& err) {
  if (!err || base::Is(err, base::Canceled)) return err;
  if (const auto* e = base::As<llm::Error>(err)) {
    if ((e->Code == "OpenAIError" || e->Code == "AnthropicError") && base::Contains(e->Message, customEndpointTimedOut))
      return modelNetworkError("NetworkTimeout", NetworkTimedOutMessage, err);
    return err;  // NetworkError, NetworkTimeout and their ".External" forms among them
  }
  if (base::Is(err, base::DeadlineExceeded)) return modelNetworkError("NetworkTimeout", NetworkTimedOutMessage, err);
  if (const auto* net = base::As<base::NetError>(err)) {
    if (net->Timeout()) return modelNetworkError("NetworkTimeout", NetworkTimedOutMessage, err);
    return modelNetworkError("NetworkError.External", NetworkFailedMessage, err);
  }
  if (base::Is(err, base::ErrUnexpectedEOF)) return modelNetworkError("NetworkError.External", NetworkFailedMessage, err);
  return err;
}

base::Error normalizeBackendModelNetworkError(const base::Error& err) {
  if (!err || base::Is(err, base::Canceled)) return err;
  if (base::Is(err, errBackendChatResponseHeaderTimeout))
    return modelNetworkError("AIError", NetworkTimedOutMessage, err);
  return normalizeModelNetworkError(err);
}

base::Error normalizeModelNetworkStreamError(const base::Error& err, bool backend) {
  if (!backend) return normalizeModelNetworkError(err);
  if (!err || base::Is(err, base::Canceled) || base::Is(err, base::ErrEOF)) return err;
  if (const auto* e = base::As<llm::Error>(err)) {
    if (e->Code == "GatewayError") return modelNetworkError("AIError", NetworkFailedMessage, err);
    return err;
  }
  if (base::Is(err, errBackendChatIdleReadTimeout) || base::Is(err, base::ErrUnexpectedEOF)) {
    const bool deadline = base::Is(err, base::DeadlineExceeded);
    return modelNetworkError("AIError", deadline ? NetworkTimedOutMessage : NetworkFailedMessage, err);
  }
  return normalizeModelNetworkError(err);
}

llm::ChatStreamPtr normalizeBackendModelNetworkStream(llm::ChatStreamPtr inner) {
  if (!inner) return inner;
  return std::make_unique<networkStream>(std::move(inner), true);
}

llm::ChatStreamPtr normalizeModelNetworkStream(llm::ChatStreamPtr inner) {
  if (!inner) return inner;
  return std::make_unique<networkStream>(std::move(inner), false);
}

}  // namespace quillo::core::agent
