#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"

#include <cxxabi.h>
#include <re2/re2.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"

namespace rer_over::pkg::diagnosticlog {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// The patterns are compiled once and only read afterwards, so any thread may use them.
struct Patterns {
  RE2 bearer{R"((?i)\bBearer\s+[^\s,;]+)"};
  RE2 secretPair{
      R"((?i)(authorization|cookie|set-cookie|velo[_-]?sid|access[_-]?token|refresh[_-]?token|api[_-]?key|secret|request[_-]?id)(\s*[=:]\s*)([^\s,;}&]+))"};
  RE2 url{R"((?i)\bhttps?://[^\s]+)"};
  RE2 urlUserInfo{R"((?i)(https?://)[^/@\s]*@)"};
  RE2 urlQuery{R"(\?[^#\s]*)"};
  RE2 urlFragment{R"(#[^\s]*)"};

  // The secret-pair pattern keeps only the first word after "Authorization:", which is the scheme
  // for every scheme but Bearer (handled on its own). This takes the credentials that follow a
  // known scheme, so "Authorization: Basic <creds>" loses both words as the Bearer form does.
  RE2 authorizationCredentials{
      R"((?i)(authorization\s*[=:]\s*)(basic|digest|negotiate|ntlm|token)(\s+)[^\s,;]+)"};

  // JSON members: the quote after the name keeps the secret-pair pattern from seeing them. The
  // key is one of the secret names, or ends in one after "_", "-" or "." (client_secret,
  // x-api-key, db_password, id_token); a key that merely contains a name inside a longer word
  // (max_tokens, tokenizer) is left alone. The quotes may themselves be escaped, as they are when
  // a JSON body is quoted inside another text. String values keep their quotes.
  RE2 jsonMember{
      R"((?i)(\\?"(?:[^"\\]*[_.-])?(?:authorization|cookie|set-cookie|velo[_-]?sid|access[_-]?token|refresh[_-]?token|api[_-]?key|secret|request[_-]?id|password|passwd|token)\\?"\s*:\s*)("(?:[^"\\]|\\.)*"|\\"(?:[^"\\]|\\[^"])*\\"|[^\s"\\{\[,;}\]][^\s"\\,;}\]]*))"};

