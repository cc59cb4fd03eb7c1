#include "adk/sandbox/pyruntime/prepare.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "adk/sandbox/pty/programs.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pyruntime/policy.h"
#include "adk/sandbox/shell/diagnostics.h"
#include "adk/sandbox/shell/workdir.h"
#include "base/chan.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::pyruntime {

namespace {

namespace logs = rer_over::pkg::logs;

constexpr base::Duration defaultProbeTimeout = std::chrono::seconds(10);
constexpr std::string_view versionProbe =
    "import sys,json;print(json.dumps({'major':sys.version_info[0],'minor':sys.version_info[1]}))";
constexpr std::string_view identityProbe =
    "import json,sys;print(json.dumps(getattr(sys,'__quillo_app_server_policy__',None)))";

struct versionRecord {
  int64_t major = 0;
  int64_t minor = 0;
  static constexpr std::string_view kRecordName = "pythonVersion";
  static constexpr std::string_view kRecordPackage = "pyruntime";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("major", s.major);
    v("minor", s.minor);
  }
};

struct identityRecord {
  std::string owner;
  std::string version;
  std::string canonical_sha256;
  static constexpr std::string_view kRecordName = "policyIdentity";
  static constexpr std::string_view kRecordPackage = "pyruntime";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("owner", s.owner);
    v("version", s.version);
    v("canonical_sha256", s.canonical_sha256);
  }
};

// registry is the process's record of prepared runtimes and the gates of the runtime roots; it
// lives as long as the process.
struct registry {
  std::mutex mu;
  std::map<std::string, pythonRuntime> prepared;
  std::map<std::string, base::Chan<int>> gates;
};

registry& processRegistry() {
  static registry* r = new registry;  // never destroyed: leases may be released at exit
  return *r;
}

struct deps {
  pythonRuntimeLockFunc acquireLock;
  pythonProbeFunc probe;
  base::Duration probeTimeout;
  std::shared_ptr<shell::RuntimeDiagnostics> diagnostics;
  std::string mode;
  PythonSpawnEnvOptions env;
  const base::Clock* clock;
};

deps newPythonRuntimeDeps(PrepareOptions o) {
  deps d{.acquireLock = std::move(o.AcquireLock),
         .probe = std::move(o.Probe),
         .probeTimeout = o.ProbeTimeout,
         .diagnostics = std::move(o.Diagnostics),
         .mode = std::move(o.Mode),
         .env = std::move(o.Env),
         .clock = o.Clock};
  if (!d.acquireLock) d.acquireLock = lockPythonRuntime;
  if (!d.probe) d.probe = runPythonProbeInDir;
  if (d.probeTimeout < std::chrono::nanoseconds(1)) d.probeTimeout = defaultProbeTimeout;
  if (!d.diagnostics) d.diagnostics = std::make_shared<shell::RuntimeDiagnostics>();
  if (d.mode.empty()) d.mode = std::string(PolicyModeStatic);
  if (!d.clock) d.clock = &base::RealClock();
  return d;
}

void emitPolicy(const deps& d, std::string_view event, std::string_view reason, base::Time since,
                const std::string& digest) {
  d.diagnostics->Emit({.Event = std::string(event),
                       .Reason = std::string(reason),
                       .Duration = d.clock->Now() - since,
                       .Digest = digest,
                       .Version = std::string(PolicyVersion),
                       .State = "policy_failed"});
}

ProbeOutput runProbe(const base::Context& ctx, const deps& d, const std::string& exe, const std::string& dir,
                     const Environment& env, const std::vector<std::string>& args) {
  auto [pctx, cancel] = base::WithTimeout(ctx, d.probeTimeout);
  ProbeOutput out = d.probe(pctx, exe, dir, env, args);
  cancel();
  return out;
}

base::Error syncDirectory(const std::string& dir) { return base::fs::SyncDir(dir); }

bool isRegularOrLink(const base::fs::FileInfo& fi) { return fi.IsRegular() || fi.IsSymlink(); }

// matches lists the names in dir that match the pattern, sorted.
base::Result<std::vector<std::string>> matches(const std::string& dir, std::string_view pattern) {
  auto entries = base::fs::ReadDir(dir);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return std::vector<std::string>{};
    return std::unexpected(entries.error());
  }
  const std::string pat(pattern);
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (::fnmatch(pat.c_str(), e.name.c_str(), 0) == 0) out.push_back(e.name);
  }
  return out;
}

