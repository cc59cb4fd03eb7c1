#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/fmt.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/uuid.h"

namespace base::fs {
namespace {

// Fd closes its descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Close closes now and reports the result.
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

std::string randomSuffix() {
  uint64_t v;
  if (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v)) {
    // NewV4 falls back to the random device and then to a generator of its own.
    v = std::hash<std::string>{}(NewV4());
  }
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 12; ++i) {
    s.push_back(kDigits[v % 36]);
    v /= 36;
  }
  return s;
}

FileInfo infoFrom(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.dev = uint64_t(st.st_dev);
  fi.ino = uint64_t(st.st_ino);
  fi.mod_time = Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return fi;
}

// Fsync on a directory is not supported by every file system; there it can only be skipped.
bool syncUnsupported(int e) { return e == EINVAL || e == ENOTSUP; }

// removeTree removes the entries below the open directory dirfd, never following symbolic links.
Error removeTree(int dirfd, const std::string& path) {
  DIR* d = fdopendir(dirfd);
  if (!d) {
    const int e = errno;
    ::close(dirfd);
    return PathErr("open", path, e);
  }
  Error first;
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = readdir(d)) {
    const std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) first = PathErr("readdirent", path, errno);
  for (const auto& name : names) {
    const std::string child = path + "/" + name;
    if (unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (!first) first = PathErr("unlinkat", child, errno);
      continue;
    }
    const int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno != ENOENT && !first) first = PathErr("openfdat", child, errno);
      continue;
    }
    if (Error err = removeTree(sub, child); err && !first) first = err;
    if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
      first = PathErr("unlinkat", child, errno);
    }
  }
  closedir(d);
  return first;
}

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(RetryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (fd.get() < 0) return std::unexpected(PathErr("open", path, errno));
  std::string out;
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size) + 1);
  char buf[65536];
  while (true) {
    const ssize_t n = RetryEINTR([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return std::unexpected(PathErr("read", path, errno));
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(RetryEINTR([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode); }));
  if (fd.get() < 0) return PathErr("open", path, errno);
  if (Error err = WriteFull(fd.get(), data, path)) return err;
  if (fd.Close() != 0) return PathErr("close", path, errno);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = Dir(path);
  const std::string prefix = Join({dir, "." + Base(path) + ".tmp-"});
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = prefix + randomSuffix();
    raw = RetryEINTR([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    if (raw >= 0 || errno != EEXIST) break;
  }
  if (raw < 0) return PathErr("open", tmp, errno);
  Fd fd(raw);
  auto fail = [&](Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  if (Error err = WriteFull(fd.get(), data, tmp)) return fail(err);
  if (RetryEINTR([&] { return ::fsync(fd.get()); }) != 0) return fail(PathErr("sync", tmp, errno));
  if (::fchmod(fd.get(), mode) != 0) return fail(PathErr("chmod", tmp, errno));
  if (fd.Close() != 0) return fail(PathErr("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(PathErr("rename", tmp + " " + path, errno));
  return SyncDir(dir);
}

bool IsAtomicTempName(std::string_view name, std::string_view base) {
  const std::string prefix = "." + std::string(base) + ".tmp-";
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 12) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

Result<int> RemoveStaleFiles(const std::string& dir, const std::function<bool(std::string_view)>& match,
                             Time olderThan) {
  auto entries = ReadDir(dir);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) return 0;
    return std::unexpected(entries.error());
  }
  int removed = 0;
  std::vector<Error> errs;
  const uid_t self = ::geteuid();
  for (const FileInfo& e : *entries) {
    if (!e.IsRegular() || e.mod_time >= olderThan || !match(e.name)) continue;
    // Only this user's: a file of another user in a shared folder is not ours to judge.
    struct stat st;
    if (::lstat(Join({dir, e.name}).c_str(), &st) != 0 || st.st_uid != self) continue;
    if (Error err = Remove(Join({dir, e.name})); err && !Is(err, ErrNotExist)) {
      errs.push_back(err);
      continue;
    }
    ++removed;
  }
  if (!errs.empty()) return std::unexpected(base::Join(std::move(errs)));
  return removed;
}

Error WriteSecretFile(const std::string& path, std::string_view data) {
  return WriteFileAtomic(path, data, kSecretFileMode);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, ENOTDIR);
  }
  // Make the parent first, then this one.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (Error err = MkdirAll(std::string(p.substr(0, slash)), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, e);
  }
  return {};
}

