#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "adk/sandbox/bwrap/bwrap.h"
#include "base/fs.h"
#include "base/kept_heap.h"

namespace adk::sandbox::bwrap {

namespace {

// foldersAbove lists the folders above an absolute path, nearest first, the root left out.
std::vector<std::string> foldersAbove(const std::string& path) {
  std::vector<std::string> out;
  for (std::string d = base::fs::Dir(path); d.size() > 1; d = base::fs::Dir(d)) out.push_back(d);
  return out;
}

size_t depthOf(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

}  // namespace

MountPointRecord MountPointRecord::Take(std::vector<HiddenPath> hidden) {
  base::KeptScope kept;  // kept as long as the sandboxed process, a worker or helper of minutes
  std::stable_sort(hidden.begin(), hidden.end(), [](const HiddenPath& a, const HiddenPath& b) {
    return depthOf(a.Path) > depthOf(b.Path);
  });
  MountPointRecord r;
  for (const auto& h : hidden) {
    if (!h.Path.starts_with('/')) continue;
    r.seen_.try_emplace(h.Path, look(h.Path));
    for (const auto& folder : foldersAbove(h.Path)) {
      if (!r.seen_.contains(folder)) r.seen_.emplace(folder, look(folder));
    }
    r.hidden_.push_back(h);
  }
  return r;
}

MountPointRecord::seenAs MountPointRecord::look(const std::string& path) {
  return lookAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

MountPointRecord::seenAs MountPointRecord::lookAt(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return {.known = errno == ENOENT || errno == ENOTDIR};
  const struct statx_timestamp& born = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
  return {.known = true,
          .present = true,
          .dev = makedev(sx.stx_dev_major, sx.stx_dev_minor),
          .ino = sx.stx_ino,
          .sec = born.tv_sec,
          .nsec = born.tv_nsec};
}

// made: is what lies at path now an object bwrap made as a mount point (see the header)?
bool MountPointRecord::made(const std::string& path, bool folder) const {
  auto it = seen_.find(path);
  if (it == seen_.end() || !it->second.known) return false;
  const seenAs now = look(path);
  if (now == it->second) return false;  // the object recorded, or nothing
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const mode_t perms = st.st_mode & 07777;
  if (folder) return S_ISDIR(st.st_mode) && (perms & ~0755) == 0;
  // A file given write permission is made while it is that very file, still empty.
  if (auto given = given_.find(path); given != given_.end())
    return now == given->second && S_ISREG(st.st_mode) && st.st_size == 0 && (perms & ~0600) == 0;
  return S_ISREG(st.st_mode) && st.st_size == 0 && (perms & ~0444) == 0;
}

std::vector<std::string> MountPointRecord::LetOwnerWrite() {
  std::vector<std::string> changed;
  for (const auto& h : hidden_) {
    if (h.Folder || given_.contains(h.Path) || !made(h.Path, false)) continue;
    // The object opened is judged again, by itself: one put in the path's place since is not
    // changed unless it too is an empty read-only file of this user that was not there before.
    const int fd = ::open(h.Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    const seenAs at = lookAt(fd, "", AT_EMPTY_PATH);
    if (at.present && at != seen_.at(h.Path) && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && st.st_size == 0 && (st.st_mode & 07777 & ~0444) == 0 && ::fchmod(fd, 0600) == 0) {
      given_[h.Path] = lookAt(fd, "", AT_EMPTY_PATH);
      changed.push_back(h.Path);
    }
    ::close(fd);
  }
  return changed;
}

bool MountPointRecord::MadeAny() const {
  return std::any_of(hidden_.begin(), hidden_.end(), [this](const HiddenPath& h) { return made(h.Path, h.Folder); });
}

std::vector<std::string> MountPointRecord::RemoveMade() const {
  std::vector<std::string> removed;
  for (const auto& h : hidden_) {
    if (!made(h.Path, h.Folder)) continue;
    // A folder is removed only while it is empty.
    if ((h.Folder ? ::rmdir(h.Path.c_str()) : ::unlink(h.Path.c_str())) != 0) continue;
    removed.push_back(h.Path);
    for (const auto& folder : foldersAbove(h.Path)) {
      if (!made(folder, true) || ::rmdir(folder.c_str()) != 0) break;
      removed.push_back(folder);
    }
  }
  return removed;
}

}  // namespace adk::sandbox::bwrap
