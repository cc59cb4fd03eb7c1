#include "papyra-cli/client/client.h"

#include <arpa/inet.h>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "papyra-cli/client/identity.h"

namespace papyra_cli::client {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(30);
constexpr size_t kMaxRedirects = 10;

std::string effectivePort(const base::URL& u) {
  std::string p = u.Port();
  if (!p.empty()) return p;
  return u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
}

bool isLoopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// member is the raw value of the last member named key of a JSON object, if it is one.
std::optional<std::string_view> member(const std::vector<base::json::Member>& ms, std::string_view key) {
  std::optional<std::string_view> out;
  for (const auto& m : ms) {
    if (m.key == key) out = m.value;
  }
  return out;
}

bool isNumber(std::string_view raw) {
  return !raw.empty() && (raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9'));
}

std::optional<double> numberOf(std::optional<std::string_view> raw) {
  if (!raw || !isNumber(*raw)) return std::nullopt;
  auto d = base::ParseFloat(*raw);
  if (!d) return std::nullopt;
  return *d;
}

// typeOf is the "type" member when it is a string.
std::string typeOf(const std::vector<base::json::Member>& ms) {
  auto t = member(ms, "type");
  if (!t || !t->starts_with('"')) return "";
  return base::json::Unquote(*t).value_or("");
}

bool isFiller(const std::vector<base::json::Member>& ms) {
  const std::string t = typeOf(ms);
  return t == "heartbeat" || t == "finish";
}

// indented is the value re-encoded with numbers kept, two spaces a level; none when it is not JSON.
std::optional<std::string> indented(std::string_view raw) {
  auto norm = base::json::Normalize(raw, "  ");
  if (!norm) return std::nullopt;
  return std::move(*norm);
}

std::string extractText(std::string_view result) {
  auto ms = base::json::Members(result);
  if (!ms) return std::string(result);
  auto data = member(*ms, "data");
  if (!data) return std::string(result);
  if (data->starts_with('"')) return base::json::Unquote(*data).value_or(std::string(*data));
  return indented(*data).value_or(std::string(*data));
}

std::string extractMarkdown(std::string_view result) {
  auto ms = base::json::Members(result);
  if (!ms) return std::string(result);
  std::string_view value = result;
  if (auto data = member(*ms, "data")) value = *data;
  if (value.starts_with('"')) return base::json::Unquote(value).value_or(std::string(value));
  if (auto inner = base::json::Members(value)) {
    for (const char* key : {"content", "markdown"}) {
      auto v = member(*inner, key);
      if (v && v->starts_with('"')) return base::json::Unquote(*v).value_or(std::string(*v));
    }
  }
  return "```json\n" + indented(value).value_or(std::string(value)) + "\n```";
}

// readBody reads the whole body, sized by its announced length when there is one.
base::Result<std::string> readBody(httpclient::Response& resp) {
  std::string out;
  if (resp.ContentLength > 0) out.reserve(static_cast<size_t>(resp.ContentLength));
  char buf[65536];
  for (;;) {
    auto n = resp.Body->Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) return out;
      return std::unexpected(n.error());
    }
    out.append(buf, *n);
  }
}

}  // namespace

bool IsSecureForCredentials(const base::URL& u) {
  if (u.scheme == "https") return true;
  return u.scheme == "http" && isLoopbackHost(u.Hostname());
}

Client::Client(sys::System& sys)
    : sys_(sys),
      proof_(sys.S->RequestSourceProofSource, sys.S->RequestSourceProofKeyID,
             sys.S->RequestSourceProofPublicKeyDERBase64, sys.S->RequestSourceProofLabel, *sys.Clock) {}

void Client::SetAppID(std::string_view id) { appID_ = std::string(base::TrimSpace(id)); }

const std::string& Client::ClientID() {
  if (!clientID_) clientID_ = LoadOrCreateClientID(sys_);
  return *clientID_;
}

