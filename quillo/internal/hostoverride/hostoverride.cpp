#include "quillo/internal/hostoverride/hostoverride.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace quillo::internal::hostoverride {

base::Result<std::string> NormalizeHostname(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out = base::ToLower(name);
  if (out.empty()) return std::unexpected(base::New("hostname is empty"));
  if (out.size() > 253) return std::unexpected(base::New("hostname is longer than 253 bytes"));
  for (const auto& label : base::Split(out, ".")) {
    if (label.empty()) return std::unexpected(base::New("hostname contains an empty label"));
    if (label.size() >= 64) return std::unexpected(base::New("hostname label is longer than 63 bytes"));
    for (size_t i = 0; i < label.size(); ++i) {
      const char c = label[i];
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      (c == '-' && i != 0 && i + 1 != label.size());
      if (!ok) return std::unexpected(base::New("hostname label contains an invalid character"));
    }
  }
  return out;
}

std::optional<std::string> Map::Lookup(std::string_view name) const {
  auto n = NormalizeHostname(name);
  if (!n) return std::nullopt;
  auto it = entries_.find(*n);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

struct mapBuilder {
  static MapPtr Build(std::map<std::string, std::string> entries) {
    auto m = std::make_shared<Map>();
    std::string fed;
    for (const auto& [name, ip] : entries) {  // std::map: byte order
      fed += name;
      fed.push_back('\0');
      fed += ip;
      fed.push_back('\0');
    }
    const std::string sum = rer_over::pkg::encrypt::SHA256(fed);
    std::memcpy(m->digest_.data(), sum.data(), m->digest_.size());
    m->entries_ = std::move(entries);
    return m;
  }
};

namespace {

// standardIP gives the standard text form of an IPv4 or IPv6 address (a zone kept), or nullopt.
std::optional<std::string> standardIP(std::string_view text) {
  std::string s(text), zone;
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return std::string(buf);
  }
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct);
    s.resize(pct);
    if (zone.size() == 1) return std::nullopt;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return std::string(buf) + zone;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

base::Result<Loaded> Parse(std::string_view data) {
  if (data.size() > MaxSourceBytes) return std::unexpected(base::New("host override source exceeds 1 MiB"));
  std::map<std::string, std::string> entries;
  Loaded out;
  int lineNo = 0;
  size_t at = 0;
  while (at < data.size() || (at == data.size() && lineNo == 0 && !data.empty())) {
    const size_t nl = data.find('\n', at);
    std::string_view line = data.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? data.size() + 1 : nl + 1;
    ++lineNo;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto f = fields(line);
    if (f.empty()) continue;
    if (f.size() < 2) {
      return std::unexpected(
          base::Errorf("parse hosts line %d: expected an IP address and at least one hostname", lineNo));
    }
    auto ip = standardIP(f[0]);
    if (!ip) return std::unexpected(base::Errorf("parse hosts line %d: invalid IP address %q", lineNo, f[0]));
    for (size_t i = 1; i < f.size(); ++i) {
      auto name = NormalizeHostname(f[i]);
      if (!name) {
        return std::unexpected(base::Errorf("parse hosts line %d: invalid hostname %q: %w", lineNo, f[i], name.error()));
      }
      auto [it, inserted] = entries.try_emplace(*name, *ip);
      if (!inserted && it->second != *ip) {
        out.Report.Conflicts.push_back(
            {.Hostname = *name, .PreviousIP = it->second, .ReplacementIP = *ip, .Line = lineNo});
      }
      it->second = *ip;
      ++out.Report.ActiveEntries;
    }
  }
  if (entries.empty()) return std::unexpected(base::New("host override source contains no active entries"));
  out.Report.UniqueHosts = static_cast<int>(entries.size());
  out.Table = mapBuilder::Build(std::move(entries));
  return out;
}

base::Result<std::string> ResolveSource(std::string_view source, std::string_view baseDir) {
  if (source.empty()) return std::unexpected(base::New("host override source is empty"));
  if (source.starts_with('/')) return base::fs::Clean(source);
  auto u = base::ParseURL(source);
  if (!u) return std::unexpected(base::New("host override source is not a valid path or URI"));
  if (u->scheme.empty()) return base::fs::Clean(base::fs::Join({baseDir, source}));
  const std::string scheme = base::ToLower(u->scheme);
  if (scheme == "http" || scheme == "https") {
    if (u->host.empty()) return std::unexpected(base::New("host override source URI must include a host"));
    return std::string(source);
  }
  return std::unexpected(base::Errorf("host override source scheme %q is not supported", u->scheme));
}

std::string SanitizeSource(std::string_view source) {
  if (source.empty()) return "<empty source>";
  if (source.starts_with('/')) return base::fs::Clean(source);
  auto u = base::ParseURL(source);
  if (!u) return "<invalid source>";
  if (u->scheme.empty()) return base::fs::Clean(source);
  return base::RedactURL(std::move(*u));
}

namespace {

base::Result<std::string> readLimited(base::Reader& r) {
  auto got = base::ReadAll(r, MaxSourceBytes);
  if (!got) return std::unexpected(base::Errorf("read hosts source: %w", got.error()));
  return got;
}

class fdReader final : public base::Reader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return std::unexpected(base::ErrEOF);
      if (errno != EINTR) return std::unexpected(base::Errno(errno));
    }
  }

 private:
  int fd_;
};

