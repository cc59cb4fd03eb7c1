// The caller check: velocli serves only callers that run under the maker's own assistant
// application. Before the command line is read, verify_parent_or_exit walks the chain of parent
// processes from velocli's parent up to the system's first process and requires its shape: the
// system launcher on top, directly below it the assistant application ("veloparley",
// "veloparleyv7" or "Velo Quillo") signed by the maker, and below that only programs signed by the
// maker or the system shell. Otherwise it writes why on standard error and ends the process with
// status 1. Nothing skips the check.
//
// On Linux a process's parent, session and user come from /proc/<pid>/stat and the owner of
// /proc/<pid>, its executable from /proc/<pid>/exe, and "signed by the maker" means that the
// executable lies in the trusted folder (the build setting VELOCLI_TRUSTED_DIR, which stands for the
// maker's identity); no tool is run. The system launcher of the rule is, on a Linux desktop, where
// the user's session begins: the walk ends at process 1 (its path is never read), at the first
// process of another user (the system's service manager, a display manager, a login daemon: their
// /proc entry is not the user's, which is also how a process that gave up its privileges without a
// new program shows), or at a session leader that is neither the system's bash nor a trusted
// program (the user's service manager, a desktop session or terminal that started its own
// session). That entry is the top and passes; the assistant directly below it passes as the rule's
// second entry does. A trusted program or bash that leads a session of its own (the assistant run
// as a service, a command's shell on a pseudo-terminal) is a link of the chain, not its end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velocli::parentverify {

// verify_parent_or_exit returns when the chain is accepted and otherwise does not return.
void verify_parent_or_exit();

// The Linux layer.
// get_parent_of is a process's parent; none when it cannot be read or is 0 (no parent in view).
std::optional<uint32_t> get_parent_of(uint32_t pid);
// leads_session: the process is the leader of its session (its session id is its process id).
bool leads_session(uint32_t pid);
// owner_of is the user that owns the process's /proc entry: its effective user, or root for a
// process whose credentials changed without a new program (the kernel then hides it from its
// user); none when the process is gone.
std::optional<uint32_t> owner_of(uint32_t pid);
// proc_pidpath is the path of a process's executable (invalid UTF-8 replaced); none when unreadable.
std::optional<std::string> proc_pidpath(uint32_t pid);
// is_orvane_signed: the executable, its links resolved, lies inside the trusted folder.
bool is_orvane_signed(const std::string& path);
// is_system_shell: the path is the system's bash (/usr/bin/bash or /bin/bash).
bool is_system_shell(const std::string& path);
// TrustedDir is the build's trusted folder.
const char* TrustedDir();

namespace internal {

// ChainEntry is one process of the chain: index 0 is velocli's parent, the last the top. A
// boundary is where the user's session begins (process 1, another user's process, a session
// leader): it stands for the system launcher, and its path is empty unless it was read.
struct ChainEntry {
  uint32_t pid = 0;
  std::string path;
  bool boundary = false;
};

// Processes answer what the walk asks about processes. user is velocli's own (effective) user;
// owner_of and leads_session may be empty, for a process table without users and sessions.
struct Processes {
  std::function<std::optional<uint32_t>(uint32_t)> parent_of;
  std::function<std::optional<std::string>(uint32_t)> path_of;
  std::function<std::optional<uint32_t>(uint32_t)> owner_of;
  std::function<bool(uint32_t)> leads_session;
  uint32_t user = 0;
};
// Signer answers whether an executable is the maker's, and whether it is the system shell.
struct Signer {
  std::function<bool(const std::string&)> is_signed;
  std::function<bool(const std::string&)> is_shell;
};

// Walk builds the chain from self's parent up, to the user's session boundary or to a process whose
// parent cannot be read; the refusal's message (A, B or C) when it cannot. Whether a session
// leader ends the walk is the signer's to say (a trusted program or bash goes on).
struct WalkResult {
  std::vector<ChainEntry> chain;
  std::optional<std::string> refusal;
};
WalkResult Walk(uint32_t self, const Processes& procs, const Signer& signer);
// Check applies the rule to a chain; the refusal's message (D, E, F or G), none when accepted.
std::optional<std::string> Check(const std::vector<ChainEntry>& chain, const Signer& signer);
// Verify is Walk, then Check; none when accepted.
std::optional<std::string> Verify(uint32_t self, const Processes& procs, const Signer& signer);

}  // namespace internal

}  // namespace velocli::parentverify
