// The access map of one session: what its sandbox may do with each object of the file system,
// made once from the session's profile. Every road on the host that acts for the model (the file
// tool, images, documents, skill installs, downloads, the broker) judges by it the object it
// opened, never the name it was given, so that a link, a hard link or a folder renamed by a
// confined command leads nowhere the sandbox could not go itself.
//
//   auto map = accessmap::New({.FileSystem = profile.FileSystem, .Cwd = workdir, .Protected = policy,
//                              .ReadOnly = sessionPolicy.ReadOnlyEverywhere()});
//   auto fd = accessmap::OpenBeneath(rootFd, "notes.md", O_RDONLY | O_NONBLOCK);   // no link followed
//   auto at = (*map)->Resolve("/tmp/note.txt");   // the session's /tmp where it has its own
//   if (!fd || (*map)->Of(fd->get()) == accessmap::Access::Hidden) return refusal;
//
// The map holds the roots by device and inode, read from the same plan bubblewrap's mounts are made
// from (bwrap::PlanOf; a start that makes a sandbox beside the map hands both the one plan): the writable
// roots, the read-only parts (inside them, held where missing, and those the policy keeps read-only wherever
// they lie: the server's runtimes and data folder), the hidden parts (the policy's unreadable roots with
// their other views and other names, the deny globs' matches, and the host's /dev: a confined command has a
// device folder of its own) and, when the disk is not readable as a whole, the readable roots. An object is
// judged by the deepest of them it lies in, found by walking up from it ("..", never a name); the protected
// files (protectedfiles.h) are hidden wherever they lie. The map is read-only once made and may be asked from
// several tasks at once.
//
// Most of a session's parts are its configuration's and the server's, alike for every session of
// that configuration: a map made by New keeps those in one instance shared by every map that found
// them alike (Common), and of its own only the parts and mounts of the session's own folders, with
// the order of the whole, which decides where two parts are one object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "base/error.h"

namespace adk::sandbox::bwrap {
class FileSystemPlan;
}

