#include "adk/sandbox/manager/spawn.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

#include "adk/sandbox/domain/host.h"
#include "adk/sandbox/domain/loaded_paths.h"
#include "adk/sandbox/domain/roots.h"
#include "adk/sandbox/pty/programs.h"
#include "base/clock.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::manager {

const base::Error ErrSandboxRuntimeUnavailable = base::New("sandbox runtime unavailable");

namespace {

namespace logs = rer_over::pkg::logs;
namespace dlog = rer_over::pkg::diagnosticlog;

constexpr size_t logProgramLimit = 128;

base::Error unavailable(const base::Error& cause) {
  return base::Wrap(ErrSandboxRuntimeUnavailable.Text() + ": " + cause.Text(),
                    {ErrSandboxRuntimeUnavailable});
}

// absoluteExecutable: a program to run outside the sandbox by a bare name is the system's, never
// one a folder of the server's PATH holds (a workspace's, which a sandboxed command may write); a
// confined one runs where the sandbox lets it, found on the server's PATH.
base::Result<std::string> absoluteExecutable(const std::string& program, bool confined) {
  if (program.empty()) return std::unexpected(base::New("missing command executable"));
  if (program.starts_with('/')) return program;
  if (!confined && program.find('/') == std::string::npos) return pty::LookSystemPath(program);
  return pty::LookPath(program);
}

struct logSummary {
  std::string program;
  int64_t argCount = 0;
};

logSummary logTransformSummary(const std::vector<std::string>& command) {
  if (command.empty()) return {};
  return {dlog::truncate(command.front(), logProgramLimit), static_cast<int64_t>(command.size()) - 1};
}

std::string windowsSandboxLevel(const domain::PermissionProfile& p) {
  const bool elevated = p.Enforcement == domain::EnforcementManaged &&
                        !p.FileSystem.HasFullDiskWriteAccess(domain::ConventionPosix);
  return std::string(elevated ? WindowsLevelElevated : WindowsLevelDisabled);
}

}  // namespace

