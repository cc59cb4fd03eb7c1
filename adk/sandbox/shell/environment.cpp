#include "adk/sandbox/shell/environment.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

extern char** environ;

namespace adk::sandbox::shell {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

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
  static const char* const parts[] = {"TOKEN",       "SECRET",     "PASSWORD",   "PASSWD",
                                      "API_KEY",     "APIKEY",     "ACCESS_KEY", "ACCESSKEY",
                                      "PRIVATE_KEY", "CREDENTIAL", "_SID",       "COOKIE"};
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

Environment BuildSandboxBashEnvironment(const Environment& base, const Environment& login,
                                        const SandboxBashEnvironmentOptions& o) {
  Environment env = mergeEnvironment(base.empty() ? ProcessEnvironment() : base, login);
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
  if (auto w = trim(o.WorkspaceDir); !w.empty() && w != "/") add.push_back("WORKSPACE_DIR=" + std::string(w));
  if (auto t = trim(o.TrashDir); !t.empty()) add.push_back("QUILLO_TRASH_DIR=" + std::string(t));
  if (auto a = trim(o.ImageEditAPIBase); !a.empty()) add.push_back("IMAGE_EDIT_API_BASE=" + std::string(a));
  if (o.NativeHostPort > 0) add.push_back("NATIVE_HOST_PORT=" + std::to_string(o.NativeHostPort));
  if (o.BrowserInAppPort > 0) add.push_back("BROWSER_IN_APP_PORT=" + std::to_string(o.BrowserInAppPort));
  if (!o.BrowserRunID.empty()) add.push_back("BROWSER_RUN_ID=" + o.BrowserRunID);
  if (!o.BrowserPluginMode.empty()) add.push_back("BROWSER_PLUGIN_MODE=" + o.BrowserPluginMode);
  if (!o.BrowserBrief.empty() || !o.BrowserPluginMode.empty())
    add.push_back("BROWSER_BRIEF=" + o.BrowserBrief);
  return mergeEnvironment(env, add);
}

}  // namespace adk::sandbox::shell
