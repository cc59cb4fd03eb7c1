// The one outbound HTTP client of the system: clients with shared connection-pool and time-out
// defaults, optional call tracing, transport wrappers (dumpers), an optional guard against private
// destinations and unsafe redirects, and a bounded, checksummed download.
//
//   auto client = httpclient::NewClient({.DisallowPrivateIP = true});
//   auto req = httpclient::NewRequest(ctx, "POST", url, body);
//   req->Headers.Set("Content-Type", "application/json");
//   auto resp = client->Do(std::move(*req));          // Result<Response>
//   auto text = base::ReadAll(*resp->Body);             // the body is a pull reader bound to ctx
//
// Network failures are base::NetError values (Timeout() for time-outs) that wrap a base::Errno
// cause where the system gave one; certificate failures are TLSErrors (core/neterrors.h).
// A request that names no Accept-Encoding offers gzip and deflate, and an answer in one of them
// reads decoded: its Content-Encoding and Content-Length are left out and its ContentLength is -1.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "rer-over/pkg/httpclient/core/http.h"
#include "rer-over/pkg/httpclient/core/neterrors.h"

namespace rer_over::pkg::httpclient {

using core::BodyFactory;
using core::CanonicalHeaderKey;
using core::Header;
using core::NewRequest;
using core::NewStreamRequest;
using core::Request;
using core::Response;
using core::StatusText;
using core::Transport;
using core::TransportFunc;
using core::TransportPtr;
using core::TransportWrapper;

// The network error values the client returns (core/neterrors.h).
using core::AddrError;
using core::DNSError;
using core::ErrDeadlineExceeded;
using core::ErrNetClosed;
using core::OpError;
using core::TLSError;
using core::TLSErrorKind;
using core::URLError;

using Duration = base::Duration;

// DialFunc is consulted before each new connection with the network ("tcp4"/"tcp6") and the
// resolved "ip:port" that is about to be connected; an error refuses the connection.
using DialFunc = std::function<base::Error(const base::Context& ctx, std::string_view network,
                                           std::string_view address)>;

// RedirectPolicy is asked before a redirect is followed, with the next request and the requests
// already made in this chain (oldest first). An error stops the chain with that error; otherwise
// the next request goes as the policy left it (it may take headers off). Before asking, Do has
// already dropped the credentials (Authorization, Cookie, ...) of a redirect to another host.
using RedirectPolicy = std::function<base::Error(Request& next, const std::vector<Request>& via)>;

// ClientOptions are the settings of a client: httpclient::NewClient({.Timeout = std::chrono::seconds(90)}).
struct ClientOptions {
  int MaxIdleConns = 100;
  int MaxIdleConnsPerHost = 30;
  Duration IdleConnTimeout = std::chrono::seconds(90);
  Duration TLSHandshakeTimeout = std::chrono::seconds(10);
  Duration ExpectContinueTimeout = std::chrono::seconds(1);
  bool DisableKeepAlives = false;
  DialFunc CustomDialContext;
  // TransportWrapper wraps the client's transport (after tracing); one returning null is ignored.
  httpclient::TransportWrapper TransportWrapper;
  Duration Timeout{0};  // 0: no limit
  // SchemeCheck turns on the URL and redirect guard (NewURLGuard, GuardedRedirectPolicy).
  bool SchemeCheck = false;
  // DisallowPrivateIP makes NewClient refuse connections to private, loopback and other
  // special-purpose addresses (checked on the address actually connected, before
  // CustomDialContext), turn on SchemeCheck and take the client off any environment proxy.
  bool DisallowPrivateIP = false;
  // OTelEnabled traces each call (NewOTelRoundTripper).
  bool OTelEnabled = false;
  // TLS files (PEM). A client certificate and its key are presented to servers that ask for one;
  // a CA bundle replaces the system's roots for verifying servers. Empty: not used.
  std::string TLSClientCertFile;
  std::string TLSClientKeyFile;
  std::string TLSCAFile;
};

// HTTPClient sends requests through its transport and follows redirects (at most 10 without a
// policy). It is safe for use from many tasks at once.
class HTTPClient {
 public:
  HTTPClient(TransportPtr transport, Duration timeout, RedirectPolicy check_redirect)
      : Transport(std::move(transport)), Timeout(timeout), CheckRedirect(std::move(check_redirect)) {}

  // Do sends req. With a Timeout, the limit covers the body too: reading it fails once it passes.
  // A failure reads as `Get "url": cause`.
  base::Result<Response> Do(Request req) const;
  base::Result<Response> Get(const base::Context& ctx, std::string_view url) const;
  base::Result<Response> Post(const base::Context& ctx, std::string_view url, std::string_view content_type,
                              std::string body) const;

