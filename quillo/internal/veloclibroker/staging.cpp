#include "quillo/internal/veloclibroker/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/internal/veloclibroker/host.h"

namespace quillo::internal::veloclibroker {

const base::Error errInputTooLarge = base::New("velocli input exceeded broker staging limit");

namespace {

// What velocli would have made itself: its umask takes the rest.
constexpr mode_t kFileMode = 0666;
constexpr mode_t kDirMode = 0777;
// How deep a folder velocli left is walked.
constexpr int kMaxDepth = 16;
constexpr size_t kCopyChunk = 128 * 1024;

class fdGuard {
 public:
  explicit fdGuard(int fd = -1) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// jsonText is s as it stands between the quotes of a JSON string, which is how velocli prints it.
std::string jsonText(std::string_view s) {
  std::string q;
  base::json::AppendString(q, s);
  return q.substr(1, q.size() - 2);
}

// stagedName keeps the extension of path when it is a plain one: velocli and the suite tell a
// document's kind by it. The rest of the name is the stage's own, so that it never needs escaping.
std::string stagedName(std::string_view stem, const std::string& path) {
  const std::string ext = base::fs::Ext(base::fs::Base(path));
  bool plain = ext.size() >= 2 && ext.size() <= 16;
  for (size_t i = 1; plain && i < ext.size(); ++i) plain = std::isalnum(static_cast<unsigned char>(ext[i])) != 0;
  return std::string(stem) + (plain ? ext : "");
}

// gone: the copy is to stop, its context ended or its peer gone.
bool gone(const copyBounds& b) {
  if (b.ctx && b.ctx->Err()) return true;
  if (b.peerFd < 0) return false;
  pollfd p{b.peerFd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

base::Error copyFd(int from, int to, const copyBounds& b) {
  std::string buf(kCopyChunk, '\0');
  int64_t total = 0;
  for (;;) {
    if (gone(b)) return base::Canceled;
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read: %w", base::Errno(errno));
    if (n == 0) return {};
    total += n;
    if (total > b.maxBytes) return errInputTooLarge;  // it grew while it was copied
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Errorf("write: %w", base::Errno(errno));
      done += w;
    }
  }
}

// judge refuses what fd is, as the sandbox opened it, when it is protected or hidden, or, for a
// write (forWrite), read-only: by what the object is and by the folders above it.
base::Error judge(int fd, const std::string& path, const objectLimits& limits, bool forWrite) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Errorf("stat %s: %w", path, base::Errno(errno));
  const bool folder = S_ISDIR(st.st_mode);
  if (limits.hidden && (limits.hidden->Is(st) || (folder && limits.hidden->Holds(fd))))
    return base::Errorf("%s is protected", path);
  if (forWrite && limits.readOnly && (limits.readOnly->Is(st) || (folder && limits.readOnly->Holds(fd))))
    return base::Errorf("%s is read-only for the session", path);
  // A file tells no folder above it; the name the kernel keeps for it does, as its opener saw it.
  char link[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
  if (n > 0 && link[0] == '/') {
    const std::string seen(link, static_cast<size_t>(n));
    if (limits.hidden && limits.hidden->Covers(seen)) return base::Errorf("%s is protected", path);
    if (forWrite && limits.readOnly && limits.readOnly->Covers(seen))
      return base::Errorf("%s is read-only for the session", path);
  }
  return {};
}

// openDirs opens each folder of comps in turn below dirFd, making those that are missing, and
// returns the last one's descriptor (dirFd's own copy for none).
base::Result<int> openDirs(int dirFd, const std::vector<std::string>& comps) {
  fdGuard cur(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return std::unexpected(base::Errno(errno));
  for (const auto& c : comps) {
    auto next = openInside(cur.get(), c, O_RDONLY | O_DIRECTORY);
    if (!next && base::Is(next.error(), base::ErrNotExist)) {
      if (::mkdirat(cur.get(), c.c_str(), kDirMode) != 0 && errno != EEXIST)
        return std::unexpected(base::Errorf("mkdir %s: %w", c, base::Errno(errno)));
      next = openInside(cur.get(), c, O_RDONLY | O_DIRECTORY);
    }
    if (!next) return std::unexpected(base::Errorf("open %s: %w", c, next.error()));
    cur.reset(*next);
  }
  return cur.release();
}

// installFd puts the file src in name's place in destDir: written to a fresh temporary file there,
// then renamed over the name (a link in its place is replaced, not followed). A protected or
// read-only file in its place is left alone.
base::Error installFd(int src, int destDir, const std::string& destName, const objectLimits& limits,
                      const copyBounds& bounds) {
  struct stat old {};
  if (::fstatat(destDir, destName.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      ((limits.hidden && limits.hidden->Is(old)) || (limits.readOnly && limits.readOnly->Is(old))))
    return base::Errorf("%s is protected", destName);
  auto suffix = randomHex(8);
  if (!suffix) return suffix.error();
  const std::string tmp = ".velocli-" + *suffix + ".tmp";
  fdGuard dst(::openat(destDir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (dst.get() < 0) return base::Errorf("create %s: %w", destName, base::Errno(errno));
  base::Error err = copyFd(src, dst.get(), bounds);
  if (!err && ::renameat2(destDir, tmp.c_str(), destDir, destName.c_str(), 0) != 0)
    err = base::Errorf("rename %s: %w", destName, base::Errno(errno));
  if (err) (void)::unlinkat(destDir, tmp.c_str(), 0);
  return err;
}

// openStaged opens what velocli left at name in srcDir, a link there refused.
base::Result<int> openStaged(int srcDir, const std::string& name) {
  const int fd = ::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Errorf("open %s: %w", name, base::Errno(errno)));
  return fd;
}

// installTree installs every file and folder of srcDir into destDir; links and other kinds of
// files velocli left are passed over.
base::Error installTree(int srcDir, int destDir, int depth, const objectLimits& limits, const copyBounds& bounds) {
  if (depth > kMaxDepth) return base::New("output folder is nested too deep");
  DIR* d = ::fdopendir(::fcntl(srcDir, F_DUPFD_CLOEXEC, 0));
  if (!d) return base::Errorf("read output folder: %w", base::Errno(errno));
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) entries.emplace_back(name, S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  for (const auto& [name, folder] : entries) {
    auto opened = openStaged(srcDir, name);
    if (!opened) return opened.error();
    fdGuard src(*opened);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return base::Errorf("stat %s: %w", name, base::Errno(errno));
    if (S_ISREG(st.st_mode)) {
      if (base::Error err = installFd(src.get(), destDir, name, limits, bounds)) return err;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    auto dest = openDirs(destDir, {name});
    if (!dest) return dest.error();
    fdGuard destSub(*dest);
    if (base::Error err = installTree(src.get(), destSub.get(), depth + 1, limits, bounds)) return err;
  }
  return {};
}

}  // namespace

std::string grantConfirmation(const std::string& dir) {
  return R"({"ok":true,"data":{"granted":true,"kind":"directory","path":)" + base::json::Quote(dir) + "}}\n";
}

policyRoot::~policyRoot() {
  if (fd >= 0) ::close(fd);
}

protectedFiles::protectedFiles(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (base::TrimSpace(p).empty()) continue;
    auto canonical = canonicalPolicyPath(p, "");
    paths_.push_back(canonical ? *canonical : base::fs::Clean(p));
  }
}

bool protectedFiles::Touches(const std::string& path) const {
  for (const auto& p : paths_) {
    if (pathWithinRoot(path, p) || pathWithinRoot(p, path)) return true;
  }
  return false;
}

bool protectedFiles::Covers(const std::string& path) const {
  for (const auto& p : paths_) {
    if (pathWithinRoot(path, p)) return true;
  }
  return false;
}

bool protectedFiles::Holds(int dirFd) const {
  std::vector<std::pair<dev_t, ino_t>> ids;
  for (const auto& p : paths_) {
    struct stat pst {};
    if (::stat(p.c_str(), &pst) == 0 && S_ISDIR(pst.st_mode)) ids.emplace_back(pst.st_dev, pst.st_ino);
  }
  if (ids.empty()) return false;
  fdGuard cur(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  for (int up = 0; cur.get() >= 0 && up < 4096; ++up) {
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) return true;  // what cannot be told is not written
    for (const auto& [dev, ino] : ids) {
      if (st.st_dev == dev && st.st_ino == ino) return true;
    }
    fdGuard parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return true;
    struct stat pst {};
    if (::fstat(parent.get(), &pst) != 0) return true;
    if (pst.st_dev == st.st_dev && pst.st_ino == st.st_ino) return false;  // the top
    cur.reset(parent.release());
  }
  return true;
}

bool protectedFiles::Is(const struct stat& st) const {
  for (const auto& p : paths_) {
    struct stat pst {};
    if (::stat(p.c_str(), &pst) == 0 && pst.st_dev == st.st_dev && pst.st_ino == st.st_ino) return true;
  }
  return false;
}

namespace {

base::Result<int> openResolving(int dirFd, const std::string& path, int flags, mode_t mode, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the look-up
    return std::unexpected(base::Errno(errno));
  }
}

}  // namespace

base::Result<int> openBeneath(int dirFd, const std::string& rel, int flags, mode_t mode) {
  return openResolving(dirFd, rel, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

base::Result<int> openInside(int dirFd, const std::string& name, int flags) {
  return openResolving(dirFd, name, flags, 0,
                       RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
}

base::Result<int> openNoLinks(const std::string& path, int flags) {
  return openResolving(AT_FDCWD, path, flags, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

base::Result<std::unique_ptr<runStage>> runStage::Make(const std::string& parent) {
  auto dir = base::fs::MkdirTemp(parent, "run-");
  if (!dir) return std::unexpected(base::Errorf("make velocli stage: %w", dir.error()));
  return std::unique_ptr<runStage>(new runStage(*dir));
}

runStage::~runStage() { (void)base::fs::RemoveAll(dir_); }

base::Result<std::string> runStage::CopyIn(int fd, const std::string& path, const objectLimits& limits,
                                           const copyBounds& bounds) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::Errorf("stat %s: %w", path, base::Errno(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::Errorf("%s is not a regular file", path));
  if (base::Error err = judge(fd, path, limits, false)) return std::unexpected(err);
  // A sparse file takes few blocks for its size, a file the suite holds open may take more.
  if (st.st_size > bounds.maxBytes || st.st_blocks > bounds.maxBytes / 512 + 1) return std::unexpected(errInputTooLarge);
  // Read from a copy of the descriptor of its own, from the start: the offset is the sandbox's.
  fdGuard src(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (src.get() < 0) return std::unexpected(base::Errorf("open %s: %w", path, base::Errno(errno)));
  struct stat again {};
  if (::fstat(src.get(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)
    return std::unexpected(base::Errorf("open %s: not the file passed", path));
  const int flags = ::fcntl(src.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(src.get(), F_SETFL, flags & ~O_NONBLOCK);

  const std::string folder = base::fs::Join({dir_, "in"});
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(base::Errorf("make %s: %w", folder, base::Errno(errno)));
  const std::string staged = base::fs::Join({folder, stagedName("input", path)});
  fdGuard dst(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (dst.get() < 0) return std::unexpected(base::Errorf("create %s: %w", staged, base::Errno(errno)));
  if (base::Error err = copyFd(src.get(), dst.get(), bounds)) {
    if (err == errInputTooLarge) return std::unexpected(err);
    return std::unexpected(base::Errorf("copy %s: %w", path, err));
  }
  names_.emplace_back(jsonText(staged), jsonText(path));
  return staged;
}

base::Result<std::string> runStage::PrepareOutput(const std::string& path, bool folder) {
  const std::string parent = base::fs::Join({dir_, "out"});
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(base::Errorf("make %s: %w", parent, base::Errno(errno)));
  stagedOut_ = base::fs::Join({parent, stagedName("output", path)});
  if (folder && ::mkdir(stagedOut_.c_str(), 0700) != 0)
    return std::unexpected(base::Errorf("make %s: %w", stagedOut_, base::Errno(errno)));
  // The output first: its staged name is no prefix of the input's.
  names_.insert(names_.begin(), {jsonText(stagedOut_), jsonText(path)});
  return stagedOut_;
}

base::Error runStage::Install(const outputTarget& out, const objectLimits& limits, const copyBounds& bounds) const {
  if (stagedOut_.empty()) return {};
  const std::string stagedParent = base::fs::Dir(stagedOut_);
  fdGuard stagedDir(::open(stagedParent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (stagedDir.get() < 0) return base::Errorf("place %s: %w", out.path, base::Errno(errno));
  // What velocli left is judged as it is opened, so that nothing put in its place meanwhile is.
  auto opened = openStaged(stagedDir.get(), base::fs::Base(stagedOut_));
  if (!opened && base::Is(opened.error(), base::ErrNotExist)) return {};  // velocli made nothing
  if (!opened) return base::Errorf("place %s: %w", out.path, opened.error());
  fdGuard staged(*opened);
  struct stat st {};
  if (::fstat(staged.get(), &st) != 0) return base::Errorf("place %s: %w", out.path, base::Errno(errno));
  const bool named = !out.name.empty() && out.name != "." && out.name != ".." && out.name.find('/') == std::string::npos;
  base::Error err;
  if (out.parentFd < 0 || !named) {
    err = base::New("no folder to place it in");
  } else if (base::Error refused = judge(out.parentFd, out.path, limits, true)) {
    err = refused;
  } else if (S_ISREG(st.st_mode)) {
    err = out.dirFd >= 0 ? base::New("the output is a folder")
                         : installFd(staged.get(), out.parentFd, out.name, limits, bounds);
  } else if (S_ISDIR(st.st_mode)) {
    base::Result<int> dest = out.dirFd >= 0 ? base::Result<int>(::fcntl(out.dirFd, F_DUPFD_CLOEXEC, 0))
                                            : openDirs(out.parentFd, {out.name});
    if (dest && *dest < 0) dest = std::unexpected(base::Errno(errno));
    if (!dest) return base::Errorf("place %s: %w", out.path, dest.error());
    fdGuard destFd(*dest);
    err = judge(destFd.get(), out.path, limits, true);
    if (!err) err = installTree(staged.get(), destFd.get(), 0, limits, bounds);
  } else {
    err = base::New("velocli left no file or folder");
  }
  if (err) return base::Errorf("place %s: %w", out.path, err);
  return {};
}

std::string runStage::Rewrite(std::string_view text) const {
  std::string out(text);
  for (const auto& [staged, real] : names_) out = base::ReplaceAll(out, staged, real);
  return out;
}

}  // namespace quillo::internal::veloclibroker
