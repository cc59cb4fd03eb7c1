// The set-id filter: a seccomp program that keeps a sandboxed command, and all it starts, from giving a
// file the set-user-id or set-group-id mode. The sandbox's mounts are nosuid only inside it: a
// program marked so in a writable root would run with its owner's rights for whoever starts it on
// the host (for a server run as root, a root shell for every local user). A chmod, or a create,
// that asks for either bit fails with EPERM; calls whose mode the filter cannot read (openat2, whose
// mode lies in memory, and io_uring, whose opens go past the system calls) do not exist for the
// command (ENOSYS), and programs take the older calls they fall back to. bwrap loads it (--seccomp)
// once the sandbox is made, for the command alone: bwrap's own set-up needs those calls.
#pragma once

#include <linux/filter.h>

#include "base/error.h"

namespace adk::sandbox::manager {

// SetIDFilter is the program, made once, or null on a machine whose calls it does not know (then
// nothing is filtered).
const sock_fprog* SetIDFilter();

// SetIDFilterFile is a new descriptor (close-on-exec, read from its start) of a file holding the
// program as bwrap reads it; -1 where there is no program. Each start takes a file of its own:
// bwrap reads it to its end.
base::Result<int> SetIDFilterFile();

}  // namespace adk::sandbox::manager
