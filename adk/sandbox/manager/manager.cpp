#include "adk/sandbox/manager/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "adk/sandbox/bwrap/bwrap.h"
#include "adk/sandbox/domain/access.h"
#include "adk/sandbox/landlock/landlock.h"
#include "adk/sandbox/manager/setid_filter.h"
#include "adk/sandbox/netproxy/netproxy.h"
#include "adk/sandbox/pty/terminal_responder.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/thread_name.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::manager {

namespace {

namespace logs = rer_over::pkg::logs;
namespace dlog = rer_over::pkg::diagnosticlog;
using contract::NewSandboxTransformError;

// linuxSandboxStartLimit bounds how long bwrap may take to create its namespaces, unless the
// caller gives less.
constexpr base::Duration linuxSandboxStartLimit = std::chrono::seconds(30);

base::Error unresolvedPathURI() {
  static const base::Error err = base::New("unresolved path URI");
  return err;
}

bool resolved(const domain::PathURI& p) { return !p.Convention().empty(); }

// prepareManagedNetwork lets the proxy write its variables into a copy of env and derives the
// managed network the sandbox enforces.
base::Result<std::pair<Environment, contract::ManagedNetworkSandboxContext>> prepareManagedNetwork(
    const SandboxTransformRequest& req, const seatbelt::NetworkProxyProvider& proxy) {
  Environment env = req.Env;
  if (auto err = proxy.ApplyEnvironment(env, req.ProxyEnvHint)) return std::unexpected(err);
  contract::ManagedNetworkSandboxContext ctx{
      .LoopbackPorts = contract::LoopbackPortsFromEnv(env),
      .AllowLocalBinding = proxy.AllowLocalBinding(),
      .AllowUnixSockets = proxy.AllowUnixSockets(),
      .DangerouslyAllowAllUnixSockets = proxy.DangerouslyAllowAllUnixSockets()};
  return std::pair{std::move(env), std::move(ctx)};
}

// setuidProgram: the Landlock domain needs no new privileges, which a setuid bwrap cannot run
// under.
bool setuidProgram(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_ISUID) != 0;
}

// proxiedNetwork is the open network of the namespace form: the server's proxy, reached through
// the bridge at the proxy's port.
struct proxiedNetwork {
  const seatbelt::NetworkProxyProvider* proxy = nullptr;
  bwrap::LoopbackBridge bridge;
};
base::Result<proxiedNetwork> sharedProxiedNetwork() {
  auto proxy = netproxy::SharedProxy();
  if (!proxy) return std::unexpected(proxy.error());
  auto program = base::fs::ProgramBeside(bwrap::BridgeProgramName);
  if (!program) return std::unexpected(base::Errorf("the sandbox's network bridge %w", program.error()));
  return proxiedNetwork{
      .proxy = *proxy,
      .bridge = {.Program = *program,
                 .Ports = {{.Port = netproxy::SandboxPort, .Socket = (*proxy)->SocketPath()}}}};
}

// readInfo reads bwrap's report until it closes the descriptor; none when the time ran out.
std::optional<std::string> readInfo(int fd, base::Duration limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[512];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    struct pollfd p = {fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return std::nullopt;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return text;
    text.append(buf, static_cast<size_t>(got));
  }
}

// bwrapInfo is what bwrap reports on its info descriptor once the sandbox's namespaces exist.
struct bwrapInfo {
  int64_t ChildPID = 0;  // the sandbox's first process, as this side sees it
  static constexpr std::string_view kRecordName = "bwrapInfo";
  static constexpr std::string_view kRecordPackage = "bwrap";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("child-pid", s.ChildPID);
  }
};

std::optional<int> childPidOf(std::string_view info) {
  auto got = base::record::Decode<bwrapInfo>(info);
  if (!got || got->ChildPID <= 0) return std::nullopt;
  return static_cast<int>(got->ChildPID);
}

// childCheck is what the server makes of the process a sandbox program reported: a refusal says
// why it is no sandbox (it must be that program's own child, in a mount and a pid namespace other
// than the server's); gone says it has already ended (its set-up failed), which is no sandbox to
// release either: the sandbox program's own reason is what the command is told.
struct childCheck {
  std::string refusal;
  bool gone = false;
};

