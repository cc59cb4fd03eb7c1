#include "adk/sandbox/shell/leftovers.h"

#include <sys/stat.h>

#include <map>
#include <optional>

#include "adk/sandbox/netproxy/netproxy.h"
#include "base/fs.h"
#include "base/owner_lock.h"

namespace adk::sandbox::shell {

namespace {

// ownerOf is the owner name in a name made with CommandFolderPrefix(prefix).
std::optional<std::string> ownerOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || !base::IsOwnerName(name.substr(0, dash))) return std::nullopt;
  return std::string(name.substr(0, dash));
}

}  // namespace

std::string CommandFolderPrefix(std::string_view prefix) { return base::PrivateTempOwnedPrefix(prefix); }

base::Result<int> SweepCommandLeftovers() {
  const std::string root = base::fs::PrivateTempDirPath();
  const std::string owners = base::PrivateTempOwnersDir();
  std::map<std::string, bool> gone;  // owner name -> it has ended
  auto ended = [&](const std::string& owner) {
    auto [it, fresh] = gone.try_emplace(owner, false);
    if (fresh) it->second = base::CheckOwner(owners, owner) == base::OwnerState::Gone;
    return it->second;
  };
  int removed = 0;
  base::Error failure;
  enum class kind { folder, file, socket };
  auto sweep = [&](const std::string& dir, std::string_view prefix, kind k) -> base::Error {
    auto entries = base::fs::ReadDir(dir);
    if (!entries) return base::Is(entries.error(), base::ErrNotExist) ? base::Error() : entries.error();
    for (const base::fs::FileInfo& e : *entries) {
      const bool fits = k == kind::folder ? e.IsDir() : k == kind::file ? e.IsRegular() : S_ISSOCK(e.mode);
      if (!fits) continue;
      auto owner = ownerOf(e.name, prefix);
      if (!owner || !ended(*owner)) continue;
      const std::string path = base::fs::Join({dir, e.name});
      base::Error err = k == kind::folder ? base::fs::RemoveAll(path) : base::fs::Remove(path);
      if (!err) {
        ++removed;
      } else if (!failure) {
        failure = err;
      }
    }
    return {};
  };
  // Script folders and sessions' output folders in the private folder; the process manager's
  // output files in its "bash-output" folder.
  for (std::string_view prefix : {kScriptFolderPrefix, kOutputFilePrefix}) {
    if (base::Error err = sweep(root, prefix, kind::folder)) return std::unexpected(err);
  }
  if (base::Error err = sweep(base::fs::Join({root, "bash-output"}), kOutputFilePrefix, kind::file)) {
    return std::unexpected(err);
  }
  // The sandbox network proxy's socket, which lasts as long as its server.
  if (base::Error err = sweep(root, netproxy::kProxySocketPrefix, kind::socket)) return std::unexpected(err);
  if (failure) return std::unexpected(failure);
  return removed;
}

}  // namespace adk::sandbox::shell
