#include "quillo/memory/paths.h"

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"

namespace quillo::memory {

base::Result<AccountPaths> ResolveAccountPaths(std::string_view stateRoot, std::string_view memoryRoot,
                                               std::string_view accountID) {
  stateRoot = base::TrimSpace(stateRoot);
  memoryRoot = base::TrimSpace(memoryRoot);
  accountID = base::TrimSpace(accountID);
  if (stateRoot.empty() || memoryRoot.empty() || accountID.empty()) {
    return std::unexpected(base::New("memory paths: state root, memory root, and account ID are required"));
  }
  // One path element: no separator anywhere (a trailing one included), and no dot element.
  if (accountID == "." || accountID == ".." || base::fs::Base(accountID) != accountID) {
    return std::unexpected(base::Errorf("memory paths: invalid account ID %q", accountID));
  }
  auto state = base::fs::Abs(stateRoot);
  if (!state) return std::unexpected(base::Errorf("memory paths: resolve state root: %w", state.error()));
  auto memory = base::fs::Abs(memoryRoot);
  if (!memory) return std::unexpected(base::Errorf("memory paths: resolve memory root: %w", memory.error()));
  AccountPaths p;
  p.StateRoot = *state;
  p.MemoryRoot = *memory;
  p.AccountRoot = base::fs::Join({p.MemoryRoot, "accounts", accountID});
  p.WorkspaceRoot = base::fs::Join({p.AccountRoot, "memories"});
  p.RolloutRoot = base::fs::Join({p.StateRoot, "accounts", accountID, "sessions"});
  return p;
}

}  // namespace quillo::memory