childCheck sandboxChildRefused(int sandboxProgram, int child) {
  const std::string proc = "/proc/" + std::to_string(child);
  auto stat = base::fs::ReadFile(proc + "/stat");
  if (!stat && base::Is(stat.error(), base::ErrNotExist)) return {.gone = true};
  // The state and the parent are the third and fourth fields, after the name in parentheses
  // (which may hold anything).
  const size_t close = stat ? stat->rfind(')') : std::string::npos;
  int parent = 0;
  if (close != std::string::npos) {
    auto fields = base::Fields(std::string_view(*stat).substr(close + 1));
    if (!fields.empty() && (fields[0] == "Z" || fields[0] == "X")) return {.gone = true};
    if (fields.size() > 1) parent = static_cast<int>(base::ParseInt(fields[1]).value_or(0));
  }
  if (parent != sandboxProgram)
    return {.refusal = base::Sprintf("the sandbox program reported process %d, which is not its child", child)};
  for (const char* ns : {"mnt", "pid"}) {
    struct stat theirs {}, ours {};
    if (::stat((proc + "/ns/" + ns).c_str(), &theirs) != 0) {
      // A process that ended since (a zombie keeps its status, not its namespaces).
      if (errno == ENOENT) return {.gone = true};
      return {.refusal = base::Sprintf("the %s namespace of the sandbox's process %d cannot be read: %v", ns, child,
                                       base::Errno(errno))};
    }
    if (::stat((std::string("/proc/self/ns/") + ns).c_str(), &ours) != 0)
      return {.refusal = base::Sprintf("the server's %s namespace cannot be read: %v", ns, base::Errno(errno))};
    if (theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino)
      return {.refusal = base::Sprintf("the sandbox's process %d shares the server's %s namespace", child, ns)};
  }
  return {};
}

// startingThread is the thread every sandbox is started from. bwrap ends its sandbox when the thread
// that started it ends (its parent-death signal follows that thread, not the server), and the thread
// that asks for a command, a tool call's, is gone while a background command still runs; this one
// lasts as long as the server.
class startingThread {
 public:
  static startingThread& get() {
    static startingThread* t = new startingThread();  // never ended: a sandbox may run to the exit
    return *t;
  }

  base::Result<std::unique_ptr<pty::SpawnedProcess>> run(const Spawner& spawner,
                                                         const pty::SpawnRequest& req) {
    struct job {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<base::Result<std::unique_ptr<pty::SpawnedProcess>>> out;
    };
    auto j = std::make_shared<job>();
    {
      std::lock_guard l(mu_);
      queue_.push_back([j, &spawner, &req] {
        auto got = spawner(req);
        std::lock_guard jl(j->mu);
        j->out.emplace(std::move(got));
        j->done = true;
        j->cv.notify_all();
      });
    }
    cv_.notify_one();
    std::unique_lock l(j->mu);
    j->cv.wait(l, [&] { return j->done; });
    return std::move(*j->out);
  }

