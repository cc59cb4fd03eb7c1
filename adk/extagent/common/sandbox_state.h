// What the host's sandbox does with the commands and cells of the "default" permission mode, as
// the tools and the model's environment read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace adk::extagent::common {

// SandboxState is what the host's sandbox does with the commands and cells of the "default" mode.
enum class SandboxState {
  Confined,     // they run confined to the session's roots
  Disabled,     // the configuration turned the sandbox off: they run directly
  Unavailable,  // the sandbox is on but cannot be set up: nothing runs until the user approves it
};

// SandboxDescription is what of the session's sandbox policy the model is told (made from the
// policy's own description, adk::sandbox::policy::Description; the default is the default policy's).
struct SandboxDescription {
  bool CredentialStoresHidden = true;  // the home's credential stores are hidden
  bool PrivateTmp = true;              // /tmp is the session's own
  bool StartupFilesReadOnly = false;   // the home lies in a writable root: its start-up files are read-only
  bool PathSocketsConfined = false;    // the kernel keeps path sockets to the folders commands may write
  bool DesktopHidden = true;           // the desktop session's folders and sockets are out of reach
  bool GitMetadataReadOnly = true;     // the roots' .git/config, hooks and info are read-only
  friend bool operator==(const SandboxDescription&, const SandboxDescription&) = default;
};

// KeptGitMetadata is a writable root's repository folder (<root>/.git) as the session found it at
// its start, with those of its config, hooks and info that were there: the sandbox holds each
// read-only where it is when a command starts, so while the folder is the same no confined command
// wrote them.
struct KeptGitMetadata {
  std::string GitDir;
  // The folder's identity: its device, inode and time of birth (an inode number is soon reused).
  uint64_t Device = 0, Inode = 0;
  int64_t BornSec = 0;
  uint32_t BornNsec = 0;
  std::vector<std::string> Parts;
  friend bool operator==(const KeptGitMetadata&, const KeptGitMetadata&) = default;
};

// ConfinedWrites are the folders the session's confined commands may write (the policy's writable
// roots) and the time from which they may have: what changed there since is theirs for all the
// server knows, hostile to what runs outside the sandbox (an approved or full-access command), but
// what Kept says the sandbox held.
struct ConfinedWrites {
  std::vector<std::string> Roots;
  std::chrono::system_clock::time_point Since;
  std::vector<KeptGitMetadata> Kept;
  friend bool operator==(const ConfinedWrites&, const ConfinedWrites&) = default;
};

// SeenFolder is one folder of the sandbox's own view of the host: what a confined command sees at
// Path is the host's Host (the session's /tmp is its own folder; a root below it is itself).
struct SeenFolder {
  std::string Path;
  std::string Host;
  friend bool operator==(const SeenFolder&, const SeenFolder&) = default;
};

// SandboxReport is the sandbox's state with the reason of an Unavailable one.
struct SandboxReport {
  SandboxState State = SandboxState::Disabled;
  std::string Reason;
  // ProxiedNetwork: confined commands have a network of their own and reach the network only
  // through the server's proxy (HTTP and HTTPS), as the Linux sandbox does where the kernel cannot
  // scope them in the host's network.
  bool ProxiedNetwork = false;
  // About is what the session's policy hides and keeps read-only.
  SandboxDescription About;
  // Writes are where the session's confined commands may write, also once a sandbox that confined
  // them stopped working (none: nothing is confined).
  ConfinedWrites Writes;
  // View is the sandbox's view of the host's paths where the session's policy gives one, parents
  // first, the last one holding a path making what is seen there (empty: the host's own paths).
  std::vector<SeenFolder> View;
};

}  // namespace adk::extagent::common
