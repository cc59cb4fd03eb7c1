#include "adk/sandbox/domain/roots.h"

#include <algorithm>

#include "base/fmt.h"

namespace adk::sandbox::domain {

namespace {

struct preparedEntry {
  ResolvedEntry entry;
  PathURI effectivePath;
};

struct topLevelSplit {
  std::string component;
  std::string remainder;
};

std::optional<topLevelSplit> splitTopLevelComponent(const std::string& text, std::string_view convention) {
  if (convention == ConventionWindows) {
    const bool drive = text.size() > 2 &&
                       ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
                       text[1] == ':';
    if (!drive || text.size() == 3) return std::nullopt;
    return topLevelSplit{text.substr(0, 3), text.substr(3)};
  }
  if (!text.starts_with('/')) return std::nullopt;
  size_t next = text.find('/', 1);
  if (next == std::string::npos) return topLevelSplit{text, ""};
  return topLevelSplit{text.substr(0, next), text.substr(next)};
}

bool isSymlink(const std::string& path, const Host& host) {
  auto kind = host.Lstat(path);
  return kind && *kind == FileKind::Symlink;
}

// carveoutPath places a non-write entry's path inside a writable root, also when the entry spells
// the root by one of its aliases.
base::Result<std::optional<PathURI>> carveoutPath(bool hasParent, const std::vector<PathURI>& aliases,
                                                  const PathURI& root, const PathURI& candidate) {
  if (!hasParent || candidate.Equal(root)) return std::optional<PathURI>();
  if (candidate.StartsWith(root)) return std::optional<PathURI>(candidate);
  for (const auto& alias : aliases) {
    auto rel = candidate.RelativePathFrom(alias);
    if (!rel || rel->empty()) continue;
    auto joined = root.Join(*rel);
    if (!joined) return std::unexpected(base::Errorf("join writable root carveout: %w", joined.error()));
    return std::optional<PathURI>(std::move(*joined));
  }
  return std::optional<PathURI>();
}

base::Result<std::vector<ResolvedEntry>> resolveForRoots(const FileSystemSandboxPolicy& policy,
                                                         const FileSystemPolicyContext& ctx) {
  auto resolved = internal::ResolvedEntries(policy, ctx);
  if (!resolved) return std::unexpected(base::Errorf("resolve writable roots: %w", resolved.error()));
  return resolved;
}

}  // namespace

PathURI NormalizeTrustedTopLevelAlias(const PathURI& path, const Host& host) {
  auto split = splitTopLevelComponent(path.Native(), path.Convention());
  if (!split || path.Convention() == ConventionWindows) return path;
  if (split->component != "/tmp" && split->component != "/var" && split->component != "/etc") return path;
  if (!isSymlink(split->component, host)) return path;
  auto target = host.EvalSymlinks(split->component);
  if (!target) return path;
  auto resolved = NewPathURI(*target, ConventionPosix);
  if (!resolved) return path;
  std::string_view rest = split->remainder;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  auto joined = resolved->JoinDescendant(rest);
  return joined ? *joined : path;
}

base::Result<std::vector<WritableRoot>> WritableRootsForPolicyPreservingMutablePaths(
    const FileSystemSandboxPolicy& policy, const PathURI& cwd, const Host& host) {
  if (policy.HasFullDiskWriteAccess(cwd.Convention())) return std::vector<WritableRoot>{};
  const FileSystemPolicyContext ctx = PolicyContextForCwd(cwd, host);
  auto resolved = resolveForRoots(policy, ctx);
  if (!resolved) return std::unexpected(resolved.error());
  auto isWrite = [](const ResolvedEntry& e) { return e.Access == AccessWrite; };
  if (std::none_of(resolved->begin(), resolved->end(), isWrite)) return std::vector<WritableRoot>{};

  // Keep the entries whose own access agrees with the policy's verdict on their path: a write
  // overridden by a deny of the same path goes, and so does a read overridden by a write.
  std::vector<preparedEntry> prepared;
  for (const auto& e : *resolved) {
    if (isWrite(e) != (internal::AccessAmong(policy, *resolved, e.Path, ctx) == AccessWrite)) continue;
    prepared.push_back({e, NormalizeTrustedTopLevelAlias(e.Path, host)});
  }
  std::vector<PathURI> candidates;
  for (const auto& p : prepared) {
    if (isWrite(p.entry)) AppendUniqueURI(candidates, p.effectivePath);
  }
  SortURIs(candidates);

  std::vector<WritableRoot> out;
  for (const auto& root : candidates) {
    const bool hasParent = root.ParentExists();
    std::vector<PathURI> aliases;
    for (const auto& p : prepared) {
      if (isWrite(p.entry) && p.effectivePath.Equal(root)) aliases.push_back(p.entry.Path);
    }
    WritableRoot wr{.Root = root};
    for (const auto& p : prepared) {
      if (isWrite(p.entry)) continue;
      auto carve = carveoutPath(hasParent, aliases, root, p.entry.Path);
      if (!carve) return std::unexpected(base::Errorf("build writable root carveout: %w", carve.error()));
      if (*carve) {
        AppendUniqueURI(wr.ReadOnlySubpaths, **carve);
      } else if (!p.effectivePath.Equal(root) && p.effectivePath.StartsWith(root)) {
        AppendUniqueURI(wr.ReadOnlySubpaths, p.effectivePath);
      }
    }
    out.push_back(std::move(wr));
  }
  return out;
}

base::Result<std::vector<PathURI>> ReadableRootsForPolicy(const FileSystemSandboxPolicy& policy,
                                                          const PathURI& cwd, const Host& host) {
  if (policy.HasFullDiskReadAccess()) return std::vector<PathURI>{};
  const FileSystemPolicyContext ctx = PolicyContextForCwd(cwd, host);
  auto resolved = resolveForRoots(policy, ctx);
  if (!resolved) return std::unexpected(resolved.error());
  std::vector<PathURI> out;
  for (const auto& e : *resolved) {
    if (e.Access != AccessDeny && internal::AccessAmong(policy, *resolved, e.Path, ctx) != AccessDeny)
      AppendUniqueURI(out, e.Path);
  }
  SortURIs(out);
  return out;
}

base::Result<std::vector<PathURI>> UnreadableRootsForPolicy(const FileSystemSandboxPolicy& policy,
                                                            const PathURI& cwd, const Host& host) {
  if (!policy.IsRestricted()) return std::vector<PathURI>{};
  const FileSystemPolicyContext ctx = PolicyContextForCwd(cwd, host);
  auto resolved = resolveForRoots(policy, ctx);
  if (!resolved) return std::unexpected(resolved.error());
  const std::optional<PathURI> fsRoot = FileSystemRoot(ctx);
  std::vector<PathURI> out;
  for (const auto& e : *resolved) {
    if (e.Access != AccessDeny || internal::AccessAmong(policy, *resolved, e.Path, ctx) != AccessDeny)
      continue;
    // A denial of the whole disk is never listed as an unreadable root.
    if (fsRoot && e.Path.Equal(*fsRoot)) continue;
    AppendUniqueURI(out, e.Path);
  }
  SortURIs(out);
  return out;
}

std::vector<std::string> UnreadableGlobsForPolicy(const FileSystemSandboxPolicy& policy, const PathURI& cwd) {
  if (!policy.IsRestricted()) return {};
  std::vector<std::string> out;
  for (const auto& e : policy.Entries) {
    if (e.Access != AccessDeny || e.Path.Kind != PathKindGlob) continue;
    auto joined = cwd.Join(e.Path.Pattern);
    if (!joined) continue;
    out.push_back(joined->Native());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace adk::sandbox::domain
