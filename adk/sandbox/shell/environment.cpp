#include "adk/sandbox/shell/environment.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

#include "adk/sandbox/domain/access.h"
#include "adk/sandbox/pty/locale_names.h"
#include "adk/sandbox/pty/programs.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pty/watcher.h"
#include "adk/sandbox/shell/cabundle.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"

extern char** environ;

namespace adk::sandbox::shell {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

constexpr base::Duration loginCaptureLimit = std::chrono::seconds(30);

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Environment ProcessEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string_view environmentKey(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

Environment mergeEnvironment(const Environment& base, const Environment& overlay) {
  Environment out;
  std::map<std::string, size_t, std::less<>> at;
  for (const auto* list : {&base, &overlay}) {
    for (const auto& entry : *list) {
      std::string_view key = environmentKey(entry);
      auto it = at.find(key);
      if (it == at.end()) {
        at.emplace(std::string(key), out.size());
        out.push_back(entry);
      } else {
        out[it->second] = entry;
      }
    }
  }
  return out;
}

Environment withoutBashEnv(const Environment& env) {
  return withoutEnvironmentKey(env.empty() ? ProcessEnvironment() : env, "BASH_ENV");
}

Environment withoutEnvironmentKey(const Environment& env, std::string_view key) {
  const std::string want = upper(key);
  Environment out;
  for (const auto& e : env) {
    if (upper(environmentKey(e)) != want) out.push_back(e);
  }
  return out;
}

bool IsCredentialVariable(std::string_view key) {
  const std::string k = upper(key);
  static const char* const exact[] = {
      "QUILLO_VELO_SID", "QUILLO_VELO_BROKER_TOKEN",
      "TMP_QU_UUID",     "ETCD_USER",
      "ETCD_PASSWORD",   "KMS_ACCESSKEY",
      "KMS_SECRETKEY",   "ROOT_KEY",
  };
  for (const char* e : exact) {
    if (k == e) return true;
  }
  if (k.starts_with("KMS_KEY_")) return true;
  static const char* const parts[] = {"TOKEN", "SECRET",     "PASSWORD", "PASSWD",
                                      "KEY",   "CREDENTIAL", "_SID",     "COOKIE"};
  for (const char* p : parts) {
    if (k.find(p) != std::string::npos) return true;
  }
  return false;
}

Environment WithoutCredentials(const Environment& env) {
  Environment out;
  for (const auto& e : env) {
    if (!IsCredentialVariable(environmentKey(e))) out.push_back(e);
  }
  return out;
}

namespace {

// The names a confined command inherits from the server's environment, besides the locale's and
// the configuration's: what a shell and its programs need to find themselves and speak the user's
// language, and the proxies (case as the tools read them).
constexpr std::string_view inheritedNames[] = {
    "PATH",        "HOME",        "USER",      "LOGNAME",   "SHELL",     "LANG",      "TERM",
    "TZ",          "TMPDIR",      "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "FTP_PROXY",
    "http_proxy",  "https_proxy", "all_proxy", "no_proxy",  "ftp_proxy"};
// What the server itself hands its commands through the environment it builds them from: the
// skills' session credential and the velocli stand-in's way to the server's broker (which checks
// every request against the session's workspace).
constexpr std::string_view givenNames[] = {"TMP_QU_UUID", "QUILLO_VELO_BROKER_TOKEN", "QUILLO_VELO_BROKER_PIPE"};

bool isGiven(std::string_view key) {
  return std::find(std::begin(givenNames), std::end(givenNames), key) != std::end(givenNames);
}

}  // namespace

bool IsInheritedVariable(std::string_view key, const std::vector<std::string>& allowlist) {
  if (pty::IsLocaleVariable(key) || isGiven(key)) return true;
  if (std::find(std::begin(inheritedNames), std::end(inheritedNames), key) != std::end(inheritedNames)) return true;
  return std::find(allowlist.begin(), allowlist.end(), key) != allowlist.end();
}

namespace {

// authorityHasUser: the authority at the start of rest (up to its path, query or fragment) names a
// user.
bool authorityHasUser(std::string_view rest) {
  return rest.substr(0, rest.find_first_of("/?#\t\n ")).find('@') != std::string_view::npos;
}

bool isProxyName(std::string_view key) {
  std::string k = upper(key);
  return k.ends_with("_PROXY") && std::find(std::begin(inheritedNames), std::end(inheritedNames), key) != std::end(inheritedNames);
}

// carriesCredential: a URL of value carries a credential; a proxy variable's value written without
// a scheme (user:password@host:port) is one authority.
bool carriesCredential(std::string_view key, std::string_view value) {
  if (HasURLCredential(value)) return true;
  return isProxyName(key) && value.find("://") == std::string_view::npos && authorityHasUser(value);
}

// credentialParameter: a query parameter of this name carries a credential.
bool credentialParameter(std::string_view name) {
  const std::string n = upper(name);
  static constexpr std::string_view parts[] = {"TOKEN", "SECRET", "PASS", "PWD",     "KEY",    "CREDENTIAL",
                                               "AUTH",  "SIG",    "JWT",  "BEARER", "SESSION"};
  return std::any_of(std::begin(parts), std::end(parts), [&n](std::string_view p) { return n.find(p) != std::string::npos; });
}

// queryHasCredential: the URL that starts at rest (after its "://") has a query parameter, with a
// value, that credentialParameter names.
bool queryHasCredential(std::string_view rest) {
  rest = rest.substr(0, rest.find_first_of("\t\n #"));
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) return false;
  for (const auto& param : base::Split(rest.substr(q + 1), "&")) {
    for (const auto& p : base::Split(param, ";")) {
      const size_t eq = p.find('=');
      if (eq != std::string::npos && eq + 1 < p.size() && credentialParameter(std::string_view(p).substr(0, eq)))
        return true;
    }
  }
  return false;
}

// posixTimeZoneRule: value is a rule of offsets as the C library reads TZ: a name of letters (or
// one in <>) and an offset, optionally a second name, an offset and the rules of the change.
bool posixTimeZoneRule(std::string_view v) {
  size_t i = 0;
  auto name = [&] {
    const size_t start = i;
    if (i < v.size() && v[i] == '<') {
      while (i < v.size() && v[i] != '>') ++i;
      if (i == v.size()) return false;
      ++i;
      return i - start > 3;
    }
    while (i < v.size() && std::isalpha(static_cast<unsigned char>(v[i]))) ++i;
    return i - start >= 3;
  };
  auto offset = [&] {
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    for (int part = 0; part < 3; ++part) {
      const size_t start = i;
      while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
      if (i == start || i - start > 2) return false;
      if (part == 2 || i == v.size() || v[i] != ':') return true;
      ++i;
    }
    return true;
  };
  if (!name() || !offset()) return false;
  if (i == v.size()) return true;
  if (v[i] != ',' && !name()) return false;
  if (i < v.size() && v[i] != ',' && !offset()) return false;
  // The rules of the change: months, weeks, days and times.
  for (; i < v.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(v[i])) && std::string_view(",.:/+-MJ").find(v[i]) == std::string_view::npos)
      return false;
  return true;
}

}  // namespace