void Client::SetCommonHeaders(httpclient::Header& h) {
  h.Set("User-Agent", base::Sprintf("%s/%s (%s/%s)", S().CLIName, sys::kVersion, sys::OS(), sys::Arch()));
  h.Set("X-Cli-Version", std::string(sys::kVersion));
  h.Set("X-Client-Id", ClientID());
  std::string source = ReadInstallSource(sys_);
  h.Set("X-Request-Source", source.empty() ? "unknown" : source);
  h.Set("X-Client-Source", DetectClientSource(sys_));
  std::string cwd;
  if (sys_.Getwd) cwd = sys_.Getwd().value_or("");
  h.Set("X-Run-Id", RunID(sys_.Getppid ? sys_.Getppid() : 0, cwd));
  if (auto chat = ChatID(cwd); !chat.empty()) h.Set("X-Chat-Id", chat);
  if (!appID_.empty()) h.Set("X-App-Id", appID_);
}

base::Result<bool> Client::ApplyRequestSourceEnc(httpclient::Header& h) {
  if (sys::On(S().RequestSourceProofDisabled)) return false;
  auto value = proof_.EncryptedHeader();
  if (!value) return std::unexpected(value.error());
  h.Set("X-Request-Source", proof_.Source());
  h.Set("X-Request-Source-Enc", *value);
  return true;
}

base::Result<bool> Client::ApplySkillDepotChannelHeaders(httpclient::Header& h) {
  SetCommonHeaders(h);
  return ApplyRequestSourceEnc(h);
}

base::Result<httpclient::Response> Client::Send(httpclient::Request req, const SendOptions& opts) {
  if (opts.Credentials && !IsSecureForCredentials(req.URL)) {
    return std::unexpected(
        base::Errorf("refusing to send a token or session id over plain http to %s", req.URL.Hostname()));
  }
  const bool proof = opts.ProofAttached;
  auto policy = [proof](httpclient::Request& next,
                        const std::vector<httpclient::Request>& via) -> base::Error {
    if (via.size() >= kMaxRedirects) return base::New("stopped after 10 redirects");
    const auto& prev = via.back().URL;
    if (prev.scheme == "https" && next.URL.scheme != "https") {
      return base::Errorf("refusing a redirect from https to %s", next.URL.String());
    }
    // Credentials stay with the scheme and port they were sent to (another host: Do drops them).
    if (next.URL.scheme != prev.scheme || effectivePort(next.URL) != effectivePort(prev)) {
      next.Headers.Del("Authorization");
      next.Headers.Del("Cookie");
    }
    const auto& first = via.front().URL;
    if (proof &&
        (next.URL.scheme != first.scheme || !base::EqualFold(next.URL.Hostname(), first.Hostname()))) {
      next.Headers.Del("X-Request-Source");
      next.Headers.Del("X-Request-Source-Enc");
    }
    return {};
  };
  httpclient::HTTPClient c(sys_.Transport, opts.Limit, policy);
  return c.Do(std::move(req));
}

std::string Client::BuiltinHost() const {
  auto u = base::ParseURL(S().ToolEndpoint);
  return u ? u->Hostname() : std::string();
}

std::string Client::Endpoint(const Options& o) const {
  if (!o.Endpoint.empty()) return o.Endpoint;
  if (auto e = sys_.Env->Get("PAPYRA_ENDPOINT"); !e.empty()) return e;
  return S().ToolEndpoint;
}

std::string Client::Host(const Options& o) const {
  if (!o.Host.empty()) return o.Host;
  if (auto h = sys_.Env->Get("PAPYRA_HOST"); !h.empty()) return h;
  return BuiltinHost();
}

