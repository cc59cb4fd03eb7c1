// Where a session works: its runtime configuration, the working directory with its fallback into
// the client's task-output folder, and the run configuration pointed at that directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quillo/core/sessions/run_config.h"

namespace quillo::core {
struct Config;
}

namespace quillo::core::runs {

// sessionRuntimeConfig is what a session's tool runtime is built for; a change of any field
// (also of the order of a list) rebuilds the runtime.
struct sessionRuntimeConfig {
  std::string workdir;
  std::string workspaceFolder;
  std::vector<std::string> workspaceRoots;
  std::vector<std::string> readRoots;
  // toolRoots are the existing folders of the tool runtimes and dataDir the server's data folder:
  // what the server and unconfined processes run and load, which sandboxed commands only read.
  std::vector<std::string> toolRoots;
  std::string dataDir;
  // confinedDir is the session's folder of what its confined commands install (ConfinedSessionDir);
  // empty: none.
  std::string confinedDir;
  // shownCredentialStores are the credential stores of the home the sandbox shows (the setting
  // sandbox.shown_credential_stores: names of adk::sandbox::policy::DefaultCredentialStores).
  std::vector<std::string> shownCredentialStores;
  // hiddenCredentialStores are more stores it hides (sandbox.hidden_credential_stores), and
  // writableHomeEntries the home's entries it leaves writable where the home is a writable root
  // (sandbox.writable_home_entries).
  std::vector<std::string> hiddenCredentialStores;
  std::vector<std::string> writableHomeEntries;
  bool equal(const sessionRuntimeConfig& o) const {
    return workdir == o.workdir && workspaceRoots == o.workspaceRoots && confinedDir == o.confinedDir &&
           equalButOwnFolders(o);
  }
  // equalButOwnFolders compares all but the session's own folders (workdir, workspaceRoots and
  // confinedDir): what every session of one server configuration has alike.
  bool equalButOwnFolders(const sessionRuntimeConfig& o) const {
    return workspaceFolder == o.workspaceFolder && readRoots == o.readRoots && toolRoots == o.toolRoots &&
           dataDir == o.dataDir && shownCredentialStores == o.shownCredentialStores &&
           hiddenCredentialStores == o.hiddenCredentialStores && writableHomeEntries == o.writableHomeEntries;
  }
};

// DefaultWorkspaceFolder is ~/Documents/quillo-perch, or empty when the Documents directory is unknown.
std::string DefaultWorkspaceFolder();

// WorkspaceFolderOf is the task-output folder: the provider's answer (when there is a provider)
// or the configured one, trimmed; anything but an absolute path gives DefaultWorkspaceFolder.
std::string WorkspaceFolderOf(const std::function<std::string()>& provider, const Config* cfg);

// CreateWorkspaceDir makes path absolute, creates it (0755) and returns its real path (the absolute
// path when that cannot be resolved).
base::Result<std::string> CreateWorkspaceDir(std::string_view path);

// ResolveWorkspaceDir creates the working directory: <dataDir>/workspace for an empty workdir;
// a workdir that cannot be created falls back to <workspaceFolder>/<its last element>.
base::Result<std::string> ResolveWorkspaceDir(std::string_view workdir, std::string_view dataDir,
                                              std::string_view workspaceFolder);

// ToolRuntimeRoots are the existing directories among the tool-runtime root candidates, in order,
// then what the velocli broker runs on the host (its files and folders).
std::vector<std::string> ToolRuntimeRoots(const Config* cfg);

// SessionRunConfigWithWorkdir copies runConfig pointed at workdir: WorkSpaceDir and the project's
// current-directory workspace entry.
sessions::SessionRunConfig SessionRunConfigWithWorkdir(const sessions::SessionRunConfig& runConfig,
                                                       std::string_view workdir);

}  // namespace quillo::core::runs