 private:
  startingThread() : tasks_(base::Detached()) {
    tasks_.Go([this] {
      base::SetThreadName("sandbox-start");
      for (;;) {
        std::function<void()> next;
        {
          std::unique_lock l(mu_);
          cv_.wait(l, [&] { return !queue_.empty(); });
          next = std::move(queue_.front());
          queue_.pop_front();
        }
        next();
      }
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  base::TaskGroup tasks_;
};

// madeMountPoints holds what bwrap made at the paths it hides or holds until no sandbox of the
// server is starting or running: a sandbox set up meanwhile plans its binds on what it finds at
// those paths (a start-up file held by an empty one looks present), and one removed from under
// its set-up would fail it. Kept for the process: the paths are the host's, shared by every
// sandbox the process starts, whichever part starts it.
class madeMountPoints {
 public:
  static madeMountPoints& get() {
    static madeMountPoints* m = new madeMountPoints();  // never ended: a sandbox may run to the exit
    return *m;
  }
  void started() {
    std::lock_guard g(mu_);
    ++live_;
  }
  // ended keeps what a sandbox made, and removes all that was kept once it was the last one. A
  // record of which its sandbox made nothing is not kept: while a sandbox of the server runs all
  // the time (a session's file helper), the kept ones would grow by one for every command.
  void ended(bwrap::MountPointRecord record) {
    const bool made = record.MadeAny();
    std::vector<bwrap::MountPointRecord> due;
    {
      std::lock_guard g(mu_);
      if (made) kept_.push_back(std::move(record));
      if (--live_ > 0) return;
      due.swap(kept_);
    }
    size_t removed = 0;
    for (const auto& r : due) removed += r.RemoveMade().size();
    if (removed == 0) return;
    logs::WithFields(
        {"component", "sandbox", "operation", "sandbox.cleanup", "removed", static_cast<int64_t>(removed)})
        ->Debug("sandbox mount points made for vanished hidden paths removed");
  }

 private:
  std::mutex mu_;
  int live_ = 0;
  std::vector<bwrap::MountPointRecord> kept_;
};

// mountPointCleanup hands, once, what bwrap made at the paths it hides to madeMountPoints.
class mountPointCleanup {
 public:
  explicit mountPointCleanup(bwrap::MountPointRecord record) : record_(std::move(record)) {
    madeMountPoints::get().started();
  }
  // sandboxMade lets the user write what bwrap made at hidden files' paths (before the sandbox's
  // end can run the cleanup).
  void sandboxMade() { (void)record_.LetOwnerWrite(); }
  void run() {
    std::call_once(once_, [this] { madeMountPoints::get().ended(std::move(record_)); });
  }

 private:
  bwrap::MountPointRecord record_;
  std::once_flag once_;
};

// finishLinuxSandbox gives a started sandbox's process its signals and its cleanup.
std::unique_ptr<pty::SpawnedProcess> finishLinuxSandbox(std::unique_ptr<pty::SpawnedProcess> proc,
                                                        int sandboxPid,
                                                        std::shared_ptr<mountPointCleanup> cleanup) {
  // Signals go to the command's process group inside the sandbox, not to bwrap, which would end
  // the whole sandbox on a signal it does not handle. A kill ends bwrap (its namespace dies with
  // it) and the sandbox's group.
  const int group = sandboxPid;
  auto& p = *proc;
  p.Signal = [group](int sig) -> base::Error {
    if (::kill(-group, sig) == 0) return {};
    return errno == ESRCH ? pty::ErrProcessDone : base::Errno(errno);
  };
  p.Kill = [kill = p.Kill, group]() -> base::Error {
    base::Error err = kill();
    if (::kill(-group, SIGKILL) != 0 && errno != ESRCH)
      err = base::Join(err, base::Errorf("kill process group %d: %w", -group, base::Errno(errno)));
    return err;
  };
  p.Wait = [wait = p.Wait, exitCode = p.ExitCode, cleanup](const base::Context& ctx) -> base::Error {
    base::Error err = wait(ctx);
    if (exitCode ? exitCode().has_value() : !ctx.Err()) cleanup->run();
    return err;
  };
  return proc;
}

// linuxSandboxSetupAttempts bounds the starts of one command whose hidden paths (or the host's
// mounts) keep changing while bwrap mounts over them (binds them).
constexpr int linuxSandboxSetupAttempts = 3;

// setupPipe is the pipe whose one byte bwrap reads once every mount is made, before it runs the
// command: its read end is bwrap's SetupFD. The byte is written (release) once the sandbox's
// process has been checked. The pipe holds a single page, so the byte fills it, and it becomes
// writable only once the byte is read; it breaks without becoming writable when bwrap ends before
// (a mount failed).
struct setupPipe {
  int fds[2] = {-1, -1};
  ~setupPipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  base::Error open() {
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("pipe: %w", base::Errno(errno));
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // a larger pipe tells less, never something wrong
    return {};
  }
  // release lets bwrap run the command once it has made every mount. This side's read end is
  // open until the byte is in (so the write never meets a closed pipe), and closed then (so the
  // pipe breaks when bwrap ends).
  base::Error release() {
    base::Error err;
    if (::write(fds[1], "1", 1) != 1) err = base::Errorf("write: %w", base::Errno(errno));
    closeRead();
    return err;
  }
  void closeRead() { ::close(std::exchange(fds[0], -1)); }
  // made waits until bwrap has read the byte; false when it ended first or the time ran out.
  bool made(base::Duration limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {fds[1], POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (p.revents & POLLOUT) != 0;
    }
  }
};

// spawnInLinuxSandbox starts bwrap with the write end of a pipe as its report descriptor and the
// read end of a setup pipe, and waits for the sandbox to be made: the report comes once the
// namespaces exist, the setup pipe drains once every mount is made. When bwrap refuses either, it
// ends with its reason on standard error before the command could run; a refusal because a hidden
// path changed between the listing and the mount (a socket or lock file of a program that just
// ended) starts it again with arguments for what lies there now. What bwrap made in the host's
// tree at a hidden path that was gone is removed when the sandbox ends.
base::Result<std::unique_ptr<pty::SpawnedProcess>> spawnInLinuxSandbox(
    const Spawner& spawner, pty::SpawnRequest req, base::Duration limit,
    std::vector<bwrap::HiddenPath> hidden) {
  if (limit <= base::Duration::zero() || limit > linuxSandboxStartLimit) limit = linuxSandboxStartLimit;
  req.PidNamespace = false;  // bwrap makes the command's own, and dies with the server
  const std::vector<int> extra = std::move(req.ExtraFiles);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int attempt = 1;; ++attempt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::Errorf("pipe: %w", base::Errno(errno)));
    setupPipe setup;
    if (base::Error err = setup.open()) {
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(err);
    }
    // The report and set-up descriptors are bwrap's 3 and 4 (InfoFD, SetupFD); the command's own
    // follow them, and the set-id filter, which bwrap reads (and closes) before the command runs,
    // comes last.
    auto filter = SetIDFilterFile();
    if (!filter) {
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(NewSandboxTransformError(contract::KindLinuxSandboxPreparation,
                                                      filter.error().Text(), filter.error()));
    }
    pty::SpawnRequest started = req;
    started.ExtraFiles = {fds[1], setup.fds[0]};
    started.ExtraFiles.insert(started.ExtraFiles.end(), extra.begin(), extra.end());
    if (*filter >= 0) {
      // The last of bwrap's options, before the "--" that ends them (a path is never "--"); the
      // descriptor is the filter's place among ExtraFiles, which arrive as 3, 4, ...
      auto end = std::find(started.Args.begin(), started.Args.end(), "--");
      started.Args.insert(end, {"--seccomp", std::to_string(3 + started.ExtraFiles.size())});
      started.ExtraFiles.push_back(*filter);
    }
    // Recorded as late as can be: a hidden path gone by now is recorded as absent.
    auto cleanup = std::make_shared<mountPointCleanup>(bwrap::MountPointRecord::Take(hidden));
    auto proc = startingThread::get().run(spawner, started);
    ::close(fds[1]);
    if (*filter >= 0) ::close(*filter);
    if (!proc) {
      ::close(fds[0]);
      return std::unexpected(proc.error());
    }
    auto left = [&deadline] {
      return std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now());
    };
    std::optional<std::string> info = readInfo(fds[0], left());
    ::close(fds[0]);
    std::optional<int> sandboxPid = info ? childPidOf(*info) : std::nullopt;
    // The command is held until the setup byte comes, which only a child that is a sandbox gets;
    // one that is none is killed before its command could run.
    const childCheck checked = sandboxPid ? sandboxChildRefused((*proc)->PID, *sandboxPid) : childCheck{};
    const std::string& notASandbox = checked.refusal;
    if (!notASandbox.empty()) {
      (void)(*proc)->Kill();
      auto [ctx, cancel] = base::WithTimeout(base::Detached(), linuxSandboxStartLimit);
      (void)(*proc)->Wait(ctx);
      cancel();
      cleanup->run();
      (void)(*proc)->CloseStreams();
      logs::WithFields({"component", "sandbox", "operation", "sandbox.start", "reason", notASandbox})
          ->Error("the sandbox program made no sandbox; the command is refused");
      return std::unexpected(NewSandboxTransformError(contract::KindLinuxSandboxPreparation, notASandbox));
    }
    // A child that already ended is never released: the failure below reads why it ended.
    const bool made = sandboxPid && !checked.gone && !setup.release() && setup.made(left());
    if (made) {
      cleanup->sandboxMade();
      proc = finishLinuxSandbox(std::move(*proc), *sandboxPid, cleanup);
      return proc;
    }
    // Whatever bwrap left running goes before its reason is read.
    (void)(*proc)->Kill();  // the error is about the sandbox, not the kill
    auto [ctx, cancel] = base::WithTimeout(base::Detached(), linuxSandboxStartLimit);
    base::Error exit = (*proc)->Wait(ctx);
    cancel();
    cleanup->run();
    std::string reason;
    if ((*proc)->Stderr)
      reason = std::string(base::TrimSpace(base::ReadAll(*(*proc)->Stderr, 64 << 10).value_or("")));
    (void)(*proc)->CloseStreams();  // nothing is read from them any more
    const bool timedOut = !info || (sandboxPid && left() <= base::Duration::zero());
    if (!timedOut && sandboxPid && attempt < linuxSandboxSetupAttempts) {
      if (auto next = bwrap::AfterFailedSetup({.Args = req.Args, .Hidden = hidden}, reason)) {
        logs::WithFields({"component", "sandbox", "operation", "sandbox.start", "attempt",
                          static_cast<int64_t>(attempt), "reason", reason})
            ->Debug("sandbox start refused on a hidden path that changed; starting again");
        req.Args = std::move(next->Args);
        hidden = std::move(next->Hidden);
        continue;
      }
      if (bwrap::SourceCameBackDuringSetup(req.Args, reason)) {
        logs::WithFields({"component", "sandbox", "operation", "sandbox.start", "attempt",
                          static_cast<int64_t>(attempt), "reason", reason})
            ->Debug("sandbox start refused on a bound path replaced meanwhile; starting again");
        continue;
      }
      if (bwrap::HostMountWentDuringSetup(reason)) {
        logs::WithFields({"component", "sandbox", "operation", "sandbox.start", "attempt",
                          static_cast<int64_t>(attempt), "reason", reason})
            ->Debug("sandbox start refused on a mount of the host that went meanwhile; starting again");
        continue;
      }
    }
    if (timedOut) reason = "the sandbox did not start in time";
    if (reason.empty()) reason = exit ? exit.Text() : "the sandbox reported no process";
    return std::unexpected(NewSandboxTransformError(contract::KindLinuxSandboxPreparation, reason));
  }
}

