#include "quillo/core/toolruntime/sandbox_config.h"

#include <algorithm>
#include <cstdlib>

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

// sessionFolderName: the session id when it is one plain path element of safe characters, else
// the hexadecimal SHA-256 of it.
std::string sessionFolderName(std::string_view id) {
  const bool plain = id.size() <= 128 && id != "." && id != ".." &&
                     std::all_of(id.begin(), id.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '_' || c == '.';
                     });
  if (plain) return std::string(id);
  return rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA256(id));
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
  return base::fs::Join({SandboxDataDirFor(dataDir), "sessions", sessionFolderName(sessionID)});
}

std::string HeldRepositoriesRecord(std::string_view dataDir, std::string_view sessionID) {
  if (base::TrimSpace(dataDir).empty() || sessionID.empty()) return {};
  return base::fs::Join({SandboxDataDirFor(dataDir), "held", sessionFolderName(sessionID) + ".json"});
}

SandboxRuntimeConfig SandboxRuntimeConfigFor(const Config* cfg, std::string_view dataDir) {
  SandboxRuntimeConfig out;
  out.SandboxDataDir = SandboxDataDirFor(dataDir);
  out.ReadRoots = NormalizeManagedRoots(ToolRuntimeRootCandidates(cfg));
  out.ManagedReadRootBlacklist = {base::fs::Clean(base::fs::Join({out.SandboxDataDir, ".sandbox-secrets"}))};
  if (cfg) out.LinuxSandboxExecutable = std::string(base::TrimSpace(cfg->Sandbox.LinuxSandboxExecutablePath));
  rer_over::pkg::logs::WithFields({"sandbox_data_dir", out.SandboxDataDir, "read_roots", out.ReadRoots, "write_roots",
                                   out.WriteRoots, "warm_write_roots", out.WarmWriteRoots,
                                   "managed_read_root_blacklist", out.ManagedReadRootBlacklist,
                                   "linux_sandbox_executable", out.LinuxSandboxExecutable})
      ->Debug("sandbox runtime config resolved");
  return out;
}

}  // namespace quillo::core::runs
