// The environment of sandboxed shell commands and of the child processes the server starts for
// them: a base environment, the login environment over it, and the fixed and conditional entries
// the sandbox's scripts and tools read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace adk::sandbox::shell {

// An environment is an ordered list of "KEY=value" entries.
using Environment = std::vector<std::string>;

struct SandboxBashEnvironmentOptions {
  std::string VeloSid;
  std::string SkillsDir;
  std::string PythonExecutablePath;
  std::string PythonRuntimeRoot;
  std::string NodePath;
  std::string PapyraCliPath;
  std::string VeloCliPath;
  std::string BrowserExecutablePath;
  std::string PapyraCliAppID;
  std::string SessionID;
  std::string GroupID;
  std::string WorkspaceDir;
  int64_t NativeHostPort = 0;
  int64_t BrowserInAppPort = 0;
  std::string BrowserRunID;
  std::string BrowserBrief;
  std::string BrowserPluginMode;
  std::string CCRegion;
  std::string ImageEditAPIBase;
  std::string TrashDir;
  bool Confined = false;
  bool SandboxAvailable = false;
};

// ProcessEnvironment is the server's own environment.
Environment ProcessEnvironment();

// BuildSandboxBashEnvironment: base (the server's own environment when empty), the login
// environment merged over it, then the fixed entries and the conditional ones of opts.
Environment BuildSandboxBashEnvironment(const Environment& base, const Environment& login,
                                        const SandboxBashEnvironmentOptions& opts);

// mergeEnvironment: each key keeps the place where it first appears and the last value seen.
Environment mergeEnvironment(const Environment& base, const Environment& overlay);
// withoutEnvironmentKey drops every entry whose key equals key ignoring case.
Environment withoutEnvironmentKey(const Environment& env, std::string_view key);
// withoutBashEnv is env (the server's own environment when empty) without any BASH_ENV entry,
// whatever its case: a non-interactive shell would run the file it names before the command.
Environment withoutBashEnv(const Environment& env);
// environmentKey is the text before the first '=', or the whole entry.
std::string_view environmentKey(std::string_view entry);

// IsCredentialVariable reports whether an environment key holds a credential: the server's own
// session and broker secrets, the configuration and key-service secrets, and any key whose name
// says it is a token, secret, password, API key or session id.
bool IsCredentialVariable(std::string_view key);
// WithoutCredentials drops the entries whose key is a credential variable.
Environment WithoutCredentials(const Environment& env);

}  // namespace adk::sandbox::shell
