// The git repositories in a confined command's reach that the session made or changed, for the card
// of what runs outside the sandbox (an approved or full-access command, a cell outside it): git run
// there reads their settings and runs the programs they name. The sandbox holds what git reads of
// the repositories that were there when the session began (adk::sandbox::policy::GitMetadata); a
// repository made since (git init in the workspace), a part that was missing then, a .git file
// pointed elsewhere or a link are the commands' to write. Every such repository of the writable
// roots is named on every later card of the session, wherever that command runs (see BashTool and
// ExecuteJupyterTool), with what git itself reports of it, asked of git in the sandbox: its whole
// configuration with origins and includes (but the system's and the user's own, and the entries
// git init writes), its hooks, and the same of its submodules, recursively. Nothing here reads
// git's files to guess what git would make of them.
//
// What the sandbox held of the roots' repositories when the session began is kept in a record of
// the session's (SaveHeldRepositories), so that a server started again knows it too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/sandbox_state.h"
#include "adk/extagent/hostops/shell.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::extagent::toolpack::shell {

// RepositoryFinding is one file of a repository and what of it git reads or runs.
struct RepositoryFinding {
  std::string File;  // absolute
  std::string What;  // e.g. "diff.external = ./x.sh", "钩子"
  friend bool operator==(const RepositoryFinding&, const RepositoryFinding&) = default;
};

// ChangedRepository is a repository the session made or may have changed: the folder git works in,
// its .git (a folder, a file naming the git folder, or a link), and what was seen of it without
// git (a link, where a .git file points, a walk cut short).
struct ChangedRepository {
  std::string Dir;
  std::string DotGit;  // empty: no repository, Notes alone (a walk cut short)
  std::vector<RepositoryFinding> Notes;
  bool Ask = true;     // git is asked of it (not of a link)
  friend bool operator==(const ChangedRepository&, const ChangedRepository&) = default;
};

// RepositoryWalkFolders is how many folders ChangedRepositories looks into at most.
inline constexpr size_t RepositoryWalkFolders = 20000;

// ChangedRepositories finds the repositories that the session made or changed within writes' roots
// (changed since writes.Since, but what writes.Kept says the sandbox held): the nearest above each
// of folders (where the command runs), every .git in the folders beneath them, then in the rest of
// the roots as far as walkFolders folders in all reach (links not followed); a .git file's git
// folder is examined wherever it lies. A walk of one of folders that runs out names that folder.
// Nothing when writes has no roots.
std::vector<ChangedRepository> ChangedRepositories(const common::ConfinedWrites& writes,
                                                   const std::vector<std::string>& folders = {},
                                                   size_t walkFolders = RepositoryWalkFolders);

// GitListingScript is the script that asks git, with the program git, of each repository to ask:
// its configuration (git config --list --show-origin --show-scope --includes -z), its hooks
// folder's files and, recursively, its submodules' configuration, each answer base64 on a line of
// its own between lines that mark it with nonce.
std::string GitListingScript(const std::vector<ChangedRepository>& repos, std::string_view git,
                             std::string_view nonce);

// FindingsFromListing reads what GitListingScript printed: for each repository its notes, then
// what git listed of it from its own files (the local and worktree scopes, but the entries git init
// writes) as "key = value" of the file git names, its hooks ("钩子") and its submodules' entries;
// a repository git could not read, or whose answer is missing, is named with why; one of which git
// lists nothing is named as made or changed.
std::vector<RepositoryFinding> FindingsFromListing(const std::vector<ChangedRepository>& repos,
                                                   std::string_view output, std::string_view nonce);

// AskedRepositoryFindings asks git of repos in the session's sandbox (shell's bash_exec_sandbox),
// with the system's git, and reads its answer (FindingsFromListing). Without a shell, or when the
// sandbox does not answer, each repository is named with why git was not asked.
std::vector<RepositoryFinding> AskedRepositoryFindings(const base::Context& ctx, common::ShellExecutor* shell,
                                                       const std::vector<ChangedRepository>& repos);

// KeptGitMetadataOf is what of each git folder is there now (see common::KeptGitMetadata), taken
// when the session starts from the git folders its sandbox holds (the policy's GitFolders).
std::vector<common::KeptGitMetadata> KeptGitMetadataOf(const std::vector<std::string>& gitFolders);

// RepositoryWarning is the card's text about findings (empty for none).
std::string RepositoryWarning(const std::vector<RepositoryFinding>& findings);

// WithRepositoryWarning is a card's brief with the warning on a line of its own.
std::string WithRepositoryWarning(std::string brief, const std::string& warning);

// HeldRepositoriesText is the record of kept, and ParseHeldRepositories reads one back (none for a
// text that is no such record: a damaged record holds nothing).
std::string HeldRepositoriesText(const std::vector<common::KeptGitMetadata>& kept);
std::optional<std::vector<common::KeptGitMetadata>> ParseHeldRepositories(std::string_view text);

// SaveHeldRepositories writes the record to path, whole or not at all. LoadHeldRepositories reads
// it as what another may have left there: a link, a file that is no plain file or one larger than
// a record is none; none also when there is no record.
base::Error SaveHeldRepositories(const std::string& path, const std::vector<common::KeptGitMetadata>& kept);
std::optional<std::vector<common::KeptGitMetadata>> LoadHeldRepositories(const std::string& path);

}  // namespace adk::extagent::toolpack::shell
