// What a running process holds, read from /proc: its threads and its open descriptors. Each is -1
// once the process is gone.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/fs.h"

namespace testsupport {

inline int ProcEntries(pid_t pid, const char* folder) {
  auto entries = base::fs::ReadDir("/proc/" + std::to_string(pid) + "/" + folder);
  return entries ? static_cast<int>(entries->size()) : -1;
}
inline int Threads(pid_t pid) { return ProcEntries(pid, "task"); }
inline int Descriptors(pid_t pid) { return ProcEntries(pid, "fd"); }

}  // namespace testsupport
