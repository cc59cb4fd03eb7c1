// Landlock, the kernel's unprivileged access control, as the Linux sandbox uses it:
//   - the scopes that keep a process and everything it starts from reaching abstract UNIX sockets
//     and signalling processes outside its own domain. The sandbox shares the host's network
//     namespace when the network is open, and with it the abstract socket namespace, where a
//     desktop's session bus or display may listen; the scopes close that without taking the
//     network away.
//   - where the kernel offers it, the right to reach path UNIX sockets, kept to the places a
//     sandbox may write (quillo-sandbox-start enforces it inside the sandbox, once bubblewrap has
//     made it: a ruleset that handles a file-system right forbids the mounts bubblewrap makes).
// The kernel's values are in kernel.h.
#pragma once

#include <string>
#include <vector>

#include "adk/sandbox/landlock/kernel.h"
#include "base/error.h"

namespace adk::sandbox::landlock {

// ABI is the Landlock ABI version of the running kernel, asked once; 0 when Landlock is absent
// or turned off.
int ABI();

// ScopesAvailable: the kernel offers the scopes (ABI 6 or later).
bool ScopesAvailable();

// ScopedRuleset makes a ruleset that handles no file-system or network access and scopes abstract
// UNIX sockets and signals; the caller owns the descriptor (close-on-exec). A child enforces it on
// itself before it runs its program (see pty::SpawnRequest::LandlockRuleset).
base::Result<int> ScopedRuleset();

// PathSocketsAvailable: the kernel can keep path UNIX sockets out of reach (it takes a ruleset
// that handles AccessFSResolveUnix), asked once.
bool PathSocketsAvailable();

// PathSocketRulesetFor is PathSocketRuleset of places; the caller owns the descriptor. The error
// names the place that failed.
base::Result<int> PathSocketRulesetFor(const std::vector<std::string>& places);

}  // namespace adk::sandbox::landlock