Error MkdirPrivate(const std::string& path) {
  if (Error err = MkdirAll(path, kPrivateDirMode)) return err;
  if (::chmod(path.c_str(), kPrivateDirMode) != 0) return PathErr("chmod", path, errno);
  return {};
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  if (errno != ENOTDIR) e = errno;
  return PathErr("remove", path, e);
}

Error RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  if (path == "." || path.ends_with("/.")) return PathErr("RemoveAll", path, EINVAL);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  const int unlinkErr = errno;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return PathErr("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return PathErr("unlinkat", path, unlinkErr);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return PathErr("open", path, errno);
  }
  Error err = removeTree(fd, path);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !err) err = PathErr("unlinkat", path, errno);
  return err;
}

// The two-path operations name both paths in the error, "rename old new: ...".
Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathErr("rename", from + " " + to, errno);
  return {};
}

Error Symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return PathErr("symlink", target + " " + link, errno);
  return {};
}

Result<std::string> Readlink(const std::string& path) {
  for (size_t len = 128;; len *= 2) {
    std::string buf(len, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), len);
    if (n < 0) return std::unexpected(PathErr("readlink", path, errno));
    if (size_t(n) < len) {
      buf.resize(size_t(n));
      return buf;
    }
  }
}

Error SyncDir(const std::string& dir) {
  Fd fd(RetryEINTR([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd.get() < 0) return PathErr("open", dir, errno);
  if (RetryEINTR([&] { return ::fsync(fd.get()); }) != 0 && !syncUnsupported(errno))
    return PathErr("sync", dir, errno);
  return {};
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathErr("stat", path, errno));
  return infoFrom(Base(path), st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(PathErr("lstat", path, errno));
  return infoFrom(Base(path), st);
}

bool SameFile(const FileInfo& a, const FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<FileInfo>> ReadDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathErr("open", dir, errno));
  DIR* d = fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(PathErr("open", dir, e));
  }
  std::vector<FileInfo> out;
  errno = 0;
  int readErr = 0;
  while (dirent* ent = readdir(d)) {
    const std::string_view n = ent->d_name;
    if (n != "." && n != "..") {
      struct stat st;
      if (fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        out.push_back(infoFrom(std::string(n), st));
      } else if (errno != ENOENT) {  // removed meanwhile: not listed
        readErr = errno;
        break;
      }
    }
    errno = 0;
  }
  if (errno != 0 && readErr == 0) readErr = errno;
  closedir(d);
  if (readErr != 0) return std::unexpected(PathErr("readdirent", dir, readErr));
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

// ---- Paths

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out index beyond which ".." may remove elements
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back('/');
    joined += p;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  return Clean(path.substr(0, i));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (const size_t i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  auto wd = Getwd();
  if (!wd) return std::unexpected(wd.error());
  return Join({*wd, path});
}

// ---- Process

Result<std::string> Executable() {
  auto p = Readlink("/proc/self/exe");
  if (!p) return p;
  // The link names a replaced binary with this suffix; the path is still the one that was run.
  constexpr std::string_view kDeleted = " (deleted)";
  if (p->ends_with(kDeleted)) p->resize(p->size() - kDeleted.size());
  return p;
}

Result<std::string> ProgramBeside(std::string_view name) {
  auto exe = Executable();
  const std::string dir = exe && !exe->empty() ? Dir(*exe) : "";
  if (dir.empty()) return std::unexpected(New("the running program's folder is unknown"));
  for (const auto& c : {Join({dir, name}), Join({Dir(dir), "bin", name})}) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return c;
  }
  return std::unexpected(Errorf("%s is not installed beside this program", name));
}

