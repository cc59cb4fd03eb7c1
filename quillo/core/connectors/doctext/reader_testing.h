// Finding a document reader at work from outside, for the tests that look at its process: the
// program the server started, pid 1 of the namespace it makes, and the process that reads.
#pragma once

#include <string>
#include <vector>

#include "adk/sandbox/pty/process_testing.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/connectors/doctext/doctext.h"

namespace quillo::core::connectors::doctext::testing {

struct ReaderProcesses {
  int Started = 0;  // what the server (or a test) started
  int Init = 0;     // pid 1 of the reader's pid namespace
  int Reading = 0;  // the one that reads the document, pid 2 there
  std::vector<int> All() const { return {Started, Init, Reading}; }
};

// StatusOf is /proc/PID/status, empty when the process is gone.
inline std::string StatusOf(int pid) { return base::fs::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or(""); }

// FindReader finds the reader processes below ancestor (the first reader found); zeros while the
// reading one is not there. The reader's children are forks of it, running the reader program:
// the reading one is pid 2 of the namespace the reader makes, its parent pid 1 there, whose
// parent is what was started.
inline ReaderProcesses FindReader(int ancestor) {
  ReaderProcesses r;
  for (int pid : adk::sandbox::pty::testing::Descendants(ancestor)) {
    const std::string cmdline = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    if (base::fs::Base(cmdline.substr(0, cmdline.find('\0'))) != ReaderProgram) continue;
    const std::string status = StatusOf(pid);
    const size_t at = status.find("\nNSpid:");
    if (at == std::string::npos) continue;
    const size_t end = status.find('\n', at + 1);
    const auto ids = base::Split(base::TrimSpace(status.substr(at + 7, end - at - 7)), "\t");
    adk::sandbox::pty::testing::procStat reading, init;
    if (ids.size() < 2 || ids.back() != "2" || !adk::sandbox::pty::testing::readProcStat(pid, &reading) ||
        !adk::sandbox::pty::testing::readProcStat(reading.ppid, &init))
      continue;
    return {.Started = init.ppid, .Init = reading.ppid, .Reading = pid};
  }
  return r;
}

// Filtered: the process runs under a system call filter, the last step of the reader's
// confinement before it reads.
inline bool Filtered(int pid) { return StatusOf(pid).find("\nSeccomp:\t2\n") != std::string::npos; }

}  // namespace quillo::core::connectors::doctext::testing