base::Result<pythonRuntime> discoverPythonRuntime(const base::Context& ctx, const std::string& exe,
                                                  const std::string& root, const deps& d) {
  if (!pathContained(exe, root)) return std::unexpected(base::New("python executable is outside configured runtime root"));
  ProbeOutput got = runProbe(ctx, d, exe, "", pythonSpawnEnv(d.mode, exe, root, d.env),
                             {"-I", "-S", "-c", std::string(versionProbe)});
  if (got.Err) return std::unexpected(base::Errorf("discover python purelib: %w", got.Err));
  auto v = base::record::Decode<versionRecord>(base::TrimSpace(got.Stdout));
  if (!v || v->major < 3) return std::unexpected(base::New("python returned invalid ABI"));
  const std::vector<std::string> candidates = {
      base::fs::Join({root, "lib", base::Sprintf("python%d.%d", v->major, v->minor), "site-packages"}),
      base::fs::Join({root, "Lib", "site-packages"})};
  std::string found;
  for (const auto& c : candidates) {
    auto resolved = shell::resolveJunctionAwarePath(c);
    if (!resolved) continue;
    if (!pathContained(*resolved, root))
      return std::unexpected(base::New("managed python purelib escapes runtime root"));
    auto fi = base::fs::Lstat(*resolved);
    if (!fi || !fi->IsDir() || fi->IsSymlink()) continue;
    if (!found.empty()) return std::unexpected(base::New("ambiguous managed python purelib"));
    found = *resolved;
  }
  if (found.empty()) return std::unexpected(base::New("managed python purelib missing under configured runtime root"));
  return pythonRuntime{
      .exe = exe, .root = root, .purelib = found, .digest = renderedSiteCustomize().Digest, .mode = d.mode};
}

// warnForeignSitecustomize notes a module that is not ours before it is replaced.
void warnForeignSitecustomize(const std::string& path, std::string_view text) {
  auto old = base::fs::ReadFile(path);
  if (!old || *old == text || old->find(PolicyMarker) != std::string::npos) return;
  logs::Warn(base::Sprintf(
      "[python] WARNING: foreign sitecustomize detected (no quillo-app-server marker, size=%d sha256=%s), overwriting",
      old->size(), siteCustomizeDigest(*old).substr(0, 12)));
}

base::Error replaceSiteCustomize(const std::string& path, std::string_view text, const std::string& purelib) {
  std::string tmp = base::fs::Join({purelib, ".sitecustomize-XXXXXX"});
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::PathErr("open", tmp, errno);
  struct removeTmp {
    std::string path;
    ~removeTmp() { (void)::unlink(path.c_str()); }  // after the move there is nothing left to remove
  } cleanup{tmp};
  base::Error err;
  if (::fchmod(fd, 0600) != 0) err = base::PathErr("chmod", tmp, errno);
  if (!err) err = base::WriteFull(fd, text, tmp);
  if (!err && ::fsync(fd) != 0) err = base::PathErr("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = base::PathErr("close", tmp, errno);
  if (err) return err;
  if (auto e = internal::replacePythonRuntimeFile(tmp, path, purelib)) return e;
  return internal::clearPythonPyc(purelib, "sitecustomize.*.pyc");
}

base::Error installSiteCustomize(const pythonRuntime& rt) {
  const auto& rendered = renderedSiteCustomize();
  if (auto err = internal::cleanupStalePythonPolicyArtifacts(rt.purelib)) return err;
  const std::string path = base::fs::Join({rt.purelib, "sitecustomize.py"});
  warnForeignSitecustomize(path, rendered.Text);
  return replaceSiteCustomize(path, rendered.Text, rt.purelib);
}

base::Error removeLegacyImportArtifacts(const deps& d, const pythonRuntime& rt) {
  const base::Time began = d.clock->Now();
  auto fail = [&](base::Error err) {
    emitPolicy(d, "python.policy.import.failed", "import_failure", began, rt.digest);
    return err;
  };
  bool removed = false;
  for (std::string_view name : {"quillo_app_server_site_policy.py", "quillo_app_server_site_policy.pth"}) {
    const std::string path = base::fs::Join({rt.purelib, name});
    auto fi = base::fs::Lstat(path);
    if (!fi) {
      if (base::Is(fi.error(), base::ErrNotExist)) continue;
      return fail(fi.error());
    }
    if (!isRegularOrLink(*fi)) return fail(base::New("legacy python policy import artifact is unsafe"));
    if (auto err = base::fs::Remove(path)) return fail(err);
    removed = true;
  }
  if (auto err = internal::clearPythonPyc(rt.purelib, "quillo_app_server_site_policy.*.pyc")) return fail(err);
  if (removed) {
    if (auto err = syncDirectory(rt.purelib)) return fail(err);
  }
  return {};
}

base::Error validatePythonPolicy(const base::Context& ctx, const deps& d, const pythonRuntime& rt) {
  const base::Time began = d.clock->Now();
  ProbeOutput got = runProbe(ctx, d, rt.exe, rt.purelib, pythonSpawnEnv(rt.mode, rt.exe, rt.root, d.env),
                             pythonControlledPolicyArgs(rt.purelib, identityProbe, rt.mode));
  if (got.Err) {
    emitPolicy(d, "python.policy.validation.failed", "validation_probe_failure", began, rt.digest);
    return base::Errorf("normal site policy import: %w", got.Err);
  }
  std::string_view printed = base::TrimSpace(got.Stdout);
  identityRecord id;
  if (printed != "null") {
    auto decoded = base::record::Decode<identityRecord>(printed);
    if (decoded) id = std::move(*decoded);
  }
  if (id.owner != PolicyOwner || id.version != PolicyVersion || id.canonical_sha256 != rt.digest) {
    emitPolicy(d, "python.policy.identity.failed", "identity_mismatch", began, rt.digest);
    return base::New("normal python site policy identity mismatch");
  }
  return {};
}

}  // namespace