bool HasURLCredential(std::string_view value) {
  for (size_t at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
    if (authorityHasUser(value.substr(at + 3)) || queryHasCredential(value.substr(at + 3))) return true;
  }
  return false;
}

bool IsTimeZone(std::string_view value) {
  std::string_view v = value.starts_with(':') ? value.substr(1) : value;
  if (v.empty() || v.size() > 64 || v.find("..") != std::string_view::npos) return false;
  if (v == "/etc/localtime") return true;
  constexpr std::string_view zones = "/usr/share/zoneinfo/";
  if (v.starts_with(zones)) v.remove_prefix(zones.size());
  const bool zoneName = !v.starts_with('/') && std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+';
  });
  if (zoneName) {
    auto st = base::fs::Stat(std::string(zones) + std::string(v));
    if (st && st->IsRegular()) return true;
  }
  return value == v && posixTimeZoneRule(v);
}

Environment ConfinedEnvironment(const Environment& env, const std::vector<std::string>& allowlist) {
  Environment out;
  for (const auto& e : env) {
    const std::string_view key = environmentKey(e);
    if (!IsInheritedVariable(key, allowlist)) continue;
    const size_t eq = e.find('=');
    const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(e).substr(eq + 1);
    if (!isGiven(key) && eq != std::string::npos && carriesCredential(key, value)) continue;
    if (key == "TZ" && !IsTimeZone(value)) continue;
    out.push_back(e);
  }
  return out;
}

