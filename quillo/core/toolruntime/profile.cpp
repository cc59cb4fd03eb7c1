#include "quillo/core/toolruntime/profile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "adk/sandbox/domain/access.h"
#include "base/fs.h"
#include "base/kept_heap.h"
#include "base/strings.h"
#include "quillo/core/toolruntime/sandbox_config.h"
#include "quillo/core/toolruntime/workspace.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runs {

base::Error SessionProfile::SandboxedRunError() const {
  if (!Err) return {};
  return base::Errorf("sandboxed execution is unavailable for this session: %w", Err);
}

adk::sandbox::policy::ServerFacts ServerSandboxFacts(adk::sandbox::policy::ServerFacts sources,
                                                     std::string_view dataDir) {
  namespace policy = adk::sandbox::policy;
  policy::ServerFacts facts = policy::GatherFacts(std::move(sources));
  std::vector<std::string> protectedPaths = policy::ProtectedPathsOf(facts);
  std::vector<std::string> hiddenData = facts.HiddenData;
  if (!base::TrimSpace(dataDir).empty()) {
    const SandboxRuntimeConfig sandbox = SandboxRuntimeConfigFor(nullptr, dataDir);
    protectedPaths.insert(protectedPaths.end(), sandbox.ManagedReadRootBlacklist.begin(),
                          sandbox.ManagedReadRootBlacklist.end());
    // The sessions' folders of the sandbox (each session's installs and /tmp), their records and the
    // files they shared: hidden but for the session's own folder, its writable root within them.
    for (const char* part : {"sessions", "held", "shared"})
      hiddenData.push_back(base::fs::Join({sandbox.SandboxDataDir, part}));
  }
  facts.ProtectedPaths = NormalizeRoots(protectedPaths);
  facts.HiddenData = NormalizeRoots(hiddenData);
  std::vector<std::string> privateFolders = facts.PrivateFolders;
  privateFolders.push_back(base::fs::PrivateTempDirPath());
  facts.PrivateFolders = NormalizeRoots(privateFolders);
  facts.DesktopFolders = NormalizeRoots(facts.DesktopFolders);
  return facts;
}

namespace {

// planFolderOf is the folder of the model's plans in the working folder (where the plan tool writes,
// adk/extagent/toolpack/plan/plan_path.h) by its real path, when it lies in the server's own
// .quillo: the data folder at the working folder's .quillo, or the home's .quillo with the home as
// the working folder. Only there is it a folder of its own inside a read-only part. None where a
// link lies on its way, which no sandbox binds as a writable folder, but the home's .quillo that
// leads to the data folder (the user keeps it elsewhere, as dotfiles kept in a repository; the
// entry is held, no confined command made it): the plans are then the data folder's own.
std::string planFolderOf(const sessionRuntimeConfig& config, const adk::sandbox::policy::ServerFacts& facts) {
  const std::string workdir(base::TrimSpace(config.workdir));
  if (workdir.empty()) return {};
  auto real = ResolveExisting(workdir);
  if (!real) return {};
  const std::string dotQuillo = base::fs::Join({base::fs::Clean(*real), ".quillo"});
  auto realDot = ResolveExisting(dotQuillo);
  if (!realDot) return {};
  const std::string ledTo = base::fs::Clean(*realDot);
  const bool homes = !facts.Home.empty() && dotQuillo == base::fs::Join({facts.Home, ".quillo"});
  std::string data;
  if (const std::string d(base::TrimSpace(config.dataDir)); !d.empty())
    if (auto realData = ResolveExisting(d)) data = base::fs::Clean(*realData);
  const bool ours = ledTo == dotQuillo ? homes || data == dotQuillo : homes && data == ledTo;
  return ours ? base::fs::Join({ledTo, "plans"}) : std::string();
}

// makePlanFolder makes the plan folder the policy opened, a real folder (no link followed on its
// way, none taken in its place): the sandbox binds it writable inside its read-only part, where no
// confined command can make it.
base::Error makePlanFolder(const std::string& plans) {
  namespace accessmap = adk::sandbox::accessmap;
  auto parent = accessmap::OpenBeneath(AT_FDCWD, base::fs::Dir(plans), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!parent) return parent.error();
  const std::string name = base::fs::Base(plans);
  if (::mkdirat(parent->get(), name.c_str(), base::fs::kPrivateDirMode) != 0 && errno != EEXIST)
    return base::PathErr("mkdir", plans, errno);
  auto made = accessmap::OpenBeneath(parent->get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!made) return made.error();
  return {};
}

}  // namespace

