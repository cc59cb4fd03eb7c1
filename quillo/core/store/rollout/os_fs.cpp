// OSFileSystem: the seam's operations by the operating system's calls.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/io.h"
#include "quillo/core/store/rollout/fs.h"

namespace quillo::core::store::rollout {

namespace {

// flockHolder finds the process holding a flock on the file st describes in /proc/locks (lines
// such as "1: FLOCK  ADVISORY  WRITE 4242 fd:01:393 0 EOF"; a waiter's line has "->" after the
// number): "pid 4242 (quillo)", or empty when none is listed.
std::string flockHolder(const struct stat& st) {
  std::ifstream in("/proc/locks");
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string num, kind, advisory, mode, pid, id;
    if (!(fields >> num >> kind) || kind != "FLOCK") continue;
    if (!(fields >> advisory >> mode >> pid >> id) || id != want) continue;
    std::string comm;
    std::ifstream named("/proc/" + pid + "/comm");
    std::getline(named, comm);
    if (std::to_string(::getpid()) == pid) return "pid " + pid + ", this server";
    return comm.empty() ? "pid " + pid : "pid " + pid + " (" + comm + ")";
  }
  return "";
}

class osFile : public File {
 public:
  osFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~osFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    const ssize_t n = base::fs::RetryEINTR([&] { return ::read(fd_, buf.data(), buf.size()); });
    if (n < 0) return std::unexpected(base::PathErr("read", path_, errno));
    if (n == 0) return std::unexpected(base::ErrEOF);
    return static_cast<size_t>(n);
  }

  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = base::fs::RetryEINTR([&] {
        return ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      });
      if (n < 0) return std::unexpected(base::PathErr("read", path_, errno));
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  base::Error Write(std::string_view data) override { return base::WriteFull(fd_, data, path_); }

  base::Error Sync() override {
    if (base::fs::RetryEINTR([&] { return ::fsync(fd_); }) == 0) return {};
    const int e = errno;
    // A folder on a file system that cannot synchronise folders: nothing more can be done.
    struct stat st;
    if ((e == EINVAL || e == ENOTSUP) && ::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::PathErr("sync", path_, e);
  }

  base::Error Truncate(int64_t size) override {
    if (base::fs::RetryEINTR([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) != 0)
      return base::PathErr("truncate", path_, errno);
    return {};
  }

  base::Result<int64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(base::PathErr("stat", path_, errno));
    return static_cast<int64_t>(st.st_size);
  }

  base::Error Close() override {
    if (fd_ < 0) return base::PathErr("close", path_, EBADF);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::PathErr("close", path_, errno);
    return {};
  }

  base::Result<LockState> TryLock() override {
    if (base::fs::RetryEINTR([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) == 0) return LockState::Held;
    const int e = errno;
    if (e == EWOULDBLOCK) return LockState::Busy;
    // A file system that keeps no such locks (some network ones).
    if (e == ENOLCK || e == EOPNOTSUPP || e == EINVAL) return LockState::Unsupported;
    return std::unexpected(base::PathErr("lock", path_, e));
  }

  std::string LockHolder() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return "";
    return flockHolder(st);
  }

  base::Result<base::fs::FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(base::PathErr("stat", path_, errno));
    return base::fs::FileInfo{.name = base::fs::Base(path_),
                              .size = static_cast<int64_t>(st.st_size),
                              .mode = st.st_mode,
                              .mod_time = {},
                              .dev = static_cast<uint64_t>(st.st_dev),
                              .ino = static_cast<uint64_t>(st.st_ino)};
  }

  const std::string& Path() const override { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

base::Error OSFileSystem::MkdirAll(const std::string& path, mode_t mode) {
  return base::fs::MkdirAll(path, mode);
}

base::Result<std::unique_ptr<File>> OSFileSystem::OpenFile(const std::string& path, int flags, mode_t mode) {
  const int fd = base::fs::RetryEINTR([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return std::unexpected(base::PathErr("open", path, errno));
  return std::make_unique<osFile>(fd, path);
}

base::Result<std::vector<base::fs::FileInfo>> OSFileSystem::ReadDir(const std::string& path) {
  return base::fs::ReadDir(path);
}

base::Result<std::string> OSFileSystem::ReadFile(const std::string& path) { return base::fs::ReadFile(path); }

base::Error OSFileSystem::Remove(const std::string& path) { return base::fs::Remove(path); }

base::Error OSFileSystem::Rename(const std::string& from, const std::string& to) {
  return base::fs::Rename(from, to);
}

base::Result<base::fs::FileInfo> OSFileSystem::Stat(const std::string& path) { return base::fs::Stat(path); }

base::Error OSFileSystem::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return base::fs::WriteFile(path, data, mode);
}

}  // namespace quillo::core::store::rollout