std::string baseName(std::string_view path) { return base::fs::Base(path); }

}  // namespace

NetworkIsolation SandboxManager::Isolation() const {
  if (NamespaceNetwork || !landlock::ScopesAvailable()) return NetworkIsolation::Namespace;
  return NetworkIsolation::Scopes;
}

std::string HostPlatform() {
#ifdef __APPLE__
  return std::string(PlatformMacOS);
#else
  return std::string(PlatformLinux);
#endif
}

namespace {
// normalized is NormalizePermissionProfile of profile, without a copy.
const domain::PermissionProfile& normalized(const domain::PermissionProfile& profile) {
  static const domain::PermissionProfile disabled = domain::DisabledProfile();
  return profile.Enforcement.empty() ? disabled : profile;
}
}  // namespace

bool SandboxManager::ShouldSandbox(std::string_view preference, bool managedNetworkRequired,
                                   const domain::PermissionProfile& profile) const {
  if (preference == PreferenceForbid) return false;
  if (preference == PreferenceRequire) return true;
  const domain::PermissionProfile& p = normalized(profile);
  return domain::ShouldRequirePlatformSandbox(p.FileSystem, p.Network, managedNetworkRequired);
}

std::string SandboxManager::SelectInitial(const base::Context& ctx, std::string_view preference,
                                          std::string_view windowsLevel, bool managedNetworkRequired,
                                          const domain::PermissionProfile& profile,
                                          std::string_view program) const {
  (void)windowsLevel;  // neither backend chosen here has a Windows level
  const domain::PermissionProfile& p = normalized(profile);
  auto log =
      logs::WithContext(ctx)->WithFields({"component", "sandbox", "operation", "sandbox.select_backend"});
  if (!program.empty()) log = log->WithFields({"program", std::string(program)});
  if (ShouldSandbox(preference, managedNetworkRequired, p)) {
    const bool mac = Platform == PlatformMacOS;
    const std::string backend(mac ? SandboxSeatbelt : SandboxSeccomp);
    log->WithFields({"stage", "decide", "sandbox", backend, "host", mac ? "posix" : "linux", "preference",
                     std::string(preference), "enforcement", p.Enforcement, "filesystem", p.FileSystem.Kind,
                     "managed_network_required", managedNetworkRequired})
        ->Info("sandbox backend selected");
    return backend;
  }
  log->WithFields({"stage", "decide", "sandbox", "none", "reason", "should_sandbox=false", "preference",
                   std::string(preference), "enforcement", p.Enforcement, "filesystem", p.FileSystem.Kind,
                   "managed_network_required", managedNetworkRequired})
      ->Info("sandbox backend selected: none (sandboxing not required)");
  return std::string(SandboxNone);
}

