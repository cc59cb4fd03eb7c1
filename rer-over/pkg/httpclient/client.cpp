#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <mutex>

#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/pkg/httpclient/dumper/dumper.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/httpclient/user_endpoint.h"

namespace rer_over::pkg::httpclient {

// Errors.

std::string Error::Text() const { return base::Sprintf("code: %s, message: %s", Code, Message); }
std::vector<base::Error> Error::Unwrap() const {
  if (Err) return {Err};
  return {};
}
base::Error NewError(std::string code, std::string message, int status, base::Error err) {
  return base::Error(std::make_shared<Error>(std::move(code), std::move(message), status, std::move(err)));
}
std::string ErrorText(const Error* e) { return e ? e->Text() : "OK"; }

// Address checks.

namespace {

struct Range {
  std::array<uint8_t, 16> net;
  int prefix;
};

std::array<uint8_t, 16> v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

std::array<uint8_t, 16> v6(std::initializer_list<uint16_t> groups) {
  std::array<uint8_t, 16> out{};
  size_t i = 0;
  for (uint16_t g : groups) {
    out[i++] = static_cast<uint8_t>(g >> 8);
    out[i++] = static_cast<uint8_t>(g);
  }
  return out;
}

bool inRange(const std::array<uint8_t, 16>& ip, const Range& r) {
  int bits = r.prefix;
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != (r.net[i] & mask)) return false;
  }
  return true;
}

// IPv4 ranges are written as v4-mapped with the prefix raised by 96.
const std::vector<Range>& refusedRanges() {
  static const std::vector<Range> ranges = {
      {v4(0, 0, 0, 0), 96 + 8},          // "this network", the unspecified address included
      {v4(10, 0, 0, 0), 96 + 8},         // private
      {v4(100, 64, 0, 0), 96 + 10},      // shared address space (carrier NAT)
      {v4(127, 0, 0, 0), 96 + 8},        // loopback
      {v4(169, 254, 0, 0), 96 + 16},     // link-local, cloud metadata
      {v4(172, 16, 0, 0), 96 + 12},      // private
      {v4(192, 0, 0, 0), 96 + 24},       // protocol assignments
      {v4(192, 0, 2, 0), 96 + 24},       // documentation
      {v4(192, 88, 99, 0), 96 + 24},     // 6to4 relay anycast
      {v4(192, 168, 0, 0), 96 + 16},     // private
      {v4(198, 18, 0, 0), 96 + 15},      // benchmarking
      {v4(198, 51, 100, 0), 96 + 24},    // documentation
      {v4(203, 0, 113, 0), 96 + 24},     // documentation
      {v4(224, 0, 0, 0), 96 + 4},        // multicast
      {v4(240, 0, 0, 0), 96 + 4},        // reserved, broadcast included
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), 128},  // unspecified
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), 128},  // loopback
      {v6({0, 0, 0, 0, 0, 0}), 96},         // IPv4-compatible (deprecated)
      {v6({0x100, 0, 0, 0}), 64},           // discard
      {v6({0x2001, 0}), 23},                // protocol assignments (Teredo and others)
      {v6({0x2001, 0xdb8}), 32},            // documentation
      {v6({0xfc00}), 7},                    // unique local
      {v6({0xfe80}), 10},                   // link-local
      {v6({0xfec0}), 10},                   // site-local (deprecated)
      {v6({0xff00}), 8},                    // multicast
  };
  return ranges;
}

