#include "adk/sandbox/domain/profile.h"

#include <algorithm>
#include <tuple>

#include "adk/sandbox/domain/shared_profile.h"
#include "base/fmt.h"

namespace adk::sandbox::domain {

namespace {

bool isRestricted(std::string_view kind) { return kind == KindRestricted; }
bool isUnconfinedKind(std::string_view kind) {
  return kind == KindUnrestricted || kind == KindExternalSandbox;
}

bool isKnownSpecial(std::string_view token) {
  return token == SpecialRoot || token == SpecialMinimal || token == SpecialTmpdir ||
         token == SpecialSlashTmp || token == SpecialProjectRoots;
}

bool isRootEntry(const FileSystemEntry& e) {
  return e.Path.Kind == PathKindSpecial && e.Path.Special == SpecialRoot && e.Path.UnknownToken.empty();
}

bool hasDenyEntry(const EntryList& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const FileSystemEntry& e) { return e.Access == AccessDeny; });
}

template <class Entries>
bool hasDenyGlob(const Entries& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const FileSystemEntry& e) {
    return e.Access == AccessDeny && e.Path.Kind == PathKindGlob;
  });
}

std::string pathKey(const FileSystemPath& p) {
  if (p.Kind == PathKindGlob) return "glob:" + p.Pattern;
  if (p.Kind == PathKindPath) return "path:" + p.URI.Native();
  return "special:" + p.Special + ":" + p.Subpath + ":" + p.UnknownToken;
}

// specialPathMatchesURI: does a special target name this concrete path?
bool specialPathMatchesURI(const FileSystemPath& special, const PathURI& uri) {
  if (special.Kind != PathKindSpecial || uri.IsOpaque() || uri.IsZero() || !special.UnknownToken.empty())
    return false;
  if (special.Special == SpecialRoot) return !uri.ParentExists();
  if (special.Special == SpecialSlashTmp)
    return uri.Convention() == ConventionPosix && uri.Display().size() == 1 && uri.Display()[0] == "tmp";
  return false;
}

// hasWriteNarrowingEntries: does some entry keep part of the disk from being writable?
bool hasWriteNarrowingEntries(const FileSystemSandboxPolicy& policy, std::string_view convention) {
  if (!policy.IsRestricted()) return false;
  auto narrowsUnlessWritten = [&policy](const FileSystemEntry& e) {
    if (e.Access == AccessDeny) return true;
    for (const auto& w : policy.Entries) {
      if (w.Access == AccessWrite && internal::FileSystemPathsShareTarget(e.Path, w.Path)) return false;
    }
    return true;
  };
  for (const auto& e : policy.Entries) {
    if (e.Access == AccessWrite) continue;
    if (e.Path.Kind == PathKindGlob) return true;
    if (e.Path.Kind == PathKindPath) {
      if (narrowsUnlessWritten(e)) return true;
      continue;
    }
    if (isRootEntry(e)) {
      if (e.Access == AccessDeny) return true;
      continue;
    }
    if (e.Path.UnknownToken.empty() && e.Path.Special == SpecialMinimal) continue;
    if (e.Path.UnknownToken.empty() && e.Path.Special == SpecialSlashTmp && convention == ConventionWindows)
      continue;
    if (!e.Path.UnknownToken.empty()) continue;
    if (narrowsUnlessWritten(e)) return true;
  }
  return false;
}

}  // namespace

bool CanRead(std::string_view access) { return access != AccessDeny; }
bool CanWrite(std::string_view access) { return access == AccessWrite; }
bool IsEnabled(std::string_view network) { return network == NetworkEnabled; }

FileSystemPath PathOf(PathURI uri) { return {.Kind = std::string(PathKindPath), .URI = std::move(uri)}; }

FileSystemPath GlobOf(std::string pattern) {
  return {.Kind = std::string(PathKindGlob), .Pattern = std::move(pattern)};
}

FileSystemPath SpecialOf(std::string_view token, std::string subpath) {
  FileSystemPath p{.Kind = std::string(PathKindSpecial), .Subpath = std::move(subpath)};
  if (isKnownSpecial(token)) {
    p.Special = std::string(token);
  } else {
    p.UnknownToken = std::string(token);
  }
  return p;
}

bool MountHolds(const Mount& m, std::string_view path) {
  const std::string_view at = m.Path;
  return path == at || at == "/" ||
         (path.size() > at.size() && path.starts_with(at) && path[at.size()] == '/');
}

const Mount* MountHolding(const std::vector<Mount>& mounts, std::string_view path) {
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
    if (MountHolds(*it, path)) return &*it;
  return nullptr;
}