namespace {

// transformRejected logs a request whose paths were never resolved and hands its error back.
base::Result<SandboxExecRequest> transformRejected(const SandboxTransformRequest& req, base::Error err) {
  logs::WithFields({"component", "sandbox", "operation", "sandbox.transform", "stage", "resolve_cwd",
                    "sandbox", req.Sandbox, "error_kind", dlog::ErrorKind(err), "err", dlog::SafeError(err)})
      ->Warn("sandbox transform rejected the request: path URI was never resolved");
  return std::unexpected(std::move(err));
}

// profileOf is a profile as a transform reads it: the request's own (normalised) where nothing
// changes it, else a changed copy. A start copies the session's whole profile only where it must.
class profileOf {
 public:
  // owned: the request's profile is the caller's to give (a request handed over).
  profileOf(const domain::PermissionProfile& given, bool owned)
      : given_(&normalized(given)), asGiven_(given_ == &given), owned_(owned && asGiven_) {}
  const domain::PermissionProfile& get() const { return changed_ ? *changed_ : *given_; }
  // asGiven: the profile read is the request's own, neither normalised nor changed.
  bool asGiven() const { return !changed_ && asGiven_; }
  // change is the copy to change, made at the first change.
  domain::PermissionProfile& change() {
    if (!changed_) changed_ = *given_;
    return *changed_;
  }
  // lent is the profile this transform may lend out and take back unchanged (the changed copy or
  // the request's own handed over); none where it is the caller's.
  domain::PermissionProfile* lent() {
    if (changed_) return &*changed_;
    return owned_ ? const_cast<domain::PermissionProfile*>(given_) : nullptr;
  }
  // take is the profile as a value: the changed copy or the request's own handed over, else a
  // copy of the request's.
  domain::PermissionProfile take() && {
    if (changed_) return std::move(*changed_);
    if (owned_) return std::move(const_cast<domain::PermissionProfile&>(*given_));
    return *given_;
  }

