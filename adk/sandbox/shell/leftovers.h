// What commands leave in the server's private temporary folder, and the start's sweep of what a
// process that has ended left there: each command's script folder ("quillo-bash-*"), each session's
// output folder ("bash-output-*"), the process manager's output files ("bash-output-*" in
// "bash-output") and the sandbox network proxy's socket ("sandbox-proxy-*.sock", which its server
// keeps to its end). Their names carry the owner name of the process that
// made them (base::PrivateTempOwner), so that the sweep removes only what belongs to a process
// whose owner lock is free: never a live server's, two servers sharing the folder included.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace adk::sandbox::shell {

inline constexpr std::string_view kScriptFolderPrefix = "quillo-bash-";
inline constexpr std::string_view kOutputFilePrefix = "bash-output-";

// CommandFolderPrefix is prefix, this process's owner name and "-"; prefix alone where the process
// has no owner name.
std::string CommandFolderPrefix(std::string_view prefix);

// SweepCommandLeftovers removes the script folders, output files and proxy sockets whose owner has
// ended, and returns how many; a missing private folder holds none. Names of earlier versions (no
// owner) stay.
base::Result<int> SweepCommandLeftovers();

}  // namespace adk::sandbox::shell
