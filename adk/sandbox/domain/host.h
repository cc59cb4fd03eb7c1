// Host is what sandbox policy code asks of the machine: environment variables and the file system
// (link inspection and resolution, listings). Policy functions take it as a parameter so that tests
// can describe a machine (a /tmp that is a link, a TMPDIR that is unset) instead of changing this one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace adk::sandbox::domain {

// FileKind is what a path names, the final link not followed.
enum class FileKind { Regular, Directory, Symlink, Other, Irregular };

struct DirEntry {
  std::string Name;
  FileKind Kind = FileKind::Regular;
};

class Host {
 public:
  virtual ~Host() = default;
  // Getenv is a variable of the process environment; none when unset.
  virtual std::optional<std::string> Getenv(std::string_view name) const = 0;
  // Lstat is the kind of object at path without following a final link; a missing path is an
  // error that is base::ErrNotExist.
  virtual base::Result<FileKind> Lstat(const std::string& path) const = 0;
  // Stat is Lstat with every link followed.
  virtual base::Result<FileKind> Stat(const std::string& path) const = 0;
  virtual base::Result<std::string> Readlink(const std::string& path) const = 0;
  // EvalSymlinks is the absolute path with every link resolved; every component must exist.
  virtual base::Result<std::string> EvalSymlinks(const std::string& path) const = 0;
  // Size is the size in bytes of the object at path, a final link not followed.
  virtual base::Result<int64_t> Size(const std::string& path) const = 0;
  // ReadDir lists a directory's entries (not "." or ".."), in no particular order.
  virtual base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) const = 0;
  // Getwd is the process's working directory.
  virtual base::Result<std::string> Getwd() const = 0;
  // MountTable is the text of the process's mount table (/proc/self/mountinfo); empty where it
  // cannot be read, or the machine described has no mounts but its root.
  virtual std::string MountTable() const { return {}; }
};

// RealHost is this machine.
const Host& RealHost();

}  // namespace adk::sandbox::domain
