// For the tests of what asks git about repositories: a shell executor's sandboxed road, faked, runs
// the git listing script with bash on the host (where the sandbox would run it), and what tests
// make repositories with.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <optional>
#include <string>

#include "adk/extagent/hostops/shell.h"
#include "base/fs.h"

namespace adk::extagent::testing {

// RunGitListing runs command with bash when it is the git listing script (GitListingScript) and
// gives what it printed; none for any other command.
inline std::optional<common::SandboxBashResult> RunGitListing(const std::string& command) {
  if (!command.starts_with("set -o pipefail\nm() {")) return std::nullopt;
  auto dir = base::fs::MakeTempDir("git-listing-");
  if (!dir) return common::SandboxBashResult{.Err = dir.error().Text()};
  const std::string script = base::fs::Join({*dir, "listing.sh"});
  common::SandboxBashResult out;
  if (auto err = base::fs::WriteFile(script, command)) {
    out.Err = err.Text();
  } else if (FILE* p = ::popen(("bash '" + script + "' 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.Output.append(buf, n);
    const int status = ::pclose(p);
    out.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  (void)base::fs::RemoveAll(*dir);
  return out;
}

// Git runs git with args in dir for a test's repository (a fixed author, no user configuration);
// the exit status.
inline int Git(const std::string& dir, const std::string& args) {
  const std::string cmd = "cd '" + dir + "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -c user.name=t "
                          "-c user.email=t@localhost " + args + " >/dev/null 2>&1";
  const int status = ::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace adk::extagent::testing