SessionProfile SessionExecutionProfile(std::string_view trashDir, const sessionRuntimeConfig& config,
                                       const adk::sandbox::policy::ServerFacts& facts,
                                       std::string_view outputDir) {
  namespace domain = adk::sandbox::domain;
  namespace policy = adk::sandbox::policy;
  const std::vector<std::string> temporary =
      facts.TemporaryRoots.empty() ? domain::HostTemporaryWriteRoots(std::nullopt) : facts.TemporaryRoots;
  std::vector<std::string> write{config.workdir};
  write.insert(write.end(), config.workspaceRoots.begin(), config.workspaceRoots.end());
  const size_t ownRoots = write.size();
  write.insert(write.end(), temporary.begin(), temporary.end());
  if (std::string trash(base::TrimSpace(trashDir)); !trash.empty()) {
    write.push_back(trash);
    // The system trash the recoverable deletes of commands move into.
    if (auto system = adk::sandbox::exec::SystemTrashDir()) write.push_back(*system);
  }
  std::vector<std::string> required = NormalizeRoots(write);
  std::vector<std::string> deferred = NormalizeRoots(temporary);
  // The temporary roots the policy gives the session folders of its own at are the facts' and the
  // ones its profile defers (each in every form), but a root of the session's own (a workspace that
  // is the TMPDIR stays the workspace, seen where it lies).
  std::vector<std::string> own(write.begin(), write.begin() + ownRoots);
  own.insert(own.end(), write.begin() + ownRoots + temporary.size(), write.end());
  own = NormalizeRoots(own);
  auto listed = [](const std::vector<std::string>& list, const std::string& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  std::vector<std::string> temporaryRoots;
  auto addTemporary = [&](const std::vector<std::string>& list) {
    for (const auto& t : list)
      if (!listed(own, t) && !listed(temporaryRoots, t)) temporaryRoots.push_back(t);
  };
  addTemporary(facts.TemporaryRoots);
  addTemporary(deferred);
  policy::ServerFacts withTemporary;
  const policy::ServerFacts* factsOf = &facts;
  if (temporaryRoots != facts.TemporaryRoots) {
    withTemporary = facts;
    withTemporary.TemporaryRoots = std::move(temporaryRoots);
    factsOf = &withTemporary;
  }
  // Read entries below a writable root (a data folder in /tmp, a runtime in the workspace) make
  // them read-only there; the deeper write entries of the workspace and the confined folder stay.
  std::vector<std::string> read = config.readRoots;
  read.insert(read.end(), config.toolRoots.begin(), config.toolRoots.end());
  if (!base::TrimSpace(config.dataDir).empty()) read.push_back(config.dataDir);

  // The account channel's sockets lie directly in the temporary folders: no deeper scan.
  std::vector<std::string> globs, seen;
  for (const auto& dir : temporary) {
    if (std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
    seen.push_back(dir);
    globs.push_back(base::fs::Join({dir, std::string(AccountChannelSocketPrefix) + "*"}));
  }
  const std::string confined(base::TrimSpace(config.confinedDir));
  const std::string confinedRoot = confined.empty() ? std::string() : NormalizeRoots({confined}).front();
  policy::SessionConfig session{
      .WritableRoots = required,
      .ReadOnlyRoots = NormalizeRoots(read),
      .HiddenGlobs = std::move(globs),
      .GlobScanMaxDepth = 1,
      .ConfinedDir = confinedRoot,
      .OutputDir = base::TrimSpace(outputDir).empty() ? std::string()
                                                      : NormalizeRoots({std::string(outputDir)}).front(),
      .PrivateTmp = confined.empty() ? std::string() : base::fs::Join({confinedRoot, "tmp"}),
      .EmptyFile = base::TrimSpace(config.dataDir).empty() ? std::string() : HeldEmptyFile(config.dataDir),
      .ShownCredentialStores = config.shownCredentialStores,
      .HiddenCredentialStores = config.hiddenCredentialStores,
      .FreedHomeEntries = config.writableHomeEntries,
      .RequiredWriteRoots = std::move(required),
      .DeferredWriteRoots = std::move(deferred),
  };
  // The repositories in the session's own roots (not the temporary folders or the trash), within a
  // bounded walk: their metadata is held as each root's own .git is.
  std::vector<std::string> repositoryRoots{config.workdir};
  repositoryRoots.insert(repositoryRoots.end(), config.workspaceRoots.begin(), config.workspaceRoots.end());
  session.Repositories = policy::FindRepositories(NormalizeRoots(repositoryRoots), RepositoryWalkFolders);
  // The working folder's plans folder, where it lies in the server's own .quillo.
  if (std::string plans = planFolderOf(config, *factsOf); !plans.empty())
    session.PlanFolders = {std::move(plans)};
  // The server's facts as gathered at start (ServerSandboxFacts), with the temporary roots the
  // session's profile defers.
  auto built = policy::Build(session, *factsOf);
  // The plan folder the policy opens is made now, before any command's sandbox binds it; one that
  // cannot be made a real folder (a link stands there) is not opened: the policy is made without it.
  if (built && !built->PlanFolders().empty()) {
    base::Error failed;
    for (const auto& plans : built->PlanFolders()) failed = base::Join(failed, makePlanFolder(plans));
    if (failed) {
      rer_over::pkg::logs::WithFields({"err", failed})
          ->Warn("make the workspace's plans folder failed; it stays read-only in the sandbox");
      session.PlanFolders.clear();
      built = policy::Build(session, *factsOf);
    }
  }
  if (built) {
    auto made = std::make_shared<const policy::Policy>(std::move(*built));
    // The profile is the policy's, its parts shared with it.
    domain::SharedProfile profile = made->Profile;
    return {.Profile = std::move(profile), .Policy = std::move(made)};
  }
  // The session gets no sandbox, and nothing of it runs unconfined in its place: see
  // SandboxedRunError.
  rer_over::pkg::logs::WithFields({"err", built.error()})
      ->Warn("build session sandbox profile failed; sandboxed execution is refused for the session");
  std::vector<std::string> ownWrite =
      confined.empty() ? std::vector<std::string>{} : NormalizeRoots({confined});
  PermissionProfile fallback{.Enforcement = "managed",
                             .FileSystem = {.Kind = "restricted"},
                             .Network = "enabled",
                             .RequiredWriteRoots = std::move(session.RequiredWriteRoots),
                             .DeferredWriteRoots = std::move(session.DeferredWriteRoots)};
  return {
      .Profile = domain::SharedProfile(domain::InternProfile(std::move(fallback)), {}, std::move(ownWrite)),
      .Err = base::Errorf("build session sandbox profile: %w", built.error())};
}

std::string HeldEmptyFile(std::string_view dataDir) {
  return base::fs::Join({SandboxDataDirFor(dataDir), "empty"});
}

base::Result<std::shared_ptr<const adk::sandbox::accessmap::Map>> SessionAccessMap(
    const SessionProfile& profile, std::string_view workdir) {
  if (!profile.Policy) return nullptr;
  return adk::sandbox::accessmap::New({.FileSystem = profile.Profile.Get().FileSystem,
                                       .Cwd = std::string(workdir),
                                       .Protected = profile.Policy->Protected(),
                                       .ReadOnly = profile.Policy->ReadOnlyEverywhere()});
}

bool ConfinedMayWrite(const SessionProfile& profile, int fd) {
  base::TransientScope transient;  // an answer: nothing it makes is kept
  if (profile.Err || !profile.Policy || !profile.Policy->Shared || !profile.Policy->Shared->Profile)
    return false;
  const adk::sandbox::policy::Policy& p = *profile.Policy;
  namespace accessmap = adk::sandbox::accessmap;
  // The parts the session's access map holds, by the policy's lists: the server's own read-only
  // wherever they lie; with the disk restricted, the hidden ones (and the host's /dev), the program
  // folders it shows read-only below /tmp, the read-only ones inside writable roots, the writable
  // roots; under full-disk write only the hidden ones beside, everything else being writable.
  const adk::sandbox::domain::FileSystemSandboxPolicy& fs = p.Shared->Profile->FileSystem;
  accessmap::Listed listed{.ReadOnly = p.ReadOnlyEverywhere(), .Elsewhere = accessmap::Access::Write};
  if (fs.IsRestricted()) {
    listed.Hidden = p.Hidden();
    listed.Hidden.push_back("/dev");
    if (!fs.HasFullDiskWriteAccess(adk::sandbox::domain::ConventionPosix)) {
      for (const auto& m : p.Mounts())
        if (m.ReadOnly) listed.ReadOnly.push_back(m.Source);
      for (const auto* list : {&p.Shared->ReadOnly, &p.OwnReadOnly})
        listed.ReadOnly.insert(listed.ReadOnly.end(), list->begin(), list->end());
      listed.Writable = p.Writable();
      for (const auto& m : p.Mounts())
        if (m.Source != m.Path) listed.Writable.push_back(m.Source);
      listed.Elsewhere = accessmap::Access::Read;  // read or hidden: not written either way
    }
  }
  return accessmap::OfListed(listed)->Of(fd) == accessmap::Access::Write;
}

}  // namespace quillo::core::runs
