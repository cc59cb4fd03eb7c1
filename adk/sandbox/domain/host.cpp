#include "adk/sandbox/domain/host.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/fs.h"

namespace adk::sandbox::domain {

namespace {

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) return FileKind::Other;
  return FileKind::Irregular;
}

// hasNul: a path the system would silently cut at its NUL.
bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

class realHost final : public Host {
 public:
  std::optional<std::string> Getenv(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
  base::Result<FileKind> Lstat(const std::string& path) const override {
    if (hasNul(path)) return std::unexpected(base::PathErr("lstat", path, EINVAL));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(base::PathErr("lstat", path, errno));
    return kindOf(st.st_mode);
  }
  base::Result<int64_t> Size(const std::string& path) const override {
    if (hasNul(path)) return std::unexpected(base::PathErr("lstat", path, EINVAL));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(base::PathErr("lstat", path, errno));
    return int64_t(st.st_size);
  }
  base::Result<FileKind> Stat(const std::string& path) const override {
    if (hasNul(path)) return std::unexpected(base::PathErr("stat", path, EINVAL));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::PathErr("stat", path, errno));
    return kindOf(st.st_mode);
  }
  base::Result<std::string> Readlink(const std::string& path) const override {
    if (hasNul(path)) return std::unexpected(base::PathErr("readlink", path, EINVAL));
    return base::fs::Readlink(path);
  }
  base::Result<std::string> EvalSymlinks(const std::string& path) const override {
    if (hasNul(path)) return std::unexpected(base::PathErr("lstat", path, EINVAL));
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return std::unexpected(base::PathErr("lstat", path, errno));
    return std::string(buf);
  }
  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) const override {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return std::unexpected(base::PathErr("open", path, errno));
    std::vector<DirEntry> out;
    while (struct dirent* e = ::readdir(dir.get())) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      auto kind = Lstat(path == "/" ? "/" + name : path + "/" + name);
      out.push_back({name, kind ? *kind : FileKind::Regular});
    }
    return out;
  }
  base::Result<std::string> Getwd() const override { return base::fs::Getwd(); }
  std::string MountTable() const override { return base::fs::ReadFile("/proc/self/mountinfo").value_or(""); }
};

}  // namespace

const Host& RealHost() {
  static const realHost host;
  return host;
}

}  // namespace adk::sandbox::domain
