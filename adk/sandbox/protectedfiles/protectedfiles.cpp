#include "adk/sandbox/protectedfiles/protectedfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"

namespace adk::sandbox::protectedfiles {

namespace {

// The identities kept of the protected files: a few per file is plenty, as a credential is
// replaced only at a login or a refresh.
constexpr size_t kMaxSeen = 64;
// How much of a protected folder is searched for a file that has other hard links.
constexpr size_t kMaxFolderEntries = 10000;
constexpr int kMaxFolderDepth = 16;
// How far up from an open file its folders are followed.
constexpr int kMaxAncestors = 256;

using identity = std::pair<uint64_t, uint64_t>;

identity identityOf(const struct stat& st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

std::optional<identity> pathIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

// statxIdentity is the device, inode and birth time in nanoseconds (0 where the file system keeps
// none) of what dirfd and path name (AT_EMPTY_PATH with an empty path: dirfd itself), in one call;
// none when it cannot be examined.
struct statxResult {
  identity id;
  int64_t born = 0;
};
std::optional<statxResult> statxIdentity(int dirfd, const char* path, int flags) {
  struct statx stx {};
  if (::statx(dirfd, path, flags, STATX_INO | STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_INO))
    return std::nullopt;
  statxResult out{.id = {uint64_t(makedev(stx.stx_dev_major, stx.stx_dev_minor)), uint64_t(stx.stx_ino)}};
  if (stx.stx_mask & STATX_BTIME)
    out.born = int64_t(stx.stx_btime.tv_sec) * 1000000000 + int64_t(stx.stx_btime.tv_nsec);
  return out;
}

// absolute: the path cleaned and made absolute; empty for a blank one.
std::string absolute(const std::string& p) {
  const std::string trimmed(base::TrimSpace(p));
  if (trimmed.empty()) return "";
  auto abs = base::fs::Abs(trimmed);
  return base::fs::Clean(abs ? *abs : trimmed);
}

std::vector<std::string> absolutes(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& p : in) {
    std::string a = absolute(p);
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

class ownedFD {
 public:
  explicit ownedFD(int fd) : fd_(fd) {}
  ownedFD(const ownedFD&) = delete;
  ownedFD& operator=(const ownedFD&) = delete;
  ~ownedFD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// folderOf opens the folder that holds what fd is open on (fd's own folder for a directory), as
// the kernel names it; -1 when it cannot.
int folderOf(int fd, const struct stat& st) {
  auto where = base::fs::Readlink("/proc/self/fd/" + std::to_string(fd));
  if (!where || !where->starts_with('/')) return -1;
  const std::string dir = S_ISDIR(st.st_mode) ? *where : base::fs::Dir(*where);
  return base::fs::RetryEINTR([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

// holdsIdentity: a regular file below the open folder dir has the identity id (links not followed).
bool holdsIdentity(int dir, const identity& id, int depth, size_t& budget) {
  int dup = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return false;
  }
  bool found = false;
  while (!found && budget > 0) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    --budget;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      found = identityOf(st) == id;
    } else if (S_ISDIR(st.st_mode) && depth < kMaxFolderDepth) {
      int sub = ::openat(::dirfd(d), e->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      ownedFD owned(sub);
      found = holdsIdentity(owned.get(), id, depth + 1, budget);
    }
  }
  ::closedir(d);
  return found;
}

// namesOf adds to out the regular files below the open folder dir (at path) that have the identity
// id, staying on id's device; false once the budget is spent.
bool namesOf(int dir, const std::string& path, const identity& id, size_t& budget, size_t want,
             std::vector<std::string>& out, int depth) {
  int dup = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return true;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return true;
  }
  bool within = true;
  while (out.size() < want) {
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (budget == 0) {
      within = false;
      break;
    }
    --budget;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || uint64_t(st.st_dev) != id.first) continue;
    const std::string at = path == "/" ? "/" + std::string(name) : path + "/" + std::string(name);
    if (S_ISREG(st.st_mode)) {
      if (uint64_t(st.st_ino) == id.second) out.push_back(at);
    } else if (S_ISDIR(st.st_mode) && depth < kMaxFolderDepth * 4) {
      int sub = ::openat(::dirfd(d), e->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      ownedFD owned(sub);
      if (!namesOf(owned.get(), at, id, budget, want, out, depth + 1)) {
        within = false;
        break;
      }
    }
  }
  ::closedir(d);
  return within;
}

}  // namespace

base::Result<std::vector<std::string>> OtherNames(const std::string& path, const std::vector<std::string>& roots,
                                                  size_t budget) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return std::vector<std::string>{};
  const identity id = identityOf(st);
  const size_t limit = budget;
  const size_t want = size_t(st.st_nlink);  // the path's own name is found too where a root holds it
  std::vector<std::string> found;
  for (const auto& r : roots) {
    const std::string root = absolute(r);
    struct stat rs {};
    if (root.empty() || ::stat(root.c_str(), &rs) != 0 || !S_ISDIR(rs.st_mode) || uint64_t(rs.st_dev) != id.first) continue;
    int opened = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) continue;
    ownedFD owned(opened);
    std::vector<std::string> here;
    const bool within = namesOf(owned.get(), root, id, budget, want, here, 0);
    for (auto& h : here)
      if (std::find(found.begin(), found.end(), h) == found.end()) found.push_back(std::move(h));
    if (!within)
      return std::unexpected(base::Errorf(
          "the protected file %s has other names that cannot all be looked for in the folders the sandbox may "
          "write (more than %d entries): remove its other hard links",
          path, int64_t(limit)));
  }
  char real[PATH_MAX];
  const std::string self = ::realpath(path.c_str(), real) ? std::string(real) : absolute(path);
  std::erase(found, self);
  return found;
}

namespace {

// protectedFileIdentity is the identity of the protected file at path now, links followed.
template <class FileIdentity>
std::optional<FileIdentity> protectedFileIdentity(const std::string& path) {
  auto got = statxIdentity(AT_FDCWD, path.c_str(), 0);
  if (!got) return std::nullopt;
  return FileIdentity{.id = got->id, .born = got->born};
}

}  // namespace

Policy::Policy(Options opts) : files_(absolutes(opts.Files)), folders_(absolutes(opts.Folders)) {
  std::lock_guard g(mu_);
  for (const auto& f : files_) {
    if (auto id = protectedFileIdentity<fileIdentity>(f)) seen_.push_back(*id);
  }
}

std::shared_ptr<const Policy> New(Options opts) { return std::make_shared<const Policy>(std::move(opts)); }

void Policy::remember(const fileIdentity& id) const {
  if (std::find(seen_.begin(), seen_.end(), id) != seen_.end()) return;
  seen_.push_back(id);
  if (seen_.size() > kMaxSeen) seen_.pop_front();
}

bool Policy::knownFile(const fileIdentity& id) const {
  // Looked up again each time: a file replaced or made since the last check has a new identity.
  std::vector<fileIdentity> now;
  for (const auto& f : files_) {
    if (auto got = protectedFileIdentity<fileIdentity>(f)) now.push_back(*got);
  }
  std::lock_guard g(mu_);
  for (const auto& i : now) remember(i);
  return std::any_of(seen_.begin(), seen_.end(), [&](const fileIdentity& s) { return s.sameFile(id); });
}

bool Policy::insideFolder(int fd, const struct stat& st) const {
  std::vector<identity> folders;
  for (const auto& f : folders_) {
    if (auto got = pathIdentity(f)) folders.push_back(*got);
  }
  if (folders.empty()) return false;
  auto isFolder = [&](const identity& id) {
    return std::find(folders.begin(), folders.end(), id) != folders.end();
  };
  // Up from the file's folder, by identity: no name of the path (a link, a second mount of the
  // folder) changes what a folder is.
  ownedFD dir(folderOf(fd, st));
  if (dir.get() >= 0) {
    for (int i = 0; i < kMaxAncestors; ++i) {
      struct stat here {};
      if (::fstat(dir.get(), &here) != 0) break;
      if (isFolder(identityOf(here))) return true;
      int up = ::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) break;
      struct stat parent {};
      const bool top = ::fstat(up, &parent) != 0 || identityOf(parent) == identityOf(here);
      dir.reset(up);
      if (top) break;
    }
  }
  // A file with other names may be one of a folder's files reached through a link outside it.
  if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
  for (const auto& f : folders_) {
    int opened = ::open(f.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) continue;
    ownedFD owned(opened);
    size_t budget = kMaxFolderEntries;
    if (holdsIdentity(owned.get(), identityOf(st), 0, budget)) return true;
  }
  return false;
}

bool Policy::Protects(int fd) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  const auto got = statxIdentity(fd, "", AT_EMPTY_PATH);
  if (knownFile(fileIdentity{.id = identityOf(st), .born = got && got->id == identityOf(st) ? got->born : 0}))
    return true;
  return insideFolder(fd, st);
}

}  // namespace adk::sandbox::protectedfiles
