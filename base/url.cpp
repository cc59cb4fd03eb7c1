#include "base/url.h"

#include <string>
#include <string_view>

#include "base/fmt.h"

namespace base {

namespace {

enum class Encoding { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isHex(char c) { return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F'); }

unsigned char unHex(char c) {
  if ('0' <= c && c <= '9') return static_cast<unsigned char>(c - '0');
  if ('a' <= c && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if ('A' <= c && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

bool in(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isAlnum(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9');
}

// shouldEscape reports whether byte c must be percent-encoded in the given part of a URL.
bool shouldEscape(unsigned char c, Encoding mode) {
  if (isAlnum(c)) return false;

  if (mode == Encoding::Host || mode == Encoding::Zone) {
    // Hosts keep the sub-delims, ':' for the port, '[' ']' for IPv6 literals, and '<' '>' '"'
    // since parsing refuses percent-encoded ASCII in a host anyway.
    if (in("!$&'()*+,;=:[]<>\"", c)) return false;
  }

  if (in("-_.~", c)) return false;
  if (in("$&+,/:;=?@", c)) {
    switch (mode) {
      case Encoding::Path:
        // The path is handled as a whole, so only '?' would change its meaning.
        return c == '?';
      case Encoding::PathSegment:
        return in("/;,?", c);
      case Encoding::UserPassword:
        // ':' separates the password, so it is escaped within the parts.
        return in("@/?:", c);
      case Encoding::QueryComponent:
        return true;
      case Encoding::Fragment:
        return false;
      default:
        break;
    }
  }
  // The fragment may keep these sub-delims; everything else is escaped.
  return !(mode == Encoding::Fragment && in("!()*", c));
}

std::string escape(std::string_view s, Encoding mode) {
  size_t extra = 0;
  bool any = false;
  for (unsigned char c : s) {
    if (shouldEscape(c, mode)) {
      any = true;
      if (!(c == ' ' && mode == Encoding::QueryComponent)) extra += 2;
    }
  }
  if (!any) return std::string(s);
  std::string out;
  out.reserve(s.size() + extra);
  for (unsigned char c : s) {
    if (c == ' ' && mode == Encoding::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Error escapeError(std::string_view s) { return New("invalid URL escape " + Quote(s)); }

Result<std::string> unescape(std::string_view s, Encoding mode) {
  size_t n = 0;
  bool hasPlus = false;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      ++n;
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return std::unexpected(escapeError(s.substr(i, 3)));
      }
      const std::string_view seq = s.substr(i, 3);
      // A host may percent-encode only non-ASCII bytes, apart from the "%25" that introduces an
      // IPv6 zone.
      if (mode == Encoding::Host && unHex(s[i + 1]) < 8 && seq != "%25") {
        return std::unexpected(escapeError(seq));
      }
      if (mode == Encoding::Zone) {
        const unsigned char v = static_cast<unsigned char>(unHex(s[i + 1]) << 4 | unHex(s[i + 2]));
        if (seq != "%25" && v != ' ' && shouldEscape(v, Encoding::Host)) {
          return std::unexpected(escapeError(seq));
        }
      }
      i += 3;
    } else if (c == '+') {
      hasPlus = mode == Encoding::QueryComponent;
      ++i;
    } else {
      if ((mode == Encoding::Host || mode == Encoding::Zone) && c < 0x80 && shouldEscape(c, mode)) {
        return std::unexpected(New("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
      }
      ++i;
    }
  }
  if (n == 0 && !hasPlus) return std::string(s);

  std::string out;
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(unHex(s[i + 1]) << 4 | unHex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Encoding::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// validEncoded reports whether s is an acceptable encoded form for the part, so that a raw form
// given by the sender can be kept.
bool validEncoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    if (!in("!$&'()*+,;=:@[]%", c) && shouldEscape(c, mode)) return false;
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  // Any other byte, non-ASCII included, makes the user-info invalid.
  for (unsigned char c : s) {
    if (!isAlnum(c) && !in("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

bool containsCTLByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < ' ' || c == 0x7f) return true;
  }
  return false;
}

// Schemes are ASCII by construction.
std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

Result<SchemeSplit> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(New("missing protocol scheme"));
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other byte means there is no scheme at all.
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(New("missing ']' in host"));
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return std::unexpected(New("invalid port " + Quote(colonPort) + " after host"));
    }
    // "%25" starts a zone identifier, which allows more escapes than the address does.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Encoding::Host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, close - zone), Encoding::Zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(close), Encoding::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return std::unexpected(New("invalid port " + Quote(colonPort) + " after host"));
    }
  }
  return unescape(host, Encoding::Host);
}

Error parseAuthority(std::string_view authority, URL& u) {
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};

  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return New("net/url: invalid userinfo");
  const size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Encoding::UserPassword);
  if (!name) return name.error();
  u.user = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Encoding::UserPassword);
    if (!password) return password.error();
    u.password = std::move(*password);
  }
  return {};
}

Error setPath(URL& u, std::string_view p) {
  auto path = unescape(p, Encoding::Path);
  if (!path) return path.error();
  u.path = std::move(*path);
  // The raw form is kept only when it differs from the default encoding.
  if (escape(u.path, Encoding::Path) == p) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(p);
  }
  return {};
}

Error setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, Encoding::Fragment);
  if (!frag) return frag.error();
  u.fragment = std::move(*frag);
  if (escape(u.fragment, Encoding::Fragment) == f) {
    u.raw_fragment.clear();
  } else {
    u.raw_fragment = std::string(f);
  }
  return {};
}

Result<URL> parse(std::string_view raw) {
  if (containsCTLByte(raw)) return std::unexpected(New("net/url: invalid control character in URL"));

  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }

