#include "quillo/internal/osdirs/osdirs.h"

#include "base/fmt.h"
#include "base/fs.h"

namespace quillo::internal::osdirs {

base::Result<std::string> Documents() {
  auto home = base::fs::UserHomeDir();
  if (!home) return std::unexpected(base::Errorf("resolve user home dir: %w", home.error()));
  return base::fs::Join({*home, "Documents"});
}

}  // namespace quillo::internal::osdirs
