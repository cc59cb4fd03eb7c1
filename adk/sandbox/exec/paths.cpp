#include "adk/sandbox/exec/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "adk/sandbox/accessmap/accessmap.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"

namespace adk::sandbox::exec {

base::Result<std::string> ResolvePath(std::string_view base, std::string_view target) {
  if (target.empty()) return std::unexpected(base::New("target path is empty"));
  const std::string joined = target.starts_with('/') ? std::string(target) : base::fs::Join({base, target});
  auto abs = base::fs::Abs(joined);
  if (!abs) return std::unexpected(base::Errorf("make absolute path: %w", abs.error()));
  return base::fs::Clean(*abs);
}

bool PathWithin(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

bool IsPathSafe(std::string_view base, std::string_view target) {
  if (base.empty() || target.empty()) return false;
  auto absBase = base::fs::Abs(base);
  if (!absBase) return false;
  const std::string b = base::fs::Clean(*absBase);
  auto t = ResolvePath(b, target);
  if (!t) return false;
  // Both are clean and absolute: the relative path is the rest below the base, or climbs ("..").
  if (*t == b) return true;
  if (!PathWithin(*t, b)) return false;
  const std::string_view rel = std::string_view(*t).substr(b == "/" ? 1 : b.size() + 1);
  return !rel.starts_with("..");
}

bool IsDir(const std::string& path) {
  auto st = base::fs::Stat(path);
  return st && st->IsDir();
}

base::Error EnsureDir(const std::string& path) {
  auto st = base::fs::Stat(path);
  if (st) {
    if (!st->IsDir()) return base::Errorf("path %s exists but is not a directory", path);
    return {};
  }
  if (!base::Is(st.error(), base::ErrNotExist)) return base::Errorf("stat %s: %w", path, st.error());
  return base::fs::MkdirAll(path, 0755);
}

base::Result<int64_t> FileSize(const std::string& path) {
  auto st = base::fs::Stat(path);
  if (!st) return std::unexpected(base::Errorf("stat %s: %w", path, st.error()));
  if (st->IsDir()) return std::unexpected(base::Errorf("%s is a directory", path));
  return st->size;
}

base::Result<std::string> ReadOpenFile(int fd, const std::string& path) {
  std::string out;
  std::string buf(64 << 10, '\0');
  for (;;) {
    const ssize_t n = base::fs::RetryEINTR([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n < 0) return std::unexpected(base::PathErr("read", path, errno));
    if (n == 0) return out;
    out.append(buf.data(), size_t(n));
  }
}

base::Result<std::string> ReadOpenFileUpTo(const base::Context& ctx, int fd, const std::string& path, int64_t limit) {
  std::string out;
  constexpr int64_t piece = 64 << 10;
  const int64_t want = std::max<int64_t>(limit, 0) + 1;
  while (int64_t(out.size()) < want) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    const size_t at = out.size();
    const size_t n = size_t(std::min<int64_t>(piece, want - int64_t(at)));
    out.resize(at + n);
    const ssize_t got = base::fs::RetryEINTR([&] { return ::read(fd, out.data() + at, n); });
    if (got < 0) return std::unexpected(base::PathErr("read", path, errno));
    out.resize(at + size_t(got));
    if (got == 0) break;
  }
  return out;
}

base::Result<std::string> RealPath(std::string_view path) {
  auto at = accessmap::ResolveThrough({}, base::fs::Clean(path));
  if (!at) return std::unexpected(at.error());
  return std::move(at->Real);
}

}  // namespace adk::sandbox::exec
