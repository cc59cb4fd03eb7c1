// What the git repositories in a confined command's reach hold, made or changed while the session
// ran, that git run outside the sandbox would run: the entries of a repository's configuration that
// name a program (a filter or diff driver, diff.external, a textconv, gpg.program,
// core.sshCommand, an alias with "!", an included file, ...), its hooks, and the attributes of its
// info folder that choose drivers. A repository made inside the sandbox (git init in the
// workspace) has them writable by the command that made it; the card of every later command that
// runs outside the sandbox in it names them (see BashTool), and so does the approval a Python cell
// run outside the sandbox waits on (see ExecuteJupyterTool).
//
// Nothing here runs git: the files are read as they are, none followed through a link, each as
// what a confined command may have left (a link, a pipe or a huge file is named, not read).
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
#include "base/error.h"

namespace adk::extagent::toolpack::shell {

// RepositoryFinding is one file of a repository and what in it makes git run a program.
struct RepositoryFinding {
  std::string File;  // absolute
  std::string What;  // e.g. "diff.external = ./x.sh", "钩子"
  friend bool operator==(const RepositoryFinding&, const RepositoryFinding&) = default;
};

// GitConfigPrograms lists, as "name = value" (the name's section and key in lower case, its
// subsection as written), the entries of a git configuration's text that make git run a program
// or read another configuration file.
std::vector<std::string> GitConfigPrograms(std::string_view text);

// ChangedRepositoryFindings looks for the repository of each folder (the folder or the nearest
// one above it that holds .git, within writes' roots) and lists what its files changed since
// writes.Since hold that makes git run a program, but what writes.Kept says the sandbox held.
// Nothing when writes has no roots.
std::vector<RepositoryFinding> ChangedRepositoryFindings(const common::ConfinedWrites& writes,
                                                         const std::vector<std::string>& folders);

// RepositoryWalkFolders is how many folders ChangedRepositoryFindingsBelow looks into at most.
inline constexpr size_t RepositoryWalkFolders = 20000;

// ChangedRepositoryFindingsBelow is ChangedRepositoryFindings of each folder and of every
// repository in the folders beneath it (links not followed), for a program whose git calls cannot
// be read from its text (a Python cell). A folder whose walk stops at walkFolders folders is named
// itself: what lies unseen below it may have been planted.
std::vector<RepositoryFinding> ChangedRepositoryFindingsBelow(const common::ConfinedWrites& writes,
                                                              const std::vector<std::string>& folders,
                                                              size_t walkFolders = RepositoryWalkFolders);

// KeptGitMetadataOf is what of each root's repository folder is there now (see
// common::KeptGitMetadata), taken when the session starts.
std::vector<common::KeptGitMetadata> KeptGitMetadataOf(const std::vector<std::string>& roots);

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
