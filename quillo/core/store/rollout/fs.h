// The file-system seam of the local rollout store: every file operation of the store
// goes through a FileSystem, and open files are read, written, synchronised, truncated and closed
// through File. OSFileSystem is what the system uses; tests wrap it to fail chosen steps.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/io.h"

namespace quillo::core::store::rollout {

// LockState is what one attempt at a file's lock found.
enum class LockState { Held, Busy, Unsupported };

// File is an open file. Read reads on from the current offset (base::ErrEOF at the end).
class File : public base::Reader {
 public:
  // ReadAt reads up to buf.size() bytes at offset; fewer only at the end of the file.
  virtual base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
  virtual base::Error Write(std::string_view data) = 0;
  virtual base::Error Sync() = 0;
  virtual base::Error Truncate(int64_t size) = 0;
  virtual base::Result<int64_t> Size() = 0;
  virtual base::Error Close() = 0;
  // TryLock tries once, without waiting, to take an exclusive advisory lock on the open file (a
  // folder too): Held when taken (it goes when the file is closed or its process ends), Busy while
  // another open file holds it (in this process or any other of any pid namespace), Unsupported on
  // a file system that keeps no such locks.
  virtual base::Result<LockState> TryLock() = 0;
  // LockHolder names who holds the file's lock as the system tells it ("pid 41 (quillo)"); empty
  // when it does not say.
  virtual std::string LockHolder() = 0;
  // Stat describes the open file (its device and inode among the rest).
  virtual base::Result<base::fs::FileInfo> Stat() = 0;
  // Path is the name the file was opened with.
  virtual const std::string& Path() const = 0;
};

// FileSystem holds the operations of the seam, in the order the store calls them. Errors are base::PathErrors
// with errno causes (base::Is finds ErrNotExist and ErrPermission through them).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual base::Error MkdirAll(const std::string& path, mode_t mode) = 0;
  // OpenFile takes open(2) flags (O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, ...).
  virtual base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode) = 0;
  virtual base::Result<std::vector<base::fs::FileInfo>> ReadDir(const std::string& path) = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual base::Error Remove(const std::string& path) = 0;
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Result<base::fs::FileInfo> Stat(const std::string& path) = 0;
  virtual base::Error WriteFile(const std::string& path, std::string_view data, mode_t mode) = 0;
};

// OSFileSystem implements each operation with the operating-system call of the same meaning.
class OSFileSystem : public FileSystem {
 public:
  base::Error MkdirAll(const std::string& path, mode_t mode) override;
  base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode) override;
  base::Result<std::vector<base::fs::FileInfo>> ReadDir(const std::string& path) override;
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Error Remove(const std::string& path) override;
  base::Error Rename(const std::string& from, const std::string& to) override;
  base::Result<base::fs::FileInfo> Stat(const std::string& path) override;
  base::Error WriteFile(const std::string& path, std::string_view data, mode_t mode) override;
};

}  // namespace quillo::core::store::rollout
