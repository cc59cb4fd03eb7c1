// OSFileSystem: the seam's operations by the operating system's calls.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/io.h"
#include "quillo/core/store/rollout/fs.h"

namespace quillo::core::store::rollout {

namespace {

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

  base::Error Lock() override {
    if (base::fs::RetryEINTR([&] { return ::flock(fd_, LOCK_EX); }) == 0) return {};
    const int e = errno;
    // A file system that keeps no such locks (some network ones): one writer is all it can have.
    if (e == ENOLCK || e == EOPNOTSUPP || e == EINVAL) return {};
    return base::PathErr("lock", path_, e);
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
