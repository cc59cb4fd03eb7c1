#include "quillo/internal/veloclibroker/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "adk/sandbox/accessmap/accessmap.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/internal/veloclibroker/host.h"

namespace quillo::internal::veloclibroker {

const base::Error errInputTooLarge = base::New("velocli input exceeded broker staging limit");
const base::Error errHandBackTooLarge = base::New("velocli output exceeded broker hand-back limit");

namespace {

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
  pollfd p[2] = {{b.peerFd, POLLIN, 0}, {b.peerPidFd, POLLIN, 0}};
  return ::poll(p, 2, 0) > 0;  // a negative descriptor is passed over
}

}  // namespace

base::Error copyFile(int from, int to, const copyBounds& b) {
  std::string buf(kCopyChunk, '\0');
  int64_t total = 0;
  for (;;) {
    if (gone(b)) return base::Canceled;
    if (std::chrono::steady_clock::now() >= b.deadline) return base::DeadlineExceeded;
    // From the start and by offset: the descriptor's own offset is its opener's.
    const ssize_t n = ::pread(from, buf.data(), buf.size(), total);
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

namespace {

// handBackTally is what a hand-back holds so far, against its bounds.
struct handBackTally {
  const handBackBounds& bounds;
  int64_t bytes = 0;
  // add counts an entry in (a file's st), false past the bounds.
  bool add(size_t entries, const struct stat* file) {
    if (file) bytes += file->st_size;
    return entries <= bounds.maxEntries && bytes <= bounds.maxBytes;
  }
};

// madeEntries lists what velocli left in the folder dirFd of the stage, below rel: folders and
// regular files, parents first; links and other kinds of files are passed over.
base::Error madeEntries(int dirFd, const std::string& rel, int depth, std::vector<brokerHandBack>& out,
                        handBackTally& tally) {
  if (depth > kMaxDepth) return base::New("output folder is nested too deep");
  DIR* d = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!d) return base::Errorf("read output folder: %w", base::Errno(errno));
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  bool over = false;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    entries.emplace_back(name, S_ISDIR(st.st_mode));
    // Counted as they are read: a folder of a million files is not listed to the end first.
    if (!tally.add(out.size() + entries.size(), S_ISREG(st.st_mode) ? &st : nullptr)) {
      over = true;
      break;
    }
  }
  ::closedir(d);
  if (over) return errHandBackTooLarge;
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, folder] : entries) {
    const std::string path = rel + "/" + name;
    if (!folder) {
      out.push_back({.Kind = "file", .Path = path, .Replace = true});
      continue;
    }
    out.push_back({.Kind = "folder", .Path = path});
    auto sub = openInside(dirFd, name, O_RDONLY | O_DIRECTORY);
    if (!sub) return base::Errorf("open %s: %w", name, sub.error());
    fdGuard subFd(*sub);
    if (base::Error err = madeEntries(subFd.get(), path, depth + 1, out, tally)) return err;
  }
  return {};
}