Environment withoutURLCredentials(const Environment& env) {
  Environment out;
  for (const auto& e : env) {
    const size_t eq = e.find('=');
    if (eq != std::string::npos && !isGiven(environmentKey(e)) && HasURLCredential(std::string_view(e).substr(eq + 1)))
      continue;
    out.push_back(e);
  }
  return out;
}

bool environmentHasKey(const Environment& env, std::string_view key) {
  const std::string want = upper(key);
  for (const auto& e : env) {
    if (e.find('=') != std::string::npos && upper(environmentKey(e)) == want) return true;
  }
  return false;
}

Environment prependEnvironmentPath(const Environment& env, const std::vector<std::string>& dirs) {
  std::string current;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && upper(std::string_view(e).substr(0, eq)) == "PATH") {
      current = e.substr(eq + 1);
      break;
    }
  }
  std::string joined;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!joined.empty()) joined += ':';
    joined += part;
  };
  for (const auto& d : dirs) add(d);
  add(current);
  return mergeEnvironment(env, {"PATH=" + joined});
}

Environment temporaryDirectoryOverlayFrom(const std::vector<domain::PathURI>& tempPaths) {
  if (tempPaths.empty()) return {};
  const std::string dir = tempPaths.front().Native();
  if (dir.empty()) return {};
  return {"TEMP=" + dir, "TMP=" + dir, "TMPDIR=" + dir};
}

std::string runtimePathDir(std::string_view path) {
  if (path.find('/') == std::string_view::npos) return {};
  return base::fs::Dir(path);
}

std::string runtimePathBase(std::string_view path) { return base::fs::Base(path); }

std::vector<std::string> executableRuntimeDir(std::string_view path) {
  std::string_view p = trim(path);
  if (p.empty()) return {};
  std::string dir = runtimePathDir(p);
  if (dir.empty() || dir == ".") return {};
  return {dir};
}

std::vector<std::string> pythonRuntimeBinDirs(std::string_view interpreter) { return executableRuntimeDir(interpreter); }

std::vector<std::string> veloCliRuntimeBinDirs(std::string_view path) {
  std::string_view p = trim(path);
  if (!p.starts_with('/') || runtimePathBase(p) != "velocli") return {};
  return executableRuntimeDir(p);
}

std::string veloCliProxyPath(std::string_view path) {
  std::string_view p = trim(path);
  if (!p.starts_with('/') || runtimePathBase(p) != "quillo-velocli-proxy") return {};
  return std::string(p);
}

namespace {

bool isDir(const std::string& path) {
  auto st = base::fs::Stat(path);
  return st && st->IsDir();
}

// nodeRoot is the trimmed Node folder when it is absolute and exists.
std::optional<std::string> nodeRoot(std::string_view nodePath) {
  std::string p(trim(nodePath));
  if (!p.starts_with('/') || !isDir(p)) return std::nullopt;
  return p;
}

}  // namespace

std::vector<std::string> nodeRuntimeBinDirs(std::string_view nodePath) {
  auto root = nodeRoot(nodePath);
  if (!root) return {};
  std::vector<std::string> out;
  if (std::string bin = base::fs::Join({*root, "bin"}); isDir(bin)) out.push_back(bin);
  out.push_back(*root);
  return out;
}

std::string nodePackageCacheDir(std::string_view nodePath) {
  auto root = nodeRoot(nodePath);
  return root ? base::fs::Join({*root, ".npm-cache"}) : std::string();
}

std::string pythonPackageCacheDir(std::string_view runtimeRoot) {
  std::string_view r = trim(runtimeRoot);
  return r.empty() ? std::string() : base::fs::Join({r, ".pip-cache"});
}