std::optional<std::array<uint8_t, 16>> parseIP(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&a4);
    return v4(b[0], b[1], b[2], b[3]);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::array<uint8_t, 16> out;
    std::memcpy(out.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

bool refused(const std::array<uint8_t, 16>& ip) {
  for (const auto& r : refusedRanges()) {
    if (inRange(ip, r)) return true;
  }
  // Forms that carry an IPv4 address inside: judged by that address.
  if (inRange(ip, {v6({0x64, 0xff9b}), 96}) || inRange(ip, {v6({0x64, 0xff9b, 1}), 48})) {
    return refused(v4(ip[12], ip[13], ip[14], ip[15]));
  }
  if (inRange(ip, {v6({0x2002}), 16})) return refused(v4(ip[2], ip[3], ip[4], ip[5]));
  return false;
}

std::pair<std::string, std::string> splitHostPort(std::string_view address) {
  if (address.starts_with("[")) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return {std::string(address), ""};
    std::string port;
    if (close + 1 < address.size() && address[close + 1] == ':') port = address.substr(close + 2);
    return {std::string(address.substr(1, close - 1)), port};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return {std::string(address), ""};
  return {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

}  // namespace

bool IsDisallowedIP(std::string_view ip) {
  auto b = parseIP(ip);
  return !b || refused(*b);
}

base::Error DisallowPrivateIPDial(const base::Context&, std::string_view, std::string_view address) {
  auto [host, port] = splitHostPort(address);
  if (IsDisallowedIP(host)) return base::Error(std::make_shared<AddrError>("private IP", host));
  return {};
}

base::Error CheckURL(const base::URL& url) {
  const std::string scheme = base::ToLower(url.scheme);
  if ((scheme != "http" && scheme != "https") || url.Hostname().empty()) {
    return base::New("invalid URL: only http/https URLs with non-empty host are allowed");
  }
  return {};
}

namespace {

class URLGuard : public Transport {
 public:
  explicit URLGuard(TransportPtr inner) : inner_(std::move(inner)) {}
  base::Result<Response> RoundTrip(Request& req) override {
    if (auto err = CheckURL(req.URL)) return std::unexpected(err);
    return inner_->RoundTrip(req);
  }

 private:
  TransportPtr inner_;
};

}  // namespace

TransportPtr NewURLGuard(TransportPtr inner) { return std::make_shared<URLGuard>(std::move(inner)); }

base::Result<std::vector<std::string>> SystemResolve(const base::Context&, std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return std::unexpected(core::NewDNSError(gai_strerror(rc), h, "", rc == EAI_AGAIN));
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

RedirectPolicy GuardedRedirectPolicy(Resolver resolve) {
  if (!resolve) resolve = SystemResolve;
  return [resolve](const Request& next, const std::vector<Request>& via) -> base::Error {
    constexpr int kMaxRedirects = 3;
    if (via.size() >= kMaxRedirects) {
      return NewError("redirect too many", base::Sprintf("max redirect count: %d", kMaxRedirects));
    }
    if (CheckURL(next.URL)) return NewError("redirect invalid url", base::Sprintf("invalid URL: %s", next.URL.String()));
    auto addrs = resolve(next.Ctx, next.URL.Hostname());
    if (!addrs) return addrs.error();
    for (const auto& a : *addrs) {
      if (IsDisallowedIP(a)) return NewError("redirect private ip", base::Sprintf("private IP disallowed: %s", a));
    }
    return {};
  };
}

// The user-endpoint client.

namespace {

// Set on the context of a redirected request: its connections may not reach private addresses.
const base::ContextKey<bool> kRedirectedHopKey("httpclient.user_endpoint.redirected");

bool neverReachable(const std::array<uint8_t, 16>& ip) {
  static const std::vector<Range> ranges = {
      {v4(0, 0, 0, 0), 96 + 8},              // "this network", the unspecified address included
      {v4(169, 254, 0, 0), 96 + 16},         // link-local, cloud metadata
      {v4(224, 0, 0, 0), 96 + 4},            // multicast
      {v4(255, 255, 255, 255), 128},         // broadcast
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), 128},  // unspecified
      {v6({0xfe80}), 10},                    // link-local
      {v6({0xff00}), 8},                     // multicast
  };
  for (const auto& r : ranges) {
    if (inRange(ip, r)) return true;
  }
  if (inRange(ip, {v6({0x64, 0xff9b}), 96}) || inRange(ip, {v6({0x64, 0xff9b, 1}), 48})) {
    return neverReachable(v4(ip[12], ip[13], ip[14], ip[15]));
  }
  if (inRange(ip, {v6({0x2002}), 16})) return neverReachable(v4(ip[2], ip[3], ip[4], ip[5]));
  return false;
}

base::Error userEndpointDial(const base::Context& ctx, std::string_view address) {
  auto [host, port] = splitHostPort(address);
  if (IsNeverReachableIP(host) || (ctx.Value(kRedirectedHopKey) && IsDisallowedIP(host))) {
    return base::Error(std::make_shared<AddrError>("private IP", host));
  }
  return {};
}

std::string effectivePort(const base::URL& u) {
  if (auto p = u.Port(); !p.empty()) return p;
  return base::ToLower(u.scheme) == "https" ? "443" : "80";
}

bool sameOrigin(const base::URL& a, const base::URL& b) {
  return base::ToLower(a.scheme) == base::ToLower(b.scheme) && base::EqualFold(a.Hostname(), b.Hostname()) &&
         effectivePort(a) == effectivePort(b);
}

// userEndpointRedirectPolicy follows a redirect back to the origin it left as it is; one to another
// origin only when every address of its host is public, and marks the next hop so that its
// connections are held to public addresses too (the name may resolve again differently).
RedirectPolicy userEndpointRedirectPolicy(Resolver resolve) {
  return [resolve = std::move(resolve)](Request& next, const std::vector<Request>& via) -> base::Error {
    constexpr int kMaxRedirects = 3;
    if (via.size() >= kMaxRedirects) {
      return NewError("redirect too many", base::Sprintf("max redirect count: %d", kMaxRedirects));
    }
    if (CheckURL(next.URL)) return NewError("redirect invalid url", base::Sprintf("invalid URL: %s", next.URL.String()));
    if (sameOrigin(next.URL, via.back().URL)) return {};
    auto addrs = resolve(next.Ctx, next.URL.Hostname());
    if (!addrs) return addrs.error();
    for (const auto& a : *addrs) {
      if (IsDisallowedIP(a)) return NewError("redirect private ip", base::Sprintf("private IP disallowed: %s", a));
    }
    next.Ctx = base::WithValue(next.Ctx, kRedirectedHopKey, true);
    return {};
  };
}

}  // namespace

bool IsNeverReachableIP(std::string_view ip) {
  auto b = parseIP(ip);
  return !b || neverReachable(*b);
}

HTTPClientPtr NewUserEndpointClientOver(ClientOptions o, const PlatformTransportFactory& transport_for,
                                        Resolver resolve) {
  o.DisallowPrivateIP = false;
  o.SchemeCheck = true;
  o.CustomDialContext = [custom = std::move(o.CustomDialContext)](const base::Context& ctx, std::string_view network,
                                                                  std::string_view address) -> base::Error {
    if (auto err = userEndpointDial(ctx, address)) return err;
    return custom ? custom(ctx, network, address) : base::Error();
  };
  // No proxy: it would connect where the guard cannot look.
  TransportPtr t = transport_for ? transport_for(o) : NewPlatformTransport(o, false);
  if (o.OTelEnabled) t = NewOTelRoundTripper(t);
  if (o.TransportWrapper) {
    if (auto w = o.TransportWrapper(t)) t = w;
  }
  t = NewURLGuard(t);
  return std::make_shared<HTTPClient>(t, o.Timeout, userEndpointRedirectPolicy(resolve ? std::move(resolve) : SystemResolve));
}

HTTPClientPtr NewUserEndpointClient(ClientOptions opts) { return NewUserEndpointClientOver(std::move(opts), nullptr); }

HTTPClientPtr SharedUserEndpointClient() {
  static const HTTPClientPtr c = NewUserEndpointClient({
      .TransportWrapper = [](TransportPtr t) { return dumper::NewDumpRoundTripper(std::move(t), {}); },
  });
  return c;
}

// Tracing.

namespace {

const base::ContextKey<std::shared_ptr<Span>> kSpanKey("httpclient.span");

std::mutex& propagatorMu() {
  static std::mutex mu;
  return mu;
}
Propagator& propagator() {
  static Propagator p;
  return p;
}

class OTelRoundTripper : public Transport {
 public:
  explicit OTelRoundTripper(TransportPtr inner) : inner_(std::move(inner)) {}
  base::Result<Response> RoundTrip(Request& req) override {
    auto span = SpanFromContext(req.Ctx);
    if (span) {
      span->SetAttribute("http.method", req.Method);
      span->SetAttribute("http.host", req.URL.host);
      span->SetAttribute("http.target", req.URL.path);
    }
    Propagator p;
    {
      std::lock_guard g(propagatorMu());
      p = propagator();
    }
    if (p) p(req.Ctx, req.Headers);
    auto resp = inner_->RoundTrip(req);
    if (!span) return resp;
    if (!resp) {
      span->RecordError(resp.error());
      return resp;
    }
    span->SetIntAttribute("http.status_code", resp->StatusCode);
    if (auto id = resp->Headers.Get("X-Request-Id"); !id.empty()) span->SetAttribute("http.response_x_request_id", id);
    return resp;
  }

 private:
  TransportPtr inner_;
};

}  // namespace

base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span) {
  return base::WithValue(ctx, kSpanKey, std::move(span));
}
std::shared_ptr<Span> SpanFromContext(const base::Context& ctx) {
  auto* s = ctx.Value(kSpanKey);
  return s ? *s : nullptr;
}
void SetTextMapPropagator(Propagator p) {
  std::lock_guard g(propagatorMu());
  propagator() = std::move(p);
}
TransportPtr NewOTelRoundTripper(TransportPtr inner) { return std::make_shared<OTelRoundTripper>(std::move(inner)); }