pythonRuntimeFileLock::~pythonRuntimeFileLock() { (void)Close(); }  // a lock dropped unclosed is given back

base::Error pythonRuntimeFileLock::Close() {
  if (fd_ < 0) return {};
  (void)::flock(fd_, LOCK_UN);  // closing releases the lock as well
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::Errno(errno);
  return {};
}

base::Result<std::unique_ptr<pythonRuntimeFileLock>> lockPythonRuntime(const base::Context& ctx,
                                                                        const std::string& path) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::PathErr("open", path, errno));
  auto lock = std::make_unique<pythonRuntimeFileLock>(fd);
  for (;;) {
    if (auto err = ctx.Err()) return std::unexpected(err);  // the lock's destructor closes the file
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (auto err = ctx.Err()) return std::unexpected(err);
      return lock;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(base::Errorf("lock python runtime: %w", base::Errno(errno)));
    (void)ctx.Done().WaitFor(std::chrono::milliseconds(10));  // either way the loop looks again
  }
}

void pythonRuntimeLease::Release() {
  std::call_once(once_, [this] {
    if (release_) release_();
  });
}

bool pathContained(std::string_view path, std::string_view root) {
  auto p = base::fs::Abs(path);
  auto r = base::fs::Abs(root);
  if (!p || !r) return false;
  const std::string cp = base::fs::Clean(*p), cr = base::fs::Clean(*r);
  if (cp == cr) return true;
  return cp.starts_with(cr == "/" ? cr : cr + "/");
}

void ensurePythonLibraryValidationEntitlement(std::string_view) {}

namespace internal {

base::Error replacePythonRuntimeFile(const std::string& tmp, const std::string& dest, const std::string& dir) {
  if (base::fs::Dir(tmp) != base::fs::Clean(dir) || base::fs::Dir(dest) != base::fs::Clean(dir))
    return base::New("python runtime replacement must remain in its destination directory");
  if (auto err = base::fs::Rename(tmp, dest)) return err;
  return syncDirectory(dir);
}

base::Error clearPythonPyc(const std::string& dir, std::string_view pattern) {
  const std::string cache = base::fs::Join({dir, "__pycache__"});
  auto names = matches(cache, pattern);
  if (!names) return names.error();
  bool removed = false;
  for (const auto& n : *names) {
    base::Error err = base::fs::Remove(base::fs::Join({cache, n}));
    if (err && !base::Is(err, base::ErrNotExist)) return err;
    removed = removed || !err;
  }
  return removed ? syncDirectory(dir) : base::Error();
}

base::Error cleanupStalePythonPolicyArtifacts(const std::string& purelib) {
  static constexpr std::string_view patterns[] = {
      ".sitecustomize-*",
      ".quillo-app-server-policy-state.json",
      ".quillo-app-server-policy-state-*",
      ".quillo-app-server-sandbox-sitecustomize-*.bak",
      ".quillo-app-server-sandbox-sitecustomize-backup-tmp-*",
      ".quillo-app-server-site-policy-module-tmp-*",
      ".quillo-app-server-site-policy-pth-tmp-*",
  };
  bool removed = false;
  for (std::string_view pattern : patterns) {
    auto names = matches(purelib, pattern);
    if (!names) return names.error();
    for (const auto& n : *names) {
      const std::string path = base::fs::Join({purelib, n});
      if (base::fs::Dir(path) != base::fs::Clean(purelib))
        return base::New("stale python policy artifact escapes purelib");
      auto fi = base::fs::Lstat(path);
      if (!fi) {
        if (base::Is(fi.error(), base::ErrNotExist)) continue;
        return fi.error();
      }
      if (!isRegularOrLink(*fi)) return base::New("stale python policy artifact is unsafe");
      base::Error err = base::fs::Remove(path);
      if (err && !base::Is(err, base::ErrNotExist)) return err;
      removed = removed || !err;
    }
  }
  return removed ? syncDirectory(purelib) : base::Error();
}

}  // namespace internal