std::string RealFolderOr(const std::string& path) {
  if (!path.starts_with('/')) return path;
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  struct stat st {};
  if (real && real.get()[0] == '/' && std::string_view(real.get()) != "/" && ::stat(real.get(), &st) == 0 &&
      S_ISDIR(st.st_mode))
    return std::string(real.get());
  return path;
}

Result<std::string> UserHomeDir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::unexpected(New("$HOME is not defined"));
  return RealFolderOr(h);
}

Result<std::string> Getwd() {
  std::string buf(256, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      const Error e = Errno(errno);
      return std::unexpected(Wrap("getwd: " + e.Text(), {e}));
    }
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  return MkdirTemp((env && *env) ? env : "/tmp", prefix);
}

Result<std::string> MkdirTemp(const std::string& base, std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos) {
    return std::unexpected(Error(std::make_shared<PathError>("mkdirtemp", std::string(prefix),
                                                             New("pattern contains path separator"))));
  }
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string dir = Join({base, std::string(prefix) + randomSuffix()});
    if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) return dir;
    if (errno != EEXIST)
      return std::unexpected(PathErr("mkdirtemp", Join({base, std::string(prefix) + "*"}), errno));
  }
  return std::unexpected(PathErr("mkdirtemp", Join({base, std::string(prefix) + "*"}), EEXIST));
}

// ---- The private temporary folder

namespace {

// ensurePrivateDir makes name (one path element) in the folder parentFd (AT_FDCWD with an
// absolute name) and checks it: a directory, no link, owned by this user, narrowed to 0700. It
// returns the folder open, or the error naming path.
Result<int> ensurePrivateDir(int parentFd, const std::string& name, const std::string& path) {
  if (::mkdirat(parentFd, name.c_str(), kPrivateDirMode) != 0 && errno != EEXIST)
    return std::unexpected(PathErr("mkdir", path, errno));
  const int fd = RetryEINTR(
      [&] { return ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    const int e = errno;
    // O_NOFOLLOW refuses a link as ELOOP; O_DIRECTORY anything else that is no directory.
    if (e == ELOOP || e == ENOTDIR)
      return std::unexpected(Error(
          std::make_shared<PathError>("open", path, New("not a directory of its own (a link or a file)"))));
    return std::unexpected(PathErr("open", path, e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(PathErr("stat", path, e));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(Error(std::make_shared<PathError>(
        "open", path,
        Errorf("owned by uid %d, not by this user (uid %d)", int64_t(st.st_uid), int64_t(::geteuid())))));
  }
  if ((st.st_mode & 07777) != kPrivateDirMode && ::fchmod(fd, kPrivateDirMode) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(PathErr("chmod", path, e));
  }
  return fd;
}

}  // namespace

std::string PrivateTempDirPath() {
  const char* env = std::getenv("TMPDIR");
  std::string tmp = env ? Clean(TrimSpace(env)) : std::string();
  if (!tmp.empty() && IsAbs(tmp)) return Join({RealFolderOr(tmp), "quillo"});
  return Join({"/tmp", "quillo-" + std::to_string(::geteuid())});
}

Result<std::string> PrivateTempDir() {
  const std::string path = PrivateTempDirPath();
  auto fd = ensurePrivateDir(AT_FDCWD, path, path);
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  return path;
}

Result<std::string> PrivateTempSubdir(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return std::unexpected(
        Error(std::make_shared<PathError>("mkdir", std::string(name), New("not one path element"))));
  const std::string root = PrivateTempDirPath();
  auto parent = ensurePrivateDir(AT_FDCWD, root, root);
  if (!parent) return std::unexpected(parent.error());
  const std::string path = Join({root, name});
  auto fd = ensurePrivateDir(*parent, std::string(name), path);
  ::close(*parent);
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  return path;
}

Result<std::string> MkdirPrivateTemp(std::string_view prefix) {
  auto root = PrivateTempDir();
  if (!root) return root;
  return MkdirTemp(*root, prefix);
}

}  // namespace base::fs
