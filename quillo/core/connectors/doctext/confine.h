// The reader's confinement. A document is outside input, and a flaw in a parser is the author's
// way in; so before the reader looks at one it shuts itself in: namespaces of its own for
// everything (user, pid, network, mount, IPC, host name, cgroup), a file system of nothing but the
// files it names, read-only, no capabilities, no new privileges, and a system call filter that
// allows what reading a document needs (reading the descriptors it has, memory, time, its own end)
// and answers anything else with ENOSYS: no socket, no other program, no file opened to write.
//
//   auto c = reader::Confinement{.ReadOnly = reader::LoadedFiles()};
//   if (auto err = reader::Confine(c)) ...   // not confined: the document is not read
//   ... read the document ...
//   ::_exit(status);                          // ends the confined process and the two around it
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quillo::core::connectors::doctext::reader {

struct Confinement {
  // ReadOnly are the host's files and folders seen inside, at their own paths, read-only; the
  // symbolic links on the way to them are made again inside. A path that does not exist is left out.
  std::vector<std::string> ReadOnly;
  // Exec is the one program the confined process may start, by this very string (its address is
  // what the filter allows); empty, it starts none.
  std::string Exec;
};

// Confine returns in the confined process, which goes on to read the document: a grandchild of the
// caller, pid 2 of a pid namespace of its own. The caller waits there for it and ends as it ends
// (its exit status, or the signal that ended it); pid 1 between them waits too. An error: this
// process was not confined and must not read the document. Call it while the process has one
// thread; the confined process ends with _exit, as atexit handlers cannot run under the filter.
base::Error Confine(const Confinement& c);

// RestrictSystemCalls drops this process's capabilities, sets no_new_privs and installs the system
// call filter, allowing execve of exec alone (by address) when it is not null.
base::Error RestrictSystemCalls(const char* exec);

// LoadedFiles are the files mapped in this process (its program and the shared libraries loaded)
// and the folder of the C library's character set converters.
std::vector<std::string> LoadedFiles();

// ProgramInterpreter is the dynamic loader this program names, or "" for a static one.
std::string ProgramInterpreter();

}  // namespace quillo::core::connectors::doctext::reader