 private:
  const domain::PermissionProfile* given_;
  bool asGiven_;
  bool owned_;
  std::optional<domain::PermissionProfile> changed_;
};

// effectiveProfileOf is the request's profile, normalised and widened by its additional
// permissions.
profileOf effectiveProfileOf(const SandboxTransformRequest& req, bool owned) {
  profileOf effective(req.Profile, owned);
  if (req.AdditionalPermissions) {
    const domain::PermissionProfile& normalized = effective.get();
    domain::FileSystemSandboxPolicy fs =
        domain::EffectiveFileSystemSandboxPolicy(normalized.FileSystem, req.AdditionalPermissions);
    domain::NetworkSandboxPolicy network =
        domain::EffectiveNetworkSandboxPolicy(normalized.Network, req.AdditionalPermissions);
    domain::PermissionProfile& widened = effective.change();
    widened.FileSystem = std::move(fs);
    widened.Network = std::move(network);
  }
  return effective;
}

// trustBundleEntriesOf are effective's file-system entries with the managed proxy's trust bundle
// readable, where a restricted file system names no rule of its own for it; none where nothing
// changes.
base::Result<std::optional<domain::EntryList>> trustBundleEntriesOf(
    const SandboxTransformRequest& req, const domain::PermissionProfile& effective) {
  const std::string trustBundle = req.NetworkProxy ? req.NetworkProxy->ManagedMITMCATrustBundlePath() : "";
  if (trustBundle.empty()) return std::nullopt;
  auto bundle = domain::NewPathURI(trustBundle, req.SandboxPolicyCwd.Convention());
  if (!bundle)
    return std::unexpected(NewSandboxTransformError(
        contract::KindEnvironmentNetworkProxy, "invalid managed MITM CA trust bundle path",
        base::Errorf("parse managed MITM CA trust bundle path: %w", bundle.error())));
  if (!effective.FileSystem.IsRestricted()) return std::nullopt;
  return domain::AppendDefaultReadOnlyPathIfNoExplicitRule(effective.FileSystem.Entries, *bundle);
}

// wrappedCommand is a command as its backend runs it.
struct wrappedCommand {
  std::vector<std::string> command;
  Environment env;
  std::string arg0;
  std::vector<bwrap::HiddenPath> hiddenPaths;
  bool managedNetwork = false;
  bool landlockScoped = false;
};

base::Result<wrappedCommand> transformError(std::string_view kind, const base::Error& err) {
  return std::unexpected(NewSandboxTransformError(kind, err.Text(), err));
}

// seatbeltCommand runs the command under sandbox-exec with the profile made from withBundle.
base::Result<wrappedCommand> seatbeltCommand(const SandboxManager& m, const domain::Host& host,
                                             const SandboxTransformRequest& req,
                                             const domain::PermissionProfile& withBundle,
                                             wrappedCommand out) {
  if (!seatbelt::SeatbeltAvailable(m.SandboxExec, host))
    return std::unexpected(NewSandboxTransformError(contract::KindSeatbeltUnavailable));
  seatbelt::SeatbeltCommandInput in{.Command = out.command,
                                    .FileSystem = withBundle.FileSystem,
                                    .Network = withBundle.Network,
                                    .Cwd = req.SandboxPolicyCwd,
                                    .ManagedNetworkRequested = req.ManagedNetworkRequested,
                                    .ManagedNetwork = req.ManagedNetwork,
                                    .ProxyEnvHint = req.ProxyEnvHint,
                                    .HasProxyEnvHint = req.HasProxyEnvHint,
                                    .NetworkProxy = req.NetworkProxy,
                                    .AllowedUnixSockets = req.AllowedUnixSockets,
                                    .QuilloHome = m.QuilloHome,
                                    .AllowSymlinkedQuilloHome = m.AllowSymlinkedQuilloHome};
  auto args = seatbelt::CreateSeatbeltCommandArgsWithProfile(in, host);
  if (!args)
    return transformError(contract::IsSeatbeltNetworkProxyError(args.error())
                              ? contract::KindEnvironmentNetworkProxy
                              : contract::KindSeatbeltPreparation,
                          args.error());
  out.command = {m.SandboxExec};
  out.command.insert(out.command.end(), args->begin(), args->end());
  return out;
}

// linuxNetwork is the network a Linux sandbox is given: none managed (the profile's own, open or
// closed), or a managed one with the variables its proxy sets and, in the namespace form, the
// bridge to the server's proxy.
struct linuxNetwork {
  std::optional<contract::ManagedNetworkSandboxContext> managed;
  std::optional<bwrap::LoopbackBridge> bridge;
  std::optional<Environment> env;  // set when the proxy wrote its variables
};

// proxiedOpenNetwork is the namespace form's open network: without the Landlock scopes an open
// network would share the host's abstract sockets, so the command gets a namespace of its own and
// the network through the server's proxy.
base::Result<linuxNetwork> proxiedOpenNetwork(const SandboxTransformRequest& req) {
  auto proxied = sharedProxiedNetwork();
  if (!proxied) return std::unexpected(proxied.error());
  auto prepared = prepareManagedNetwork(req, *proxied->proxy);
  if (!prepared) return std::unexpected(prepared.error());
  return linuxNetwork{.managed = std::move(prepared->second),
                      .bridge = std::move(proxied->bridge),
                      .env = std::move(prepared->first)};
}

// managedNetworkOf is a managed network the caller asked for: through its proxy when one is given,
// else enforced with no proxy variables.
base::Result<linuxNetwork> managedNetworkOf(const SandboxTransformRequest& req) {
  if (!req.NetworkProxy) return linuxNetwork{.managed = contract::ManagedNetworkSandboxContext{}};
  auto prepared = prepareManagedNetwork(req, *req.NetworkProxy);
  if (!prepared) return std::unexpected(prepared.error());
  return linuxNetwork{.managed = std::move(prepared->second), .env = std::move(prepared->first)};
}

// linuxNetworkOf picks the network form of a Linux sandbox: the one the caller gave, a managed one
// it asked for, the proxied namespace form for an open network without the scopes, or the
// profile's own.
base::Result<linuxNetwork> linuxNetworkOf(const SandboxTransformRequest& req,
                                          const domain::PermissionProfile& withBundle, bool landlockScoped) {
  if (req.ManagedNetwork) return linuxNetwork{.managed = req.ManagedNetwork};
  if (req.ManagedNetworkRequested) return managedNetworkOf(req);
  if (!landlockScoped && domain::IsEnabled(withBundle.Network)) return proxiedOpenNetwork(req);
  return linuxNetwork{};
}

// linuxCommand runs the command under bwrap, started by the Linux sandbox program.
base::Result<wrappedCommand> linuxCommand(const SandboxManager& m, const domain::Host& host,
                                          const SandboxTransformRequest& req, profileOf& profile,
                                          wrappedCommand out) {
  const domain::PermissionProfile& withBundle = profile.get();
  if (!req.HasLinuxSandboxExecutable || req.LinuxSandboxExecutable.empty())
    return std::unexpected(NewSandboxTransformError(contract::KindMissingLinuxSandboxExecutable));
  out.landlockScoped =
      m.Isolation() == NetworkIsolation::Scopes && !setuidProgram(req.LinuxSandboxExecutable);
  auto network = linuxNetworkOf(req, withBundle, out.landlockScoped);
  if (!network) return transformError(contract::KindEnvironmentNetworkProxy, network.error());
  if (network->env) out.env = std::move(*network->env);
  out.managedNetwork = network->managed.has_value();
  // Where the kernel can keep path sockets to the places the sandbox may write, it does: the
  // model is told so (policy::Description::PathSocketsConfined), so nothing runs without it.
  std::string startProgram;
  if (landlock::PathSocketsAvailable()) {
    auto program = base::fs::ProgramBeside(bwrap::StartProgramName);
    if (!program)
      return std::unexpected(
          NewSandboxTransformError(contract::KindLinuxSandboxPreparation,
                                   base::Errorf("the sandbox's start program %w", program.error()).Text()));
    startProgram = std::move(*program);
  }
  bwrap::LinuxCommandInput in{.Command = out.command,
                              .Cwd = req.Cwd,
                              .SandboxPolicyCwd = req.SandboxPolicyCwd,
                              .Network = withBundle.Network,
                              .LinuxSandboxOption = req.LinuxSandboxOption,
                              .ManagedNetwork = std::move(network->managed),
                              .Bridge = std::move(network->bridge),
                              .AllowedUnixSockets = req.AllowedUnixSockets,
                              .StartProgram = std::move(startProgram),
                              .QuilloHome = m.QuilloHome,
                              .AllowSymlinkedQuilloHome = m.AllowSymlinkedQuilloHome,
                              .Plan = req.Plan};
  // The file system is lent to the input and taken back once the command is made (which only
  // reads it), where the profile is this transform's; else the input reads a copy.
  // The writable roots the start computed are of the request's own file system on the real host.
  if (profile.asGiven() && &host == &domain::RealHost()) in.WritableRoots = req.WritableRoots;
  domain::PermissionProfile* lent = profile.lent();
  if (lent)
    in.FileSystem = std::move(lent->FileSystem);
  else
    in.FileSystem = withBundle.FileSystem;
  auto sandboxed = bwrap::LinuxSandboxCommand(in, host);
  if (lent) lent->FileSystem = std::move(in.FileSystem);
  if (!sandboxed) return transformError(contract::KindLinuxSandboxPreparation, sandboxed.error());
  out.command = {req.LinuxSandboxExecutable};
  out.command.insert(out.command.end(), sandboxed->Args.begin(), sandboxed->Args.end());
  out.hiddenPaths = std::move(sandboxed->Hidden);
  out.arg0 = baseName(req.LinuxSandboxExecutable) == bwrap::LinuxSandboxName
                 ? req.LinuxSandboxExecutable
                 : std::string(bwrap::LinuxSandboxName);
  return out;
}

// windowsCommand checks what the Windows backend can run; the command itself is wrapped when its
// session starts.
base::Result<wrappedCommand> windowsCommand(const SandboxTransformRequest& req, wrappedCommand out) {
  if (req.ManagedNetworkRequested && req.WindowsSandboxLevel != WindowsLevelElevated)
    return std::unexpected(
        NewSandboxTransformError(contract::KindWindowsSandboxPreparation,
                                 "managed networking requires the elevated Windows sandbox backend"));
  return out;
}

void logTransformed(const SandboxTransformRequest& req, const SandboxExecRequest& out, bool managedNetwork) {
  logs::WithFields({"component",
                    "sandbox",
                    "operation",
                    "sandbox.transform",
                    "stage",
                    "complete",
                    "sandbox",
                    out.Sandbox,
                    "windows_sandbox_level",
                    out.WindowsSandboxLevel,
                    "arg_count_in",
                    static_cast<int64_t>(req.Args.size()),
                    "arg_count_out",
                    static_cast<int64_t>(out.Command.size()) - 1,
                    "arg0_override",
                    !out.Arg0.empty(),
                    "managed_network",
                    managedNetwork,
                    "landlock_scoped",
                    out.LandlockScoped,
                    "enforcement",
                    out.Profile.Enforcement,
                    "filesystem",
                    out.Profile.FileSystem.Kind,
                    "network",
                    out.Profile.Network})
      ->Debug("sandbox transform completed");
}

}  // namespace

