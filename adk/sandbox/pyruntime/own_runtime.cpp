#include "adk/sandbox/pyruntime/own_runtime.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "adk/sandbox/pty/programs.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pyruntime/environment.h"
#include "adk/sandbox/pyruntime/prepare.h"
#include "adk/sandbox/shell/workdir.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::pyruntime {

namespace {

namespace logs = rer_over::pkg::logs;

constexpr base::Duration ownStepTimeout = std::chrono::seconds(120);
constexpr base::Duration ownRetryAfter = std::chrono::seconds(30);
// The interpreter that runs, without the site machinery (and so without the policy module).
constexpr std::string_view ownExecutableProbe = "import sys;print(sys.executable)";
constexpr std::string_view ownVersionProbe = "import sys;print('%d.%d' % sys.version_info[:2])";
// The system's package folders as the interpreter the runtime is made from sees them.
constexpr std::string_view ownSitePackagesProbe = "import site;print('\\n'.join(site.getsitepackages()))";
constexpr std::string_view ownOldPrefix = ".runtime-old-";

ProbeOutput ownRun(const base::Context& ctx, base::Duration limit, const std::string& exe,
                const std::vector<std::string>& args) {
  auto [rctx, cancel] = base::WithTimeout(ctx, limit);
  ProbeOutput out = runPythonProbeInDir(rctx, exe, "/", sanitizedPythonEnv(), args);
  cancel();
  return out;
}

std::string ownCanonical(const std::string& path) {
  auto r = shell::resolveJunctionAwarePath(path);
  return r ? *r : base::fs::Clean(path);
}

// ownRunsAsRuntime: root is a virtual environment whose own interpreter starts (it finds the
// standard library of the Python it was made from).
bool ownRunsAsRuntime(const base::Context& ctx, base::Duration limit, const std::string& root) {
  const std::string exe = base::fs::Join({root, "bin", "python"});
  if (!base::fs::Lstat(exe) || !base::fs::Lstat(base::fs::Join({root, "pyvenv.cfg"}))) return false;
  ProbeOutput got = ownRun(ctx, limit, exe, {"-I", "-S", "-c", std::string(ownExecutableProbe)});
  if (got.Err) return false;
  return ownCanonical(std::string(base::TrimSpace(got.Stdout))) == ownCanonical(exe);
}

// ownRemoveLeftovers removes what earlier builds left beside the runtime: a build a killed server
// never finished, a runtime set aside to be replaced.
void ownRemoveLeftovers(const std::string& parent) {
  auto entries = base::fs::ReadDir(parent);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.name.starts_with(OwnRuntimeBuildPrefix) && !e.name.starts_with(ownOldPrefix)) continue;
    if (auto err = base::fs::RemoveAll(base::fs::Join({parent, e.name}))) {
      logs::Warnf("[python] remove leftover %s: %v", e.name, err);
    }
  }
}

// relocate rewrites the build folder's path in the files that name it (the environment's record
// and its activation scripts) to the runtime's own.
base::Error ownRelocate(const std::string& from, const std::string& to) {
  std::vector<std::string> files = {base::fs::Join({from, "pyvenv.cfg"})};
  for (const auto& e : base::fs::ReadDir(base::fs::Join({from, "bin"})).value_or(std::vector<base::fs::FileInfo>{})) {
    if (e.IsRegular() && base::ToLower(e.name).starts_with("activate")) files.push_back(base::fs::Join({from, "bin", e.name}));
  }
  for (const auto& f : files) {
    auto text = base::fs::ReadFile(f);
    if (!text) {
      if (base::Is(text.error(), base::ErrNotExist)) continue;
      return text.error();
    }
    if (text->find(from) == std::string::npos) continue;
    auto st = base::fs::Stat(f);
    if (auto err = base::fs::WriteFile(f, base::ReplaceAll(*text, from, to), st ? st->mode & 07777 : 0644)) return err;
  }
  return {};
}

}  // namespace

OwnPythonRuntime::OwnPythonRuntime(OwnRuntimeOptions opts)
    : root_(base::fs::Clean(opts.Root)),
      exe_(base::fs::Join({root_, "bin", "python"})),
      parent_(base::fs::Dir(root_)),
      interpreters_(std::move(opts.Interpreters)),
      stepTimeout_(opts.StepTimeout < std::chrono::nanoseconds(1) ? ownStepTimeout : opts.StepTimeout),
      retryAfter_(opts.RetryAfter < std::chrono::nanoseconds(1) ? ownRetryAfter : opts.RetryAfter),
      clock_(opts.Clock ? *opts.Clock : base::RealClock()) {
  if (interpreters_.empty()) interpreters_ = {"/usr/bin/python3", "python3"};
  (void)gate_.TrySend(1);
}

base::Error OwnPythonRuntime::Reserve() {
  if (!base::fs::IsAbs(root_)) return base::Errorf("the server's python runtime folder %q is not absolute", root_);
  if (base::fs::Lstat(root_)) return {};
  // A runtime renamed into place meanwhile stands there: MkdirAll finds it.
  return base::fs::MkdirAll(root_, base::fs::kPrivateDirMode);
}

base::Error OwnPythonRuntime::Ensure(const base::Context& ctx) {
  if (ready_.load() && base::fs::Lstat(exe_)) return {};
  if (auto token = gate_.Recv(ctx); !token) return token.error();
  base::Error err = ensureLocked(ctx);
  (void)gate_.TrySend(1);  // the token taken above: its slot is free
  return err;
}

