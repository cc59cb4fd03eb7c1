// Landlock, the kernel's unprivileged access control, as the Linux sandbox uses it: the scopes that
// keep a process and everything it starts from reaching abstract UNIX sockets and signalling
// processes outside its own domain. The sandbox shares the host's network namespace when the
// network is open, and with it the abstract socket namespace, where a desktop's session bus or
// display may listen; the scopes close that without taking the network away.
//
// The system headers of older distributions lack the scope members and flags, so the few kernel
// values used here are declared below; they are part of the kernel's stable interface.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace adk::sandbox::landlock {

// ScopeAbstractUnixSocket and ScopeSignal are the kernel's scope flags (Landlock ABI 6).
inline constexpr uint64_t ScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr uint64_t ScopeSignal = 1ULL << 1;
// ScopesABI is the first Landlock ABI version that offers the scopes.
inline constexpr int ScopesABI = 6;

// ABI is the Landlock ABI version of the running kernel, asked once; 0 when Landlock is absent
// or turned off.
int ABI();

// ScopesAvailable: the kernel offers the scopes (ABI 6 or later).
bool ScopesAvailable();

// ScopedRuleset makes a ruleset that handles no file-system or network access and scopes abstract
// UNIX sockets and signals; the caller owns the descriptor (close-on-exec). A child enforces it on
// itself before it runs its program (see pty::SpawnRequest::LandlockRuleset).
base::Result<int> ScopedRuleset();

}  // namespace adk::sandbox::landlock
