// The permission profile every host command runs under: an enforcement mode, an ordered list of
// file-system entries (read, write or deny one path, glob or special path), a network policy and two
// lists of write roots. Vocabulary values are plain texts compared byte for byte; an unknown value
// makes every predicate false and never widens access. Records are values: no operation changes
// its inputs.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/domain/path_uri.h"
#include "base/error.h"

namespace adk::sandbox::domain {

struct FileSystemPolicyContext;
class Host;

using SandboxEnforcement = std::string;
inline constexpr std::string_view EnforcementManaged = "managed";
inline constexpr std::string_view EnforcementDisabled = "disabled";

using FileSystemSandboxKind = std::string;
inline constexpr std::string_view KindRestricted = "restricted";
inline constexpr std::string_view KindUnrestricted = "unrestricted";
inline constexpr std::string_view KindExternalSandbox = "external-sandbox";

using NetworkSandboxPolicy = std::string;
inline constexpr std::string_view NetworkEnabled = "enabled";
inline constexpr std::string_view NetworkRestricted = "restricted";

using FileSystemAccessMode = std::string;
inline constexpr std::string_view AccessRead = "read";
inline constexpr std::string_view AccessWrite = "write";
inline constexpr std::string_view AccessDeny = "deny";

using PathKind = std::string;
inline constexpr std::string_view PathKindPath = "path";
inline constexpr std::string_view PathKindGlob = "glob";
inline constexpr std::string_view PathKindSpecial = "special";

using FileSystemSpecialPath = std::string;
inline constexpr std::string_view SpecialRoot = "root";
inline constexpr std::string_view SpecialMinimal = "minimal";
inline constexpr std::string_view SpecialTmpdir = "tmpdir";
inline constexpr std::string_view SpecialSlashTmp = "slash_tmp";
inline constexpr std::string_view SpecialProjectRoots = "project_roots";

// CanRead is true for every access but "deny"; CanWrite for "write" only; IsEnabled for "enabled" only.
bool CanRead(std::string_view access);
bool CanWrite(std::string_view access);
bool IsEnabled(std::string_view network);

// FileSystemPath is the target of one entry; Kind says which field names it.
struct FileSystemPath {
  PathKind Kind;
  PathURI URI;                    // kind "path"
  std::string Pattern;            // kind "glob"
  FileSystemSpecialPath Special;  // kind "special"
  std::string Subpath;            // "project_roots": a relative path below every project root
  std::string UnknownToken;       // a special token that is none of the known ones
  friend bool operator==(const FileSystemPath&, const FileSystemPath&) = default;
};

FileSystemPath PathOf(PathURI uri);
FileSystemPath GlobOf(std::string pattern);
// SpecialOf names a special path; a token that is not a known one is kept as UnknownToken.
FileSystemPath SpecialOf(std::string_view token, std::string subpath = {});

struct FileSystemEntry {
  FileSystemPath Path;
  FileSystemAccessMode Access;
  bool SkipMissing = false;  // set on read-only entries added by default
  // Key is the entry's identity: "%s|%s|%d" of the path key, the access and SkipMissing.
  std::string Key() const;
  friend bool operator==(const FileSystemEntry&, const FileSystemEntry&) = default;
};

// EntryList is a policy's ordered entries as one list: a part that many policies hold alike (one
// instance nobody changes: a configuration's, every session of it and every command of a session
// read it) followed by the list's own entries. A copy shares the shared part and copies only the
// own ones, so that a command's policy, which adds its own entries to its session's hundreds, does
// not copy them. Entries are read in order through the list; they are added at its end.
class EntryList {
 public:
  using value_type = FileSystemEntry;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const FileSystemEntry&;
  using const_reference = const FileSystemEntry&;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = FileSystemEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const FileSystemEntry*;
    using reference = const FileSystemEntry&;
    const_iterator() = default;
    const_iterator(const EntryList* list, size_t at) : list_(list), at_(at) {}
    reference operator*() const { return (*list_)[at_]; }
    pointer operator->() const { return &(*list_)[at_]; }
    reference operator[](difference_type n) const { return (*list_)[at_ + n]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return {list_, at_++}; }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return {list_, at_--}; }
    const_iterator& operator+=(difference_type n) { return at_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= n, *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    const EntryList* list_ = nullptr;
    size_t at_ = 0;
  };
  using iterator = const_iterator;

  EntryList() = default;
  EntryList(std::vector<FileSystemEntry> own) : own_(std::move(own)) {}  // NOLINT: a list is its entries
  EntryList(std::initializer_list<FileSystemEntry> own) : own_(own) {}
  // shared (null for none) first, then own.
  EntryList(std::shared_ptr<const std::vector<FileSystemEntry>> shared, std::vector<FileSystemEntry> own);