std::string HostPathOf(const std::vector<Mount>& mounts, std::string_view path) {
  const Mount* m = MountHolding(mounts, path);
  if (!m) return std::string(path);
  std::string_view rest = path.substr(std::min(path.size(), m->Path == "/" ? 0 : m->Path.size()));
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return m->Source;
  return m->Source == "/" ? "/" + std::string(rest) : m->Source + "/" + std::string(rest);
}

std::string FileSystemEntry::Key() const {
  return base::Sprintf("%s|%s|%d", pathKey(Path), Access, SkipMissing ? 1 : 0);
}

namespace internal {

bool FileSystemPathsShareTarget(const FileSystemPath& a, const FileSystemPath& b) {
  if (a.Kind == PathKindGlob || b.Kind == PathKindGlob)
    return a.Kind == PathKindGlob && b.Kind == PathKindGlob && a.Pattern == b.Pattern;
  if (a.Kind == PathKindPath && b.Kind == PathKindPath) return a.URI.Equal(b.URI);
  if (a.Kind == PathKindSpecial && b.Kind == PathKindSpecial)
    return a.Special == b.Special && a.Subpath == b.Subpath && a.UnknownToken == b.UnknownToken;
  const FileSystemPath& special = a.Kind != PathKindPath ? a : b;
  const FileSystemPath& other = a.Kind != PathKindPath ? b : a;
  return specialPathMatchesURI(special, other.URI);
}

}  // namespace internal

EntryList::EntryList(std::shared_ptr<const std::vector<FileSystemEntry>> shared,
                     std::vector<FileSystemEntry> own)
    : shared_(std::move(shared)), own_(std::move(own)) {
  if (shared_ && shared_->empty()) shared_.reset();
}

void EntryList::Share() {
  if (own_.empty()) return;
  if (shared_) {
    std::vector<FileSystemEntry> all;
    all.reserve(size());
    all.insert(all.end(), shared_->begin(), shared_->end());
    all.insert(all.end(), std::make_move_iterator(own_.begin()), std::make_move_iterator(own_.end()));
    own_ = std::move(all);
  }
  shared_ = std::make_shared<const std::vector<FileSystemEntry>>(std::move(own_));
  own_ = {};
}

bool operator==(const EntryList& a, const EntryList& b) {
  if (a.size() != b.size()) return false;
  if (a.shared_ == b.shared_) return a.own_ == b.own_;
  return std::equal(a.begin(), a.end(), b.begin());
}

bool FileSystemSandboxPolicy::IsRestricted() const { return isRestricted(Kind); }

bool FileSystemSandboxPolicy::HasRootAccess(bool (*pred)(std::string_view access)) const {
  if (!IsRestricted()) return false;
  return std::any_of(Entries.begin(), Entries.end(),
                     [pred](const FileSystemEntry& e) { return isRootEntry(e) && pred(e.Access); });
}

bool FileSystemSandboxPolicy::HasDeniedReadRestrictions() const {
  return IsRestricted() && hasDenyEntry(Entries);
}

bool FileSystemSandboxPolicy::HasFullDiskReadAccess() const {
  if (isUnconfinedKind(Kind)) return true;
  if (!IsRestricted()) return false;
  return HasRootAccess([](std::string_view a) { return a != AccessDeny; }) && !hasDenyEntry(Entries);
}

bool FileSystemSandboxPolicy::HasFullDiskWriteAccess(std::string_view convention) const {
  if (isUnconfinedKind(Kind)) return true;
  if (!IsRestricted()) return false;
  return HasRootAccess([](std::string_view a) { return a == AccessWrite; }) &&
         !hasWriteNarrowingEntries(*this, convention);
}

bool FileSystemSandboxPolicy::IncludePlatformDefaults() const {
  if (HasFullDiskReadAccess() || !IsRestricted()) return false;
  return std::any_of(Entries.begin(), Entries.end(), [](const FileSystemEntry& e) {
    return e.Path.Kind == PathKindSpecial && e.Path.UnknownToken.empty() &&
           e.Path.Special == SpecialMinimal && e.Access != AccessDeny;
  });
}

bool PermissionProfile::SupportsWindowsRestrictedTokenSandbox() const {
  return Enforcement == EnforcementManaged && !FileSystem.HasFullDiskWriteAccess(ConventionPosix);
}

