#include "quillo/internal/cloudhttp/cloudhttp.h"

#include <mutex>

#include "base/forwarding_io.h"
#include "base/strings.h"
#include "nex/fulllink/internal/traceapi/traceapi.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "quillo/internal/runtimeidentity/runtimeidentity.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/qvoclients/errors/errors.h"

namespace quillo::internal::cloudhttp {

namespace {

struct slots {
  std::mutex mu;
  http::TransportPtr base;
  http::TransportPtr processDefault;
};

slots& state() {
  static auto* s = new slots;  // clients may be made while the process ends
  return *s;
}

std::string codeWord(int status) {
  if (status == 401) return "UserUnauthorized";
  if (status == 403) return "PermissionDenied";
  if (status == 429) return "RateLimiter";
  if (status >= 500) return "InternalError";
  return "Unavailable";
}

class emptyResponseBody final : public base::ForwardingReadCloser {
 public:
  emptyResponseBody(std::unique_ptr<base::ReadCloser> inner, base::Error fallback)
      : ForwardingReadCloser(std::move(inner)), fallback_(std::move(fallback)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (n && !hasBody_) hasBody_ = !base::TrimSpace(std::string_view(buf.data(), *n)).empty();
    if (!n && base::Is(n.error(), base::ErrEOF) && !hasBody_) return std::unexpected(fallback_);
    return n;
  }

 private:
  base::Error fallback_;
  bool hasBody_ = false;
};

// backendB3Transport sends the context's trace in the single "b3" header: trace id, span id and the
// sampling flag joined by "-", or the flag alone without a valid span.
class backendB3Transport final : public http::Transport {
 public:
  explicit backendB3Transport(http::TransportPtr base) : base_(std::move(base)) {}
  base::Result<http::Response> RoundTrip(http::Request& req) override {
    namespace traceapi = nex::fulllink::internal::traceapi;
    http::Request copy = req;
    const auto sc = traceapi::SpanContextFromContext(copy.Ctx);
    const std::string flag = sc.IsSampled() ? "1" : "0";
    copy.Headers.Set("b3", sc.IsValid() ? sc.traceID.String() + "-" + sc.spanID.String() + "-" + flag : flag);
    return base_->RoundTrip(copy);
  }

 private:
  http::TransportPtr base_;
};

class emptyBody final : public base::ReadCloser {
 public:
  base::Result<size_t> Read(std::span<char>) override { return std::unexpected(base::ErrEOF); }
  base::Error Close() override { return {}; }
};

}  // namespace

base::Error SetBaseTransport(http::TransportPtr transport) {
  if (!transport) return base::New("cloudhttp: base transport must not be nil");
  auto& s = state();
  std::lock_guard g(s.mu);
  if (s.base) return base::New("cloudhttp: first-party base transport is already registered");
  s.base = std::move(transport);
  return {};
}

void SetProcessDefaultTransport(http::TransportPtr transport) {
  auto& s = state();
  std::lock_guard g(s.mu);
  s.processDefault = std::move(transport);
}

http::TransportPtr ProcessDefaultTransport() {
  auto& s = state();
  std::lock_guard g(s.mu);
  if (!s.processDefault) s.processDefault = http::NewPlatformTransport(http::ClientOptions{});
  return s.processDefault;
}

http::TransportPtr BaseTransport() {
  {
    auto& s = state();
    std::lock_guard g(s.mu);
    if (s.base) return s.base;
  }
  return ProcessDefaultTransport();
}

base::Result<http::Response> EmptyResponseRoundTripper::RoundTrip(http::Request& req) {
  auto resp = Base->RoundTrip(req);
  if (!resp) return resp;
  const int status = resp->StatusCode;
  if (status < 300 || status > 599) return resp;
  const std::string word = codeWord(status);
  base::Error fallback = base::Join({backendapi::NewHTTPStatusError(status),
                                     rer_over::qvoclients::errors::NewError(
                                         rer_over::qvoclients::errors::Error({}, std::to_string(status), word, word))});
  std::unique_ptr<base::ReadCloser> body = resp->Body ? std::move(resp->Body) : std::make_unique<emptyBody>();
  resp->Body = std::make_unique<emptyResponseBody>(std::move(body), std::move(fallback));
  return resp;
}

http::TransportPtr FirstPartyTransport(http::TransportPtr transport) {
  return runtimeidentity::NewVersionHeaderRoundTripper(std::make_shared<EmptyResponseRoundTripper>(std::move(transport)),
                                                      buildinfo::Version());
}

http::HTTPClientPtr NewClient(std::string_view exit, base::Duration timeout, const std::vector<Wrapper>& wrappers) {
  http::TransportPtr t = BaseTransport();
  for (const auto& w : wrappers) {
    if (!w) continue;
    if (auto next = w(t)) {
      t = std::move(next);
    } else {
      rer_over::pkg::logs::Warnf("cloudhttp: exit %q wrapper returned nil transport; wrapper skipped", exit);
    }
  }
  return std::make_shared<http::HTTPClient>(FirstPartyTransport(std::move(t)), timeout, nullptr);
}

http::HTTPClientPtr NewBackendChatClient(http::TransportPtr transport) {
  if (!transport) {
    // Outside in: version, empty-response mapping, b3, call tracing, a fresh transport.
    return http::NewClient({.TransportWrapper =
                                [](http::TransportPtr inner) -> http::TransportPtr {
                                  return FirstPartyTransport(std::make_shared<backendB3Transport>(std::move(inner)));
                                },
                            .OTelEnabled = true});
  }
  // Outside in: version, empty-response mapping, call tracing, b3, the given transport.
  auto c = http::NewClientWithTransport(std::make_shared<backendB3Transport>(std::move(transport)), true,
                                        [](http::TransportPtr inner) { return FirstPartyTransport(std::move(inner)); },
                                        base::Duration::zero(), nullptr);
  return c ? *c : nullptr;
}

}  // namespace quillo::internal::cloudhttp
