// The caller check: velocli serves only callers that run under the maker's own assistant
// application. Before the command line is read, verify_parent_or_exit walks the chain of parent
// processes from velocli's parent up to the system's first process and requires its shape: the
// system launcher on top, directly below it the assistant application ("veloparley",
// "veloparleyv7" or "Velo Quillo") signed by the maker, and below that only programs signed by the
// maker or the system shell. Otherwise it writes why on standard error and ends the process with
// status 1. Nothing skips the check.
//
// On Linux a process's parent and executable come from /proc/<pid>/stat and /proc/<pid>/exe, and
// "signed by the maker" means that the executable lies in the trusted folder (the build setting
// VELOCLI_TRUSTED_DIR, which stands for the maker's identity); no tool is run.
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
// proc_pidpath is the path of a process's executable (invalid UTF-8 replaced); none when unreadable.
std::optional<std::string> proc_pidpath(uint32_t pid);
// is_orvane_signed: the executable, its links resolved, lies inside the trusted folder.
bool is_orvane_signed(const std::string& path);
// is_system_shell: the path is the system's bash (/usr/bin/bash or /bin/bash).
bool is_system_shell(const std::string& path);
// TrustedDir is the build's trusted folder.
const char* TrustedDir();

namespace internal {

// ChainEntry is one process of the chain: index 0 is velocli's parent, the last the top.
struct ChainEntry {
  uint32_t pid = 0;
  std::string path;
};

// Processes answer what the walk asks about processes.
struct Processes {
  std::function<std::optional<uint32_t>(uint32_t)> parent_of;
  std::function<std::optional<std::string>(uint32_t)> path_of;
};
// Signer answers whether an executable is the maker's, and whether it is the system shell.
struct Signer {
  std::function<bool(const std::string&)> is_signed;
  std::function<bool(const std::string&)> is_shell;
};

// Walk builds the chain from self's parent up (to process 1, or to a process whose parent cannot be
// read); the refusal's message (A, B or C) when it cannot.
struct WalkResult {
  std::vector<ChainEntry> chain;
  std::optional<std::string> refusal;
};
WalkResult Walk(uint32_t self, const Processes& procs);
// Check applies the rule to a chain; the refusal's message (D, E, F or G), none when accepted.
std::optional<std::string> Check(const std::vector<ChainEntry>& chain, const Signer& signer);
// Verify is Walk, then Check; none when accepted.
std::optional<std::string> Verify(uint32_t self, const Processes& procs, const Signer& signer);

}  // namespace internal

}  // namespace velocli::parentverify
