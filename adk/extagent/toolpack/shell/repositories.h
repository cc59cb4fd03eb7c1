// What the git repositories in a confined command's reach hold, made or changed while the session
// ran, that git run outside the sandbox would run: the entries of a repository's configuration that
// name a program (a filter or diff driver, diff.external, a textconv, gpg.program,
// core.sshCommand, an alias with "!", an included file, ...), its hooks, and the attributes of its
// info folder that choose drivers. A repository made inside the sandbox (git init in the
// workspace) has them writable by the command that made it; the card of every later command that
// runs outside the sandbox in it names them (see BashTool).
//
// Nothing here runs git: the files are read as they are, none followed through a link, each as
// what a confined command may have left (a link, a pipe or a huge file is named, not read).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/sandbox_state.h"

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

// KeptGitMetadataOf is what of each root's repository folder is there now (see
// common::KeptGitMetadata), taken when the session starts.
std::vector<common::KeptGitMetadata> KeptGitMetadataOf(const std::vector<std::string>& roots);

// RepositoryWarning is the card's text about findings (empty for none).
std::string RepositoryWarning(const std::vector<RepositoryFinding>& findings);

}  // namespace adk::extagent::toolpack::shell
