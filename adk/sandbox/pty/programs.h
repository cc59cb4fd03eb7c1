// Where the programs the server runs outside the sandbox come from. The server's PATH is the
// user's (an active virtual environment, ~/.local/bin, ~/.cargo/bin), and any of its folders may
// lie where a sandboxed command writes: a program found there by name could be a command's plant.
// So a program named by a bare name is taken from the system's own folders only, each of which,
// with every folder above it, root owns and no one else may write; and a program setting is
// resolved once, by the object whose commands run it (ProgramPins), to the path every later start
// runs.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace adk::sandbox::pty {

// SystemProgramFolders are the system's folders of programs: of /usr/local/sbin, /usr/local/bin,
// /usr/sbin, /usr/bin, /sbin and /bin, in that order, those that are folders and that, with every
// folder above them (their links followed), root owns and no one else may write. A folder that is
// another's link (/bin on a merged /usr) is listed once, by its first name.
std::vector<std::string> SystemProgramFolders();

// UntrustedPath says why path (its links followed) is not the system's: it, or a folder above it,
// is not root's or may be written by another; empty when it is. A missing path is an error.
base::Error UntrustedPath(const std::string& path);

// LookSystemPath finds name (a bare name) in SystemProgramFolders: the first executable regular
// file there that root owns and no one else may write.
base::Result<std::string> LookSystemPath(std::string_view name);

// ProgramPins resolves program settings, each once for the pins' life: the shell's process
// manager holds the pins of the commands it runs (one for the server), so that a link swapped or a
// program planted after the first start changes nothing of what later starts run.
class ProgramPins {
 public:
  // Pin resolves a setting for a program of that name: empty, name is looked up with
  // LookSystemPath; a bare name likewise; an absolute path is the real path of the executable file
  // it names. A relative path is refused. Each setting is resolved once; a program not found is
  // looked for again at the next call (installed since). Safe under concurrent calls.
  base::Result<std::string> Pin(std::string_view setting, std::string_view name);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, base::Result<std::string>> pins_;
};

}  // namespace adk::sandbox::pty
