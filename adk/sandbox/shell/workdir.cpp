#include "adk/sandbox/shell/workdir.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>

#include "adk/sandbox/resolve/resolve.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"

namespace adk::sandbox::shell {

base::Error ValidateWorkdir(const std::string& path) {
  if (path.empty()) return base::New("workdir path is empty");
  if (!path.starts_with('/')) return base::Errorf("workdir must be an absolute path, got %q", path);
  auto st = base::fs::Stat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return base::Errorf("workdir %s does not exist", path);
    return base::Errorf("stat workdir %s: %w", path, st.error());
  }
  if (!st->IsDir()) return base::Errorf("workdir %s is not a directory", path);
  return {};
}

std::string TrashDir(std::string_view workspaceFolder, std::string_view workdir) {
  // The same folder the session runner creates for the session. A relative workspace folder is
  // ignored: taken against the server's current folder it would name a folder of no session.
  if (std::string folder(base::TrimSpace(workspaceFolder)); !folder.empty()) {
    if (const std::string cleaned = base::fs::Clean(folder); cleaned.starts_with('/'))
      return base::fs::Join({cleaned, ".trash"});
  }
  if (std::string wd(base::TrimSpace(workdir)); !wd.empty()) return base::fs::Join({wd, ".trash"});
  return {};
}

base::Result<std::string> resolveJunctionAwarePath(std::string_view path) {
  auto abs = base::fs::Abs(path);
  if (!abs) return std::unexpected(abs.error());
  const std::string cleaned = base::fs::Clean(*abs);
  if (auto real = resolve::ResolveExisting(cleaned)) return real;
  char buf[PATH_MAX];
  if (::realpath(cleaned.c_str(), buf) != nullptr) return std::string(buf);
  base::Error evalErr = base::PathErr("lstat", cleaned, errno);
  if (base::fs::Exists(cleaned)) return cleaned;
  return std::unexpected(evalErr);
}

}  // namespace adk::sandbox::shell
