#include "adk/sandbox/resolve/resolve.h"

#include <algorithm>
#include <cerrno>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"

namespace adk::sandbox::resolve {

namespace {

base::Result<std::string> absolutePath(std::string_view path, const domain::Host& host) {
  if (path.starts_with('/')) return base::fs::Clean(path);
  auto wd = host.Getwd();
  if (!wd) return std::unexpected(wd.error());
  return base::fs::Clean(base::fs::Join({*wd, path}));
}

// strictPathLink: is the object a link to follow? Objects of a kind the platform calls irregular
// are refused.
base::Result<bool> strictPathLink(const std::string& path, domain::FileKind kind) {
  if (kind == domain::FileKind::Irregular)
    return std::unexpected(base::Errorf("unsupported reparse point or irregular path: %s", path));
  return kind == domain::FileKind::Symlink;
}

base::Result<std::string> resolveExistingPathComponents(const std::string& path, int depth,
                                                        const domain::Host& host) {
  if (depth >= MaxLinkDepth) return std::unexpected(base::New("too many symlink or junction levels"));
  std::string current = path.starts_with('/') ? "/" : "";
  std::vector<std::string> parts;
  for (const auto& c : base::Split(path, "/")) {
    if (!c.empty() && c != ".") parts.push_back(c);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    current = base::fs::Join({current, parts[i]});
    auto kind = host.Lstat(current);
    if (!kind) return std::unexpected(kind.error());
    auto link = strictPathLink(current, *kind);
    if (!link) return std::unexpected(link.error());
    if (!*link) continue;
    auto target = host.Readlink(current);
    if (!target) return std::unexpected(target.error());
    std::string next = target->starts_with('/') ? *target : base::fs::Join({base::fs::Dir(current), *target});
    if (i + 1 < parts.size()) {
      std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1, parts.end());
      next = base::fs::Join({next, base::Join(rest, "/")});
    }
    return resolveExistingPathComponents(base::fs::Clean(next), depth + 1, host);
  }
  return host.EvalSymlinks(current.empty() ? "." : current);
}

}  // namespace

base::Result<std::string> ResolveExisting(std::string_view path, const domain::Host& host) {
  if (path.empty()) return std::unexpected(base::New("real path is empty"));
  auto abs = absolutePath(path, host);
  if (!abs) return std::unexpected(abs.error());
  if (auto st = host.Stat(*abs); !st) {
    // Too many links for the system: the walk below names the failure in its own words.
    const auto* code = base::As<base::ErrnoError>(st.error());
    if (code == nullptr || code->Code() != ELOOP) return std::unexpected(st.error());
  }
  return resolveExistingPathComponents(*abs, 0, host);
}

std::vector<std::string> NormalizeRoots(const std::vector<std::string>& roots, const domain::Host& host) {
  std::vector<std::string> out;
  auto appendUnique = [&out](const std::string& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& raw : roots) {
    std::string trimmed(base::TrimSpace(raw));
    if (trimmed.empty()) continue;
    auto abs = absolutePath(trimmed, host);
    const std::string lexical = abs ? *abs : base::fs::Clean(trimmed);
    auto real = ResolveExisting(lexical, host);
    appendUnique(lexical);
    appendUnique(real ? base::fs::Clean(*real) : lexical);
  }
  return out;
}

}  // namespace adk::sandbox::resolve
