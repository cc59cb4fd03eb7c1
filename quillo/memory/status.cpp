#include "quillo/memory/status.h"

#include "base/fmt.h"

namespace quillo::memory {

base::Result<bool> StatusChecker::MemoryEnabled(const base::Context& ctx) const {
  if (!client_) return std::unexpected(base::New("memory status: client is not configured"));
  auto enabled = client_->MemoryEnabled(ctx, agentID_);
  if (!enabled) return std::unexpected(base::Errorf("memory status: %w", enabled.error()));
  return *enabled;
}

}  // namespace quillo::memory