  size_t size() const { return sharedSize() + own_.size(); }
  bool empty() const { return size() == 0; }
  const FileSystemEntry& operator[](size_t i) const {
    const size_t n = sharedSize();
    return i < n ? (*shared_)[i] : own_[i - n];
  }
  const FileSystemEntry& front() const { return (*this)[0]; }
  const FileSystemEntry& back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  void push_back(FileSystemEntry e) { own_.push_back(std::move(e)); }
  // append adds [first, last) at the end.
  template <class It>
  void append(It first, It last) {
    own_.insert(own_.end(), first, last);
  }
  // insert adds [first, last) before pos; before an entry of the shared part it makes every entry
  // the list's own first.
  template <class It>
  const_iterator insert(const_iterator pos, It first, It last) {
    const size_t at = static_cast<size_t>(pos - begin());
    if (at < sharedSize()) {
      own_ = Vector();
      shared_.reset();
    }
    own_.insert(own_.begin() + static_cast<difference_type>(at - sharedSize()), first, last);
    return {this, at};
  }
  // reserve makes room for n entries in all, so that adding up to that many moves no entry.
  void reserve(size_t n) { own_.reserve(n > sharedSize() ? n - sharedSize() : 0); }

  // Share makes every entry part of the shared part (one instance from now on): copies of the
  // list made after it share them all.
  void Share();
  // SharedPart is the shared part (null for none); Own the list's own entries after it.
  const std::shared_ptr<const std::vector<FileSystemEntry>>& SharedPart() const { return shared_; }
  const std::vector<FileSystemEntry>& Own() const { return own_; }
  // Vector is a copy of the entries as one vector.
  std::vector<FileSystemEntry> Vector() const { return {begin(), end()}; }

  friend bool operator==(const EntryList& a, const EntryList& b);
  friend bool operator==(const EntryList& a, const std::vector<FileSystemEntry>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  size_t sharedSize() const { return shared_ ? shared_->size() : 0; }
  std::shared_ptr<const std::vector<FileSystemEntry>> shared_;
  std::vector<FileSystemEntry> own_;
};

// Mount is one mount of the sandbox's view of the host's file system where it differs from the
// host's own: what the sandbox sees at Path is the host's Source (Path itself for a root shown
// where it lies), read-only or not.
struct Mount {
  std::string Path;
  std::string Source;
  bool ReadOnly = false;
  friend bool operator==(const Mount&, const Mount&) = default;
};

// MountHolding is the mount of mounts that makes what the sandbox sees at path (absolute, clean):
// the last one whose Path holds it, by whole components; null: the host's own path.
const Mount* MountHolding(const std::vector<Mount>& mounts, std::string_view path);
// MountHolds: what the sandbox sees at path (absolute, clean) lies in what m shows, by whole
// components.
bool MountHolds(const Mount& m, std::string_view path);
// HostPathOf is the host's path of what the sandbox sees at path (absolute, clean) through mounts:
// the rest of path below the holding mount's Path, below its Source.
std::string HostPathOf(const std::vector<Mount>& mounts, std::string_view path);

// A field added to FileSystemSandboxPolicy or PermissionProfile is copied in SharedProfile::Get too.
struct FileSystemSandboxPolicy {
  FileSystemSandboxKind Kind;
  // GlobScanMaxDepth bounds the expansion of deny-read globs; 0 or less: no bound.
  int64_t GlobScanMaxDepth = 0;
  EntryList Entries;
  // Mounts is the sandbox's view of the host's temporary roots where the session has a /tmp of its
  // own: the session's folder at /tmp first, a folder of its own at each other temporary root it
  // does not hold (/var/tmp, a TMPDIR elsewhere), so that nothing another program keeps there (a
  // session bus's or an agent's socket, its files) is in reach, then each root that lies below
  // those at its own path, parents before what lies in them. A path is what the last mount whose
  // Path holds it makes of it. bubblewrap's binds there and the access map's reading of a path are
  // both made from it. Empty: the host's own, where the policy makes them readable or writable.
  std::vector<Mount> Mounts;
  // EmptyFile is an empty read-only file of the host that stands, read-only, where the policy holds
  // a missing path (a start-up file of a home the sandbox may write), so that what reads that path
  // reads nothing; empty: the null device stands there, which the sandbox cannot open.
  std::string EmptyFile;
  // HeldFolders are the held paths that are folders (a home's start-up folders: ~/.ssh,
  // ~/.local/bin, ...): missing, each is held by an empty read-only folder instead, so that what the
  // host sees there meanwhile is an empty folder its own programs may still fill, not a file in a
  // folder's place.
  std::vector<std::string> HeldFolders;