// The client.

namespace {

// TimeoutBody ends the client's time-out context when the body is closed.
class TimeoutBody : public base::ReadCloser {
 public:
  TimeoutBody(std::unique_ptr<base::ReadCloser> inner, base::CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  // A body dropped without Close: the time-out context still ends, and a close failure has no one to
  // go to.
  ~TimeoutBody() override { (void)Close(); }
  base::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Error Close() override {
    base::Error err;
    if (inner_) err = inner_->Close();
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    return err;
  }

 private:
  std::unique_ptr<base::ReadCloser> inner_;
  base::CancelFunc cancel_;
};

std::string urlErrorOp(const std::string& method) {
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + base::ToLower(method.substr(1));
}

// resolveReference resolves a Location value against the URL it came from.
base::Result<base::URL> resolveReference(const base::URL& from, std::string_view loc) {
  auto ref = base::ParseURL(loc);
  if (!ref) return ref;
  if (!ref->scheme.empty()) return ref;
  base::URL out = *ref;
  out.scheme = from.scheme;
  if (!ref->host.empty() || loc.starts_with("//")) return out;
  out.host = from.host;
  out.user = from.user;
  out.password = from.password;
  if (ref->path.empty()) {
    out.path = from.path;
    out.raw_path = from.raw_path;
    if (ref->raw_query.empty() && !ref->force_query) out.raw_query = from.raw_query;
    return out;
  }
  if (!ref->path.starts_with("/")) {
    const auto slash = from.path.rfind('/');
    out.path = (slash == std::string::npos ? "/" : from.path.substr(0, slash + 1)) + ref->path;
    out.raw_path.clear();
  }
  // Remove dot segments.
  std::vector<std::string> segs;
  auto parts = base::Split(out.path, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    if (p == ".") {
      if (i + 1 == parts.size()) segs.emplace_back();
      continue;
    }
    if (p == "..") {
      if (segs.size() > 1) segs.pop_back();
      if (i + 1 == parts.size()) segs.emplace_back();
      continue;
    }
    segs.push_back(p);
  }
  out.path = base::Join(segs, "/");
  if (!out.path.starts_with("/")) out.path = "/" + out.path;
  return out;
}

}  // namespace

base::Result<Response> HTTPClient::Do(Request req) const {
  if (!Transport) return std::unexpected(base::New("httpclient: no transport"));
  const std::string op = urlErrorOp(req.Method);
  base::CancelFunc cancel;
  if (Timeout.count() > 0) {
    auto [ctx, c] = base::WithTimeout(req.Ctx, Timeout);
    req.Ctx = ctx;
    cancel = c;
  }
  auto fail = [&](const std::string& url, base::Error err) -> base::Result<Response> {
    if (cancel) cancel();
    return std::unexpected(base::Error(std::make_shared<URLError>(op, url, std::move(err))));
  };

  std::vector<Request> via;
  for (;;) {
    Request sent = req;
    auto resp = Transport->RoundTrip(sent);
    if (!resp) return fail(req.URL.String(), resp.error());

    const int code = resp->StatusCode;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::string loc = resp->Headers.Get("Location");
    if (!redirect || loc.empty()) {
      if (cancel) resp->Body = std::make_unique<TimeoutBody>(std::move(resp->Body), cancel);
      return resp;
    }
    auto target = resolveReference(req.URL, loc);
    if (!target) return fail(req.URL.String(), base::Errorf("failed to parse Location header %q: %w", loc, target.error()));

    Request next = req;
    next.URL = *target;
    // A Host override names the server of the request's own URL: it goes along only where the
    // Location stays on that server (a relative one).
    if (!next.Host.empty()) {
      auto ref = base::ParseURL(loc);
      if (!ref || !ref->scheme.empty() || !ref->host.empty()) next.Host.clear();
    }
    if (code == 307 || code == 308) {
      if (req.Body) {
        if (!req.GetBody) {
          // The body was spent on the first request; the caller gets the redirect answer itself.
          if (cancel) resp->Body = std::make_unique<TimeoutBody>(std::move(resp->Body), cancel);
          return resp;
        }
        auto b = req.GetBody();
        if (!b) return fail(req.URL.String(), b.error());
        next.Body = *b;
      }
    } else {
      if (next.Method != "GET" && next.Method != "HEAD") next.Method = "GET";
      next.Body = nullptr;
      next.GetBody = nullptr;
      next.ContentLength = 0;
      next.Headers.Del("Content-Type");
    }
    if (!base::EqualFold(next.URL.Hostname(), req.URL.Hostname())) {
      // Credentials meant for one host are not handed to another.
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization"}) next.Headers.Del(h);
    }
    via.push_back(req);
    base::Error perr;
    if (CheckRedirect) {
      perr = CheckRedirect(next, via);
    } else if (via.size() >= 10) {
      perr = base::New("stopped after 10 redirects");
    }
    if (perr) return fail(next.URL.String(), perr);
    resp->Body.reset();
    req = std::move(next);
  }
}

base::Result<Response> HTTPClient::Get(const base::Context& ctx, std::string_view url) const {
  auto req = NewRequest(ctx, "GET", url);
  if (!req) return std::unexpected(req.error());
  return Do(std::move(*req));
}

base::Result<Response> HTTPClient::Post(const base::Context& ctx, std::string_view url, std::string_view content_type,
                                        std::string body) const {
  auto req = NewRequest(ctx, "POST", url, std::move(body));
  if (!req) return std::unexpected(req.error());
  req->Headers.Set("Content-Type", std::string(content_type));
  return Do(std::move(*req));
}

HTTPClientPtr NewClient(ClientOptions o) {
  if (o.DisallowPrivateIP) {
    o.SchemeCheck = true;
    o.CustomDialContext = [custom = std::move(o.CustomDialContext)](const base::Context& ctx,
                                                                    std::string_view network,
                                                                    std::string_view address) -> base::Error {
      if (auto err = DisallowPrivateIPDial(ctx, network, address)) return err;
      return custom ? custom(ctx, network, address) : base::Error();
    };
  }
  // A guarded client never goes through a proxy: the proxy would connect where the guard cannot look.
  TransportPtr t = NewPlatformTransport(o, !o.SchemeCheck && !o.CustomDialContext);
  if (o.OTelEnabled) t = NewOTelRoundTripper(t);
  if (o.TransportWrapper) {
    if (auto w = o.TransportWrapper(t)) t = w;
  }
  RedirectPolicy policy;
  if (o.SchemeCheck) {
    t = NewURLGuard(t);
    policy = GuardedRedirectPolicy();
  }
  return std::make_shared<HTTPClient>(t, o.Timeout, policy);
}

base::Result<HTTPClientPtr> NewClientWithTransport(TransportPtr base, bool otel_enabled,
                                                   httpclient::TransportWrapper wrapper, Duration timeout,
                                                   RedirectPolicy check_redirect) {
  if (!base) return std::unexpected(base::New("base transport must not be nil"));
  TransportPtr t = std::move(base);
  if (otel_enabled) t = NewOTelRoundTripper(t);
  if (wrapper) {
    t = wrapper(t);
    if (!t) return std::unexpected(base::New("transport wrapper must not return nil"));
  }
  return std::make_shared<HTTPClient>(t, timeout, std::move(check_redirect));
}

HTTPClientPtr SharedTracedClient() {
  static const HTTPClientPtr c = NewClient({
      .TransportWrapper = [](TransportPtr t) { return dumper::NewDumpRoundTripper(std::move(t), {}); },
      .OTelEnabled = true,
  });
  return c;
}

HTTPClientPtr SharedPublicOnlyClient() {
  static const HTTPClientPtr c = NewClient({
      .TransportWrapper = [](TransportPtr t) { return dumper::NewDumpRoundTripper(std::move(t), {}); },
      .DisallowPrivateIP = true,
  });
  return c;
}

}  // namespace rer_over::pkg::httpclient
