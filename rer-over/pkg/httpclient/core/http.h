// The HTTP message model every outbound call shares: header sets, requests, responses with a
// streamed body, and the Transport interface that sends one request. The client, its wrappers and
// the dumpers are built on these; they hold no network code themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/url.h"

namespace rer_over::pkg::httpclient::core {

// CanonicalHeaderKey writes a header name in its canonical form ("content-type" -> "Content-Type").
// A name holding a space or a byte that cannot be in a name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header is a set of header fields; names are kept in canonical form and iterate in byte order.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;
  Header() = default;
  Header(std::initializer_list<std::pair<std::string, std::string>> fields);

  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  // Get is the first value of the name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  bool empty() const { return m_.empty(); }
  const Map& map() const { return m_; }
  Map& map() { return m_; }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }
  // String is the fields as Go prints a header map: map[Name:[v1 v2] ...].
  std::string String() const;

 private:
  Map m_;
};

// BodyFactory makes a fresh copy of a request body, for sending it again after a redirect.
using BodyFactory = std::function<base::Result<std::shared_ptr<base::Reader>>()>;

// Request is one outbound request. Copies share the body reader.
struct Request {
  std::string Method = "GET";
  base::URL URL;
  Header Headers;
  // Body is read once while the request is sent; null means no body.
  std::shared_ptr<base::Reader> Body;
  // ContentLength is the body's size in bytes, -1 when unknown (sent chunked), 0 with no body.
  int64_t ContentLength = 0;
  // GetBody, when set, returns a new reader of the same body (redirects that keep the body).
  BodyFactory GetBody;
  // Ctx bounds the whole exchange, the reading of the response body included.
  base::Context Ctx;
  // Host, when set, is sent as the Host header in place of the URL's host; the connection, and the
  // name the server's TLS certificate must hold, stay the URL's. A redirect keeps it only for a
  // relative Location.
  std::string Host;
  // RequestURI is the escaped path and query as sent on the request line ("/" when empty).
  std::string RequestURI() const;

  // Built, copied, moved and destroyed in http.cpp, once, instead of in every unit that makes one.
  Request();
  Request(const Request&);
  Request(Request&&) noexcept;
  Request& operator=(const Request&);
  Request& operator=(Request&&) noexcept;
  ~Request();
};

// NewRequest parses url and makes a request bound to ctx. The body, when not empty, is sent with
// its length and can be replayed after a redirect.
base::Result<Request> NewRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                 std::string body = {});
// NewStreamRequest makes a request whose body is read from a reader of the given length (-1: unknown).
base::Result<Request> NewStreamRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                       std::shared_ptr<base::Reader> body, int64_t content_length);

// Response is the answer to one request. Its Body must be read (or not) and is closed by the
// destructor at the latest; a read blocked on the network ends as soon as the request's context
// ends, with the context's error.
struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto = "HTTP/1.1";
  Header Headers;
  // ContentLength is the announced body size, -1 when unknown.
  int64_t ContentLength = -1;
  std::unique_ptr<base::ReadCloser> Body;
  // RemoteAddr is the "ip:port" of the connection the request was sent on, "" when unknown.
  std::string RemoteAddr;
  // The request that produced this response (after redirects: the last one).
  std::string RequestMethod;
  base::URL RequestURL;

  Response() = default;
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;
  ~Response();
};

// Transport sends one request and returns its response (redirects are not followed here). A
// transport is shared by many tasks at once.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Response> RoundTrip(Request& req) = 0;
};
using TransportPtr = std::shared_ptr<Transport>;
// TransportWrapper wraps a transport in another (a dumper, a tracer).
using TransportWrapper = std::function<TransportPtr(TransportPtr)>;

// TransportFunc adapts a function to a Transport.
class TransportFunc : public Transport {
 public:
  using Fn = std::function<base::Result<Response>(Request&)>;
  explicit TransportFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Result<Response> RoundTrip(Request& req) override { return fn_(req); }

 private:
  Fn fn_;
};

// StatusText is the standard reason phrase of a status code, "" when unknown.
std::string_view StatusText(int code);

// StringBody is a ReadCloser over a string.
std::unique_ptr<base::ReadCloser> StringBody(std::string s);

// ReplayBody returns prefix first and then whatever rest still holds; closing it closes rest.
class ReplayBody : public base::ReadCloser {
 public:
  ReplayBody(std::string prefix, std::shared_ptr<base::Reader> rest) : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Error Close() override;

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::shared_ptr<base::Reader> rest_;
};

// ReadPrefix reads up to limit + 1 bytes of r: the bytes read, whether more than limit were there,
// and the read error other than the end of input.
struct Prefix {
  std::string bytes;  // at most limit bytes
  std::string read;   // everything taken from the reader (limit + 1 bytes when cut): what to replay
  bool cut = false;
  base::Error err;
};
Prefix ReadPrefix(base::Reader& r, size_t limit);

// WireRequest writes a request as it goes out on an HTTP/1.1 connection: request line, Host,
// headers in byte order, Content-Length or Transfer-Encoding, blank line, then body (may be empty).
std::string WireRequest(const Request& req, const Header& headers, std::string_view body);
// WireResponse writes a response's status line, headers in byte order, blank line and body.
std::string WireResponse(const Response& resp, std::string_view body);

}  // namespace rer_over::pkg::httpclient::core
