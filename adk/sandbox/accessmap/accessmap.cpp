#include "adk/sandbox/accessmap/accessmap.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "adk/sandbox/bwrap/bwrap.h"
#include "adk/sandbox/domain/roots.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/intern_table.h"
#include "base/kept_heap.h"
#include "base/strings.h"

namespace adk::sandbox::accessmap {

namespace {

// How far up from an object its folders are followed.
constexpr int kMaxAncestors = 256;

// bornAt is the birth time in nanoseconds of what dirfd and path name (AT_EMPTY_PATH with an empty
// path: dirfd itself), 0 where the file system keeps none or it cannot be examined.
int64_t bornAt(int dirfd, const char* path, int flags) {
  struct statx stx {};
  if (::statx(dirfd, path, flags, STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_BTIME)) return 0;
  return int64_t(stx.stx_btime.tv_sec) * 1000000000 + int64_t(stx.stx_btime.tv_nsec);
}

// sameObject: st (born at born) is the part; without both birth times the identity alone decides.
bool sameObject(const struct stat& st, int64_t born, const Part& p) {
  return uint64_t(st.st_dev) == p.Dev && uint64_t(st.st_ino) == p.Ino &&
         (born == 0 || p.Born == 0 || born == p.Born);
}

}  // namespace

bool KernelFileSystem(int64_t type) {
  switch (type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case 0x62656570:  // configfs
      return true;
    default:
      return false;
  }
}

namespace {

// folderOf opens the folder that holds what fd is open on, as the kernel names it; -1 when it
// cannot.
int folderOf(int fd) {
  auto where = base::fs::Readlink("/proc/self/fd/" + std::to_string(fd));
  if (!where || !where->starts_with('/')) return -1;
  const std::string dir = base::fs::Dir(*where);
  return base::fs::RetryEINTR([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

// rank orders the accesses of one object listed twice: the narrower wins.
int rank(Access a) {
  switch (a) {
    case Access::Hidden:
      return 0;
    case Access::ReadOnly:
      return 1;
    case Access::Read:
      return 2;
    case Access::Write:
      return 3;
  }
  return 0;
}

// addPart lists the object at path with access; one listed already keeps the narrower of the
// two, or (widest) its own. A hidden or read-only path that is not there now is listed by its
// name (Named), and so is one that is: it is looked up again whenever the map is asked, so that
// what is made or replaced there later (a repository's .git/config) is judged as the policy says.
void addPart(std::vector<Part>& parts, const std::string& path, Access access, bool widest = false) {
  const bool named = access == Access::Hidden || access == Access::ReadOnly;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (named && std::none_of(parts.begin(), parts.end(), [&path](const Part& p) { return p.Path == path; }))
      parts.push_back({.Path = path, .Of = access, .Named = true});
    return;  // a root that is not there holds nothing
  }
  const int64_t born = bornAt(AT_FDCWD, path.c_str(), 0);
  for (auto& p : parts) {
    if (sameObject(st, born, p)) {
      if (!widest && rank(access) < rank(p.Of)) p.Of = access;
      return;
    }
  }
  parts.push_back({.Path = path,
                   .Of = access,
                   .Dev = uint64_t(st.st_dev),
                   .Ino = uint64_t(st.st_ino),
                   .Born = born,
                   .Named = named});
}

long openat2Call(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = uint64_t(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof(how));
}

}  // namespace

Map::Map(std::vector<Part> parts, Access elsewhere,
         std::shared_ptr<const protectedfiles::Policy> protectedFiles, std::vector<domain::Mount> mounts)
    : Map(nullptr, std::move(parts), std::move(mounts), {}, {}, elsewhere, std::move(protectedFiles)) {}

Map::Map(std::shared_ptr<const Common> common, std::vector<Part> own, std::vector<domain::Mount> ownMounts,
         std::vector<bool> partsFromShared, std::vector<bool> mountsFromShared, Access elsewhere,
         std::shared_ptr<const protectedfiles::Policy> protectedFiles)
    : common_(std::move(common)),
      own_(std::move(own)),
      ownMounts_(std::move(ownMounts)),
      partsFromShared_(std::move(partsFromShared)),
      mountsFromShared_(std::move(mountsFromShared)),
      elsewhere_(elsewhere),
      protected_(std::move(protectedFiles)) {
  // A session keeps its map as long as it lives: its lists hold what they list, not the room their
  // making grew them by.
  own_.shrink_to_fit();
  ownMounts_.shrink_to_fit();
  partsFromShared_.shrink_to_fit();
  mountsFromShared_.shrink_to_fit();
}

namespace {

// eachOf calls f on each of the whole list made of common and own in the order fromShared tells
// (own alone when it is empty) until f returns true; the one it stopped at, else null.
template <class T, class F>
const T* eachOf(const std::vector<T>* common, const std::vector<T>& own, const std::vector<bool>& fromShared,
                const F& f) {
  if (fromShared.empty()) {
    for (const auto& x : own)
      if (f(x)) return &x;
    return nullptr;
  }
  size_t c = 0, o = 0;
  for (const bool shared : fromShared) {
    const T& x = shared ? (*common)[c++] : own[o++];
    if (f(x)) return &x;
  }
  return nullptr;
}

}  // namespace

template <class F>
const Part* Map::eachPart(const F& f) const {
  return eachOf(common_ ? &common_->Parts : nullptr, own_, partsFromShared_, f);
}

template <class F>
const domain::Mount* Map::eachMount(const F& f) const {
  return eachOf(common_ ? &common_->Mounts : nullptr, ownMounts_, mountsFromShared_, f);
}

std::vector<Part> Map::Parts() const {
  std::vector<Part> out;
  eachPart([&out](const Part& p) { return out.push_back(p), false; });
  return out;
}

namespace {
thread_local bool hostView = false;
}  // namespace

HostViewScope::HostViewScope(bool on) : was_(hostView) { hostView = hostView || on; }
HostViewScope::~HostViewScope() { hostView = was_; }
bool HostViewScope::On() { return hostView; }

std::vector<domain::Mount> Map::seenMounts() const {
  std::vector<domain::Mount> out;
  if (hostView) return out;
  eachMount([&out](const domain::Mount& m) {
    if (m.Source != m.Path) {
      out.push_back(m);
      return false;
    }
    // bubblewrap binds a root that exists, and a link at the folder it leads to.
    struct stat st {};
    if (::lstat(m.Path.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      out.push_back(m);
      return false;
    }
    char real[PATH_MAX];
    if (::realpath(m.Path.c_str(), real))
      out.push_back({.Path = real, .Source = real, .ReadOnly = m.ReadOnly});
    return false;
  });
  return out;
}

bool Map::Mounted(std::string_view path) const {
  if (hostView) return false;
  const std::string clean = base::fs::Clean(std::string(path));
  // Some mount holds it: which one (the last) is no matter here.
  return eachMount([&clean](const domain::Mount& m) { return domain::MountHolds(m, clean); }) != nullptr;
}

base::Result<Resolved> Map::Resolve(std::string_view path) const {
  if (!path.starts_with('/')) return std::unexpected(base::PathErr("resolve", std::string(path), EINVAL));
  return ResolveThrough(seenMounts(), path);
}

base::Result<Resolved> ResolveThrough(const std::vector<domain::Mount>& mounts, std::string_view path) {
  const std::string given(path);
  auto hostOf = [&mounts](const std::string& at) { return domain::HostPathOf(mounts, at); };
  std::vector<std::string> rest;  // the next component at the back
  for (const auto& c : base::Split(base::fs::Clean(given), "/"))
    if (!c.empty()) rest.push_back(c);
  std::reverse(rest.begin(), rest.end());
  std::string done = "/";
  int links = 0;
  while (!rest.empty()) {
    std::string c = std::move(rest.back());
    rest.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      done = base::fs::Dir(done);
      continue;
    }
    const std::string next = base::fs::Join({done, c});
    const std::string host = hostOf(next);
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) {
      // Nothing is there from here on: the rest is kept as written.
      std::string out = next;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out = base::fs::Join({out, *it});
      out = base::fs::Clean(out);
      return Resolved{.Real = out, .Host = hostOf(out)};
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (++links > 40) return std::unexpected(base::PathErr("resolve", given, ELOOP));
    auto target = base::fs::Readlink(host);
    if (!target) return std::unexpected(target.error());
    if (target->starts_with('/')) done = "/";
    std::vector<std::string> parts;
    for (const auto& t : base::Split(*target, "/"))
      if (!t.empty()) parts.push_back(t);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back(*it);
  }
  return Resolved{.Real = done, .Host = hostOf(done)};
}

const Part* Map::partOf(const struct stat& st, int64_t born, const std::vector<Part>& now) const {
  // What lies at a named part's path now goes first: the part is that path.
  for (const auto& p : now)
    if (sameObject(st, born, p)) return &p;
  return eachPart([&](const Part& p) { return sameObject(st, born, p); });
}

Access Map::Of(int fd, int folder) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Access::Hidden;
  if (Protects(fd)) return Access::Hidden;
  std::vector<Part> now;
  eachPart([&now](const Part& p) {
    struct stat at {};
    if (!p.Named || ::stat(p.Path.c_str(), &at) != 0) return false;
    now.push_back({.Path = p.Path,
                   .Of = p.Of,
                   .Dev = uint64_t(at.st_dev),
                   .Ino = uint64_t(at.st_ino),
                   .Born = bornAt(AT_FDCWD, p.Path.c_str(), 0),
                   .Named = true});
    return false;
  });
  if (const Part* p = partOf(st, bornAt(fd, "", AT_EMPTY_PATH), now)) return p->Of;
  // Up from the object's folder, by identity: the deepest root it lies in decides. The folder it
  // was opened in is that folder for a folder too, whose ".." cannot be looked up where it may be
  // read but not entered.
  OwnedFD dir(folder >= 0           ? ::fcntl(folder, F_DUPFD_CLOEXEC, 0)
              : S_ISDIR(st.st_mode) ? ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                    : folderOf(fd));
  if (dir.get() < 0) return Access::Hidden;
  struct stat here {};
  for (int i = 0; i < kMaxAncestors && ::fstat(dir.get(), &here) == 0; ++i) {
    if (const Part* p = partOf(here, bornAt(dir.get(), "", AT_EMPTY_PATH), now)) return p->Of;
    OwnedFD up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parent {};
    if (up.get() < 0 || ::fstat(up.get(), &parent) != 0) return Access::Hidden;
    if (parent.st_dev == here.st_dev && parent.st_ino == here.st_ino) return elsewhere_;  // the root
    dir = std::move(up);
  }
  return Access::Hidden;
}

namespace {

// within: path is root or lies below it, by whole components.
bool within(const std::string& path, const std::string& root) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// namedIn: the path names the entry name of the folder whose identity is dir.
bool namedIn(const std::string& path, const struct stat& dir, std::string_view name) {
  if (base::fs::Base(path) != name) return false;
  struct stat at {};
  return ::stat(base::fs::Dir(path).c_str(), &at) == 0 && at.st_dev == dir.st_dev && at.st_ino == dir.st_ino;
}

}  // namespace

namespace {

// ownRoots are the paths of the policy's own entries (a session's own folders, its /tmp, the
// repositories found in its roots), after the entries every session of its configuration shares.
std::vector<std::string> ownRoots(const domain::FileSystemSandboxPolicy& fs) {
  std::vector<std::string> out;
  for (const auto& e : fs.Entries.Own())
    if (e.Path.Kind == domain::PathKindPath) out.push_back(base::fs::Clean(e.Path.URI.Native()));
  return out;
}

}  // namespace

Access Map::OfEntry(int dir, std::string_view name) const {
  const std::string entry(name);
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos)
    return Access::Hidden;
  OwnedFD there(::openat(dir, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (there.get() >= 0) return Of(there.get(), dir);
  if (errno != ENOENT) return Access::Hidden;
  struct stat here {};
  if (::fstat(dir, &here) != 0) return Access::Hidden;
  return byName(Of(dir), here, entry);
}

Access Map::OfOpened(int fd, int folder) const {
  const Access a = Of(fd, folder);
  if (a == Access::Hidden) return a;
  // The kernel's name of the object, in the view it was opened in, read through that view's /tmp.
  auto named = base::fs::Readlink("/proc/self/fd/" + std::to_string(fd));
  if (!named || !named->starts_with('/') || named->ends_with(" (deleted)")) return a;
  const std::string host = domain::HostPathOf(seenMounts(), base::fs::Clean(*named));
  // The deepest part that name lies in, by name; the narrower of two at one path.
  const Part* deepest = nullptr;
  eachPart([&](const Part& p) {
    if (!within(host, p.Path)) return false;
    if (!deepest || p.Path.size() > deepest->Path.size() ||
        (p.Path.size() == deepest->Path.size() && rank(p.Of) < rank(deepest->Of)))
      deepest = &p;
    return false;
  });
  if (deepest && deepest->Of == Access::Hidden) return Access::Hidden;
  if (protected_) {
    for (const auto& f : protected_->Files())
      if (host == f) return Access::Hidden;
    for (const auto& f : protected_->Folders())
      if (within(host, f)) return Access::Hidden;
  }
  return a;
}

Access Map::byName(Access a, const struct stat& dir, std::string_view name) const {
  eachPart([&](const Part& p) {
    if (p.Named && rank(p.Of) < rank(a) && namedIn(p.Path, dir, name)) a = p.Of;
    return false;
  });
  if (protected_) {
    for (const auto* list : {&protected_->Files(), &protected_->Folders()})
      for (const auto& f : *list)
        if (namedIn(f, dir, name)) return Access::Hidden;
  }
  return a;
}

bool Map::HoldsHidden(int dir) const {
  struct stat target {};
  if (::fstat(dir, &target) != 0) return true;
  std::vector<std::string> hidden;
  eachPart([&hidden](const Part& p) {
    if (p.Of == Access::Hidden) hidden.push_back(p.Path);
    return false;
  });
  if (protected_) {
    hidden.insert(hidden.end(), protected_->Files().begin(), protected_->Files().end());
    hidden.insert(hidden.end(), protected_->Folders().begin(), protected_->Folders().end());
  }
  for (const auto& path : hidden) {
    // The folder the part is, or lies in as it is now, else the nearest folder above it that is
    // there; then up from there, by identity.
    std::string at = path;
    OwnedFD cur(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    while (cur.get() < 0 && at != "/" && at.starts_with('/')) {
      at = base::fs::Dir(at);
      cur = OwnedFD(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    struct stat here {};
    for (int i = 0; i < kMaxAncestors && cur.get() >= 0 && ::fstat(cur.get(), &here) == 0; ++i) {
      if (here.st_dev == target.st_dev && here.st_ino == target.st_ino) return true;
      OwnedFD up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat parent {};
      if (up.get() < 0 || ::fstat(up.get(), &parent) != 0 ||
          (parent.st_dev == here.st_dev && parent.st_ino == here.st_ino))
        break;
      cur = std::move(up);
    }
  }
  return false;
}

namespace internal {

base::Result<Whole> WholeOf(Options opts) {
  const domain::FileSystemSandboxPolicy* policy = &opts.FileSystem;
  // The server's own parts first: read-only wherever they lie, what is deeper in them (a
  // workspace, the session's folder, a history) judged by its own part.
  std::vector<Part> parts;
  for (const auto& r : opts.ReadOnly)
    if (r.starts_with('/')) addPart(parts, base::fs::Clean(r), Access::ReadOnly);
  Whole out{.OwnRoots = ownRoots(*policy)};
  if (!policy->IsRestricted()) {
    out.Parts = std::move(parts);
    out.Elsewhere = Access::Write;
    return out;
  }
  auto cwd = domain::NewHostPathURI(base::fs::Clean(opts.Cwd.empty() ? "/" : opts.Cwd));
  if (!cwd) return std::unexpected(base::Errorf("access map: working folder: %w", cwd.error()));
  // What the sandbox of a command hides, keeps read-only and may write is read from the plan its
  // mounts are made from, the same steps: the map cannot judge otherwise than bubblewrap mounts.
  std::shared_ptr<const bwrap::FileSystemPlan> made = opts.Plan;
  if (!made || !made->For({.SandboxPolicyCwd = *cwd, .FileSystem = *policy}, domain::RealHost())) {
    // The plan made here keeps the policy (a session's is hundreds of entries): it is read there.
    auto planned = bwrap::PlanOf(std::move(opts.FileSystem), *cwd);
    if (!planned) return std::unexpected(base::Errorf("access map: %w", planned.error()));
    made = std::move(*planned);
    policy = &made->FileSystem();
  }
  const domain::FileSystemSandboxPolicy& fs = *policy;
  const bwrap::CommandPlan* plan = &made->Files();
  for (const auto& h : plan->Hidden) addPart(parts, h, Access::Hidden);
  // A confined command has a device folder of its own: nothing of the host's (its shared memory,
  // its devices) is the sandbox's to read or write.
  addPart(parts, "/dev", Access::Hidden);
  if (fs.HasFullDiskWriteAccess(cwd->Convention())) {
    out.Parts = std::move(parts);
    out.Elsewhere = Access::Write;
    return out;
  }
  // Where the sandbox has a /tmp of its own, paths are read through its view.
  std::vector<domain::Mount> mounts;
  for (const auto& m : fs.Mounts)
    if (m.Path.starts_with('/') && m.Source.starts_with('/'))
      mounts.push_back({.Path = base::fs::Clean(m.Path), .Source = base::fs::Clean(m.Source), .ReadOnly = m.ReadOnly});
  // What the sandbox sees read-only (the server's program folders) is so for every road.
  for (const auto& m : mounts)
    if (m.ReadOnly) addPart(parts, m.Source, Access::ReadOnly);
  for (const auto& r : plan->ReadOnly) addPart(parts, r, Access::ReadOnly);
  for (const auto& w : plan->WritableRoots) addPart(parts, w, Access::Write);
  const bool wholeDisk = fs.HasFullDiskReadAccess();
  if (!wholeDisk) {
    auto readable = domain::ReadableRootsForPolicy(fs, *cwd);
    if (!readable) return std::unexpected(base::Errorf("access map: %w", readable.error()));
    // A readable root is also where the writable roots and the hidden parts lie.
    for (const auto& r : *readable) addPart(parts, r.Native(), Access::Read, true);
  }
  out.Parts = std::move(parts);
  out.Mounts = std::move(mounts);
  out.Elsewhere = wholeDisk ? Access::Read : Access::Hidden;
  return out;
}

}  // namespace internal

namespace {

// commons holds the one instance of each distinct common part some map holds.
base::InternTable<Common>& commons() {
  static auto& table = *new base::InternTable<Common>;  // never destroyed: maps may outlive it
  return table;
}

}  // namespace

base::Result<std::shared_ptr<const Map>> New(Options opts) {
  std::shared_ptr<const protectedfiles::Policy> protectedFiles = opts.Protected;
  // The planning makes and drops many blocks: none of them in the kept heap of a caller that
  // keeps the map; what the map keeps of the whole is copied there below.
  auto whole = [&] {
    base::TransientScope transient;
    return internal::WholeOf(std::move(opts));
  }();
  if (!whole) return std::unexpected(whole.error());
  // The whole, split: what lies in none of the session's own folders is common to the maps of its
  // configuration, kept once; the order of the whole is kept beside, since it decides which part
  // an object found twice is (partOf).
  auto ownAt = [&roots = whole->OwnRoots](const std::string& path) {
    return std::any_of(roots.begin(), roots.end(), [&path](const std::string& r) { return within(path, r); });
  };
  Common common;
  std::vector<Part> own;
  std::vector<domain::Mount> ownMounts;
  std::vector<bool> partsFromShared, mountsFromShared;
  partsFromShared.reserve(whole->Parts.size());
  for (auto& p : whole->Parts) {
    const bool mine = ownAt(p.Path);
    partsFromShared.push_back(!mine);
    if (mine)
      own.push_back(p);
    else
      common.Parts.push_back(std::move(p));
  }
  mountsFromShared.reserve(whole->Mounts.size());
  for (auto& m : whole->Mounts) {
    const bool mine = ownAt(m.Path) || ownAt(m.Source);
    mountsFromShared.push_back(!mine);
    if (mine)
      ownMounts.push_back(m);
    else
      common.Mounts.push_back(std::move(m));
  }
  std::shared_ptr<const Common> held;
  if (common.Parts.empty() && common.Mounts.empty()) {
    partsFromShared.clear();
    mountsFromShared.clear();
  } else {
    held = commons().Intern(std::move(common));
  }
  return std::shared_ptr<const Map>(new Map(std::move(held), std::move(own), std::move(ownMounts),
                                            std::move(partsFromShared), std::move(mountsFromShared),
                                            whole->Elsewhere, std::move(protectedFiles)));
}

std::shared_ptr<const Map> OfListed(const Listed& listed) {
  std::vector<Part> parts;
  parts.reserve(listed.ReadOnly.size() + listed.Hidden.size() + listed.Writable.size());
  for (const auto& r : listed.ReadOnly)
    if (r.starts_with('/')) addPart(parts, base::fs::Clean(r), Access::ReadOnly);
  for (const auto& h : listed.Hidden)
    if (h.starts_with('/')) addPart(parts, base::fs::Clean(h), Access::Hidden);
  for (const auto& w : listed.Writable)
    if (w.starts_with('/')) addPart(parts, base::fs::Clean(w), Access::Write);
  return std::make_shared<const Map>(std::move(parts), listed.Elsewhere, nullptr);
}

OwnedFD& OwnedFD::operator=(OwnedFD&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

OwnedFD::~OwnedFD() {
  if (fd_ >= 0) ::close(fd_);
}

namespace internal {

base::Result<OwnedFD> openBeneathWalk(int dirfd, std::string_view path, int flags, mode_t mode) {
  const std::string text(path);
  std::vector<std::string> parts;
  for (const auto& c : base::Split(text, "/")) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (parts.empty()) return std::unexpected(base::PathErr("open", text, EXDEV));
      parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  const int start = dirfd == AT_FDCWD ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                      : ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  OwnedFD at(start);
  if (at.get() < 0) return std::unexpected(base::PathErr("open", text, errno));
  if (parts.empty()) {
    OwnedFD self(base::fs::RetryEINTR([&] { return ::openat(at.get(), ".", flags | O_CLOEXEC, mode); }));
    if (self.get() < 0) return std::unexpected(base::PathErr("open", text, errno));
    return self;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    OwnedFD next(::openat(at.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // A link opened with O_NOFOLLOW | O_DIRECTORY says ENOTDIR: name it a link, as openat2 would.
      struct stat st {};
      const int e = errno;
      if (::fstatat(at.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(base::PathErr("open", text, ELOOP));
      return std::unexpected(base::PathErr("open", text, e));
    }
    at = std::move(next);
  }
  OwnedFD last(base::fs::RetryEINTR(
      [&] { return ::openat(at.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); }));
  if (last.get() < 0) return std::unexpected(base::PathErr("open", text, errno));
  return last;
}

}  // namespace internal

base::Result<OwnedFD> OpenBeneath(int dirfd, std::string_view path, int flags, mode_t mode) {
  const std::string text(path);
  // openat2 takes an absolute path below "/" as relative to it.
  std::string rel = text;
  int base = dirfd;
  OwnedFD root;
  if (dirfd == AT_FDCWD) {
    root = OwnedFD(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return std::unexpected(base::PathErr("open", text, errno));
    base = root.get();
    while (rel.starts_with('/')) rel.erase(0, 1);
    if (rel.empty()) rel = ".";
  }
  const long fd = base::fs::RetryEINTR([&] { return openat2Call(base, rel.c_str(), flags | O_CLOEXEC, mode); });
  if (fd >= 0) return OwnedFD(int(fd));
  if (errno == ENOSYS || errno == EPERM) return internal::openBeneathWalk(base, rel, flags, mode);
  return std::unexpected(base::PathErr("open", text, errno));
}

base::Error ReadableFile(int fd, std::string_view name) {
  const std::string notRegular = base::Sprintf("Not a regular file: %s", std::string(name));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::New(notRegular);
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0 || KernelFileSystem(int64_t(sfs.f_type))) return base::New(notRegular);
  return {};
}

}  // namespace adk::sandbox::accessmap