base::Error OwnPythonRuntime::ensureLocked(const base::Context& ctx) {
  if (ready_.load() && base::fs::Lstat(exe_)) return {};  // made while this call waited its turn
  ready_ = false;
  // The callers that waited behind a failed build (a command of each of many runs) get its error
  // instead of each building again, one after another.
  if (failed_ && clock_.Now() - failedAt_ < retryAfter_) return failed_;
  if (!base::fs::IsAbs(root_)) return base::Errorf("the server's python runtime folder %q is not absolute", root_);
  if (auto err = base::fs::MkdirAll(parent_, base::fs::kPrivateDirMode)) return err;
  auto lock = lockPythonRuntime(ctx, base::fs::Join({parent_, OwnRuntimeLockName}));
  if (!lock) return lock.error();
  base::Error err = [&]() -> base::Error {
    if (ownRunsAsRuntime(ctx, stepTimeout_, root_)) return {};
    if (auto err = ctx.Err()) return err;
    std::string origin;
    for (const auto& candidate : interpreters_) {
      std::string exe = candidate;
      // A name is the system's interpreter: the server's PATH may lead into a workspace.
      if (!exe.starts_with('/')) {
        auto found = exe.find('/') == std::string::npos ? pty::LookSystemPath(exe) : pty::LookPath(exe);
        if (!found) continue;
        exe = *found;
      }
      ProbeOutput got = ownRun(ctx, stepTimeout_, exe, {"-I", "-S", "-c", std::string(ownVersionProbe)});
      if (!got.Err && base::TrimSpace(got.Stdout).starts_with("3.")) {
        origin = exe;
        break;
      }
      if (auto err = ctx.Err()) return err;
    }
    if (origin.empty())
      return base::Errorf("no python3 interpreter runs here (tried %s)", base::Join(interpreters_, ", "));
    return build(ctx, origin);
  }();
  (void)(*lock)->Close();  // closing a lock file only reports a failed close
  if (!err) {
    ready_ = true;
    failed_ = {};
  } else if (!ctx.Err()) {
    failed_ = err;
    failedAt_ = clock_.Now();
  }
  return err;
}

base::Error OwnPythonRuntime::build(const base::Context& ctx, const std::string& origin) {
  ownRemoveLeftovers(parent_);
  auto tmp = base::fs::MkdirTemp(parent_, OwnRuntimeBuildPrefix);
  if (!tmp) return tmp.error();
  struct removeBuild {
    std::string path;
    bool keep = false;
    ~removeBuild() {
      if (!keep) (void)base::fs::RemoveAll(path);  // a failed build leaves nothing behind
    }
  } cleanup{*tmp};

  ProbeOutput made = ownRun(ctx, stepTimeout_, origin,
                         {"-I", "-m", "venv", "--copies", "--system-site-packages", "--without-pip", "--prompt",
                          base::fs::Base(root_), *tmp});
  if (made.Err) return base::Errorf("create the virtual environment with %s: %w", origin, made.Err);
  // The runtime's site-packages, named by its interpreter's version, learns the system's folders.
  ProbeOutput version =
      ownRun(ctx, stepTimeout_, base::fs::Join({*tmp, "bin", "python"}), {"-I", "-S", "-c", std::string(ownVersionProbe)});
  if (version.Err) return base::Errorf("the new virtual environment does not run: %w", version.Err);
  ProbeOutput site = ownRun(ctx, stepTimeout_, origin, {"-I", "-c", std::string(ownSitePackagesProbe)});
  if (site.Err) return base::Errorf("list the system's python packages: %w", site.Err);
  std::string pth;
  for (std::string_view dir : base::Split(site.Stdout, "\n")) {
    dir = base::TrimSpace(dir);
    if (!dir.empty() && base::fs::Stat(std::string(dir)).value_or(base::fs::FileInfo{}).IsDir()) {
      pth += dir;
      pth += '\n';
    }
  }
  const std::string purelib = base::fs::Join(
      {*tmp, "lib", "python" + std::string(base::TrimSpace(version.Stdout)), "site-packages"});
  if (auto err = base::fs::WriteFile(base::fs::Join({purelib, OwnRuntimeSitePackagesFile}), pth)) return err;
  if (auto err = ownRelocate(*tmp, root_)) return err;

  // Whatever stands in the runtime's place (the empty folder kept for it, or a runtime that does not
  // run) is exchanged with the new one in one step and then removed: a sandbox that binds the
  // runtime's folder meanwhile finds the one or the other there, never nothing. Where the file
  // system cannot exchange, it is set aside whole, the new one renamed in, and then removed.
  if (base::fs::Lstat(root_)) {
    if (::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, root_.c_str(), RENAME_EXCHANGE) == 0) {
      // The folder that stood there is in the build's place now: removing the build removes it.
      if (auto err = base::fs::RemoveAll(*tmp)) logs::Warnf("[python] remove the replaced runtime: %v", err);
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      auto aside = base::fs::MkdirTemp(parent_, ownOldPrefix);
      if (!aside) return aside.error();
      if (auto err = base::fs::Rename(root_, base::fs::Join({*aside, "runtime"}))) return err;
      if (auto err = base::fs::Rename(*tmp, root_)) return err;
      if (auto err = base::fs::RemoveAll(*aside)) logs::Warnf("[python] remove the replaced runtime: %v", err);
    } else {
      return base::Errorf("put the new python runtime in place of %s: %w", root_, base::Errno(errno));
    }
  } else if (auto err = base::fs::Rename(*tmp, root_)) {
    return err;
  }
  cleanup.keep = true;
  if (auto err = base::fs::SyncDir(parent_)) return err;
  if (!ownRunsAsRuntime(ctx, stepTimeout_, root_)) {
    if (auto err = ctx.Err()) return err;
    return base::Errorf("the server's python runtime in %s does not run", root_);
  }
  logs::Infof("[python] made the server's python runtime in %s from %s", root_, origin);
  return {};
}

}  // namespace adk::sandbox::pyruntime
