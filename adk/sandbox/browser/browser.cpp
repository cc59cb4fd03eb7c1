#include "adk/sandbox/browser/browser.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::browser {

namespace {

constexpr base::Duration exchangeLimit = std::chrono::seconds(3);

std::string trimURL(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  while (t.ends_with('/')) t.remove_suffix(1);
  return std::string(t);
}

struct embeddedURL {
  std::mutex mu;
  std::string url;
};
embeddedURL& embedded() {
  static embeddedURL e;
  return e;
}

std::string loopbackURL(int64_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::optional<int64_t> validPort(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 1 || v > 65535) return std::nullopt;
  return v;
}

// resolveNativeHostBaseURL: the port file, then the environment variable, then the default port.
std::string resolveNativeHostBaseURL() {
  if (auto text = base::fs::ReadFile(PortFilePath())) {
    if (auto port = validPort(base::TrimSpace(*text))) return loopbackURL(*port);
  }
  if (const char* env = std::getenv(std::string(NativeHostURLEnv).c_str())) {
    if (std::string url = trimURL(env); !url.empty()) return url;
  }
  return loopbackURL(DefaultNativeHostPort);
}

// portOf is the port of a URL's host part; none when it has no valid one.
std::optional<int64_t> portOf(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || rest.substr(colon).find(']') != std::string_view::npos) return std::nullopt;
  return validPort(rest.substr(colon + 1));
}

}  // namespace

std::string PortFilePath() {
  std::string dataHome;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    dataHome = x;
  } else {
    auto home = base::fs::UserHomeDir();
    dataHome = base::fs::Join({home && !home->empty() ? *home : ".", ".local", "share"});
  }
  return base::fs::Join({dataHome, "Velo Quillo", "serverdir", "nativehost.port"});
}

void SetEmbeddedNativeHostBaseURL(std::string_view url) {
  auto& e = embedded();
  std::lock_guard l(e.mu);
  e.url = trimURL(url);
}

std::string sessionEndBody(std::string_view sessionID, std::string_view groupID, std::string_view reason) {
  nlohmann::json body = nlohmann::json::object();  // keys sorted
  body["method"] = "session_end";
  body["session_id"] = std::string(sessionID);
  if (std::string_view g = base::TrimSpace(groupID); !g.empty()) body["group_id"] = std::string(g);
  if (!reason.empty()) body["reason"] = std::string(reason);
  return base::json::Marshal(body);
}

BrowserManager::BrowserManager(BrowserManagerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.HTTPClient) opts_.HTTPClient = rer_over::pkg::httpclient::NewClient({.Timeout = exchangeLimit});
}

void BrowserManager::printf(const std::string& line) {
  if (opts_.Printf) return opts_.Printf(line);
  rer_over::pkg::logs::Infof("%s", line);
}

void BrowserManager::SetRequestContext(const std::string& sessionID, bool pluginEnabled, const std::string& brief) {
  std::lock_guard l(mu_);
  sessionID_ = sessionID;
  pluginEnabled_ = pluginEnabled;
  brief_ = brief;
}

void BrowserManager::SetGroupID(const std::string& id) {
  std::string_view t = base::TrimSpace(id);
  if (t.empty()) return;
  std::lock_guard l(mu_);
  groupID_ = std::string(t);
}

void BrowserManager::SetInAppPort(int64_t port) {
  std::lock_guard l(mu_);
  inAppPort_ = port;
}

int64_t BrowserManager::InAppPort() {
  std::lock_guard l(mu_);
  return inAppPort_;
}

void BrowserManager::RegisterNativeHostSession(const std::string& sessionID) {
  std::string_view t = base::TrimSpace(sessionID);
  if (t.empty()) return;
  std::lock_guard l(mu_);
  nativeHostSessions_.emplace(t);
}

std::string BrowserManager::CurrentNativeHostBaseURL() {
  if (opts_.NativeHostBaseURLResolver) {
    if (std::string url = trimURL(opts_.NativeHostBaseURLResolver()); !url.empty()) return url;
  }
  if (std::string url = trimURL(opts_.NativeHostBaseURL); !url.empty()) return url;
  {
    auto& e = embedded();
    std::lock_guard l(e.mu);
    if (!e.url.empty()) return e.url;
  }
  return resolveNativeHostBaseURL();
}

int64_t BrowserManager::NativeHostPort() {
  return portOf(CurrentNativeHostBaseURL()).value_or(DefaultNativeHostPort);
}

bool BrowserManager::CloseRun(const base::Context& ctx) {
  runSequence_.fetch_add(1);
  endNativeHostSessions(ctx);
  endInAppSession(ctx);
  return false;
}

void BrowserManager::Close(const base::Context& ctx) {
  endNativeHostSessions(ctx);
  endInAppSession(ctx);
}

void BrowserManager::endNativeHostSessions(const base::Context& ctx) {
  std::set<std::string> sessions;
  std::string group;
  {
    std::lock_guard l(mu_);
    sessions.swap(nativeHostSessions_);
    group = groupID_;
  }
  if (sessions.empty()) return;
  const std::string url = CurrentNativeHostBaseURL() + std::string(SessionEndPath);
  for (const auto& sid : sessions) {
    auto req = rer_over::pkg::httpclient::NewRequest(ctx, "POST", url, sessionEndBody(sid, group, SessionEndReason));
    if (!req) continue;
    req->Headers.Set("Content-Type", "application/json");
    auto resp = opts_.HTTPClient->Do(std::move(*req));
    if (!resp) {
      printf(base::Sprintf("[browser] quillo-nmhost session_end 失败 session=%s: %v", sid, resp.error()));
      continue;
    }
    if (resp->Body) (void)resp->Body->Close();  // its answer is not read
  }
}

void BrowserManager::endInAppSession(const base::Context& ctx) {
  int64_t port;
  std::string sid, group;
  {
    std::lock_guard l(mu_);
    port = inAppPort_;
    sid = sessionID_;
    group = groupID_;
  }
  if (port <= 0 || base::TrimSpace(sid).empty()) return;
  auto req = rer_over::pkg::httpclient::NewRequest(ctx, "POST", loopbackURL(port) + std::string(InAppPath),
                                                   sessionEndBody(sid, group, SessionEndReason));
  if (!req) return;
  req->Headers.Set("Content-Type", "application/json");
  auto resp = opts_.HTTPClient->Do(std::move(*req));
  if (!resp) {
    printf(base::Sprintf("[browser] in-app session_end 失败 session=%s port=%d: %v", sid, port, resp.error()));
    return;
  }
  if (resp->Body) (void)resp->Body->Close();
}

}  // namespace adk::sandbox::browser
