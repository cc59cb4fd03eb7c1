// The holder of a job claim: the process that took it, written so that a later process can tell
// whether that process is still there. A holder names its machine, the machine's boot, its pid
// namespace, its pid and its start time (clock ticks after boot): a pid that a later process
// reuses is not taken for the holder, and a holder this process cannot see (another machine or
// another pid namespace sharing the data folder) is never judged gone.
//
//   std::string me = SelfHolder();            // "4711:123456:4026531836:<boot id>:<machine id>"
//   if (CheckHolder(stored) == HolderState::Gone) { /* release the claim */ }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::memory {

// SelfHolder is this process's holder text, made once; empty where /proc does not tell it (claims
// then record no holder and wait for their lease, as before).
const std::string& SelfHolder();

// HolderOf is the holder text of a running process of this machine; none when it has ended.
std::optional<std::string> HolderOf(int64_t pid);

enum class HolderState {
  Alive,    // the holder runs (this process included)
  Gone,     // it ended: its pid is free, taken by another process, a zombie, or the machine rebooted
  Unknown,  // not a holder text, or a process this process cannot see
};
HolderState CheckHolder(std::string_view holder);

// HolderPid is the pid a holder text names; 0 for a text that is not one.
int64_t HolderPid(std::string_view holder);

}  // namespace quillo::memory