Environment EnvironmentMap(const std::vector<std::string>& entries) {
  Environment out;
  for (const auto& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

Environment OutsideSandboxEnvironment(Environment env) {
  for (auto it = env.begin(); it != env.end();) {
    const std::string key = base::ToUpper(it->first);
    // PERL_USE_UNSAFE_INC puts the working folder last on perl's @INC, where the modules of every
    // script (and of PERL5OPT's -M) are looked up.
    it = key == "BASH_ENV" || key == "ENV" || it->first == "PERL_USE_UNSAFE_INC" ? env.erase(it)
                                                                                 : std::next(it);
  }
  // A relative entry of PATH (an empty one, ".", "bin") names a folder below the working one, where
  // programs are looked up before the system's.
  auto absoluteFolders = [](const std::string& list) {
    std::string kept;
    for (const auto& dir : base::Split(list, ":"))
      if (dir.starts_with('/')) kept += (kept.empty() ? "" : ":") + dir;
    return kept;
  };
  if (auto it = env.find("PATH"); it != env.end()) {
    // An empty PATH is the working folder too, and an unset one bash's default, which ends in ".".
    const std::string kept = absoluteFolders(it->second);
    it->second = kept.empty() ? "/usr/bin:/bin" : kept;
  }
  // So does a relative path that a loading variable (LD_LIBRARY_PATH, a module search path, an
  // interpreter's options) names for a program to load: it goes, and the rest of the value stays.
  const auto homeIt = env.find("HOME");
  const std::string home = homeIt == env.end() ? std::string() : homeIt->second;
  for (const auto& v : domain::LoadingVariables) {
    auto it = env.find(std::string(v.Name));
    if (it == env.end()) continue;
    domain::Loads kept = domain::LoadsThrough(v.Kind, it->second, home);
    if (kept.Value) {
      it->second = std::move(*kept.Value);
    } else {
      env.erase(it);
    }
  }
  env["PYTHONSAFEPATH"] = "1";
  // The settings git takes from GIT_CONFIG_COUNT's pairs go together where one names a program or
  // a path by a relative one (GIT_CONFIG_PARAMETERS goes whole as a loading variable above): git
  // reads them by their count, and a pair taken out alone would leave a hole git refuses or let
  // another setting of the name win.
  const domain::GitConfigPairs settings = domain::GitConfigPairsThrough([&env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
  int64_t count = 0;
  if (settings.Relative) {
    for (int64_t i = 0; i < settings.Present; ++i) {
      env.erase(base::Sprintf("GIT_CONFIG_KEY_%d", i));
      env.erase(base::Sprintf("GIT_CONFIG_VALUE_%d", i));
    }
  } else if (settings.Count && *settings.Count < std::numeric_limits<int32_t>::max() - 2) {
    // A count git cannot read makes every git command fail; the settings it named are not read.
    count = *settings.Count;
  }
  for (auto [key, value] : {std::pair{"core.fsmonitor", "false"}, std::pair{"core.hooksPath", "/dev/null"}}) {
    env[base::Sprintf("GIT_CONFIG_KEY_%d", count)] = key;
    env[base::Sprintf("GIT_CONFIG_VALUE_%d", count)] = value;
    ++count;
  }
  env["GIT_CONFIG_COUNT"] = std::to_string(count);
  return env;
}

namespace {

const base::Error errSandboxProgramMissing = base::New("the sandbox program is missing");

// trustedOwnerForTest is the one owner beside root whose sandbox program tests take as root's.
std::atomic<int64_t> trustedOwnerForTest{-1};

// untrustedOwner checks what st describes: root's, writable by no one else.
base::Error untrustedOwner(const struct stat& st) {
  if (st.st_uid != 0 && static_cast<int64_t>(st.st_uid) != trustedOwnerForTest.load())
    return base::Errorf("it is owned by uid %d, not by root", static_cast<int>(st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::New("others may write it");
  return {};
}

// pinSandboxProgram resolves and opens the bwrap of a setting and checks it: the file and every
// folder above it are root's and writable by no one else, so no user's program can stand in for
// it, now or later (the descriptor keeps this very file).
base::Result<LinuxSandboxProgram> pinSandboxProgram(std::string_view setting) {
  std::string path(base::TrimSpace(setting));
  if (path.empty()) path = std::string(DefaultLinuxSandboxExecutable);
  // A name is bubblewrap in the system's own folder; the server's PATH may name a user's folders.
  if (path.find('/') == std::string::npos) path = "/usr/bin/" + path;
  if (!path.starts_with('/'))
    return std::unexpected(base::Errorf("the sandbox program %s is not an absolute path", path));
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(errSandboxProgramMissing);
    return std::unexpected(base::Errorf("the sandbox program %s: %w", path, base::Errno(errno)));
  }
  const int fd = ::open(real, O_PATH | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(base::Errorf("the sandbox program %s: %w", real, base::Errno(errno)));
  auto refuse = [&](const std::string& what, const base::Error& why) -> base::Result<LinuxSandboxProgram> {
    ::close(fd);
    return std::unexpected(base::Errorf("the sandbox program %s is not trusted: %s %v", path, what, why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse("its file", base::Errno(errno));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return refuse("its file", base::New("is no program"));
  if (base::Error err = untrustedOwner(st)) return refuse(std::string("its file ") + real, err);
  for (std::string dir = base::fs::Dir(real);; dir = base::fs::Dir(dir)) {
    struct stat d {};
    if (::lstat(dir.c_str(), &d) != 0) return refuse("its folder " + dir, base::Errno(errno));
    if (base::Error err = untrustedOwner(d)) return refuse("its folder " + dir, err);
    if (dir == "/") break;
  }
  return LinuxSandboxProgram{.Path = real, .Fd = fd};
}

std::mutex pinMu;
std::string& startSetting() {
  static std::string s;
  return s;
}
// Each setting is resolved and opened once; the descriptors stay open for the server's life.
// Never destroyed: a sandbox may be started until the process ends. Kept for the process: every
// program pinned is root's and, with every folder above it, written by no one else (pinSandboxProgram
// refuses any other), so what it holds are facts of the system's folders, and each sandbox of the
// process, whichever part starts it, starts from the one descriptor.
std::map<std::string, base::Result<LinuxSandboxProgram>, std::less<>>& pins() {
  static auto* m = new std::map<std::string, base::Result<LinuxSandboxProgram>, std::less<>>();
  return *m;
}

// insideWritableRoot: path lies in one of roots, the folders the command's sandbox may write (or
// roots could not be told, which is no proof).
bool insideWritableRoot(const std::string& path,
                        const base::Result<std::vector<domain::WritableRoot>>& roots) {
  auto p = domain::NewPathURI(path, domain::ConventionPosix);
  if (!roots || !p) return !roots;
  for (const auto& r : *roots) {
    if (p->StartsWith(r.Root)) return true;
  }
  return false;
}

}  // namespace

void PinLinuxSandboxExecutable(std::string_view setting) {
  {
    std::lock_guard l(pinMu);
    startSetting() = std::string(base::TrimSpace(setting));
  }
  auto pinned = ResolveLinuxSandboxExecutable("");
  if (!pinned && !base::Is(pinned.error(), errSandboxProgramMissing))
    logs::WithFields({"component", "sandbox", "operation", "sandbox.pin", "err", dlog::SafeError(pinned.error())})
        ->Warn("the sandbox program is refused; confined commands will not run");
}

base::Result<LinuxSandboxProgram> ResolveLinuxSandboxExecutable(std::string_view setting) {
  std::lock_guard l(pinMu);
  std::string key(base::TrimSpace(setting));
  if (key.empty()) key = startSetting();
  auto it = pins().find(key);
  // One that was missing is looked for again (bubblewrap installed since), in the same places.
  if (it == pins().end()) {
    it = pins().emplace(key, pinSandboxProgram(key)).first;
  } else if (!it->second && base::Is(it->second.error(), errSandboxProgramMissing)) {
    it->second = pinSandboxProgram(key);
  }
  return it->second;
}

bool IsLinuxSandboxExecutableMissing(const base::Error& err) { return base::Is(err, errSandboxProgramMissing); }

namespace internal {
void TrustSandboxProgramOwnerForTest(std::optional<unsigned> uid) {
  std::lock_guard l(pinMu);
  trustedOwnerForTest = uid ? static_cast<int64_t>(*uid) : -1;
  for (auto& [setting, pinned] : pins())
    if (pinned) ::close(pinned->Fd);
  pins().clear();
}
}  // namespace internal

base::Result<std::unique_ptr<pty::SpawnedProcess>> Spawn(const base::Context& ctx, SpawnRequest req,
                                                         const SandboxManager& manager,
                                                         const Spawner& spawner) {
  auto log = logs::WithContext(ctx)->WithFields({"component", "sandbox", "operation", "sandbox.spawn"});
  // The request's profile is the one this start reads, handed on to the transform: no copy.
  if (req.Profile.Enforcement.empty()) req.Profile = domain::DisabledProfile();
  const domain::PermissionProfile& profile = req.Profile;
  const int64_t argCount = static_cast<int64_t>(req.Args.size());
  const logs::KVs profileFields = {"enforcement",           profile.Enforcement, "filesystem",
                                   profile.FileSystem.Kind, "network",           profile.Network};
  log->WithFields({"stage", "profile_normalize", "program", dlog::truncate(req.Program, logProgramLimit),
                   "arg_count", argCount})
      ->WithFields(profileFields)
      ->Debug("sandbox permission profile normalized");
  const std::string level = windowsSandboxLevel(profile);

  auto program = absoluteExecutable(req.Program, manager.ShouldSandbox(PreferenceAuto, false, profile));
  if (!program) {
    log->WithFields({"stage", "resolve_executable", "program", dlog::truncate(req.Program, logProgramLimit),
                     "arg_count", argCount, "error_kind", dlog::ErrorKind(program.error()), "err",
                     dlog::SafeError(program.error())})
        ->WithFields(profileFields)
        ->Warn("sandbox executable resolution failed");
    return std::unexpected(unavailable(program.error()));
  }
  const std::string shownProgram = dlog::truncate(*program, logProgramLimit);
  auto cwd = domain::NewPathURI(req.Cwd, domain::ConventionPosix);
  if (!cwd) {
    log->WithFields({"stage", "resolve_cwd", "program", shownProgram, "arg_count", argCount, "error_kind",
                     dlog::ErrorKind(cwd.error()), "err", dlog::SafeError(cwd.error())})
        ->WithFields(profileFields)
        ->Warn("sandbox working directory is not a valid host path");
    return std::unexpected(
        base::Wrap(base::Sprintf("%s: invalid working directory %q: %v", ErrSandboxRuntimeUnavailable.Text(),
                                 req.Cwd, cwd.error()),
                   {ErrSandboxRuntimeUnavailable}));
  }
  log->WithFields(
         {"stage", "start", "program", shownProgram, "arg_count", argCount, "windows_sandbox_level", level})
      ->WithFields(profileFields)
      ->Debug("sandbox spawn starting");

  const std::string sandbox = manager.SelectInitial(ctx, PreferenceAuto, level, false, profile, shownProgram);
  if (sandbox == SandboxNone && manager.ShouldSandbox(PreferenceAuto, false, profile)) {
    log->WithFields({"stage", "fail_closed", "program", shownProgram, "arg_count", argCount, "sandbox",
                     sandbox, "windows_sandbox_level", level})
        ->WithFields(profileFields)
        ->Error(
            "sandbox policy requires isolation but no backend was selected; refusing to run without "
            "isolation");
    return std::unexpected(base::Wrap(
        base::Sprintf("%s: policy requires isolation but no sandbox backend was selected (enforcement=%q, "
                      "filesystem=%q); refusing to run without isolation",
                      ErrSandboxRuntimeUnavailable.Text(), profile.Enforcement, profile.FileSystem.Kind),
        {ErrSandboxRuntimeUnavailable}));
  }

  SandboxTransformRequest treq{.Program = *program,
                               .Args = std::move(req.Args),
                               .Cwd = *cwd,
                               .Env = sandbox == SandboxNone
                                          ? OutsideSandboxEnvironment(EnvironmentMap(req.Env))
                                          : EnvironmentMap(req.Env),
                               .AllowedUnixSockets = std::move(req.AllowedUnixSockets),
                               .Profile = std::move(req.Profile),
                               .Sandbox = sandbox,
                               .SandboxPolicyCwd = *cwd,
                               .WindowsSandboxLevel = level,
                               .Plan = req.Plan};
  int sandboxProgram = -1;
  if (sandbox == SandboxSeccomp) {
    auto pinned = ResolveLinuxSandboxExecutable(req.LinuxSandboxExecutable);
    // The writable roots are computed once: the check here and bubblewrap's planning read them.
    base::Result<std::vector<domain::WritableRoot>> roots;
    if (pinned) roots = domain::WritableRootsForPolicyPreservingMutablePaths(treq.Profile.FileSystem, *cwd);
    base::Error refused;
    if (pinned && insideWritableRoot(pinned->Path, roots))
      refused = base::Errorf("the sandbox program %s is not trusted: it lies where the sandbox may write",
                             pinned->Path);
    else if (!pinned && !IsLinuxSandboxExecutableMissing(pinned.error()))
      refused = pinned.error();
    if (refused) {
      auto err = contract::NewSandboxTransformError(contract::KindLinuxSandboxPreparation, refused.Text());
      log->WithFields({"stage", "transform", "program", shownProgram, "arg_count", argCount, "sandbox", sandbox,
                       "error_kind", dlog::ErrorKind(err), "err", dlog::SafeError(err)})
          ->WithFields(profileFields)
          ->Warn("sandbox argv transformation failed");
      return std::unexpected(unavailable(err));
    }
    if (pinned) {
      treq.WritableRoots = std::make_shared<const std::vector<domain::WritableRoot>>(std::move(*roots));
      treq.LinuxSandboxExecutable = pinned->Path;
      treq.HasLinuxSandboxExecutable = true;
      sandboxProgram = pinned->Fd;
    }
  }
  auto exec = manager.Transform(std::move(treq));
  if (!exec) {
    log->WithFields({"stage", "transform", "program", shownProgram, "arg_count", argCount, "sandbox", sandbox,
                     "error_kind", dlog::ErrorKind(exec.error()), "err", dlog::SafeError(exec.error())})
        ->WithFields(profileFields)
        ->Warn("sandbox argv transformation failed");
    return std::unexpected(unavailable(exec.error()));
  }

  const logSummary summary = logTransformSummary(exec->Command);
  const logs::KVs effectiveFields = {"sandbox",
                                     exec->Sandbox,
                                     "enforcement",
                                     exec->Profile.Enforcement,
                                     "filesystem",
                                     exec->Profile.FileSystem.Kind,
                                     "network",
                                     exec->Profile.Network,
                                     "windows_sandbox_level",
                                     level,
                                     "program",
                                     summary.program,
                                     "arg_count",
                                     summary.argCount};
  // Nothing after the transform reads the effective profile but for what is logged of it: its
  // entries (hundreds) go before the sandbox is started and waited for.
  exec->Profile = domain::PermissionProfile{};

  Spawner start = spawner ? spawner : Spawner([](const pty::SpawnRequest& r) { return pty::Spawn(r); });
  // The sandbox sets itself up within the caller's deadline.
  base::Duration startLimit{};
  if (auto deadline = ctx.Deadline()) {
    startLimit = *deadline - base::RealClock().Now();
    if (startLimit <= base::Duration::zero()) startLimit = std::chrono::milliseconds(1);
  }
  auto proc = SpawnProcess(start, {.Command = exec->Command,
                                   .Cwd = exec->Cwd,
                                   .Env = exec->Env,
                                   .Arg0 = exec->Arg0,
                                   .Sandbox = exec->Sandbox,
                                   .OpenStdin = req.OpenStdin,
                                   .ProgramFd = sandboxProgram,
                                   .StartLimit = startLimit,
                                   .HiddenPaths = exec->HiddenPaths,
                                   .LandlockScoped = exec->LandlockScoped,
                                   .ExtraFiles = req.ExtraFiles});
  if (!proc) {
    log->WithFields({"stage", "spawn", "error_kind", dlog::ErrorKind(proc.error()), "err",
                     dlog::SafeError(proc.error())})
        ->WithFields(effectiveFields)
        ->Warn("sandbox process spawn failed");
    return std::unexpected(unavailable(proc.error()));
  }
  log->WithFields({"stage", "complete", "pid", static_cast<int64_t>((*proc)->PID)})
      ->WithFields(effectiveFields)
      ->Debug("sandbox process spawned");
  return proc;
}

}  // namespace adk::sandbox::manager