  TransportPtr Transport;
  Duration Timeout;
  RedirectPolicy CheckRedirect;
};
using HTTPClientPtr = std::shared_ptr<HTTPClient>;

HTTPClientPtr NewClient(ClientOptions opts = {});
// NewClientWithTransport builds a client over a given base transport; no defaults apply.
base::Result<HTTPClientPtr> NewClientWithTransport(TransportPtr base, bool otel_enabled,
                                                   httpclient::TransportWrapper wrapper, Duration timeout,
                                                   RedirectPolicy check_redirect);

// NewPlatformTransport is the libcurl transport with the options' pool, time-out, keep-alive and
// dial settings. use_env_proxy takes the proxy from http_proxy/https_proxy/no_proxy.
TransportPtr NewPlatformTransport(const ClientOptions& opts, bool use_env_proxy = true);

// The clients built once per process.
HTTPClientPtr SharedTracedClient();
HTTPClientPtr SharedPublicOnlyClient();

// Tracing: a span the caller put in the request's context gets the call's attributes, and the
// process-wide propagator writes its headers into each traced request.
class Span {
 public:
  virtual ~Span() = default;
  virtual void SetAttribute(std::string_view key, std::string value) = 0;
  virtual void SetIntAttribute(std::string_view key, int64_t value) = 0;
  virtual void RecordError(const base::Error& err) = 0;
};
base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span);
std::shared_ptr<Span> SpanFromContext(const base::Context& ctx);
using Propagator = std::function<void(const base::Context& ctx, Header& headers)>;
void SetTextMapPropagator(Propagator p);
TransportPtr NewOTelRoundTripper(TransportPtr inner);

// Error is the package's error record; its text is "code: %s, message: %s".
class Error : public base::ErrorValue {
 public:
  Error(std::string code, std::string message, int status = 0, base::Error err = {})
      : Code(std::move(code)), Message(std::move(message)), Status(status), Err(std::move(err)) {}
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "httpclient::Error"; }

  std::string Code;
  std::string Message;
  int Status = 0;
  base::Error Err;
};
base::Error NewError(std::string code, std::string message, int status = 0, base::Error err = {});
// ErrorText is the text of an Error record that may be missing: "OK" for none.
std::string ErrorText(const Error* e);

// IsDisallowedIP reports whether an address ("1.2.3.4", "::1", "::ffff:10.0.0.1") lies in a
// private or special-purpose range that a public-only client must not reach. Unparsable text is
// refused.
bool IsDisallowedIP(std::string_view ip);
// DisallowPrivateIPDial is the dial check of ClientOptions::DisallowPrivateIP.
base::Error DisallowPrivateIPDial(const base::Context& ctx, std::string_view network, std::string_view address);
// CheckURL is the URL guard's test: "invalid URL: only http/https URLs with non-empty host are allowed".
base::Error CheckURL(const base::URL& url);
// NewURLGuard refuses requests whose URL fails CheckURL before anything is sent.
TransportPtr NewURLGuard(TransportPtr inner);
// GuardedRedirectPolicy is the redirect policy installed with SchemeCheck. resolve (for tests)
// replaces the system resolver: it lists the addresses of a host name.
using Resolver = std::function<base::Result<std::vector<std::string>>(const base::Context&, std::string_view host)>;
RedirectPolicy GuardedRedirectPolicy(Resolver resolve = {});
base::Result<std::vector<std::string>> SystemResolve(const base::Context& ctx, std::string_view host);

// Download.

// DownloadOptions: Download(req, w, {.DigestType = "sha256", .Digest = sum, .LimitSize = 1 << 20}).
struct DownloadOptions {
  std::string DigestType;          // "md5", "sha1", "sha256" (any case); empty: no check
  std::string Digest;              // expected checksum
  std::string DigestResultFormat;  // "base64", otherwise lower-case hexadecimal
  int64_t Size = 0;                // expected size when the response does not say
  int64_t LimitSize = 0;           // largest accepted size; 0: none
  Duration ReadTimeout = std::chrono::seconds(30);
  // Client sends the request; a process-wide default client when null.
  HTTPClientPtr Client;
  // Clock times the silences; the real clock when null.
  const base::Clock* Clock = nullptr;
};

// Download sends req and streams a 200 response's body into w, with a time-out on the request and
// on each silence between chunks, a size limit and an optional checksum. Returns the response
// headers. A digest given with an unknown or empty digest type is refused before anything is sent.
base::Result<Header> Download(Request req, base::Writer& w, const DownloadOptions& opts = {});

// EscapeResponseBody reads once, up to n bytes, and writes each CR LF and then each LF as "\n" (the
// two characters) so that a body snippet fits one log line.
std::string EscapeResponseBody(base::Reader& body, size_t n);

}  // namespace rer_over::pkg::httpclient
