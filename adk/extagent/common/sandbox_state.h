// What the host's sandbox does with the commands and cells of the "default" permission mode, as
// the tools and the model's environment read it.
#pragma once

#include <string>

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
  friend bool operator==(const SandboxDescription&, const SandboxDescription&) = default;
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
};

}  // namespace adk::extagent::common
