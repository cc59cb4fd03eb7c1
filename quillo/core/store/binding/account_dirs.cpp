#include "quillo/core/store/binding/account_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fmt.h"
#include "base/fs.h"

namespace quillo::core::store::binding {

base::Error EnsurePrivateDataDir(const std::string& dir) {
  if (auto err = base::fs::MkdirAll(dir, 0700)) {
    return base::Errorf("create private data directory %s: %w", dir, err);
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::Errorf("set private data directory permissions %s: %w", dir, base::PathErr("chmod", dir, errno));
  }
  return {};
}

bool isSafePathSegment(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find_first_of("/\\") == std::string_view::npos;
}

bool isWithin(std::string_view base, std::string_view target) {
  const std::string b = base::fs::Clean(base), t = base::fs::Clean(target);
  if (base::fs::IsAbs(b) != base::fs::IsAbs(t)) return false;  // no relative path between them
  if (b == t) return true;
  if (b == ".") return t != ".." && !t.starts_with("../");
  if (b == "/") return true;
  return t.size() > b.size() && t.starts_with(b) && t[b.size()] == '/';
}

base::Result<std::string> accountsDir(std::string_view dataDir) {
  const std::string clean = base::fs::Clean(dataDir);
  if (dataDir.empty() || clean == ".") {
    return std::unexpected(base::New("cloud primary stores: data directory is required"));
  }
  std::string dir = base::fs::Join({clean, "accounts"});
  if (!isWithin(clean, dir)) {
    return std::unexpected(
        base::Errorf("cloud primary stores: accounts directory escapes data directory %q", dataDir));
  }
  return dir;
}

base::Result<std::string> accountRolloutRoot(std::string_view dataDir, std::string_view userID) {
  auto accounts = accountsDir(dataDir);
  if (!accounts) return accounts;
  if (!isSafePathSegment(userID)) {
    return std::unexpected(base::Errorf("cloud primary stores: account id %q is not a safe path segment", userID));
  }
  std::string root = base::fs::Join({*accounts, userID, "sessions"});
  if (!isWithin(*accounts, root)) {
    return std::unexpected(
        base::Errorf("cloud primary stores: rollout root escapes accounts directory for account %q", userID));
  }
  return root;
}

}  // namespace quillo::core::store::binding
