// The holder of a job claim: the process that took it, written so that a later process can tell
// whether that process is still there.
//
// A store's holder is a lock: the live holder keeps a file of the data folder's holder folder
// locked (an advisory lock, which holds across processes, pid namespaces and user namespaces, and
// goes with its process however it ends). Whoever can take that lock, or finds the file gone,
// knows the holder has ended: at once, in every namespace, whatever pid the holder had or whoever
// has that pid now.
//
//   auto lock = HolderLock::Take(HolderLockDir(dbPath));    // "lock:4711:<32 hex digits>"
//   if (CheckHolder(stored, HolderLockDir(dbPath)) == HolderState::Gone) { /* release the claim */ }
//
// Where no lock can be kept (a folder that cannot be written), and in claims of earlier versions,
// the holder names its machine, the machine's boot, its pid namespace, its pid and its start time
// (clock ticks after boot): a pid that a later process reuses is not taken for the holder, and a
// holder this process cannot see (another machine or another pid namespace) is never judged gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/owner_lock.h"

namespace quillo::memory {

// SelfHolder is this process's holder text, made once; empty where /proc does not tell it (claims
// then record no holder and wait for their lease, as before).
const std::string& SelfHolder();

// HolderOf is the holder text of a running process of this machine; none when it has ended.
std::optional<std::string> HolderOf(int64_t pid);

enum class HolderState {
  Alive,    // the holder runs (this process included)
  Gone,     // it ended: its lock is free, its pid is free, taken by another process, a zombie, or the machine rebooted
  Unknown,  // not a holder text, or a process this process cannot see
};
// CheckHolder judges a holder text; a lock holder's file is looked for in lockDir (a file found
// free is removed).
HolderState CheckHolder(std::string_view holder, const std::string& lockDir = "");

// HolderLockDir is the holder folder of the database at dbPath: "holders" beside it.
std::string HolderLockDir(std::string_view dbPath);

// HolderLock is a holder kept alive by a lock on a file of its own in the holder folder
// (base::OwnerLock).
class HolderLock {
 public:
  static base::Result<std::unique_ptr<HolderLock>> Take(const std::string& dir);

  // Holder is the text claims record: "lock:<pid>:<name of the file>".
  const std::string& Holder() const { return holder_; }
  const std::string& Path() const { return lock_->Path(); }
  // HandOver keeps the file for a forked child that took the lock over (base::OwnerLock).
  void HandOver() { lock_->HandOver(); }

 private:
  HolderLock(std::unique_ptr<base::OwnerLock> lock, std::string holder)
      : lock_(std::move(lock)), holder_(std::move(holder)) {}
  std::unique_ptr<base::OwnerLock> lock_;
  std::string holder_;
};

// HolderPid is the pid a holder text names; 0 for a text that is not one.
int64_t HolderPid(std::string_view holder);

}  // namespace quillo::memory