// judgePlace refuses to hand back entry (a path below the output's folder at parentPath) when
// what stands on its way now does not let the session's commands write it: below folder (the
// output itself, as the sandbox opened it, or none when it is still to be made, its name judged
// already) each existing folder of the entry is judged as it is, and a link, a mount point or
// another kind on the way fails it; the first missing name, and a file's place, are judged as
// entries of the folder they are made in.
base::Error judgePlace(const brokerHandBack& entry, const std::string& parentPath, int folder,
                       const sessionAccess& access) {
  if (folder < 0) return {};
  std::vector<std::string> comps = base::Split(entry.Path, "/");
  std::string at = parentPath + "/" + comps.front();
  comps.erase(comps.begin());  // the output itself
  fdGuard cur(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < comps.size(); ++i) {
    at += "/" + comps[i];
    if (i + 1 == comps.size() && entry.Kind == "file") return access.EntryWritable(cur.get(), comps[i], at);
    auto next = openInside(cur.get(), comps[i], O_PATH | O_DIRECTORY);
    if (!next && base::Is(next.error(), base::ErrNotExist))
      return access.EntryWritable(cur.get(), comps[i], at);
    if (!next) return base::Errorf("open %s: %w", at, next.error());
    cur.reset(*next);
    if (base::Error err = access.Writable(cur.get(), -1, at)) return err;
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

base::Error sessionAccess::Readable(int fd, int dir, const std::string& path) const {
  if (map_ && map_->Of(fd, dir) == adk::sandbox::accessmap::Access::Hidden)
    return base::Errorf("%s is protected", path);
  return {};
}

namespace {

// writeVerdict is what a write of path is told where the session's map gives it access of.
base::Error writeVerdict(adk::sandbox::accessmap::Access of, const std::string& path) {
  if (of == adk::sandbox::accessmap::Access::Hidden) return base::Errorf("%s is protected", path);
  if (of != adk::sandbox::accessmap::Access::Write)
    return base::Errorf("%s is read-only for the session", path);
  return {};
}

}  // namespace

base::Error sessionAccess::Writable(int fd, int dir, const std::string& path) const {
  if (!map_) return {};
  return writeVerdict(map_->Of(fd, dir), path);
}

base::Error sessionAccess::FolderWritable(int fd, const std::string& path) const {
  if (base::Error err = Writable(fd, -1, path)) return err;
  if (map_ && map_->HoldsHidden(fd)) return base::Errorf("%s is protected", path);
  return {};
}

base::Error sessionAccess::EntryWritable(int dir, const std::string& name, const std::string& path) const {
  if (!map_) return {};
  return writeVerdict(map_->OfEntry(dir, name), path);
}

bool sessionAccess::Writes(int fd, int dir) const {
  return map_ && map_->Of(fd, dir) == adk::sandbox::accessmap::Access::Write;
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
    if (errno == ENOSYS) break;
    return std::unexpected(base::Errno(errno));
  }
  // Where openat2 is not offered (inside a sandbox its filter keeps it from commands, as it cannot
  // read the mode it would create with), the walk of no-follow opens one component at a time: no
  // link, no magic link and no ".." above the folder on the way.
  if (dirFd == AT_FDCWD && !path.starts_with('/')) return std::unexpected(base::Errno(ENOSYS));
  auto walked = adk::sandbox::accessmap::OpenBeneath(dirFd, path, flags, mode);
  if (!walked) {
    const auto* code = base::As<base::ErrnoError>(walked.error());
    return std::unexpected(code ? base::Errno(code->Code()) : walked.error());
  }
  if (resolve & RESOLVE_NO_XDEV) {
    struct stat in {};
    struct stat got {};
    if (::fstat(dirFd, &in) != 0 || ::fstat(walked->get(), &got) != 0 || in.st_dev != got.st_dev)
      return std::unexpected(base::Errno(EXDEV));
  }
  return walked->release();
}

}  // namespace

bool isKind(int fd, mode_t kind) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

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

