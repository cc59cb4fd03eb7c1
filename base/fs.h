// File helpers. A file that must survive a crash is written to a temporary file in the same
// directory, synced, renamed, and the directory synced. Errors are PathErrors with errno causes.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace base::fs {

// RetryEINTR repeats a system call that a signal interrupted (it returned -1 with EINTR).
template <class F>
auto RetryEINTR(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kSecretFileMode = 0600;

struct FileInfo {
  std::string name;
  int64_t size = 0;
  mode_t mode = 0;  // st_mode: type and permission bits
  Time mod_time;
  uint64_t dev = 0;  // device and inode: the file's identity
  uint64_t ino = 0;
  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
};

Result<std::string> ReadFile(const std::string& path);
// WriteFile creates or truncates path (not crash-safe; see WriteFileAtomic).
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// WriteFileAtomic replaces path with data: temp file, fsync, rename, fsync of the directory.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// IsAtomicTempName reports whether name is one of the temporary files WriteFileAtomic makes for a
// file named base ("." + base + ".tmp-" and 12 lower-case letters or digits).
bool IsAtomicTempName(std::string_view name, std::string_view base);
// RemoveStaleFiles removes the regular files of dir whose names match, that this process's user
// owns and that were last changed before olderThan; it returns how many. A missing dir holds none.
// It is meant for temporary files a killed writer left behind: a live writer's are younger.
Result<int> RemoveStaleFiles(const std::string& dir, const std::function<bool(std::string_view)>& match,
                             Time olderThan);
// WriteSecretFile is WriteFileAtomic with mode 0600, also narrowing an existing file.
Error WriteSecretFile(const std::string& path, std::string_view data);

Error MkdirAll(const std::string& path, mode_t mode = 0755);
// MkdirPrivate makes path and missing parents with mode 0700 and narrows path itself to 0700.
Error MkdirPrivate(const std::string& path);
Error Remove(const std::string& path);
Error RemoveAll(const std::string& path);
Error Rename(const std::string& from, const std::string& to);
Error Symlink(const std::string& target, const std::string& link);
Result<std::string> Readlink(const std::string& path);
Error SyncDir(const std::string& dir);

Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);
bool Exists(const std::string& path);
// SameFile: both infos describe one file (same device and inode).
bool SameFile(const FileInfo& a, const FileInfo& b);
Result<std::vector<FileInfo>> ReadDir(const std::string& dir);  // sorted by name

// Path helpers with Go's path/filepath meaning.
std::string Join(std::initializer_list<std::string_view> parts);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
std::string Ext(std::string_view path);
std::string Clean(std::string_view path);
bool IsAbs(std::string_view path);
Result<std::string> Abs(std::string_view path);

// Executable is the running program's path.
Result<std::string> Executable();
// ProgramBeside is the executable file name installed beside the running program, else in the bin
// folder beside the program's folder (a test program in build/tests finds build/bin's); an error
// that names it when there is none.
Result<std::string> ProgramBeside(std::string_view name);
// UserHomeDir is $HOME, by its real path where it leads to a folder through a link (a linked
// /home): the folders made from it then name no link, as the sandbox, which mounts real paths and
// refuses a writable folder named through a link, needs of them.
Result<std::string> UserHomeDir();
// RealFolderOr is the real path of an absolute path that leads to a folder (not /), through a
// link or not; else the path as it is.
std::string RealFolderOr(const std::string& path);
Result<std::string> Getwd();

// TempDir makes a fresh private directory under $TMPDIR (or /tmp) with the pattern's prefix.
Result<std::string> MakeTempDir(std::string_view prefix);
// MkdirTemp makes a fresh private directory inside dir whose name is prefix and a random suffix.
Result<std::string> MkdirTemp(const std::string& dir, std::string_view prefix);

// The server's private temporary folder: "quillo" in $TMPDIR when that is set (an absolute path;
// by its real path where it leads to a folder through a link, which the sandbox needs as it needs
// the home's, see UserHomeDir), else "quillo-<uid>" in the system's temporary folder (/tmp), so
// that no other user shares it. PrivateTempDirPath names it without making or checking it. PrivateTempDir
// makes it (mode 0700) when it is missing and checks it when it is there: a link, anything but a directory,
// or a directory this process's user does not own is refused (an error naming the path), and wider
// permissions are narrowed to 0700. It returns the folder's path.
std::string PrivateTempDirPath();
Result<std::string> PrivateTempDir();
// PrivateTempSubdir is the folder name (one path element) inside the private temporary folder,
// made and checked the same way, the private folder with it. MkdirPrivateTemp makes a fresh
// folder there, named prefix and a random suffix.
Result<std::string> PrivateTempSubdir(std::string_view name);
Result<std::string> MkdirPrivateTemp(std::string_view prefix);

}  // namespace base::fs