  // password=, passwd= and token= pairs. "password" and "passwd" may end a longer name
  // (db_password=) as the other secret names may. "token" is common in ordinary prose and in
  // counters, so it counts only as a whole word or as the last part of a snake-case name
  // ("token: x", "id_token=x", "x-auth-token: x"); "tokens: 5", "max_tokens=5" and "mytoken=x"
  // stay. A quoted value is taken whole, with its quotes.
  RE2 passwordTokenPair{R"((?i)(password|passwd|(?:\b|_)token)(\s*[=:]\s*)("(?:[^"\\]|\\.)*"|[^\s,;}&]+))"};
};

const Patterns& patterns() {
  static const Patterns* const p = new Patterns();
  return *p;
}

std::string_view view(const re2::StringPiece& s) { return {s.data(), s.size()}; }

// replaceAll replaces every match of re in text by what fn appends for it; fn receives the match
// and its groups.
template <class Fn>
std::string replaceAll(const RE2& re, std::string_view text, Fn&& fn) {
  const int n = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  const re2::StringPiece input(text.data(), text.size());
  std::string out;
  bool matched = false;
  size_t copied = 0;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    if (!matched) out.reserve(text.size());
    matched = true;
    out.append(text.substr(copied, start - copied));
    fn(out, groups);
    copied = end;
    // None of the patterns matches an empty text; step on anyway so the loop always ends.
    pos = end > start ? end : end + 1;
  }
  if (!matched) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string replaceAllRedacted(const RE2& re, std::string_view text) {
  return replaceAll(re, text, [](std::string& out, const std::vector<re2::StringPiece>& g) {
    out.append(view(g[1]));
    out.append(view(g[2]));
    out.append(kRedacted);
  });
}

// appendRedactedValue writes the mark in place of a value, keeping the value's quotes.
void appendRedactedValue(std::string& out, std::string_view value) {
  if (value.starts_with("\\\"")) {
    out.append("\\\"").append(kRedacted).append("\\\"");
  } else if (value.starts_with('"')) {
    out.append("\"").append(kRedacted).append("\"");
  } else {
    out.append(kRedacted);
  }
}

std::string typeName(const base::Error& err) {
  try {
    return err.TypeName();
  } catch (...) {
  }
  // The error cannot even name itself: fall back to the language's name of its dynamic type.
  const base::ErrorValue& value = *err.Value();
  const char* mangled = typeid(value).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// cutPoint is the largest cut of at most limit bytes that does not split a UTF-8 character at its
// end. Only the character under the cut is looked at: invalid bytes earlier in the text are kept
// rather than letting them pull the cut back to their position.
size_t cutPoint(std::string_view text, size_t limit) {
  for (size_t back = 1; back <= 3 && back <= limit; ++back) {
    const auto b = static_cast<unsigned char>(text[limit - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back for its lead
    size_t need = 1;
    if ((b & 0xE0) == 0xC0) {
      need = 2;
    } else if ((b & 0xF0) == 0xE0) {
      need = 3;
    } else if ((b & 0xF8) == 0xF0) {
      need = 4;
    }
    return need > back ? limit - back : limit;
  }
  return limit;
}

}  // namespace

std::string truncate(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, cutPoint(text, limit)));
  out.append(TruncatedMark);
  return out;
}

std::string SafeValue(std::string_view text) { return truncate(text, MaxValueBytes); }

std::string RedactSecrets(std::string_view text) {
  const Patterns& p = patterns();
  std::string s = replaceAll(p.bearer, text,
                             [](std::string& out, const auto&) { out.append("Bearer ").append(kRedacted); });
  s = replaceAll(p.authorizationCredentials, s, [](std::string& out, const std::vector<re2::StringPiece>& g) {
    out.append(view(g[1])).append(view(g[2])).append(view(g[3])).append(kRedacted);
  });
  s = replaceAllRedacted(p.secretPair, s);
  s = replaceAll(p.jsonMember, s, [](std::string& out, const std::vector<re2::StringPiece>& g) {
    out.append(view(g[1]));
    appendRedactedValue(out, view(g[2]));
  });
  s = replaceAll(p.passwordTokenPair, s, [](std::string& out, const std::vector<re2::StringPiece>& g) {
    out.append(view(g[1])).append(view(g[2]));
    appendRedactedValue(out, view(g[3]));
  });
  return s;
}

std::string RedactURLUserInfo(std::string_view text) {
  return replaceAll(patterns().urlUserInfo, text,
                    [](std::string& out, const std::vector<re2::StringPiece>& g) {
                      out.append(view(g[1])).append("user:password@");
                    });
}

std::string ReplaceURLQueries(std::string_view text,
                              const std::function<std::string(std::string_view)>& replace) {
  return replaceAll(patterns().urlQuery, text, [&](std::string& out, const std::vector<re2::StringPiece>& g) {
    out.push_back('?');
    out.append(replace(view(g[0]).substr(1)));
  });
}

std::string ReplaceURLFragments(std::string_view text, std::string_view replacement) {
  return replaceAll(patterns().urlFragment, text,
                    [&](std::string& out, const auto&) { out.append(replacement); });
}

std::string stripURLQuery(std::string_view raw) {
  // Quotes too: an error quotes the URL it names ("Post \"URL\": ..."), and a closing quote taken
  // into the URL would come out escaped as %22.
  constexpr std::string_view kTrailing = ".,;:)]}\"'";
  size_t end = raw.size();
  while (end > 0 && kTrailing.find(raw[end - 1]) != std::string_view::npos) --end;
  // A query value already redacted ends in the mark's own "]", which belongs to the URL (and goes
  // with its query) rather than to the punctuation after it.
  if (end < raw.size() && raw[end] == ']' &&
      raw.substr(0, end).ends_with(kRedacted.substr(0, kRedacted.size() - 1))) {
    ++end;
  }
  const std::string_view body = raw.substr(0, end);

  std::string out;
  auto u = base::ParseURL(body);
  if (u && !u->host.empty()) {
    out = base::RedactURL(std::move(*u), {.UserInfo = true});
  } else {
    out = RedactURLUserInfo(body.substr(0, body.find('?')));
  }
  out.append(raw.substr(end));
  return out;
}

std::string SafeText(std::string_view text) {
  std::string s = RedactSecrets(text);
  s = replaceAll(patterns().url, s, [](std::string& out, const std::vector<re2::StringPiece>& g) {
    out.append(stripURLQuery(view(g[0])));
  });
  return truncate(s, MaxTextBytes);
}

std::string SafeError(const base::Error& err) {
  if (!err) return "";
  std::string text;
  try {
    text = err.Text();
  } catch (...) {
    return truncate(typeName(err), MaxTextBytes);
  }
  return SafeText(text);
}

std::string ErrorKind(const base::Error& err) {
  if (!err) return "none";
  try {
    if (base::Is(err, base::Canceled)) return "canceled";
    if (base::Is(err, base::DeadlineExceeded)) return "timeout";
    if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) return "io";
    if (base::Is(err, base::ErrPermission)) return "permission";
    if (base::Is(err, base::ErrNotExist)) return "not_found";
    if (const auto* net = base::As<base::NetError>(err)) {
      return net->Timeout() ? "timeout" : "network";
    }
    if (base::As<base::PathError>(err)) return "io";
    return "internal";
  } catch (...) {
    return "internal";
  }
}

}  // namespace rer_over::pkg::diagnosticlog