  auto split = getScheme(raw);
  if (!split) return std::unexpected(split.error());
  u.scheme = toLowerASCII(split->scheme);
  std::string_view rest = split->rest;

  const size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      u.opaque = std::string(rest);
      return u;
    }
    // A colon in the first segment of a relative reference would read as a scheme.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return std::unexpected(New("first path segment in URL cannot contain colon"));
    }
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = parseAuthority(authority, u)) return std::unexpected(err);
  }

  if (Error err = setPath(u, rest)) return std::unexpected(err);
  return u;
}

Error urlError(std::string_view raw, const Error& cause) {
  return Wrap("parse " + Quote(raw) + ": " + cause.Text(), {cause});
}

void splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  host = hostPort;
  port = {};
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
}

std::string escapedFragment(const URL& u) {
  if (!u.raw_fragment.empty() && validEncoded(u.raw_fragment, Encoding::Fragment)) {
    auto f = unescape(u.raw_fragment, Encoding::Fragment);
    if (f && *f == u.fragment) return u.raw_fragment;
  }
  return escape(u.fragment, Encoding::Fragment);
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view beforeFragment = raw.substr(0, hash);
  auto u = parse(beforeFragment);
  if (!u) return std::unexpected(urlError(beforeFragment, u.error()));
  if (hash == std::string_view::npos) return u;
  const std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return u;
  if (Error err = setFragment(*u, frag)) return std::unexpected(urlError(raw, err));
  return u;
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && validEncoded(raw_path, Encoding::Path)) {
    auto p = unescape(raw_path, Encoding::Path);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return escape(path, Encoding::Path);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  const bool hasUser = user.has_value() || password.has_value();
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) {
        out += escape(user.value_or(""), Encoding::UserPassword);
        if (password) {
          out += ':';
          out += escape(*password, Encoding::UserPassword);
        }
        out += '@';
      }
      if (!host.empty()) out += escape(host, Encoding::Host);
    }
    const std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A colon in the first segment of a relative path would read as a scheme: "./" keeps it a
      // path.
      const std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escapedFragment(*this);
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h, p;
  splitHostPort(host, h, p);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h, p;
  splitHostPort(host, h, p);
  return std::string(p);
}

std::string QueryEscape(std::string_view s) { return escape(s, Encoding::QueryComponent); }

std::string PathEscape(std::string_view s) { return escape(s, Encoding::PathSegment); }

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Encoding::QueryComponent); }

QueryValues ParseQuery(std::string_view rawQuery) {
  QueryValues values;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view part = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::string_view k = part, v;
    if (size_t eq = part.find('='); eq != std::string_view::npos) {
      k = part.substr(0, eq);
      v = part.substr(eq + 1);
    }
    auto dk = QueryUnescape(k);
    if (!dk) continue;
    auto dv = QueryUnescape(v);
    if (!dv) continue;
    values[*dk].push_back(std::move(*dv));
  }
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string RedactURL(URL u, const URLMarks& marks) {
  const bool hadQuery = u.force_query || !u.raw_query.empty();
  const std::string rawQuery = std::move(u.raw_query);
  const bool hadFragment = !u.fragment.empty();
  if (marks.UserInfo && (u.user || u.password)) {
    u.user = "user";
    if (u.password) u.password = "password";
  } else {
    u.user.reset();
    u.password.reset();
  }
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  std::string out = u.String();
  if (hadQuery && marks.Query) out.append("?").append(marks.Query(rawQuery));
  if (hadFragment) out.append(marks.Fragment);
  return out;
}

}  // namespace base