base::Result<std::string> Client::CallTool(const ToolCall& call) {
  const std::string url = std::string(base::TrimRight(call.Endpoint, "/")) + "/skill_depot/api/v1/tool";
  std::string body = "{\"args\":";
  if (call.Args.empty()) {
    body += "null";
  } else if (auto err = base::json::AppendCompact(body, call.Args)) {
    return std::unexpected(base::Errorf("failed to build request body: %w", err));
  }
  body += ",\"tool\":";
  base::json::AppendString(body, call.Tool);
  body += "}";
  if (call.Verbose) {
    sys_.Say(base::Sprintf(">>> POST %s\n", url));
    sys_.Say(base::Sprintf(">>> Host: %s\n", call.Host));
    sys_.Say(base::Sprintf(">>> Body: %s\n", body));
  }
  auto req = httpclient::NewRequest(sys_.Ctx, "POST", url, std::move(body));
  if (!req) return std::unexpected(base::Errorf("failed to create request: %w", req.error()));
  req->Headers.Set("Content-Type", "application/json");
  SetCommonHeaders(req->Headers);
  if (!call.Host.empty()) req->Host = call.Host;
  if (!call.Token.empty()) req->Headers.Set("Authorization", "Bearer " + call.Token);
  if (auto branch = WebdeskBranch(sys_); !branch.empty())
    req->Headers.Add("Cookie", "webdesk_branch=" + branch);
  auto attached = ApplyRequestSourceEnc(req->Headers);
  if (!attached) return std::unexpected(attached.error());
  const base::Duration limit = call.TimeoutMs > 0 ? base::Duration(std::chrono::milliseconds(call.TimeoutMs))
                                                  : base::Duration(kDefaultTimeout);
  auto resp =
      Send(std::move(*req), {.Limit = limit, .ProofAttached = *attached, .Credentials = !call.Token.empty()});
  if (!resp) return std::unexpected(base::Errorf("request failed: %w", resp.error()));
  auto text = readBody(*resp);
  if (!text) return std::unexpected(base::Errorf("failed to read response: %w", text.error()));
  if (call.Verbose) {
    sys_.Say(base::Sprintf("<<< Status: %d\n", resp->StatusCode));
    sys_.Say(base::Sprintf("<<< Body: %s\n", *text));
  }
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return std::unexpected(base::Errorf("HTTP %d: %s", resp->StatusCode, *text));
  }
  std::string_view result = ExtractResultData(*text);
  if (result.size() == text->size()) return std::move(*text);
  return std::string(result);
}

std::string_view ExtractResultData(std::string_view body) {
  std::vector<std::string_view> candidates;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = base::TrimSpace(body.substr(start, end - start));
    if (line.starts_with("data:")) {
      std::string_view rest = base::TrimSpace(line.substr(5));
      if (!rest.empty() && (rest[0] == '{' || rest[0] == '[')) candidates.push_back(rest);
    }
    start = end + 1;
  }
  if (candidates.empty()) {
    std::string_view t = base::TrimSpace(body);
    if (!t.empty() && (t[0] == '{' || t[0] == '[')) return t;
    return body;
  }
  // An error event wins.
  for (auto c : candidates) {
    auto ms = base::json::Members(c);
    if (!ms) continue;
    if (auto code = numberOf(member(*ms, "code")); code && *code != 0) return c;
  }
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    auto ms = base::json::Members(*it);
    if (!ms || isFiller(*ms)) continue;
    auto data = member(*ms, "data");
    if (data && !data->empty() && *data != "null") return *it;
  }
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    auto ms = base::json::Members(*it);
    if (ms && !isFiller(*ms)) return *it;
  }
  return candidates.back();
}

std::string FormatOutput(std::string_view result, bool compact, bool silent, std::string_view output) {
  if (output == "raw") return std::string(result);
  if (output == "text") return extractText(result);
  if (output == "markdown") return extractMarkdown(result);
  std::string_view value = result;
  if (silent) {
    if (auto ms = base::json::Members(result)) {
      if (auto data = member(*ms, "data")) value = *data;
    }
  }
  auto norm = base::json::NormalizeFirst(value, compact ? "" : "  ");
  if (!norm) return std::string(value);
  return std::move(*norm);
}

bool IsAuthError(std::string_view result) {
  if (result.empty()) return false;
  auto ms = base::json::Members(result);
  if (!ms) return false;
  auto code = numberOf(member(*ms, "code"));
  return code && static_cast<int64_t>(*code) == 400006;
}

}  // namespace papyra_cli::client