base::Result<SandboxExecRequest> SandboxManager::Transform(const SandboxTransformRequest& req) const {
  return transform(req, false);
}

base::Result<SandboxExecRequest> SandboxManager::Transform(SandboxTransformRequest&& req) const {
  return transform(req, true);
}

base::Result<SandboxExecRequest> SandboxManager::transform(const SandboxTransformRequest& req,
                                                           bool owned) const {
  profileOf effective = effectiveProfileOf(req, owned);
  if (!resolved(req.Cwd))
    return transformRejected(
        req, NewSandboxTransformError(contract::KindInvalidCommandCwd, "the command cwd was never resolved",
                                      unresolvedPathURI()));
  if (!resolved(req.SandboxPolicyCwd))
    return transformRejected(
        req, NewSandboxTransformError(contract::KindInvalidSandboxPolicyCwd,
                                      "the sandbox policy cwd was never resolved", unresolvedPathURI()));
  // A command without a sandbox runs under the effective profile as it is; one with a sandbox
  // under that and the proxy's trust bundle.
  auto bundled = trustBundleEntriesOf(req, effective.get());
  if (!bundled) return transformRejected(req, bundled.error());
  if (*bundled && req.Sandbox != SandboxNone) effective.change().FileSystem.Entries = std::move(**bundled);
  const domain::PermissionProfile& withBundle = effective.get();

  wrappedCommand given{.env = req.Env, .managedNetwork = req.ManagedNetwork.has_value()};
  given.command = {req.Program};
  given.command.insert(given.command.end(), req.Args.begin(), req.Args.end());
  base::Result<wrappedCommand> wrapped = given;
  if (req.Sandbox == SandboxNone) {
    // The command runs as given.
  } else if (req.Sandbox == SandboxSeatbelt) {
    wrapped = seatbeltCommand(*this, host(), req, withBundle, std::move(given));
  } else if (req.Sandbox == SandboxSeccomp) {
    wrapped = linuxCommand(*this, host(), req, effective, std::move(given));
  } else if (req.Sandbox == SandboxWindows) {
    wrapped = windowsCommand(req, std::move(given));
  } else {
    return std::unexpected(NewSandboxTransformError(contract::KindUnsupportedSandbox,
                                                    "unsupported sandbox type: " + req.Sandbox));
  }
  if (!wrapped) return std::unexpected(wrapped.error());

  SandboxExecRequest out{.Command = std::move(wrapped->command),
                         .Cwd = req.Cwd,
                         .SandboxPolicyCwd = req.SandboxPolicyCwd,
                         .Env = std::move(wrapped->env),
                         .NetworkProxy = req.NetworkProxy,
                         .ProxyEnvHint = req.ProxyEnvHint,
                         .HasProxyEnvHint = req.HasProxyEnvHint,
                         .Sandbox = req.Sandbox,
                         .WindowsSandboxLevel = req.WindowsSandboxLevel,
                         .Profile = std::move(effective).take(),
                         .Arg0 = std::move(wrapped->arg0),
                         .HiddenPaths = std::move(wrapped->hiddenPaths),
                         .LandlockScoped = wrapped->landlockScoped};
  logTransformed(req, out, wrapped->managedNetwork);
  return out;
}

