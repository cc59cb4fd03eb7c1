#include "adk/sandbox/domain/shared_profile.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"

namespace adk::sandbox::domain {

namespace {

// contentKey names a profile's value: equal keys, equal profiles.
std::string contentKey(const PermissionProfile& p) {
  std::string key;
  auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  add(p.Enforcement);
  add(p.Network);
  add(p.FileSystem.Kind);
  add(std::to_string(p.FileSystem.GlobScanMaxDepth));
  add(std::to_string(p.FileSystem.Mounts.size()));
  for (const auto& m : p.FileSystem.Mounts) {
    add(m.Path);
    add(m.Source);
    add(m.ReadOnly ? "1" : "0");
  }
  add(p.FileSystem.EmptyFile);
  add(std::to_string(p.FileSystem.HeldFolders.size()));
  for (const auto& f : p.FileSystem.HeldFolders) add(f);
  add(std::to_string(p.FileSystem.Entries.size()));
  for (const auto& e : p.FileSystem.Entries) {
    add(e.Path.Kind);
    add(e.Path.URI.Convention());
    add(e.Path.URI.String());
    add(e.Path.Pattern);
    add(e.Path.Special);
    add(e.Path.Subpath);
    add(e.Path.UnknownToken);
    add(e.Access);
    add(e.SkipMissing ? "1" : "0");
  }
  add(std::to_string(p.RequiredWriteRoots.size()));
  for (const auto& r : p.RequiredWriteRoots) add(r);
  add(std::to_string(p.DeferredWriteRoots.size()));
  for (const auto& r : p.DeferredWriteRoots) add(r);
  return key;
}

struct internTable {
  std::mutex mu;  // guards profiles
  std::map<std::string, std::weak_ptr<const PermissionProfile>, std::less<>> profiles;
};

internTable& table() {
  static auto* t = new internTable;  // never destroyed: holders may outlive static destruction
  return *t;
}

}  // namespace

base::Result<std::vector<FileSystemEntry>> PathEntries(const std::vector<std::string>& texts,
                                                       std::string_view access, std::string_view label) {
  std::vector<FileSystemEntry> out;
  for (const auto& text : texts) {
    std::string trimmed(base::TrimSpace(text));
    if (trimmed.empty()) continue;
    auto uri = NewHostPathURI(trimmed);
    if (!uri) return std::unexpected(base::Errorf("%s %q: %w", label, base::fs::Base(trimmed), uri.error()));
    out.push_back({.Path = PathOf(std::move(*uri)), .Access = std::string(access)});
  }
  return out;
}

std::shared_ptr<const PermissionProfile> InternProfile(PermissionProfile profile) {
  // Its entries are one instance that every whole made of it shares (SharedProfile::Get).
  profile.FileSystem.Entries.Share();
  std::string key = contentKey(profile);
  internTable& t = table();
  std::lock_guard g(t.mu);
  std::erase_if(t.profiles, [](const auto& kv) { return kv.second.expired(); });
  if (auto it = t.profiles.find(key); it != t.profiles.end()) {
    // The key only finds the candidate: the value decides (a path's spelling is not in the key).
    if (auto live = it->second.lock(); live && *live == profile) return live;
    if (!it->second.expired()) return std::make_shared<const PermissionProfile>(std::move(profile));
  }
  auto made = std::make_shared<const PermissionProfile>(std::move(profile));
  t.profiles.insert_or_assign(std::move(key), made);
  return made;
}

size_t InternedProfiles() {
  internTable& t = table();
  std::lock_guard g(t.mu);
  return static_cast<size_t>(
      std::count_if(t.profiles.begin(), t.profiles.end(), [](const auto& kv) { return !kv.second.expired(); }));
}

SharedProfile::SharedProfile(PermissionProfile whole) {
  whole.FileSystem.Entries.Share();
  shared_ = std::make_shared<const PermissionProfile>(std::move(whole));
}

SharedProfile::SharedProfile(std::shared_ptr<const PermissionProfile> shared, std::vector<FileSystemEntry> ownEntries,
                             std::vector<std::string> ownRequiredWriteRoots, std::vector<Mount> ownMounts,
                             std::shared_ptr<const std::vector<Mount>> sharedMounts, std::vector<bool> fromShared)
    : shared_(std::move(shared)) {
  if (!sharedMounts || fromShared.empty()) {
    sharedMounts.reset();
    fromShared.clear();
  }
  if (!ownEntries.empty() || !ownRequiredWriteRoots.empty() || !ownMounts.empty() || sharedMounts)
    own_ = std::make_shared<const own>(own{std::move(ownEntries), std::move(ownRequiredWriteRoots),
                                           std::move(ownMounts), std::move(sharedMounts), std::move(fromShared)});
}

PermissionProfile SharedProfile::Get(size_t room) const {
  if (!shared_) return {};
  if (!own_ && room == 0) return *shared_;
  // The whole's list shares the shared part's entries (one instance, Share) and copies only the
  // holder's own after them, with room for the caller's.
  const FileSystemSandboxPolicy& fs = shared_->FileSystem;
  const std::vector<FileSystemEntry>& ownEntries = OwnEntries();
  EntryList entries = fs.Entries;
  entries.reserve(entries.size() + ownEntries.size() + room);
  entries.append(ownEntries.begin(), ownEntries.end());
  // Every field of the shared part, but its entries (and its mounts where the holder has its own).
  PermissionProfile whole{
      .Enforcement = shared_->Enforcement,
      .FileSystem = {.Kind = fs.Kind,
                     .GlobScanMaxDepth = fs.GlobScanMaxDepth,
                     .Entries = std::move(entries),
                     .Mounts =
                         !own_ || (own_->Mounts.empty() && !own_->SharedMounts) ? fs.Mounts : OwnMounts(),
                     .EmptyFile = fs.EmptyFile,
                     .HeldFolders = fs.HeldFolders},
      .Network = shared_->Network,
      .RequiredWriteRoots = shared_->RequiredWriteRoots,
      .DeferredWriteRoots = shared_->DeferredWriteRoots};
  for (const auto& root : OwnRequiredWriteRoots()) {
    auto& roots = whole.RequiredWriteRoots;
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  }
  return whole;
}

const std::vector<FileSystemEntry>& SharedProfile::OwnEntries() const {
  static const std::vector<FileSystemEntry> none;
  return own_ ? own_->Entries : none;
}

const std::vector<std::string>& SharedProfile::OwnRequiredWriteRoots() const {
  static const std::vector<std::string> none;
  return own_ ? own_->RequiredWriteRoots : none;
}

std::vector<Mount> SharedProfile::OwnMounts() const {
  if (!own_) return {};
  if (own_->FromShared.empty()) return own_->Mounts;
  std::vector<Mount> out;
  out.reserve(own_->FromShared.size());
  size_t mine = 0, theirs = 0;
  for (bool shared : own_->FromShared) {
    if (shared && theirs < own_->SharedMounts->size())
      out.push_back((*own_->SharedMounts)[theirs++]);
    else if (!shared && mine < own_->Mounts.size())
      out.push_back(own_->Mounts[mine++]);
  }
  return out;
}

const Mount* SharedProfile::FirstMount() const {
  if (!own_) return nullptr;
  if (!own_->FromShared.empty() && own_->FromShared.front())
    return own_->SharedMounts->empty() ? nullptr : &own_->SharedMounts->front();
  return own_->Mounts.empty() ? nullptr : &own_->Mounts.front();
}

bool SharedProfile::HasFullDiskWriteAccess(std::string_view convention) const {
  if (!shared_) return PermissionProfile{}.FileSystem.HasFullDiskWriteAccess(convention);
  const FileSystemSandboxPolicy& fs = shared_->FileSystem;
  if (!own_ || own_->Entries.empty() || !fs.IsRestricted()) return fs.HasFullDiskWriteAccess(convention);
  // Restricted, the disk is writable as a whole only through a root entry that grants writing.
  auto writesRoot = [](const FileSystemEntry& e) {
    return e.Path.Kind == PathKindSpecial && e.Path.UnknownToken.empty() && e.Path.Special == SpecialRoot &&
           e.Access == AccessWrite;
  };
  if (std::none_of(fs.Entries.begin(), fs.Entries.end(), writesRoot) &&
      std::none_of(own_->Entries.begin(), own_->Entries.end(), writesRoot))
    return false;
  return Get().FileSystem.HasFullDiskWriteAccess(convention);
}

bool ShouldRequirePlatformSandbox(const SharedProfile& profile, bool managedNetworkRequired) {
  if (profile.Empty()) {
    static const PermissionProfile disabled = DisabledProfile();
    return ShouldRequirePlatformSandbox(disabled.FileSystem, disabled.Network, managedNetworkRequired);
  }
  const PermissionProfile& shared = *profile.Shared();
  return internal::RequiresPlatformSandbox(
      shared.FileSystem.Kind, shared.Network, managedNetworkRequired,
      [&profile] { return profile.HasFullDiskWriteAccess(ConventionPosix); });
}

}  // namespace adk::sandbox::domain