base::Result<Loaded> loadFile(const std::string& path, const std::string& shown) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(base::Errorf("load host override source %q: open local file: %w", shown,
                                        base::PathErr("open", path, errno)));
  }
  fdReader r(fd);
  auto data = readLimited(r);
  ::close(fd);
  base::Result<Loaded> parsed = data ? Parse(*data) : std::unexpected(data.error());
  if (!parsed) return std::unexpected(base::Errorf("load host override source %q: %w", shown, parsed.error()));
  return parsed;
}

const base::Error& errTooManyRedirects() {
  static const base::Error e = base::New("host override source exceeded 3 redirects");
  return e;
}

// uriRequestError keeps the sanitised source and a classified cause, never the request's own
// error text, which may carry what the source's URI carried.
class uriRequestError final : public base::ErrorValue {
 public:
  uriRequestError(std::string source, base::Error cause, std::string what)
      : source_(std::move(source)), cause_(std::move(cause)), what_(std::move(what)) {}
  std::string Text() const override { return base::Sprintf("load host override source %q: %s", source_, what_); }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  std::string TypeName() const override { return "hostoverride::uriRequestError"; }

 private:
  std::string source_;
  base::Error cause_;
  std::string what_;
};

base::Error classify(const std::string& shown, const base::Error& err) {
  static const base::Error failed = base::New("host override source request failed");
  if (base::Is(err, errTooManyRedirects())) {
    return base::Error(std::make_shared<uriRequestError>(shown, errTooManyRedirects(), errTooManyRedirects().Text()));
  }
  const auto* net = base::As<base::NetError>(err);
  if (base::Is(err, base::DeadlineExceeded) || (net && net->Timeout())) {
    return base::Error(std::make_shared<uriRequestError>(shown, base::DeadlineExceeded, "request timed out"));
  }
  if (base::Is(err, base::Canceled)) {
    return base::Error(std::make_shared<uriRequestError>(shown, base::Canceled, "request canceled"));
  }
  return base::Error(std::make_shared<uriRequestError>(shown, failed, "request failed"));
}

http::HTTPClientPtr sourceClient() {
  auto c = http::NewClient({.Timeout = std::chrono::seconds(10)});
  c->CheckRedirect = [](http::Request&, const std::vector<http::Request>& via) -> base::Error {
    if (via.size() >= 3) return errTooManyRedirects();
    return {};
  };
  return c;
}

base::Result<Loaded> loadURI(const base::Context& ctx, const std::string& uri, const std::string& shown,
                             const LoadOptions& opts) {
  auto req = http::NewRequest(ctx, "GET", uri);
  if (!req) return std::unexpected(base::Errorf("load host override source %q: invalid URI", shown));
  auto client = opts.Client ? opts.Client : sourceClient();
  auto resp = client->Do(std::move(*req));
  if (!resp) return std::unexpected(classify(shown, resp.error()));
  base::Result<std::string> data = readLimited(*resp->Body);
  (void)resp->Body->Close();  // read whole or failed: nothing more is wanted of it
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return std::unexpected(base::Errorf("load host override source %q: HTTP status %s", shown, resp->Status));
  }
  base::Result<Loaded> parsed = data ? Parse(*data) : std::unexpected(data.error());
  if (!parsed) return std::unexpected(base::Errorf("load host override source %q: %w", shown, parsed.error()));
  return parsed;
}

}  // namespace

base::Result<Loaded> Load(const base::Context& ctx, std::string_view source, const LoadOptions& opts) {
  const std::string shown = SanitizeSource(source);
  if (auto err = ctx.Err()) return std::unexpected(base::Errorf("load host override source %q: %w", shown, err));
  auto u = base::ParseURL(source);
  if (!u) return std::unexpected(base::Errorf("load host override source %q: invalid source", shown));
  base::Result<Loaded> got;
  const std::string scheme = base::ToLower(u->scheme);
  if (scheme == "http" || scheme == "https") {
    if (u->host.empty()) return std::unexpected(base::Errorf("load host override source %q: URI must include a host", shown));
    got = loadURI(ctx, std::string(source), shown, opts);
  } else if (!scheme.empty()) {
    return std::unexpected(base::Errorf("load host override source %q: scheme %q is not supported", shown, u->scheme));
  } else {
    got = loadFile(std::string(source), shown);
  }
  if (!got) return got;
  if (auto err = ctx.Err()) return std::unexpected(base::Errorf("load host override source %q: %w", shown, err));
  got->Report.Source = shown;
  return got;
}

http::ConnectTo ConnectToOf(MapPtr table) {
  return [table = std::move(table)](std::string_view host) { return table->Lookup(host); };
}

Transport::Transport(MapPtr table, http::ClientOptions base)
    : table_(std::move(table)), inner_(http::NewPlatformTransportConnectTo(base, true, ConnectToOf(table_))) {}

base::Result<http::Response> Transport::RoundTrip(http::Request& req) { return inner_->RoundTrip(req); }

std::shared_ptr<Transport> Transport::CloneWithBase(const http::ClientOptions& base) const {
  return std::make_shared<Transport>(table_, base);
}

TransportPtr NewTransport(MapPtr table) { return std::make_shared<Transport>(std::move(table), http::ClientOptions{}); }
TransportPtr NewTransportWithBase(MapPtr table, const http::ClientOptions& base) {
  return std::make_shared<Transport>(std::move(table), base);
}

}  // namespace quillo::internal::hostoverride
