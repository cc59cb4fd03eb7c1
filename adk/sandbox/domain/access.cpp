#include "adk/sandbox/domain/access.h"

#include "adk/sandbox/domain/roots.h"
#include "base/strings.h"

namespace adk::sandbox::domain {

namespace {

int precedence(std::string_view access) {
  if (access == AccessDeny) return 2;
  if (access == AccessWrite) return 1;
  return 0;
}

std::optional<PathURI> driveOrShareRoot(const PathURI& p) {
  if (p.Convention() != ConventionWindows || p.IsOpaque() || p.Segments().empty()) return std::nullopt;
  PathURI root = p;
  while (auto parent = root.Parent()) root = std::move(*parent);
  return root;
}

// resolveEntryPaths places one entry; an error only matters for a "deny" entry.
base::Result<std::vector<PathURI>> resolveEntryPaths(const FileSystemEntry& entry,
                                                     const FileSystemPolicyContext& ctx) {
  const FileSystemPath& p = entry.Path;
  const bool deny = entry.Access == AccessDeny;
  if (p.Kind == PathKindPath) return std::vector<PathURI>{p.URI};
  if (p.Kind != PathKindSpecial || !p.UnknownToken.empty()) return std::vector<PathURI>{};
  if (p.Special == SpecialRoot) {
    auto root = FileSystemRoot(ctx);
    if (!root) return std::unexpected(base::New("unable to resolve filesystem root"));
    return std::vector<PathURI>{*root};
  }
  if (p.Special == SpecialTmpdir) {
    if (ctx.HasTemporaryDirs) return ctx.TemporaryDirectories;
    if (deny) return std::unexpected(base::New("unable to resolve tmpdir"));
    return std::vector<PathURI>{};
  }
  if (p.Special == SpecialSlashTmp) {
    if (ctx.Cwd.Convention() != ConventionPosix) return std::vector<PathURI>{};
    auto tmp = ctx.Cwd.Join("/tmp");
    if (!tmp) return std::unexpected(tmp.error());
    return std::vector<PathURI>{*tmp};
  }
  if (p.Special == SpecialProjectRoots) {
    std::vector<PathURI> out;
    for (const auto& root : ctx.WorkspaceRoots) {
      if (p.Subpath.empty()) {
        out.push_back(root);
        continue;
      }
      auto joined = root.JoinDescendant(p.Subpath);
      if (!joined) {
        if (deny) return std::unexpected(joined.error());
        continue;
      }
      out.push_back(std::move(*joined));
    }
    if (deny && out.empty()) return std::unexpected(base::New("unable to resolve project roots"));
    return out;
  }
  return std::vector<PathURI>{};
}

std::string envLookup(const std::optional<Environment>& env, const std::string& name, const Host& host) {
  std::string v;
  if (env) {
    if (auto it = env->find(name); it != env->end()) v = it->second;
  } else if (auto got = host.Getenv(name)) {
    v = std::move(*got);
  }
  return std::string(base::TrimSpace(v));
}

void appendPathURIValue(std::vector<PathURI>& out, std::string_view text, bool hostIsWindows) {
  std::string trimmed(base::TrimSpace(text));
  if (trimmed.empty()) return;
  auto p = NewPathURI(trimmed, hostIsWindows ? ConventionWindows : ConventionPosix);
  if (!p || p->IsZero()) return;
  AppendUniqueURI(out, *p);
}

}  // namespace

std::optional<PathURI> FileSystemRoot(const FileSystemPolicyContext& ctx) {
  if (ctx.Cwd.IsOpaque() || ctx.Cwd.IsZero()) return std::nullopt;
  if (ctx.Cwd.Convention() == ConventionWindows)
    return driveOrShareRoot(ctx.WorkspaceRoots.empty() ? ctx.Cwd : ctx.WorkspaceRoots.front());
  auto root = NewPathURI("/", ConventionPosix);
  return root ? std::optional<PathURI>(*root) : std::nullopt;
}

namespace internal {

base::Result<std::vector<ResolvedEntry>> ResolvedEntries(const FileSystemSandboxPolicy& policy,
                                                         const FileSystemPolicyContext& ctx) {
  std::vector<ResolvedEntry> out;
  for (const auto& entry : policy.Entries) {
    auto paths = resolveEntryPaths(entry, ctx);
    if (!paths) {
      if (entry.Access == AccessDeny) return std::unexpected(paths.error());
      continue;
    }
    for (auto& p : *paths) {
      if (p.Convention() != ctx.Cwd.Convention()) continue;
      bool known = false;
      for (const auto& have : out) {
        if (have.Access == entry.Access && have.Path.Equal(p)) {
          known = true;
          break;
        }
      }
      if (!known) out.push_back({std::move(p), entry.Access});
    }
  }
  return out;
}

std::vector<PathURI> HostTemporaryPaths(bool hostIsWindows, const std::optional<Environment>& env,
                                        bool sharedDefaults, const Host& host) {
  std::vector<PathURI> out;
  if (hostIsWindows) {
    for (const auto& v : WindowsTemporaryDirectoryValues(env, {}, host)) appendPathURIValue(out, v, true);
  } else {
    std::string tmpdir = envLookup(env, "TMPDIR", host);
    appendPathURIValue(out, tmpdir.empty() ? "/tmp" : tmpdir, false);
    if (sharedDefaults) {
      appendPathURIValue(out, "/tmp", false);
      appendPathURIValue(out, "/var/tmp", false);
    }
  }
  const size_t named = out.size();
  for (size_t i = 0; i < named; ++i) AppendUniqueURI(out, NormalizeTrustedTopLevelAlias(out[i], host));
  return out;
}

}  // namespace internal

namespace {

// verdictWithoutEntries is the access of path that needs none of the policy's entries: everything
// for a policy that does not restrict, nothing for a path or context it cannot judge.
std::optional<FileSystemAccessMode> verdictWithoutEntries(const FileSystemSandboxPolicy& policy,
                                                          const PathURI& path,
                                                          const FileSystemPolicyContext& ctx) {
  if (policy.Kind == KindUnrestricted || policy.Kind == KindExternalSandbox) return std::string(AccessWrite);
  if (path.Convention() != ctx.Cwd.Convention()) return std::string(AccessDeny);
  if (path.IsOpaque() || path.IsZero() || ctx.Cwd.IsOpaque() || ctx.Cwd.IsZero())
    return std::string(AccessDeny);
  return std::nullopt;
}

// winnerAmong is the access of the deepest entry that holds path; of entries as deep, the
// strictest.
FileSystemAccessMode winnerAmong(const std::vector<ResolvedEntry>& resolved, const PathURI& path) {
  const ResolvedEntry* winner = nullptr;
  for (const auto& e : resolved) {
    if (!path.StartsWith(e.Path)) continue;
    if (winner == nullptr) {
      winner = &e;
      continue;
    }
    const size_t depth = e.Path.Segments().size(), best = winner->Path.Segments().size();
    if (depth > best || (depth == best && precedence(e.Access) > precedence(winner->Access))) winner = &e;
  }
  if (winner == nullptr || winner->Access.empty()) return std::string(AccessDeny);
  return winner->Access;
}

}  // namespace

FileSystemAccessMode internal::AccessAmong(const FileSystemSandboxPolicy& policy,
                                           const std::vector<ResolvedEntry>& resolved, const PathURI& path,
                                           const FileSystemPolicyContext& ctx) {
  if (auto verdict = verdictWithoutEntries(policy, path, ctx)) return std::move(*verdict);
  return winnerAmong(resolved, path);
}

FileSystemAccessMode FileSystemSandboxPolicy::ResolveAccess(const PathURI& path,
                                                            const FileSystemPolicyContext& ctx) const {
  if (auto verdict = verdictWithoutEntries(*this, path, ctx)) return std::move(*verdict);
  auto resolved = internal::ResolvedEntries(*this, ctx);
  if (!resolved) return std::string(AccessDeny);
  return winnerAmong(*resolved, path);
}

bool FileSystemSandboxPolicy::CanReadPath(const PathURI& path, const FileSystemPolicyContext& ctx) const {
  return ResolveAccess(path, ctx) != AccessDeny;
}

bool FileSystemSandboxPolicy::CanWritePath(const PathURI& path, const FileSystemPolicyContext& ctx) const {
  return ResolveAccess(path, ctx) == AccessWrite;
}

EntryList AppendDefaultReadOnlyPathIfNoExplicitRule(const EntryList& entries, const PathURI& path) {
  FileSystemPath target = PathOf(path);
  for (const auto& e : entries) {
    if (internal::FileSystemPathsShareTarget(e.Path, target)) return entries;
  }
  EntryList out = entries;
  out.push_back({.Path = std::move(target), .Access = std::string(AccessRead), .SkipMissing = true});
  return out;
}

std::vector<std::string> WindowsTemporaryDirectoryValues(const std::optional<Environment>& env,
                                                         const std::vector<std::string>& names,
                                                         const Host& host) {
  const std::vector<std::string> defaults = {"TMP", "TEMP"};
  std::vector<std::string> out;
  for (const auto& name : names.empty() ? defaults : names) {
    std::string v = envLookup(env, name, host);
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

std::vector<PathURI> HostTemporaryDirectories(const std::optional<Environment>& env, const Host& host) {
  return internal::HostTemporaryPaths(HostConvention() == ConventionWindows, env, false, host);
}

std::vector<std::string> HostTemporaryWriteRoots(const std::optional<Environment>& env, const Host& host) {
  return NativePaths(internal::HostTemporaryPaths(HostConvention() == ConventionWindows, env, true, host));
}

FileSystemPolicyContext PolicyContextForCwdWithEnv(const std::optional<Environment>& env, const PathURI& cwd,
                                                   const Host& host) {
  FileSystemPolicyContext ctx{.Cwd = cwd, .TemporaryDirectories = HostTemporaryDirectories(env, host)};
  ctx.HasTemporaryDirs = !ctx.TemporaryDirectories.empty();
  return ctx;
}

FileSystemPolicyContext PolicyContextForCwd(const PathURI& cwd, const Host& host) {
  return PolicyContextForCwdWithEnv(std::nullopt, cwd, host);
}

}  // namespace adk::sandbox::domain
