// The environment of shell commands and of the child processes the server starts for them: a base
// environment, the user's login environment over it, the fixed and conditional entries the
// scripts and tools of skills read, the application's own Python and Node runtimes (their caches,
// the combined CA bundle, PATH first), and the capture of the login environment itself.
//
// The rules are those of the desktop platform the entries were designed for: paths are used as
// they are (no shell form differs from them) and no Git TLS overlay is added.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/domain/path_uri.h"
#include "base/context.h"

namespace adk::sandbox::pty {
class ProgramPins;
}

namespace adk::sandbox::shell {

class CombinedCABundle;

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
  // Confined: the command runs in the sandbox; its environment is ConfinedEnvironment's.
  bool Confined = false;
  // ConfinedDir is the session's folder of what a confined command installs: with Confined set its
  // package tools are pointed there (confinedToolEnvironment).
  std::string ConfinedDir;
  bool SandboxAvailable = false;
  // CABundle builds the combined CA bundle of the Python runtime; null: the process's own.
  CombinedCABundle* CABundle = nullptr;
  // EnvironmentAllowlist names what a confined command inherits beside the fixed names
  // (IsInheritedVariable): the configuration's sandbox.environment_allowlist.
  std::vector<std::string> EnvironmentAllowlist;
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
// environmentHasKey: an entry with an '=' has that key, ignoring case.
bool environmentHasKey(const Environment& env, std::string_view key);
// prependEnvironmentPath puts the non-empty dirs, in order, before the value of the first PATH
// entry (any case) and merges PATH= with the result; duplicates are kept.
Environment prependEnvironmentPath(const Environment& env, const std::vector<std::string>& dirs);
// temporaryDirectoryOverlayFrom is TEMP, TMP and TMPDIR set to the first temporary path; nothing
// when there is none.
Environment temporaryDirectoryOverlayFrom(const std::vector<domain::PathURI>& tempPaths);

// confinedToolEnvironment points the package tools of a sandboxed process at dir, the session's
// confined folder, since the runtimes they would write are read-only in the sandbox: Python's user
// base (PYTHONUSERBASE=dir/python: pip installs there, Python imports from there), pip's cache
// (dir/pip-cache) and npm's (dir/npm-cache). PYTHONNOUSERSITE goes, or Python would not import
// what was installed. The caches, state and data of other programs go into the session's own /tmp
// (dir/tmp: XDG_CACHE_HOME, XDG_STATE_HOME, XDG_DATA_HOME, cargo's and Gradle's homes, and
// MPLCONFIGDIR, matplotlib's one folder of configuration and cache, which it would else make in
// ~/.config): the home's entries whose names begin with a dot are read-only where the home is a
// writable root, so that ordinary builds and installs still work there. XDG_CONFIG_HOME is left
// as it is: the programs' settings there (pip's index, git's) are still read. An empty dir leaves
// env as it is.
Environment confinedToolEnvironment(const Environment& env, std::string_view dir);

// Runtime folders of the application's own programs.
std::string runtimePathDir(std::string_view path);
std::string runtimePathBase(std::string_view path);
std::vector<std::string> executableRuntimeDir(std::string_view path);
std::vector<std::string> pythonRuntimeBinDirs(std::string_view interpreter);
// veloCliRuntimeBinDirs: the folder of an absolute path whose last element is "velocli".
std::vector<std::string> veloCliRuntimeBinDirs(std::string_view path);
// veloCliProxyPath: an absolute path whose last element is "quillo-velocli-proxy", else empty.
std::string veloCliProxyPath(std::string_view path);
// nodeRuntimeBinDirs: for an existing absolute Node folder, its existing bin folder, then itself.
std::vector<std::string> nodeRuntimeBinDirs(std::string_view nodePath);
// nodePackageCacheDir: ".npm-cache" of an existing absolute Node folder (it need not exist).
std::string nodePackageCacheDir(std::string_view nodePath);
// pythonPackageCacheDir: ".pip-cache" of the trimmed Python runtime root; empty without one.
std::string pythonPackageCacheDir(std::string_view runtimeRoot);

// ---- the login environment

// isEnvironmentEntry: an '=' after at least one character, and only ASCII letters, digits and
// '_' before it.
bool isEnvironmentEntry(std::string_view line);
// parseLoginEnvironment reads the output of `env`: a line that is no entry continues the value
// of the entry before it (a multi-line value); "_" is dropped. The line feed that ends the output
// adds nothing to the last value.
Environment parseLoginEnvironment(std::string_view text);
// executablePath is name (or "bash"): a path when it names an executable file, a bare name found
// in the system's program folders only (pty::LookSystemPath), never on the server's PATH; empty
// when not found.
std::string executablePath(std::string_view name);
// CommandShell is the shell the commands run in, for the setting of sandbox.bash_executable_path
// (empty: bash): pinned by pins (pty::ProgramPins; the process manager's, once for the server's
// life), or resolved now when none are given; a bare name in the system's program folders, never
// on the server's PATH, whose folders a sandboxed command may write. A setting that names nothing
// is given as it stands when it is a path (its start then fails), else as the system's /bin/bash.
std::string CommandShell(std::string_view setting, pty::ProgramPins* pins = nullptr);
// detectLoginShell: $SHELL unless it is a fish, else /bin/zsh when it exists, else the fallback.
std::string detectLoginShell(std::string_view fallbackShell);
// CaptureLoginEnvironment runs the login shell once ("-l -c env") with the server's environment,
// within 30 s; any failure gives nothing. It is the process manager's login capture.
Environment CaptureLoginEnvironment(const base::Context& ctx, const std::string& fallbackShell);

// IsCredentialVariable reports whether an environment key holds a credential: the server's own
// session and broker secrets, the configuration and key-service secrets, and any key whose name
// says it is a key, token, secret, password, credential or session id (in any case).
bool IsCredentialVariable(std::string_view key);
// WithoutCredentials drops the entries whose key is a credential variable.
Environment WithoutCredentials(const Environment& env);

// IsInheritedVariable reports whether a variable of the server's own (or the login shell's)
// environment passes into a confined command or worker: PATH, HOME, USER, LOGNAME, SHELL, LANG and
// the locale's names, TERM, TZ, TMPDIR, the proxy variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY,
// NO_PROXY, FTP_PROXY, either case), the names of allowlist (the configuration's
// sandbox.environment_allowlist), and what the server hands its commands itself through that
// environment (TMP_QU_UUID, the skills' session credential; QUILLO_VELO_BROKER_TOKEN and
// QUILLO_VELO_BROKER_PIPE, the velocli stand-in's way to the server's broker). Names compare
// exactly.
bool IsInheritedVariable(std::string_view key, const std::vector<std::string>& allowlist);
// IsTimeZone: value is what TZ holds for a time zone: a zone of the system's zone files (with or
// without its leading ":"), or a rule of offsets ("CET-1CEST,M3.5.0,M10.5.0/3"); anything else a TZ
// carries is some other value.
bool IsTimeZone(std::string_view value);
// HasURLCredential: the value holds a URL that carries a credential: its authority names a user
// ("scheme://user:pw@host"), or its query a parameter whose name says it is a token, key, secret,
// password, signature or the like ("https://h/?access_token=x").
bool HasURLCredential(std::string_view value);
// ConfinedEnvironment is an inherited environment as a confined command or worker gets it: the
// entries of IsInheritedVariable (with allowlist), without any whose value carries a URL credential
// (but the server's own three), a proxy's written without a scheme (user:pw@host:port) too, and
// without a TZ that holds no time zone.
Environment ConfinedEnvironment(const Environment& env, const std::vector<std::string>& allowlist);
// withoutURLCredentials drops every entry whose value carries a URL credential, but the server's
// own three of IsInheritedVariable.
Environment withoutURLCredentials(const Environment& env);

}  // namespace adk::sandbox::shell
