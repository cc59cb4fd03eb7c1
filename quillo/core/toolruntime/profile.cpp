#include "quillo/core/toolruntime/profile.h"

#include <algorithm>

#include "adk/sandbox/domain/access.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/toolruntime/workspace.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runs {

base::Error SessionProfile::SandboxedRunError() const {
  if (!Err) return {};
  return base::Errorf("sandboxed execution is unavailable for this session: %w", Err);
}

SessionProfile SessionExecutionProfile(std::string_view trashDir, const sessionRuntimeConfig& config,
                                       const std::vector<std::string>& denyRead, std::string_view outputDir) {
  namespace domain = adk::sandbox::domain;
  const std::vector<std::string> temporary = domain::HostTemporaryWriteRoots(std::nullopt);
  std::vector<std::string> write{config.workdir};
  write.insert(write.end(), config.workspaceRoots.begin(), config.workspaceRoots.end());
  write.insert(write.end(), temporary.begin(), temporary.end());
  if (std::string trash(base::TrimSpace(trashDir)); !trash.empty()) {
    write.push_back(trash);
    // The system trash the recoverable deletes of commands move into.
    if (auto system = adk::sandbox::exec::SystemTrashDir()) write.push_back(*system);
  }
  std::vector<std::string> required = NormalizeRoots(write);
  std::vector<std::string> deferred = NormalizeRoots(temporary);
  // Read entries below a writable root (a data folder in /tmp, a runtime in the workspace) make
  // them read-only there; the deeper write entries of the workspace and the confined folder stay.
  std::vector<std::string> read = config.readRoots;
  read.insert(read.end(), config.toolRoots.begin(), config.toolRoots.end());
  if (!base::TrimSpace(config.dataDir).empty()) read.push_back(config.dataDir);
  std::vector<std::string> readable = NormalizeRoots(read);
  std::vector<std::string> hidden = denyRead;
  hidden.push_back(base::fs::PrivateTempDirPath());
  std::vector<std::string> denied = NormalizeRoots(hidden);
  std::vector<std::string> writable = required;
  writable.insert(writable.end(), deferred.begin(), deferred.end());
  // The session's own folders (its confined folder, its command output folder) are the only part
  // that differs between the sessions of one configuration: every session of it shares the rest.
  std::vector<std::string> ownWrite =
      base::TrimSpace(config.confinedDir).empty() ? std::vector<std::string>{} : NormalizeRoots({config.confinedDir});
  std::vector<std::string> ownRead =
      base::TrimSpace(outputDir).empty() ? std::vector<std::string>{} : NormalizeRoots({std::string(outputDir)});
  base::Error err;
  auto built = domain::WorkspaceWriteProfile(writable, readable, denied, "enabled");
  std::vector<FileSystemEntry> own;
  if (built) {
    auto w = domain::PathEntries(ownWrite, domain::AccessWrite, "writable root");
    auto r = w ? domain::PathEntries(ownRead, domain::AccessRead, "read-only path") : w;
    if (!w || !r) {
      err = !w ? w.error() : r.error();
    } else {
      own = std::move(*w);
      own.insert(own.end(), r->begin(), r->end());
    }
  } else {
    err = built.error();
  }
  if (!err) {
    // The account channel's sockets lie directly in the temporary folders: no deeper scan.
    std::vector<std::string> seen;
    for (const auto& dir : temporary) {
      if (std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
      seen.push_back(dir);
      built->FileSystem.Entries.push_back(
          {.Path = domain::GlobOf(base::fs::Join({dir, std::string(AccountChannelSocketPrefix) + "*"})),
           .Access = "deny"});
    }
    built->FileSystem.GlobScanMaxDepth = 1;
    built->RequiredWriteRoots = std::move(required);
    built->DeferredWriteRoots = std::move(deferred);
    return {.Profile = domain::SharedProfile(domain::InternProfile(std::move(*built)), std::move(own),
                                             std::move(ownWrite))};
  }
  // The session gets no sandbox, and nothing of it runs unconfined in its place: see
  // SandboxedRunError.
  rer_over::pkg::logs::WithFields({"err", err})
      ->Warn("build session sandbox profile failed; sandboxed execution is refused for the session");
  PermissionProfile fallback{.Enforcement = "managed",
                             .FileSystem = {.Kind = "restricted"},
                             .Network = "enabled",
                             .RequiredWriteRoots = std::move(required),
                             .DeferredWriteRoots = std::move(deferred)};
  return {.Profile = domain::SharedProfile(domain::InternProfile(std::move(fallback)), {}, std::move(ownWrite)),
          .Err = base::Errorf("build session sandbox profile: %w", err)};
}

BrokerSessionLimits BrokerLimitsOf(const SessionProfile& profile, const std::vector<std::string>& protectedFiles) {
  namespace domain = adk::sandbox::domain;
  BrokerSessionLimits out{.ProtectedFiles = protectedFiles};
  const PermissionProfile whole = profile.Profile.Get();
  std::vector<std::string> read;
  for (const auto& e : whole.FileSystem.Entries) {
    if (e.Path.Kind != domain::PathKindPath) continue;
    std::string path = e.Path.URI.Native();
    if (path.empty()) continue;
    if (e.Access == domain::AccessDeny) {
      out.Hidden.push_back(std::move(path));
    } else if (e.Access == domain::AccessWrite) {
      out.Writable.push_back(std::move(path));
    } else {
      read.push_back(std::move(path));
    }
  }
  out.Writable.insert(out.Writable.end(), whole.RequiredWriteRoots.begin(), whole.RequiredWriteRoots.end());
  out.Writable.insert(out.Writable.end(), whole.DeferredWriteRoots.begin(), whole.DeferredWriteRoots.end());
  auto within = [](const std::string& path, const std::string& root) {
    const std::string p = base::fs::Clean(path), r = base::fs::Clean(root);
    return p == r || r == "/" || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
  };
  // A read root outside every writable part is out of the broker's reach already.
  for (auto& r : read) {
    if (std::any_of(out.Writable.begin(), out.Writable.end(), [&](const std::string& w) { return within(r, w); }))
      out.ReadOnly.push_back(std::move(r));
  }
  return out;
}

}  // namespace quillo::core::runs