  bool IsRestricted() const;
  bool HasRootAccess(bool (*pred)(std::string_view access)) const;
  bool HasDeniedReadRestrictions() const;
  bool HasFullDiskReadAccess() const;
  bool HasFullDiskWriteAccess(std::string_view convention) const;
  bool IncludePlatformDefaults() const;
  FileSystemSandboxPolicy Clone() const { return *this; }

  // Access resolution against one command's context (access.cpp).
  FileSystemAccessMode ResolveAccess(const PathURI& path, const FileSystemPolicyContext& ctx) const;
  bool CanReadPath(const PathURI& path, const FileSystemPolicyContext& ctx) const;
  bool CanWritePath(const PathURI& path, const FileSystemPolicyContext& ctx) const;

  friend bool operator==(const FileSystemSandboxPolicy&, const FileSystemSandboxPolicy&) = default;
};

struct PermissionProfile {
  SandboxEnforcement Enforcement;  // empty: no profile was given (see NormalizePermissionProfile)
  FileSystemSandboxPolicy FileSystem;
  NetworkSandboxPolicy Network;
  std::vector<std::string> RequiredWriteRoots;  // native texts, carried unchanged
  std::vector<std::string> DeferredWriteRoots;  // native texts, carried unchanged

  struct RuntimePermissions {
    FileSystemSandboxPolicy FileSystem;
    NetworkSandboxPolicy Network;
  };
  RuntimePermissions ToRuntimePermissions() const { return {FileSystem, Network}; }
  bool SupportsWindowsRestrictedTokenSandbox() const;

  friend bool operator==(const PermissionProfile&, const PermissionProfile&) = default;
};

// ManagedRequirements is what the sandbox manager overlays on a command's profile when managed
// requirements are configured; an absent part imposes nothing.
struct ManagedRequirements {
  struct NetworkPart {
    std::optional<bool> Enabled;  // present and set: the network must be "enabled"
  };
  struct FileSystemPart {
    std::vector<FileSystemEntry> Entries;
    int64_t GlobScanMaxDepth = 0;
  };
  std::optional<NetworkPart> Network;
  std::optional<FileSystemPart> FileSystem;
};

// WorkspaceWriteProfile is a session's default profile: root readable, the temporary directories
// writable, then the given roots. A text that is not an absolute host path fails the whole profile
// with "<label> %q: <cause>", naming only the text's final element.
base::Result<PermissionProfile> WorkspaceWriteProfile(const std::vector<std::string>& writableRoots,
                                                      const std::vector<std::string>& readOnlyPaths,
                                                      const std::vector<std::string>& denyReadPaths,
                                                      std::string_view network);

// DisabledProfile stands in for an absent profile: unrestricted file system, network enabled.
PermissionProfile DisabledProfile();
// NormalizePermissionProfile replaces a profile without enforcement by DisabledProfile.
PermissionProfile NormalizePermissionProfile(const PermissionProfile& profile);

// EffectiveFileSystemSandboxPolicy appends the requirements' new entries to a restricted policy and
// merges the glob depths; any other policy is returned unchanged.
FileSystemSandboxPolicy EffectiveFileSystemSandboxPolicy(
    const FileSystemSandboxPolicy& policy, const std::optional<ManagedRequirements>& requirements);
// EffectiveNetworkSandboxPolicy is "enabled" when the policy or the requirements enable the
// network, else "restricted"; without requirements the policy unchanged.
NetworkSandboxPolicy EffectiveNetworkSandboxPolicy(std::string_view network,
                                                   const std::optional<ManagedRequirements>& requirements);
// MergeGlobScanMaxDepth scans at least as deep as each side that has deny globs asked.
int64_t MergeGlobScanMaxDepth(const EntryList& policyEntries, int64_t policyDepth,
                              const std::vector<FileSystemEntry>& requirementEntries,
                              int64_t requirementDepth);
// ShouldRequirePlatformSandbox decides whether a command needs a platform sandbox at all.
bool ShouldRequirePlatformSandbox(const FileSystemSandboxPolicy& policy, std::string_view network,
                                  bool managedNetworkRequired);

namespace internal {
// FileSystemPathsShareTarget is the same-target test of two entry targets.
bool FileSystemPathsShareTarget(const FileSystemPath& a, const FileSystemPath& b);
// RequiresPlatformSandbox is ShouldRequirePlatformSandbox of a policy of that kind whose full-disk
// write access (under the posix convention) fullDiskWrite tells when asked.
bool RequiresPlatformSandbox(std::string_view kind, std::string_view network, bool managedNetworkRequired,
                             const std::function<bool()>& fullDiskWrite);
}  // namespace internal

}  // namespace adk::sandbox::domain