base::Result<std::unique_ptr<pty::SpawnedProcess>> SpawnProcess(const Spawner& spawner,
                                                                const ProcessSpawnRequest& req) {
  if (req.Command.empty()) return std::unexpected(base::New("missing program for process spawn"));
  if (req.Sandbox == SandboxWindows) {
    if (!req.WindowsSession) return std::unexpected(base::New("missing Windows sandbox spawn request"));
    if (req.WindowsSession->QuilloHome.empty())
      return std::unexpected(base::New("missing quillo home for the Windows sandbox session"));
    return std::unexpected(base::New("windows sandbox backend is unavailable on this platform"));
  }
  pty::SpawnRequest sr{.Program = req.Command.front(),
                       .Args = std::vector<std::string>(req.Command.begin() + 1, req.Command.end()),
                       .Cwd = req.Cwd.Native(),
                       .Env = req.Env,
                       .Arg0 = req.Arg0,
                       .TTY = req.Tty,
                       .OpenStdin = req.OpenStdin,
                       .Cols = 80,
                       .Rows = 24,
                       // Outside the sandbox, what the command leaves ends with it all the same.
                       .ExtraFiles = req.ExtraFiles,
                       .PidNamespace = req.Sandbox != SandboxSeccomp,
                       .ProgramFd = req.ProgramFd};
  // The ruleset is made for this start and closed once the child enforces it.
  int ruleset = -1;
  if (req.Sandbox == SandboxSeccomp && req.LandlockScoped) {
    auto made = landlock::ScopedRuleset();
    if (!made)
      return std::unexpected(
          NewSandboxTransformError(contract::KindLinuxSandboxPreparation, made.error().Text(), made.error()));
    ruleset = *made;
    sr.LandlockRuleset = ruleset;
  }
  auto proc = req.Sandbox == SandboxSeccomp
                  ? spawnInLinuxSandbox(spawner, std::move(sr), req.StartLimit, req.HiddenPaths)
                  : spawner(sr);
  if (ruleset >= 0) ::close(ruleset);
  if (!proc) return proc;
  if (req.Tty) pty::RespondToTerminalQueries(**proc);
  return proc;
}

}  // namespace adk::sandbox::manager
