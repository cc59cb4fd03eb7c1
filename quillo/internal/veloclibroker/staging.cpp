#include "quillo/internal/veloclibroker/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/internal/veloclibroker/host.h"

namespace quillo::internal::veloclibroker {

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

std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> out;
  if (rel == ".") return out;
  for (auto& c : base::Split(rel, "/")) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// stagedName keeps the extension of path when it is a plain one: velocli and the suite tell a
// document's kind by it. The rest of the name is the stage's own, so that it never needs escaping.
std::string stagedName(std::string_view stem, const std::string& path) {
  const std::string ext = base::fs::Ext(base::fs::Base(path));
  bool plain = ext.size() >= 2 && ext.size() <= 16;
  for (size_t i = 1; plain && i < ext.size(); ++i) plain = std::isalnum(static_cast<unsigned char>(ext[i])) != 0;
  return std::string(stem) + (plain ? ext : "");
}

base::Error copyFd(int from, int to) {
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read: %w", base::Errno(errno));
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Errorf("write: %w", base::Errno(errno));
      done += w;
    }
  }
}

// openDirs opens each folder of comps in turn below dirFd, making those that are missing, and
// returns the last one's descriptor (dirFd's own copy for none).
base::Result<int> openDirs(int dirFd, const std::vector<std::string>& comps) {
  fdGuard cur(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return std::unexpected(base::Errno(errno));
  for (const auto& c : comps) {
    auto next = openBeneath(cur.get(), c, O_PATH | O_DIRECTORY);
    if (!next && base::Is(next.error(), base::ErrNotExist)) {
      if (::mkdirat(cur.get(), c.c_str(), kDirMode) != 0 && errno != EEXIST)
        return std::unexpected(base::Errorf("mkdir %s: %w", c, base::Errno(errno)));
      next = openBeneath(cur.get(), c, O_PATH | O_DIRECTORY);
    }
    if (!next) return std::unexpected(base::Errorf("open %s: %w", c, next.error()));
    cur.reset(*next);
  }
  return cur.release();
}

// installFile puts the file name of srcDir in name's place in destDir: written to a fresh
// temporary file there, then renamed over the name (a link in its place is replaced, not followed).
base::Error installFile(int srcDir, const std::string& name, int destDir, const std::string& destName) {
  fdGuard src(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (src.get() < 0) return base::Errorf("open %s: %w", name, base::Errno(errno));
  auto suffix = randomHex(8);
  if (!suffix) return suffix.error();
  const std::string tmp = ".velocli-" + *suffix + ".tmp";
  fdGuard dst(::openat(destDir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (dst.get() < 0) return base::Errorf("create %s: %w", destName, base::Errno(errno));
  base::Error err = copyFd(src.get(), dst.get());
  if (!err && ::renameat2(destDir, tmp.c_str(), destDir, destName.c_str(), 0) != 0)
    err = base::Errorf("rename %s: %w", destName, base::Errno(errno));
  if (err) (void)::unlinkat(destDir, tmp.c_str(), 0);
  return err;
}

// installTree installs every file and folder of srcDir into destDir; links and other kinds of
// files velocli left are passed over.
base::Error installTree(int srcDir, int destDir, int depth) {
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
    if (!folder) {
      if (base::Error err = installFile(srcDir, name, destDir, name)) return err;
      continue;
    }
    fdGuard sub(::openat(srcDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return base::Errorf("open %s: %w", name, base::Errno(errno));
    auto dest = openDirs(destDir, {name});
    if (!dest) return dest.error();
    fdGuard destSub(*dest);
    if (base::Error err = installTree(sub.get(), destSub.get(), depth + 1)) return err;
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

base::Result<int> openNoLinks(const std::string& path, int flags) {
  return openResolving(AT_FDCWD, path, flags, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

base::Result<std::unique_ptr<runStage>> runStage::Make(const std::string& parent) {
  auto dir = base::fs::MkdirTemp(parent, "run-");
  if (!dir) return std::unexpected(base::Errorf("make velocli stage: %w", dir.error()));
  return std::unique_ptr<runStage>(new runStage(*dir));
}

runStage::~runStage() { (void)base::fs::RemoveAll(dir_); }

base::Result<std::string> runStage::CopyIn(const placedPath& in, const protectedFiles& prot) {
  // A fifo opened without O_NONBLOCK would wait for a writer.
  auto opened = openBeneath(in.root->fd, in.rel, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!opened) return std::unexpected(base::Errorf("open %s: %w", in.path, opened.error()));
  fdGuard src(*opened);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return std::unexpected(base::Errorf("stat %s: %w", in.path, base::Errno(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::Errorf("%s is not a regular file", in.path));
  if (prot.Is(st) || prot.Touches(in.path)) return std::unexpected(base::Errorf("%s is protected", in.path));
  const int flags = ::fcntl(src.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(src.get(), F_SETFL, flags & ~O_NONBLOCK);

  const std::string folder = base::fs::Join({dir_, "in"});
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(base::Errorf("make %s: %w", folder, base::Errno(errno)));
  const std::string staged = base::fs::Join({folder, stagedName("input", in.path)});
  fdGuard dst(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (dst.get() < 0) return std::unexpected(base::Errorf("create %s: %w", staged, base::Errno(errno)));
  if (base::Error err = copyFd(src.get(), dst.get())) return std::unexpected(base::Errorf("copy %s: %w", in.path, err));
  names_.emplace_back(jsonText(staged), jsonText(in.path));
  return staged;
}

base::Result<std::string> runStage::PrepareOutput(const placedPath& out) {
  const std::string folder = base::fs::Join({dir_, "out"});
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(base::Errorf("make %s: %w", folder, base::Errno(errno)));
  stagedOut_ = base::fs::Join({folder, stagedName("output", out.path)});
  if (auto dir = openBeneath(out.root->fd, out.rel, O_PATH | O_DIRECTORY)) {
    ::close(*dir);
    if (::mkdir(stagedOut_.c_str(), 0700) != 0)
      return std::unexpected(base::Errorf("make %s: %w", stagedOut_, base::Errno(errno)));
  }
  // The output first: its staged name is no prefix of the input's.
  names_.insert(names_.begin(), {jsonText(stagedOut_), jsonText(out.path)});
  return stagedOut_;
}

base::Error runStage::Install(const placedPath& out) const {
  if (stagedOut_.empty()) return {};
  struct stat st {};
  if (::lstat(stagedOut_.c_str(), &st) != 0) return {};  // velocli made nothing
  auto comps = components(out.rel);
  const bool intoRoot = comps.empty();
  const std::string name = intoRoot ? std::string() : comps.back();
  if (!intoRoot) comps.pop_back();
  auto parent = openDirs(out.root->fd, comps);
  if (!parent) return base::Errorf("place %s: %w", out.path, parent.error());
  fdGuard parentFd(*parent);
  const std::string stagedParent = base::fs::Dir(stagedOut_);
  fdGuard stagedDir(::open(stagedParent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (stagedDir.get() < 0) return base::Errorf("place %s: %w", out.path, base::Errno(errno));
  const std::string stagedBase = base::fs::Base(stagedOut_);
  base::Error err;
  if (S_ISREG(st.st_mode)) {
    err = intoRoot ? base::New("the output is a folder") : installFile(stagedDir.get(), stagedBase, parentFd.get(), name);
  } else if (S_ISDIR(st.st_mode)) {
    fdGuard src(::openat(stagedDir.get(), stagedBase.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (src.get() < 0) return base::Errorf("place %s: %w", out.path, base::Errno(errno));
    auto dest = openDirs(parentFd.get(), intoRoot ? std::vector<std::string>{} : std::vector<std::string>{name});
    if (!dest) return base::Errorf("place %s: %w", out.path, dest.error());
    fdGuard destFd(*dest);
    err = installTree(src.get(), destFd.get(), 0);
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