namespace adk::sandbox::accessmap {

// Access is what the sandbox may do with an object. ReadOnly is a part the policy keeps read-only
// (a runtime, the data folder, a repository's metadata in a writable root): no road writes it, and
// the user's approval does not change that. Read is anything else the sandbox reads.
enum class Access { Hidden, ReadOnly, Read, Write };

struct Options {
  domain::FileSystemSandboxPolicy FileSystem;  // an unrestricted one makes everything writable
  std::string Cwd;                             // what the policy's relative entries resolve against
  std::shared_ptr<const protectedfiles::Policy> Protected;
  // ReadOnly are the parts the policy keeps read-only wherever they lie (the server's own:
  // policy::Policy::ReadOnlyEverywhere): read-only parts of the map outside every writable root
  // too, whatever the policy's kind.
  std::vector<std::string> ReadOnly;
  // Plan, when set, is the plan of the sandbox's file system that this start made for FileSystem
  // and Cwd (bwrap::PlanOf), which the sandbox started beside the map is made from too; unset (or
  // made for another policy or folder), the map plans it itself.
  std::shared_ptr<const bwrap::FileSystemPlan> Plan;
};

// Part is one root of the map as it was found when the map was made.
struct Part {
  std::string Path;
  Access Of = Access::Read;
  uint64_t Dev = 0, Ino = 0;  // 0, 0: not there when the map was made
  // Born is its birth time in nanoseconds (0 where the file system keeps none): an inode number
  // the file system gives again to a new object, once the part is gone, is not the part.
  int64_t Born = 0;
  // Named: a hidden or read-only part, also judged by what lies at Path when the map is asked.
  bool Named = false;
  friend bool operator==(const Part&, const Part&) = default;
};

// Common is what the maps of the sessions of one configuration have alike: the parts and the
// mounts of the view of /tmp that lie outside the session's own folders, as they were found. One
// instance is kept for each distinct value some map holds.
struct Common {
  std::vector<Part> Parts;
  std::vector<domain::Mount> Mounts;
  friend bool operator==(const Common&, const Common&) = default;
};

// Resolved is where a path the model names leads as the sandbox sees it.
struct Resolved {
  std::string Real;  // the sandbox's path of it, every link on the way followed as the sandbox does
  std::string Host;  // the host's path of Real: no link on it when it was resolved
};

class Map {
 public:
  explicit Map(std::vector<Part> parts, Access elsewhere, std::shared_ptr<const protectedfiles::Policy> protectedFiles,
               std::vector<domain::Mount> mounts = {});
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // Of is the access to what fd is open on; folder, when not -1, is the folder it was opened in
  // (else the kernel's name of fd tells). An object that cannot be examined is Hidden.
  Access Of(int fd, int folder = -1) const;
  // Protects: fd is open on a protected file (protectedfiles.h).
  bool Protects(int fd) const { return protectedfiles::Protects(protected_.get(), fd); }
  // OfEntry is the access to the entry name (one component) of the folder dir: what lies there
  // now, opened with no link followed and judged as Of judges it; where nothing lies, what a hidden
  // or read-only part the map names there, or a protected file named there, will be, else the
  // folder's own access (what is made in it).
  Access OfEntry(int dir, std::string_view name) const;
  // OfOpened is the access to what a confined helper opened (fd, in the folder folder): as Of
  // judges it, and Hidden where the kernel's name of it lies in a hidden part (the deepest part that
  // holds that name decides) or is a protected file or lies in a protected folder. What a sandbox
  // shows in a hidden folder's place (an empty file system, its own /dev) is no object of the host's,
  // so its name judges it: a road judges the one object it opened, never a name opened again.
  Access OfOpened(int fd, int folder) const;
  // HoldsHidden: a hidden part or a protected file or folder lies at or below the folder dir, as
  // they lie now (one not there now: where it would be made): a road writing a whole folder
  // writes none that holds one.
  bool HoldsHidden(int dir) const;
  // Parts are the map's parts in their order, the common ones and its own together.
  std::vector<Part> Parts() const;
  // Shared is the part this map holds alike with others (null: it holds every part itself).
  const std::shared_ptr<const Common>& Shared() const { return common_; }
  // Own are the parts it holds itself, beside Shared's.
  const std::vector<Part>& Own() const { return own_; }
  // Resolve reads an absolute path as the sandbox does through the policy's view of /tmp
  // (domain::FileSystemSandboxPolicy::Mounts): each link on the way is read where the sandbox sees
  // it and its target taken in the sandbox's view; the missing rest is kept as written. A road
  // opens Host with no link (OpenBeneath) and judges what it opened (Of). Without that view (or
  // in a HostViewScope) the host's path is the sandbox's.
  base::Result<Resolved> Resolve(std::string_view path) const;
  // Mounted: what the sandbox sees at path (absolute) is not the host's path itself.
  bool Mounted(std::string_view path) const;

 private:
  friend base::Result<std::shared_ptr<const Map>> New(Options opts);
  // The map whose whole parts (and mounts) are common's and its own, in the order fromShared tells:
  // for each part of the whole, then each mount, whether it is the next of common's.
  Map(std::shared_ptr<const Common> common, std::vector<Part> own, std::vector<domain::Mount> ownMounts,
      std::vector<bool> partsFromShared, std::vector<bool> mountsFromShared, Access elsewhere,
      std::shared_ptr<const protectedfiles::Policy> protectedFiles);
  // eachPart and eachMount call f on each of the whole in order until f returns true; the one it
  // stopped at, else null.
  template <class F>
  const Part* eachPart(const F& f) const;
  template <class F>
  const domain::Mount* eachMount(const F& f) const;

  // partOf is the part st is: one of now (the named parts as they lie now), else one of the parts
  // as they were found.
  const Part* partOf(const struct stat& st, int64_t born, const std::vector<Part>& now) const;
  // byName is a narrowed to what the named parts and protected files named name in the folder dir
  // are.
  Access byName(Access a, const struct stat& dir, std::string_view name) const;

  // seenMounts are the mounts as bubblewrap makes them now: a root shown where it lies only where it
  // is, a link at what it leads to.
  std::vector<domain::Mount> seenMounts() const;