base::Result<std::string> runStage::CopyIn(int fd, int dir, const std::string& path,
                                           const sessionAccess& access, const copyBounds& bounds) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::Errorf("stat %s: %w", path, base::Errno(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::Errorf("%s is not a regular file", path));
  if (base::Error err = access.Readable(fd, dir, path)) return std::unexpected(err);
  // A sparse file takes few blocks for its size, a file the suite holds open may take more.
  if (st.st_size > bounds.maxBytes || st.st_blocks > bounds.maxBytes / 512 + 1) return std::unexpected(errInputTooLarge);
  const std::string folder = base::fs::Join({dir_, "in"});
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(base::Errorf("make %s: %w", folder, base::Errno(errno)));
  const std::string staged = base::fs::Join({folder, stagedName("input", path)});
  fdGuard dst(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (dst.get() < 0) return std::unexpected(base::Errorf("create %s: %w", staged, base::Errno(errno)));
  if (base::Error err = copyFile(fd, dst.get(), bounds)) {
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

void runStage::DropInput() { (void)base::fs::RemoveAll(base::fs::Join({dir_, "in"})); }

base::Result<std::vector<brokerHandBack>> runStage::HandBack(const outputTarget& out,
                                                             const sessionAccess& access,
                                                             const handBackBounds& bounds) const {
  std::vector<brokerHandBack> entries;
  handBackTally tally{.bounds = bounds};
  if (stagedOut_.empty()) return entries;
  auto fail = [&](const base::Error& err) {
    return std::unexpected(base::Errorf("place %s: %w", out.path, err));
  };
  const bool named = !out.name.empty() && out.name != "." && out.name != ".." && out.name.find('/') == std::string::npos;
  if (out.parentFd < 0 || !named) return fail(base::New("no folder to place it in"));
  fdGuard stagedDir(::open(base::fs::Dir(stagedOut_).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (stagedDir.get() < 0) return fail(base::Errno(errno));
  struct stat st {};
  if (::fstatat(stagedDir.get(), base::fs::Base(stagedOut_).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return entries;  // velocli made nothing
    return fail(base::Errno(errno));
  }
  // Where it goes is judged as it stands now, the run having taken its time: the output folder as
  // the sandbox opened it, else the output's name in the folder it passed (a file there is judged
  // as what it is: another name of a hidden or read-only file too), then each entry's place.
  base::Error placeErr = out.dirFd >= 0 ? access.FolderWritable(out.dirFd, out.path)
                                        : access.EntryWritable(out.parentFd, out.name, out.path);
  if (placeErr) return fail(placeErr);
  if (S_ISREG(st.st_mode)) {
    if (out.dirFd >= 0) return fail(base::New("the output is a folder"));
    entries.push_back({.Kind = "file", .Path = out.name, .Replace = true});
    if (!tally.add(entries.size(), &st)) return std::unexpected(errHandBackTooLarge);
  } else if (S_ISDIR(st.st_mode)) {
    entries.push_back({.Kind = "folder", .Path = out.name});
    auto made = openInside(stagedDir.get(), base::fs::Base(stagedOut_), O_RDONLY | O_DIRECTORY);
    if (!made) return fail(made.error());
    fdGuard madeFd(*made);
    if (base::Error err = madeEntries(madeFd.get(), out.name, 0, entries, tally)) {
      if (err == errHandBackTooLarge) return std::unexpected(err);
      return fail(err);
    }
    if (entries.size() > bounds.maxEntries) return std::unexpected(errHandBackTooLarge);
  } else {
    return fail(base::New("velocli left no file or folder"));
  }
  const std::string parentPath = base::fs::Dir(out.path);
  // The folders on the entries' way: below the output folder passed, else below the one that
  // stands at the output's name now, if any.
  fdGuard standing(out.dirFd >= 0 ? ::fcntl(out.dirFd, F_DUPFD_CLOEXEC, 0) : -1);
  if (out.dirFd < 0) {
    auto there = openInside(out.parentFd, out.name, O_PATH | O_DIRECTORY);
    if (there) standing.reset(*there);
  }
  for (const auto& e : entries) {
    if (base::Error err = judgePlace(e, parentPath, standing.get(), access)) return fail(err);
  }
  return entries;
}

namespace {

// anonymousFile makes a file of no name in the folder dir, else in memory, open for reading and
// writing: what its link shows names only that folder, or the memory.
base::Result<int> anonymousFile(const std::string& dir) {
  int fd = dir.empty() ? -1 : ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) fd = ::memfd_create("velocli-output", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Errorf("make a copy: %w", base::Errno(errno)));
  return fd;
}

}  // namespace

base::Result<int> runStage::HandOut(const brokerHandBack& entry, const std::string& anonDir,
                                    const copyBounds& bounds) const {
  const std::string rel = madeRel(entry);
  fdGuard stagedDir(::open(base::fs::Dir(stagedOut_).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (stagedDir.get() < 0) return std::unexpected(base::Errno(errno));
  auto opened = openBeneath(stagedDir.get(), rel, O_RDONLY | O_NONBLOCK);
  if (!opened) return std::unexpected(opened.error());
  fdGuard made(*opened);
  struct stat st {};
  if (::fstat(made.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(base::Errorf("%s is not a regular file", entry.Path));
  auto copy = anonymousFile(anonDir);
  if (!copy) return std::unexpected(copy.error());
  fdGuard written(*copy);
  if (base::Error err = copyFile(made.get(), written.get(), bounds)) {
    if (err == errInputTooLarge) return std::unexpected(errHandBackTooLarge);  // it grew since it was counted
    return std::unexpected(base::Errorf("copy %s: %w", entry.Path, err));
  }
  // What the peer gets reads alone.
  const std::string self = "/proc/self/fd/" + std::to_string(written.get());
  const int reading = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (reading < 0) return std::unexpected(base::Errorf("reopen the copy of %s: %w", entry.Path, base::Errno(errno)));
  return reading;
}

std::string runStage::madeRel(const brokerHandBack& entry) const {
  const size_t slash = entry.Path.find('/');
  return base::fs::Base(stagedOut_) + (slash == std::string::npos ? std::string() : entry.Path.substr(slash));
}

void runStage::Drop(const brokerHandBack& entry) const {
  const std::string rel = madeRel(entry);
  fdGuard stagedDir(::open(base::fs::Dir(stagedOut_).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (stagedDir.get() >= 0) (void)::unlinkat(stagedDir.get(), rel.c_str(), 0);
}

std::string runStage::Rewrite(std::string_view text) const {
  std::string out(text);
  for (const auto& [staged, real] : names_) out = base::ReplaceAll(out, staged, real);
  return out;
}

}  // namespace quillo::internal::veloclibroker
