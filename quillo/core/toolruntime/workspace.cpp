#include "quillo/core/toolruntime/workspace.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/config.h"
#include "quillo/core/toolruntime/profile.h"
#include "quillo/core/toolruntime/sandbox_config.h"
#include "quillo/internal/osdirs/osdirs.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runs {

namespace {

// plainName: a single path element that names a directory ("." and ".." do not).
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

std::string DefaultWorkspaceFolder() {
  auto docs = ::quillo::internal::osdirs::Documents();
  if (!docs) {
    rer_over::pkg::logs::WithFields({"err", docs.error()})
        ->Warn("resolve documents dir failed; no default workspace folder");
    return {};
  }
  if (base::TrimSpace(*docs).empty()) {
    rer_over::pkg::logs::Warn("documents dir is empty; no default workspace folder");
    return {};
  }
  return base::fs::Join({*docs, "quillo-perch"});
}

std::string WorkspaceFolderOf(const std::function<std::string()>& provider, const Config* cfg) {
  std::string v;
  if (provider) {
    v = std::string(base::TrimSpace(provider()));
  } else if (cfg) {
    v = std::string(base::TrimSpace(cfg->Sandbox.WorkspaceFolder));
  }
  if (v.starts_with("/")) return v;
  return DefaultWorkspaceFolder();
}

base::Result<std::string> CreateWorkspaceDir(std::string_view path) {
  auto abs = base::fs::Abs(path);
  if (!abs) return std::unexpected(base::Errorf("resolve workspace path: %w", abs.error()));
  if (auto err = base::fs::MkdirAll(*abs, 0755)) return std::unexpected(base::Errorf("create workspace %s: %w", *abs, err));
  auto real = ResolveExisting(*abs);
  if (!real) {
    rer_over::pkg::logs::WithFields({"workdir", *abs, "err", real.error()})
        ->Warn("resolve workspace real path failed; keeping original path");
    return *abs;
  }
  return *real;
}

base::Result<std::string> ResolveWorkspaceDir(std::string_view workdir, std::string_view dataDir,
                                              std::string_view workspaceFolder) {
  if (workdir.empty()) return CreateWorkspaceDir(base::fs::Join({dataDir, "workspace"}));
  auto made = CreateWorkspaceDir(workdir);
  if (made) return made;
  const base::Error& e = made.error();
  if (workspaceFolder.empty() || !workspaceFolder.starts_with("/")) {
    return std::unexpected(
        base::Join(e, base::New("task output folder must be an absolute path for workspace fallback")));
  }
  std::string name = base::fs::Base(base::fs::Clean(workdir));
  if (!plainName(name)) {
    return std::unexpected(base::Join(e, base::New("workspace has no usable directory name for fallback")));
  }
  std::string fallback = base::fs::Join({workspaceFolder, name});
  rer_over::pkg::logs::WithFields({"workdir", std::string(workdir), "fallback_workdir", fallback, "err", e})
      ->Warn("create configured workspace failed; falling back to same-name directory in task output folder");
  auto fb = CreateWorkspaceDir(fallback);
  if (fb) return fb;
  return std::unexpected(base::Join(e, base::Errorf("task output workspace fallback failed: %w", fb.error())));
}

std::vector<std::string> ToolRuntimeRoots(const Config* cfg) {
  if (!cfg) return {};
  std::vector<std::string> out;
  for (const auto& c : ToolRuntimeRootCandidates(cfg)) {
    std::string t(base::TrimSpace(c));
    if (t.empty()) continue;
    auto abs = base::fs::Abs(t);
    if (!abs) continue;
    auto st = base::fs::Stat(*abs);
    if (!st || !st->IsDir()) continue;
    out.push_back(*abs);
  }
  // What the velocli broker runs on the host is as much the server's as its runtimes are.
  if (cfg->VELOCLIBrokerRootRegistrar) {
    for (const auto& p : cfg->VELOCLIBrokerRootRegistrar->ReadOnlyPaths()) {
      auto st = base::fs::Stat(p);
      if (p.starts_with('/') && st && (st->IsDir() || S_ISREG(st->mode))) out.push_back(p);
    }
  }
  return out;
}

sessions::SessionRunConfig SessionRunConfigWithWorkdir(const sessions::SessionRunConfig& runConfig,
                                                       std::string_view workdir) {
  sessions::SessionRunConfig out = runConfig;
  out.WorkSpaceDir = std::string(workdir);
  if (!out.Project) return out;
  const std::string cleanWorkdir = base::fs::Clean(workdir);
  std::vector<sessions::SessionWorkspace> rebuilt;
  bool hadCWD = false;
  for (const auto& w : runConfig.Project->Workspaces) {
    if (w.CWD) {
      hadCWD = true;
      rebuilt.push_back({std::string(workdir), true});
    } else if (base::fs::Clean(w.Path) == cleanWorkdir) {
      continue;
    } else {
      rebuilt.push_back(w);
    }
  }
  if (!hadCWD) rebuilt.push_back({std::string(workdir), true});
  out.Project->Workspaces = std::move(rebuilt);
  return out;
}

}  // namespace quillo::core::runs