  std::shared_ptr<const Common> common_;  // null: every part and mount is own
  std::vector<Part> own_;
  std::vector<domain::Mount> ownMounts_;
  // Which of the whole's parts and mounts, in order, are common's; empty: own alone.
  std::vector<bool> partsFromShared_, mountsFromShared_;
  Access elsewhere_;
  std::shared_ptr<const protectedfiles::Policy> protected_;
};

// HostViewScope, while it lives, has the maps asked on this thread read paths as the host's, not
// through the sandbox's view of /tmp: for a call the user approved to act outside the sandbox (or
// one of full access), where /tmp is the host's as it is for the commands run so. Made on the
// thread that serves the call, around it (see WithHostView).
class HostViewScope {
 public:
  explicit HostViewScope(bool on);
  ~HostViewScope();
  HostViewScope(const HostViewScope&) = delete;
  HostViewScope& operator=(const HostViewScope&) = delete;
  // On: a HostViewScope that is on lives on this thread (the call it serves acts on the host).
  static bool On();

 private:
  bool was_;
};

// ResolveThrough reads an absolute path through mounts as Map::Resolve does; with none, the host's
// path is the sandbox's: every link on the way followed, the missing rest kept as written. It
// fails only after 40 links in a row.
base::Result<Resolved> ResolveThrough(const std::vector<domain::Mount>& mounts, std::string_view path);

// New makes the map of opts; a policy whose roots cannot be resolved fails.
// The options are taken by value: the plan made here keeps the policy handed over, not a copy.
base::Result<std::shared_ptr<const Map>> New(Options opts);

// Listed are the parts of a map as a caller already holds them, by kind (a session's policy keeps
// its hidden, read-only and writable paths as lists), for a question that needs no plan of the
// sandbox: whether it may write one folder. Where one object is listed twice, the narrower part
// holds, as in New.
struct Listed {
  std::vector<std::string> ReadOnly;  // also read-only inside a writable root
  std::vector<std::string> Hidden;
  std::vector<std::string> Writable;
  Access Elsewhere = Access::Hidden;  // what lies in none of them
};
// OfListed is the map of those parts alone (no protected files, no view of /tmp).
std::shared_ptr<const Map> OfListed(const Listed& parts);

// OwnedFD closes its descriptor.
class OwnedFD {
 public:
  OwnedFD() = default;
  explicit OwnedFD(int fd) : fd_(fd) {}
  OwnedFD(OwnedFD&& o) noexcept : fd_(o.release()) {}
  OwnedFD& operator=(OwnedFD&& o) noexcept;
  OwnedFD(const OwnedFD&) = delete;
  OwnedFD& operator=(const OwnedFD&) = delete;
  ~OwnedFD();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// OpenBeneath opens path below the folder dirfd (an absolute path below "/" when dirfd is
// AT_FDCWD) with flags and mode, following no link, no magic link of /proc and no ".." above the
// folder: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, or, where the
// kernel lacks it, a walk of O_NOFOLLOW opens one component at a time. A link on the way fails
// with ELOOP, a climb above the folder with EXDEV.
base::Result<OwnedFD> OpenBeneath(int dirfd, std::string_view path, int flags, mode_t mode = 0);

// ReadableFile refuses, with "Not a regular file: <name>", what fd is open on unless it is a
// regular file outside the kernel's own file systems (/proc, /sys and the like, whose files say
// they are regular and hold the server's environment or never end).
base::Error ReadableFile(int fd, std::string_view name);
// KernelFileSystem: a file system of that type (statfs's f_type) is one the kernel makes up as it
// is read.
bool KernelFileSystem(int64_t type);

namespace internal {
// Whole is what New finds of opts: every part and mount of the map in their order, what lies in
// none of them, and the paths of the policy's own entries (the parts and mounts within them are
// the map's own, the others common to the maps of its configuration). The map of the whole as one
// list, Map(Parts, Elsewhere, Protected, Mounts), answers as New's does.
struct Whole {
  std::vector<Part> Parts;
  std::vector<domain::Mount> Mounts;
  Access Elsewhere = Access::Hidden;
  std::vector<std::string> OwnRoots;
};
base::Result<Whole> WholeOf(Options opts);
// openBeneathWalk is OpenBeneath's walk, reachable by tests on a kernel that has openat2.
base::Result<OwnedFD> openBeneathWalk(int dirfd, std::string_view path, int flags, mode_t mode);
}  // namespace internal

}  // namespace adk::sandbox::accessmap