Environment confinedToolEnvironment(const Environment& env, std::string_view dir) {
  const std::string d(trim(dir));
  if (d.empty()) return env;
  Environment out = withoutEnvironmentKey(env, "PYTHONNOUSERSITE");
  for (std::string_view key : {"PIP_CACHE_DIR", "NPM_CONFIG_CACHE", "npm_config_cache"})
    out = withoutEnvironmentKey(out, key);
  const std::string npm = base::fs::Join({d, "npm-cache"});
  const std::string tmp = base::fs::Join({d, "tmp"});
  return mergeEnvironment(out,
                          {"PYTHONUSERBASE=" + base::fs::Join({d, "python"}),
                           "PIP_CACHE_DIR=" + base::fs::Join({d, "pip-cache"}), "NPM_CONFIG_CACHE=" + npm,
                           "npm_config_cache=" + npm, "XDG_CACHE_HOME=" + base::fs::Join({tmp, ".cache"}),
                           "XDG_STATE_HOME=" + base::fs::Join({tmp, ".local/state"}),
                           "XDG_DATA_HOME=" + base::fs::Join({tmp, ".local/share"}),
                           "CARGO_HOME=" + base::fs::Join({tmp, ".cargo"}),
                           "GRADLE_USER_HOME=" + base::fs::Join({tmp, ".gradle"}),
                           // matplotlib makes its folder at import, in ~/.config unless named;
                           // XDG_CONFIG_HOME stays, for what other programs read there (pip's
                           // index, git's settings, the papyra-cli token).
                           "MPLCONFIGDIR=" + base::fs::Join({tmp, ".config/matplotlib"})});
}

Environment BuildSandboxBashEnvironment(const Environment& base, const Environment& login,
                                        const SandboxBashEnvironmentOptions& o) {
  Environment env = mergeEnvironment(base.empty() ? ProcessEnvironment() : base, login);
  // A confined command inherits only the allowed names of the server's and the login shell's
  // environment; what is added below is the server's own.
  if (o.Confined) env = ConfinedEnvironment(env, o.EnvironmentAllowlist);
  Environment add = {
      "TMP_QU_UUID=" + o.VeloSid,
      "CC_REGION=" + o.CCRegion,
      "SESSION_ID=" + o.SessionID,
      "GROUP_ID=" + o.GroupID,
      "ENABLE_AUDIT=1",
      std::string("QUILLO_SANDBOX_POLICY_MODE=") + (o.SandboxAvailable ? "apply-acl" : "static"),
      "SKILL_PATH=" + o.SkillsDir,
      "SKILL_PATH_BASH=" + o.SkillsDir,
      "LANG=C.UTF-8",
      "LC_ALL=C.UTF-8",
      "PYTHONIOENCODING=utf-8",
      "PYTHONUTF8=1",
      "ELECTRON_RUN_AS_NODE=1",
  };
  if (auto p = trim(o.BrowserExecutablePath); !p.empty())
    add.push_back("BROWSER_EXECUTABLE_PATH=" + std::string(p));
  if (!o.PapyraCliPath.empty()) add.push_back("PAPYRA_CLI_PATH=" + o.PapyraCliPath);
  if (!o.PapyraCliAppID.empty()) add.push_back("PAPYRA_CLI_APP_ID=" + o.PapyraCliAppID);
  if (auto pip = pythonPackageCacheDir(o.PythonRuntimeRoot); !pip.empty()) add.push_back("PIP_CACHE_DIR=" + pip);
  if (auto npm = nodePackageCacheDir(o.NodePath); !npm.empty()) {
    add.push_back("NPM_CONFIG_CACHE=" + npm);
    add.push_back("npm_config_cache=" + npm);
  }
  if (auto w = trim(o.WorkspaceDir); !w.empty() && w != "/") add.push_back("WORKSPACE_DIR=" + std::string(w));
  if (auto t = trim(o.TrashDir); !t.empty()) add.push_back("QUILLO_TRASH_DIR=" + std::string(t));
  if (auto a = trim(o.ImageEditAPIBase); !a.empty()) add.push_back("IMAGE_EDIT_API_BASE=" + std::string(a));
  if (o.NativeHostPort > 0) add.push_back("NATIVE_HOST_PORT=" + std::to_string(o.NativeHostPort));
  if (o.BrowserInAppPort > 0) add.push_back("BROWSER_IN_APP_PORT=" + std::to_string(o.BrowserInAppPort));
  if (!o.BrowserRunID.empty()) add.push_back("BROWSER_RUN_ID=" + o.BrowserRunID);
  if (!o.BrowserPluginMode.empty()) add.push_back("BROWSER_PLUGIN_MODE=" + o.BrowserPluginMode);
  if (!o.BrowserBrief.empty() || !o.BrowserPluginMode.empty())
    add.push_back("BROWSER_BRIEF=" + o.BrowserBrief);
  for (auto& e : temporaryDirectoryOverlayFrom(domain::HostTemporaryDirectories(std::nullopt)))
    add.push_back(std::move(e));

  env = withoutEnvironmentKey(mergeEnvironment(env, add), "BASH_FUNC_velocli%%");
  env = mergeEnvironment(env, {"QUILLO_VELOCLI_PROXY_PATH=" + veloCliProxyPath(o.VeloCliPath)});
  env = withoutEnvironmentKey(env, "UV_PYTHON");
  const std::string python(trim(o.PythonExecutablePath));
  if (!python.empty()) {
    env = mergeEnvironment(env, {"UV_PYTHON=" + python});
    env = (o.CABundle ? *o.CABundle : ProcessCABundle()).EnvWith(env, python);
  }
  std::vector<std::string> dirs = nodeRuntimeBinDirs(o.NodePath);
  for (auto& d : pythonRuntimeBinDirs(python)) dirs.push_back(std::move(d));
  for (auto& d : veloCliRuntimeBinDirs(o.VeloCliPath)) dirs.push_back(std::move(d));
  if (!dirs.empty()) env = prependEnvironmentPath(env, dirs);
  if (o.Confined) env = withoutURLCredentials(confinedToolEnvironment(env, o.ConfinedDir));
  return env;
}

