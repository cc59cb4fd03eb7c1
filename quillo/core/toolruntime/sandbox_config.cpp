#include "quillo/core/toolruntime/sandbox_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/config.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runs {

namespace {

std::string absCleanOr(const std::string& p, const std::string& fallback) {
  auto abs = base::fs::Abs(p);
  return abs ? base::fs::Clean(*abs) : fallback;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::vector<std::string> speechToTextFFmpegCacheBases() {
  std::string dir(base::TrimSpace(envValue("XDG_CACHE_HOME")));
  if (dir.empty()) {
    auto home = base::fs::UserHomeDir();
    if (!home || base::TrimSpace(*home).empty()) return {};
    dir = base::fs::Join({*home, ".cache"});
  }
  return {dir};
}

// sessionNameKeyFile holds the key that names the sessions' folders of a sandbox data folder: in
// its secrets folder, which no sandbox sees and no road reads.
std::string sessionNameKeyFile(const std::string& sandboxDataDir) {
  return base::fs::Join({sandboxDataDir, ".sandbox-secrets", "session-folders.key"});
}

// readKey reads the key file as what another may have left there: a plain file of the key's size.
std::optional<std::string> readKey(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string key(64, '\0');
  const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(key.size()) &&
                     ::read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  if (!plain) return std::nullopt;
  return key;
}

// sessionNameKey is the key of a sandbox data folder, made once (random, kept 0600) and read once a
// process; none when it can be neither read nor made (the folder cannot be written). Kept for the
// process by data folder, as a fact of that folder: the key is linked into place once and never
// replaced, so every part of every server reads the same, and a part that kept its own copy would
// only read it again.
std::optional<std::string> sessionNameKey(const std::string& sandboxDataDir) {
  static std::mutex mu;
  static auto* keys = new std::map<std::string, std::string>();  // never destroyed: read to the end
  std::lock_guard l(mu);
  if (auto it = keys->find(sandboxDataDir); it != keys->end()) return it->second;
  const std::string file = sessionNameKeyFile(sandboxDataDir);
  auto key = readKey(file);
  if (!key && !base::fs::Lstat(file) && !base::fs::MkdirAll(base::fs::Dir(file), base::fs::kPrivateDirMode)) {
    // Made beside and linked into place: another server making its own at once keeps the first.
    if (auto fresh = rer_over::pkg::encrypt::RandomBytes(32)) {
      const std::string made = file + ".new-" + std::to_string(::getpid());
      const std::string text = rer_over::pkg::encrypt::HexEncode(*fresh);
      if (!base::fs::WriteFile(made, text, base::fs::kSecretFileMode)) (void)::link(made.c_str(), file.c_str());
      (void)::unlink(made.c_str());
      key = readKey(file);
    }
  }
  if (!key) return std::nullopt;
  keys->emplace(sandboxDataDir, *key);
  return key;
}

// sessionFolderName names a session's folders of the sandbox data folder: the hexadecimal
// HMAC-SHA-256 of its id under the folder's key, so that a command of one session, which learns
// other sessions' ids easily (they follow one another), cannot name another's folder. Without a
// key (a folder that cannot be written) it is the SHA-256 of the id.
std::string sessionFolderName(const std::string& sandboxDataDir, std::string_view id) {
  namespace encrypt = rer_over::pkg::encrypt;
  auto key = sessionNameKey(sandboxDataDir);
  return encrypt::HexEncode(key ? encrypt::HMACSHA256(*key, id) : encrypt::SHA256(id));
}

}  // namespace

std::string GitBashRuntimeRoot(std::string_view bashPath) {
  std::string dir = base::fs::Dir(bashPath);
  if (base::EqualFold(base::fs::Base(dir), "bin")) return base::fs::Dir(dir);
  return dir;
}

std::vector<std::string> SpeechToTextFFmpegCacheRoots() {
  std::vector<std::string> out;
  for (const auto& b : speechToTextFFmpegCacheBases()) {
    std::string joined = base::fs::Join({b, "quillo", "ffmpeg"});
    std::string root = absCleanOr(joined, joined);
    if (auto err = base::fs::MkdirAll(root, 0755)) {
      rer_over::pkg::logs::WithFields({"root", root, "err", err.Text()})
          ->Warn("speech-to-text ffmpeg cache root creation failed");
      continue;
    }
    if (std::find(out.begin(), out.end(), root) == out.end()) out.push_back(root);
  }
  return out;
}

std::vector<std::string> ToolRuntimeRootCandidates(const Config* cfg) {
  if (!cfg) return {};
  std::vector<std::string> out;
  std::string bash(base::TrimSpace(cfg->Sandbox.BashExecutablePath));
  std::string python(base::TrimSpace(cfg->Sandbox.PythonExecutablePath));
  std::string pythonRoot(base::TrimSpace(cfg->Sandbox.PythonRuntimeRoot));
  std::string node(base::TrimSpace(cfg->Sandbox.NodePath));
  if (!bash.empty()) out.push_back(GitBashRuntimeRoot(bash));
  if (!python.empty() && !pythonRoot.empty()) out.push_back(pythonRoot);
  if (node.starts_with("/")) out.push_back(node);
  for (auto& r : SpeechToTextFFmpegCacheRoots()) out.push_back(std::move(r));
  return out;
}

std::vector<std::string> NormalizeManagedRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    std::string t(base::TrimSpace(r));
    if (t.empty()) continue;
    std::string n = absCleanOr(t, t);
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

std::string SandboxDataDirFor(std::string_view dataDir) {
  std::string dir(base::TrimSpace(dataDir));
  if (dir.empty()) dir = DefaultDataDir();
  dir = base::fs::Clean(dir);
  dir = base::fs::Clean(absCleanOr(dir, dir));
  return base::fs::Clean(base::fs::Join({dir, "sandbox-runtime"}));
}

std::string ConfinedSessionDir(std::string_view dataDir, std::string_view sessionID) {
  if (base::TrimSpace(dataDir).empty() || sessionID.empty()) return {};
  const std::string dir = SandboxDataDirFor(dataDir);
  return base::fs::Join({dir, "sessions", sessionFolderName(dir, sessionID)});
}

std::string HeldRepositoriesRecord(std::string_view dataDir, std::string_view sessionID) {
  if (base::TrimSpace(dataDir).empty() || sessionID.empty()) return {};
  const std::string dir = SandboxDataDirFor(dataDir);
  return base::fs::Join({dir, "held", sessionFolderName(dir, sessionID) + ".json"});
}

std::string SharedFilesDir(std::string_view dataDir, std::string_view sessionID) {
  if (base::TrimSpace(dataDir).empty() || sessionID.empty()) return {};
  const std::string dir = SandboxDataDirFor(dataDir);
  return base::fs::Join({dir, "shared", sessionFolderName(dir, sessionID)});
}

SandboxRuntimeConfig SandboxRuntimeConfigFor(const Config* cfg, std::string_view dataDir) {
  SandboxRuntimeConfig out;
  out.SandboxDataDir = SandboxDataDirFor(dataDir);
  out.ReadRoots = NormalizeManagedRoots(ToolRuntimeRootCandidates(cfg));
  out.ManagedReadRootBlacklist = {base::fs::Clean(base::fs::Join({out.SandboxDataDir, ".sandbox-secrets"}))};
  if (cfg) {
    out.LinuxSandboxExecutable = std::string(base::TrimSpace(cfg->Sandbox.LinuxSandboxExecutablePath));
    out.NamespaceNetwork = cfg->Sandbox.LinuxNetworkNamespace;
  }
  rer_over::pkg::logs::WithFields({"sandbox_data_dir", out.SandboxDataDir, "read_roots", out.ReadRoots, "write_roots",
                                   out.WriteRoots, "warm_write_roots", out.WarmWriteRoots,
                                   "managed_read_root_blacklist", out.ManagedReadRootBlacklist,
                                   "linux_sandbox_executable", out.LinuxSandboxExecutable})
      ->Debug("sandbox runtime config resolved");
  return out;
}

}  // namespace quillo::core::runs