base::Result<PreparedPythonRuntime> preparePythonRuntime(const base::Context& ctx, const std::string& executable,
                                                         const std::string& root, PrepareOptions opts) {
  deps d = newPythonRuntimeDeps(std::move(opts));
  const base::Time start = d.clock->Now();
  if (!root.starts_with('/')) return std::unexpected(base::New("python runtime root must be an absolute path"));
  auto canonRoot = shell::resolveJunctionAwarePath(root);
  if (!canonRoot) return std::unexpected(base::Errorf("canonical python runtime root: %w", canonRoot.error()));
  if (auto err = ctx.Err()) return std::unexpected(err);
  std::string exe = executable;
  // A name is the system's interpreter, never one on the server's PATH, which may lead into a
  // folder a sandboxed command writes.
  if (!exe.starts_with('/')) {
    auto found = exe.find('/') == std::string::npos ? pty::LookSystemPath(exe) : pty::LookPath(exe);
    if (!found) return std::unexpected(base::Errorf("locate python executable: %w", found.error()));
    exe = *found;
  }
  auto canonExe = shell::resolveJunctionAwarePath(exe);
  if (!canonExe) return std::unexpected(base::Errorf("canonical python executable: %w", canonExe.error()));
  auto absExe = base::fs::Abs(*canonExe);
  if (!absExe) return std::unexpected(absExe.error());
  exe = *absExe;
  if (auto err = ctx.Err()) return std::unexpected(err);

  auto& reg = processRegistry();
  base::Chan<int> gate;
  {
    std::lock_guard g(reg.mu);
    auto it = reg.gates.find(*canonRoot);
    if (it == reg.gates.end()) {
      it = reg.gates.emplace(*canonRoot, base::Chan<int>(1)).first;
      (void)it->second.TrySend(1);  // a new gate holds its token
    }
    gate = it->second;
  }
  if (auto token = gate.Recv(ctx); !token) return std::unexpected(token.error());
  auto putBack = [gate] { (void)gate.TrySend(1); };  // the slot is free: the token was taken from it

  auto rt = discoverPythonRuntime(ctx, exe, *canonRoot, d);
  if (!rt) {
    putBack();
    return std::unexpected(rt.error());
  }
  if (auto err = ctx.Err()) {
    putBack();
    return std::unexpected(err);
  }
  auto lock = d.acquireLock(ctx, base::fs::Join({rt->purelib, PolicyLockName}));
  if (!lock) {
    putBack();
    return std::unexpected(lock.error());
  }
  std::shared_ptr<pythonRuntimeFileLock> held(std::move(*lock));
  auto giveBack = [&] {
    (void)held->Close();  // the lock is given back either way
    putBack();
  };
  {
    std::lock_guard g(reg.mu);
    if (auto it = reg.prepared.find(exe); it != reg.prepared.end() && it->second.purelib != rt->purelib) {
      giveBack();
      return std::unexpected(base::New("python global purelib changed"));
    }
  }
  if (auto err = ctx.Err()) {
    giveBack();
    return std::unexpected(err);
  }
  if (auto err = installSiteCustomize(*rt)) {
    logs::Warn(base::Sprintf(
        "[python] WARNING: sitecustomize policy deployment failed, Python runs WITHOUT audit protection: %v", err));
    emitPolicy(d, "python.policy.update.failed", "install_failure", start, rt->digest);
  } else {
    if (auto err = ctx.Err()) {
      giveBack();
      return std::unexpected(err);
    }
    if (auto err = removeLegacyImportArtifacts(d, *rt)) {
      giveBack();
      return std::unexpected(err);
    }
    if (auto err = validatePythonPolicy(ctx, d, *rt)) {
      giveBack();
      return std::unexpected(err);
    }
  }
  {
    std::lock_guard g(reg.mu);
    reg.prepared[exe] = *rt;
  }
  auto lease = std::make_unique<pythonRuntimeLease>([held, putBack] {
    (void)held->Close();  // closing only reports a failed close of a lock file
    putBack();
  });
  return PreparedPythonRuntime{.Lease = std::move(lease), .Runtime = std::move(*rt)};
}

}  // namespace adk::sandbox::pyruntime
