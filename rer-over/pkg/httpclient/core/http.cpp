#include "rer-over/pkg/httpclient/core/http.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "rer-over/pkg/httpclient/core/shared_body.h"

namespace rer_over::pkg::httpclient::core {

Request::Request() = default;
Request::Request(const Request&) = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(const Request&) = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

namespace {

bool validHeaderByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// sharedBodyReader reads a body that the request and its replays share, part after part.
class sharedBodyReader final : public base::Reader {
 public:
  using parts = std::shared_ptr<const std::vector<std::shared_ptr<const std::string>>>;
  explicit sharedBodyReader(parts p) : parts_(std::move(p)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    const auto& all = *parts_;
    while (part_ < all.size() && pos_ >= all[part_]->size()) {
      ++part_;
      pos_ = 0;
    }
    if (part_ >= all.size()) return std::unexpected(base::ErrEOF);
    const std::string& s = *all[part_];
    const size_t n = std::min(buf.size(), s.size() - pos_);
    std::memcpy(buf.data(), s.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  parts parts_;
  size_t part_ = 0, pos_ = 0;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!validHeaderByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Header::Header(std::initializer_list<std::pair<std::string, std::string>> fields) {
  for (const auto& [k, v] : fields) Add(k, v);
}

void Header::Add(std::string_view name, std::string value) { m_[CanonicalHeaderKey(name)].push_back(std::move(value)); }

void Header::Set(std::string_view name, std::string value) {
  m_[CanonicalHeaderKey(name)] = std::vector<std::string>{std::move(value)};
}

std::string Header::Get(std::string_view name) const {
  auto it = m_.find(CanonicalHeaderKey(name));
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  auto it = m_.find(CanonicalHeaderKey(name));
  return it == m_.end() ? std::vector<std::string>{} : it->second;
}

bool Header::Has(std::string_view name) const { return m_.contains(CanonicalHeaderKey(name)); }

void Header::Del(std::string_view name) {
  auto it = m_.find(CanonicalHeaderKey(name));
  if (it != m_.end()) m_.erase(it);
}

std::string Header::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, vs] : m_) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ":[";
    out += base::Join(vs, " ");
    out += ']';
  }
  out += ']';
  return out;
}

std::string Request::RequestURI() const {
  if (!URL.opaque.empty()) return URL.opaque;
  std::string uri = URL.EscapedPath();
  if (uri.empty()) uri = "/";
  if (URL.force_query || !URL.raw_query.empty()) uri += "?" + URL.raw_query;
  return uri;
}

base::Result<Request> NewStreamRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                       std::shared_ptr<base::Reader> body, int64_t content_length) {
  auto u = base::ParseURL(url);
  if (!u) return std::unexpected(u.error());
  Request r;
  r.Method = method.empty() ? "GET" : std::string(method);
  r.URL = std::move(*u);
  r.Ctx = ctx;
  r.Body = std::move(body);
  r.ContentLength = r.Body ? content_length : 0;
  return r;
}

base::Result<Request> NewRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                 std::string body) {
  return NewSharedBodyRequest(ctx, method, url, std::make_shared<const std::string>(std::move(body)));
}

base::Result<Request> NewSharedBodyRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                           std::shared_ptr<const std::string> shared) {
  return NewSharedBodyRequest(ctx, method, url, std::vector<std::shared_ptr<const std::string>>{std::move(shared)});
}

base::Result<Request> NewSharedBodyRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                           std::vector<std::shared_ptr<const std::string>> parts) {
  std::erase_if(parts, [](const auto& p) { return !p || p->empty(); });
  int64_t len = 0;
  for (const auto& p : parts) len += static_cast<int64_t>(p->size());
  // The reader and every replay share the one copy of each part: a large body is held once.
  std::shared_ptr<base::Reader> reader;
  sharedBodyReader::parts shared;
  if (len > 0) {
    shared = std::make_shared<const std::vector<std::shared_ptr<const std::string>>>(std::move(parts));
    reader = std::make_shared<sharedBodyReader>(shared);
  }
  auto r = NewStreamRequest(ctx, method, url, reader, len);
  if (r && reader) {
    r->GetBody = [shared]() -> base::Result<std::shared_ptr<base::Reader>> {
      return std::make_shared<sharedBodyReader>(shared);
    };
  }
  return r;
}

Response::~Response() {
  if (Body) (void)Body->Close();
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::unique_ptr<base::ReadCloser> StringBody(std::string s) {
  return std::make_unique<ReplayBody>(std::move(s), nullptr);
}

base::Result<size_t> ReplayBody::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (pos_ < prefix_.size()) {
    const size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  if (!rest_) return std::unexpected(base::ErrEOF);
  return rest_->Read(buf);
}

base::Error ReplayBody::Close() {
  if (auto c = std::dynamic_pointer_cast<base::Closer>(rest_)) return c->Close();
  return {};
}

Prefix ReadPrefix(base::Reader& r, size_t limit) {
  Prefix p;
  char buf[8192];
  while (p.bytes.size() <= limit) {
    const size_t want = std::min(sizeof buf, limit + 1 - p.bytes.size());
    auto n = r.Read(std::span<char>(buf, want));
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) p.err = n.error();
      break;
    }
    p.bytes.append(buf, *n);
  }
  p.read = p.bytes;
  if (p.bytes.size() > limit) {
    p.bytes.resize(limit);
    p.cut = true;
  }
  return p;
}

std::string WireRequest(const Request& req, const Header& headers, std::string_view body) {
  std::string out = req.Method + " " + req.RequestURI() + " HTTP/1.1\r\n";
  std::string host = headers.Get("Host");
  if (host.empty()) host = req.Host;
  if (host.empty()) host = req.URL.host;
  out += "Host: " + host + "\r\n";
  for (const auto& [k, vs] : headers) {
    if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding") continue;
    for (const auto& v : vs) out += k + ": " + v + "\r\n";
  }
  if (req.Body && req.ContentLength < 0) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (req.ContentLength > 0) {
    out += "Content-Length: " + std::to_string(req.ContentLength) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

std::string WireResponse(const Response& resp, std::string_view body) {
  std::string status = resp.Status;
  if (status.empty()) {
    status = std::to_string(resp.StatusCode);
    if (auto t = StatusText(resp.StatusCode); !t.empty()) status += " " + std::string(t);
  }
  std::string out = resp.Proto + " " + status + "\r\n";
  for (const auto& [k, vs] : resp.Headers) {
    for (const auto& v : vs) out += k + ": " + v + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace rer_over::pkg::httpclient::core