base::Result<PermissionProfile> WorkspaceWriteProfile(const std::vector<std::string>& writableRoots,
                                                      const std::vector<std::string>& readOnlyPaths,
                                                      const std::vector<std::string>& denyReadPaths,
                                                      std::string_view network) {
  std::vector<FileSystemEntry> entries = {
      {.Path = SpecialOf(SpecialRoot), .Access = std::string(AccessRead)},
      {.Path = SpecialOf(SpecialTmpdir), .Access = std::string(AccessWrite)},
      {.Path = SpecialOf(SpecialSlashTmp), .Access = std::string(AccessWrite)},
  };
  for (auto [texts, access, label] : {std::tuple{&writableRoots, AccessWrite, "writable root"},
                                      std::tuple{&readOnlyPaths, AccessRead, "read-only path"},
                                      std::tuple{&denyReadPaths, AccessDeny, "deny-read path"}}) {
    auto more = PathEntries(*texts, access, label);
    if (!more) return std::unexpected(more.error());
    entries.insert(entries.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
  }
  return PermissionProfile{
      .Enforcement = std::string(EnforcementManaged),
      .FileSystem = {.Kind = std::string(KindRestricted),
                     .GlobScanMaxDepth = 0,
                     .Entries = std::move(entries)},
      .Network = std::string(network),
  };
}

PermissionProfile DisabledProfile() {
  return {.Enforcement = std::string(EnforcementDisabled),
          .FileSystem = {.Kind = std::string(KindUnrestricted)},
          .Network = std::string(NetworkEnabled)};
}

PermissionProfile NormalizePermissionProfile(const PermissionProfile& profile) {
  if (profile.Enforcement.empty()) return DisabledProfile();
  return profile;
}

int64_t MergeGlobScanMaxDepth(const EntryList& policyEntries, int64_t policyDepth,
                              const std::vector<FileSystemEntry>& requirementEntries,
                              int64_t requirementDepth) {
  enum class side { none, unbounded, bounded };
  auto classify = [](const auto& entries, int64_t depth) {
    if (!hasDenyGlob(entries)) return side::none;
    return depth <= 0 ? side::unbounded : side::bounded;
  };
  side a = classify(policyEntries, policyDepth);
  side b = classify(requirementEntries, requirementDepth);
  if (a == side::unbounded || b == side::unbounded) return 0;
  if (a == side::bounded && b == side::bounded) return std::max(policyDepth, requirementDepth);
  if (a == side::bounded) return policyDepth;
  if (b == side::bounded) return requirementDepth;
  return 0;
}

FileSystemSandboxPolicy EffectiveFileSystemSandboxPolicy(
    const FileSystemSandboxPolicy& policy, const std::optional<ManagedRequirements>& requirements) {
  if (!requirements || !requirements->FileSystem || requirements->FileSystem->Entries.empty() ||
      !policy.IsRestricted())
    return policy;
  const auto& req = *requirements->FileSystem;
  FileSystemSandboxPolicy out = policy.Clone();
  for (const auto& e : req.Entries) {
    const std::string key = e.Key();
    bool known = std::any_of(out.Entries.begin(), out.Entries.end(),
                             [&key](const FileSystemEntry& have) { return have.Key() == key; });
    if (!known) out.Entries.push_back(e);
  }
  out.GlobScanMaxDepth =
      MergeGlobScanMaxDepth(policy.Entries, policy.GlobScanMaxDepth, req.Entries, req.GlobScanMaxDepth);
  return out;
}

NetworkSandboxPolicy EffectiveNetworkSandboxPolicy(std::string_view network,
                                                   const std::optional<ManagedRequirements>& requirements) {
  if (!requirements) return std::string(network);
  bool required = requirements->Network && requirements->Network->Enabled.value_or(false);
  return std::string(network == NetworkEnabled || required ? NetworkEnabled : NetworkRestricted);
}

bool ShouldRequirePlatformSandbox(const FileSystemSandboxPolicy& policy, std::string_view network,
                                  bool managedNetworkRequired) {
  return internal::RequiresPlatformSandbox(policy.Kind, network, managedNetworkRequired, [&policy] {
    return policy.HasFullDiskWriteAccess(ConventionPosix);
  });
}

namespace internal {
bool RequiresPlatformSandbox(std::string_view kind, std::string_view network, bool managedNetworkRequired,
                             const std::function<bool()>& fullDiskWrite) {
  if (managedNetworkRequired) return true;
  if (network != NetworkEnabled) return kind != KindExternalSandbox;
  if (kind != KindRestricted) return false;
  return !fullDiskWrite();
}
}  // namespace internal

}  // namespace adk::sandbox::domain
