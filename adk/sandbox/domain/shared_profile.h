// A permission profile held by many: the executors of every session of one configuration read one
// instance of what that configuration gives, and each session keeps beside it only the entries and
// write roots that are its own (its output folder, its confined folder).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adk/sandbox/domain/profile.h"

namespace adk::sandbox::domain {

// PathEntries grant access to each non-blank text, trimmed, an absolute host path; a text that is
// not one fails all with "<label> %q: <cause>", naming only the text's final element.
base::Result<std::vector<FileSystemEntry>> PathEntries(const std::vector<std::string>& texts,
                                                       std::string_view access, std::string_view label);

// InternProfile is the one live instance of a profile's value: a profile equal to one that some
// holder still keeps answers that instance, any other is kept from now on (until its last holder
// lets it go).
std::shared_ptr<const PermissionProfile> InternProfile(PermissionProfile profile);
// InternedProfiles: the distinct values held now; for diagnostics and tests.
size_t InternedProfiles();

// SharedProfile is a profile as its holders keep it: a shared part nobody changes, and the holder's
// own entries and required write roots, put after the shared part's when the whole is asked. A
// holder whose profile changes gets a new SharedProfile; the others keep theirs. Copies share both
// parts.
class SharedProfile {
 public:
  // Empty: no profile (no enforcement).
  SharedProfile() = default;
  // A profile of the holder's own, shared with nobody.
  SharedProfile(PermissionProfile whole);  // NOLINT(google-explicit-constructor): a profile is one
  // ownMounts, when not empty, are the holder's own view of /tmp (FileSystemSandboxPolicy::Mounts).
  // A view that holders share in part is its own mounts and the shared ones (sharedMounts, one
  // instance for all of them) in the order fromShared tells: for each mount of the view in turn,
  // whether it is the next of the shared ones or the next of the own ones.
  SharedProfile(std::shared_ptr<const PermissionProfile> shared, std::vector<FileSystemEntry> ownEntries,
                std::vector<std::string> ownRequiredWriteRoots, std::vector<Mount> ownMounts = {},
                std::shared_ptr<const std::vector<Mount>> sharedMounts = {},
                std::vector<bool> fromShared = {});

  // Get is the whole profile; an empty one for none. Its entries share the shared part's (a
  // session's profile holds hundreds of them) and copy only the holder's own. room is how many
  // entries the caller adds to it (a command's own folders): its list is made with room for them.
  PermissionProfile Get(size_t room = 0) const;
  // Shared is the shared part (null for none).
  const std::shared_ptr<const PermissionProfile>& Shared() const { return shared_; }
  bool Empty() const { return !shared_ || shared_->Enforcement.empty(); }
  // The holder's own parts; empty for none.
  const std::vector<FileSystemEntry>& OwnEntries() const;
  const std::vector<std::string>& OwnRequiredWriteRoots() const;
  // OwnMounts is the holder's view of /tmp, its own mounts and the shared ones in their order.
  std::vector<Mount> OwnMounts() const;
  // FirstMount is the view's first mount; null for none.
  const Mount* FirstMount() const;
  // SharedMounts are the mounts of the view shared with other holders (null for none).
  std::shared_ptr<const std::vector<Mount>> SharedMounts() const {
    return own_ ? own_->SharedMounts : nullptr;
  }
  // HasFullDiskWriteAccess is that of the whole profile's file system, asked without making the
  // whole where the holder's own entries cannot change it.
  bool HasFullDiskWriteAccess(std::string_view convention) const;

  friend bool operator==(const SharedProfile& a, const SharedProfile& b) { return a.Get() == b.Get(); }

 private:
  struct own {
    std::vector<FileSystemEntry> Entries;
    std::vector<std::string> RequiredWriteRoots;
    std::vector<Mount> Mounts;
    std::shared_ptr<const std::vector<Mount>> SharedMounts;
    std::vector<bool> FromShared;  // empty: Mounts alone
  };
  std::shared_ptr<const PermissionProfile> shared_;
  std::shared_ptr<const own> own_;  // null: nothing of the holder's own
};

// ShouldRequirePlatformSandbox is that of the whole profile, normalised (NormalizePermissionProfile),
// asked without making it.
bool ShouldRequirePlatformSandbox(const SharedProfile& profile, bool managedNetworkRequired);

}  // namespace adk::sandbox::domain