// ---- the login environment

bool isEnvironmentEntry(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (char c : line.substr(0, eq)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

Environment parseLoginEnvironment(std::string_view text) {
  // The line feed that ends the output ends its last line; it opens no empty one.
  if (text.ends_with('\n')) text.remove_suffix(1);
  Environment out;
  std::optional<std::string> pending;
  auto store = [&] {
    if (pending && environmentKey(*pending) != "_") out.push_back(std::move(*pending));
    pending.reset();
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (isEnvironmentEntry(line)) {
      store();
      pending = std::string(line);
    } else if (pending) {
      *pending += '\n';
      *pending += line;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  store();
  return out;
}

std::string executablePath(std::string_view name) {
  const std::string n = name.empty() ? std::string("bash") : std::string(name);
  auto found = n.find('/') == std::string::npos ? pty::LookSystemPath(n) : pty::LookPath(n);
  return found ? *found : std::string();
}

std::string CommandShell(std::string_view setting, pty::ProgramPins* pins) {
  const std::string s(trim(setting));
  pty::ProgramPins now;
  if (auto pinned = (pins ? *pins : now).Pin(s, "bash")) return *pinned;
  return s.find('/') != std::string::npos ? s : std::string("/bin/bash");
}

std::string detectLoginShell(std::string_view fallbackShell) {
  if (const char* sh = std::getenv("SHELL"); sh && *sh && std::string_view(sh).find("fish") == std::string_view::npos) {
    if (std::string p = executablePath(sh); !p.empty()) return p;
  }
  if (base::fs::Exists("/bin/zsh")) return "/bin/zsh";
  return executablePath(fallbackShell);
}

Environment CaptureLoginEnvironment(const base::Context& ctx, const std::string& fallbackShell) {
  const std::string shell = detectLoginShell(fallbackShell);
  if (shell.empty()) return {};
  auto cwd = base::fs::Getwd();
  auto child = pty::Spawn({.Program = shell, .Args = {"-l", "-c", "env"}, .Cwd = cwd ? *cwd : "/"});
  if (!child) return {};
  auto [limited, cancel] = base::WithTimeout(ctx, loginCaptureLimit);
  // At the limit the shell's whole domain goes; the error stream is read and dropped, so that a
  // chatty profile never blocks the shell.
  pty::CapturedRun run = pty::Capture(limited, **child, {.MaxStderr = 0});
  const bool timedOut = bool(limited.Err());
  cancel();
  if (run.Err || timedOut) return {};
  return parseLoginEnvironment(run.Stdout);
}

}  // namespace adk::sandbox::shell
