#include "adk/sandbox/pty/spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fmt.h"
#include "base/signal.h"
#include "base/strings.h"

extern char** environ;

namespace adk::sandbox::pty {

const base::Error ErrProcessDone = base::New("os: process already finished");

namespace {

// childState is what the operations of one spawned child share.
struct childState {
  int pid = 0;
  int pidfd = -1;
  // reapMu orders reaping against signals to the pid: while it is held and reaped is false the pid
  // still names our child (a zombie at worst), so it cannot have been reused.
  std::mutex reapMu;
  bool reaped = false;
  base::Error waitErr;
  std::atomic<bool> known{false};
  std::atomic<int> code{0};

  ~childState() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // tryReap records the end of the child when it has ended; true once it is recorded.
  bool tryReap(bool block) {
    std::lock_guard g(reapMu);
    if (reaped) return true;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    reaped = true;
    if (got < 0) {
      waitErr = base::Errorf("wait: %w", base::Errno(errno));
      return true;
    }
    code.store(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    known.store(true);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      waitErr = base::Error(std::make_shared<const ExitError>(status));
    return true;
  }

  base::Error wait(const base::Context& ctx) {
    for (;;) {
      {
        std::lock_guard g(reapMu);
        if (reaped) return waitErr;
      }
      if (pidfd < 0) {
        tryReap(true);
        continue;
      }
      // Wait until the child has ended (the pidfd turns readable) or the context ends.
      int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      base::Subscription sub;
      if (wake >= 0) {
        sub = ctx.Done().OnFire([wake] {
          uint64_t one = 1;
          (void)!::write(wake, &one, sizeof one);
        });
      }
      struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
      int n;
      do {
        n = ::poll(fds, wake >= 0 ? 2 : 1, -1);
      } while (n < 0 && errno == EINTR);
      sub.Cancel();
      if (wake >= 0) ::close(wake);
      if (fds[0].revents != 0 || n < 0) {
        if (tryReap(false)) return waitErr;
        continue;
      }
      if (auto err = ctx.Err()) return err;
    }
  }

  base::Error signal(int sig) {
    std::lock_guard g(reapMu);
    if (pid <= 0) return ErrProcessDone;
    if (::kill(-pid, sig) == 0) return {};
    // Once reaped the pid may name another process: only the group (kept alive by its members)
    // may still be signalled.
    if (reaped) return ErrProcessDone;
    if (::kill(pid, sig) == 0) return {};
    return base::Errno(errno);
  }

  base::Error killDomain() {
    std::lock_guard g(reapMu);
    return internal::KillDomain(pid, reaped);
  }
};

int openPidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void closeAll(std::vector<int>& fds) {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool isExecutableFile(const std::string& path, base::Error* why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *why = base::PathErr("stat", path, errno);
    return false;
  }
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    *why = base::ErrPermission;
    return false;
  }
  return true;
}

std::string signalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : base::Sprintf("signal %d", sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

}  // namespace

std::string ExitError::Text() const {
  if (WIFEXITED(status_)) return base::Sprintf("exit status %d", WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "signal: " + signalName(WTERMSIG(status_));
  return base::Sprintf("exit status unknown (%d)", status_);
}

base::Result<std::string> LookPath(const std::string& file) {
  base::Error why;
  if (file.find('/') != std::string::npos) {
    if (isExecutableFile(file, &why)) return file;
    return std::unexpected(base::Errorf("exec: %q: %w", file, why));
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::Split(path ? path : "", ":")) {
    // Relative entries would make the working directory decide what runs.
    if (!dir.starts_with('/')) continue;
    std::string candidate = dir + "/" + file;
    if (isExecutableFile(candidate, &why)) return candidate;
  }
  return std::unexpected(base::Errorf("exec: %q: executable file not found in $PATH", file));
}

namespace internal {

// KillDomain sends SIGKILL to the child's process group and to the child. A child that left its
// group is killed alone. Once the child has been reaped its pid is never signalled: only a group
// that outlived its leader is, since its members keep the number from being reused.
base::Error KillDomain(int pid, bool reaped) {
  if (pid <= 0) return {};
  int pgid = pid;
  if (reaped) {
    if (::kill(-pid, 0) != 0) return {};
    if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH)
      return base::Errorf("kill process group %d: %w", -pid, base::Errno(errno));
    return {};
  }
  pid_t got = ::getpgid(pid);
  if (got < 0) {
    if (errno != ESRCH) return base::Errorf("verify process group for pid %d: %w", pid, base::Errno(errno));
    if (::kill(-pid, 0) != 0) return {};
  } else if (got != pid) {
    if (::kill(pid, SIGKILL) != 0) return base::Errno(errno);
    return {};
  }
  std::vector<base::Error> errs;
  if (::kill(-pgid, SIGKILL) != 0 && errno != ESRCH)
    errs.push_back(base::Errorf("kill process group %d: %w", -pgid, base::Errno(errno)));
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH)
    errs.push_back(base::Errorf("kill process %d: %w", pid, base::Errno(errno)));
  return base::Join(std::move(errs));
}

}  // namespace internal

base::Error SpawnedProcess::CloseStdin() {
  std::shared_ptr<WriteCloser> in;
  {
    std::lock_guard g(stdinMu_);
    const bool wasClosed = stdinClosed_;
    stdinClosed_ = true;
    if (wasClosed || !Stdin) return {};
    in = std::move(Stdin);
  }
  return in->Close();
}

base::Error SpawnedProcess::CloseStreams() {
  if (AbortOutput) AbortOutput();
  base::Error first = CloseStdin();
  if (Stdout) {
    base::Error err = Stdout->Close();
    if (!first) first = err;
  }
  if (Stderr && Stderr != Stdout) {
    base::Error err = Stderr->Close();
    if (!first) first = err;
  }
  Stdout.reset();
  Stderr.reset();
  return first;
}

base::Result<std::unique_ptr<SpawnedProcess>> Spawn(const SpawnRequest& req) {
  if (req.Program.empty()) return std::unexpected(base::New("pty: program is required"));
  if (req.Cwd.empty()) return std::unexpected(base::New("pty: cwd is required"));
  // A name is looked up on the server's own PATH; a path runs as it stands (and fails at the start
  // when it names nothing).
  base::Result<std::string> path = req.Program;
  if (req.Program.find('/') == std::string::npos) path = LookPath(req.Program);
  if (!path) return std::unexpected(path.error());

  std::vector<std::string> argvText;
  argvText.push_back(req.Arg0.empty() ? req.Program : req.Arg0);
  argvText.insert(argvText.end(), req.Args.begin(), req.Args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  std::vector<char*> envp;
  if (req.Env) {
    for (const auto& [k, v] : *req.Env) envText.push_back(k + "=" + v);  // a map: sorted by name
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  // Pipes: input only on request, then output and error. parentEnds/childEnds are closed on
  // every failure; childEnds also after a start.
  std::vector<int> childEnds, parentEnds;
  int inRead = -1, inWrite = -1, outRead = -1, outWrite = -1, errRead = -1, errWrite = -1;
  auto makePipe = [&](int& r, int& w) -> base::Error {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("pipe: %w", base::Errno(errno));
    r = fds[0];
    w = fds[1];
    return {};
  };
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<SpawnedProcess>> {
    closeAll(childEnds);
    closeAll(parentEnds);
    return std::unexpected(std::move(err));
  };
  if (req.OpenStdin) {
    if (auto err = makePipe(inRead, inWrite)) return fail(err);
    childEnds.push_back(inRead);
    parentEnds.push_back(inWrite);
  }
  if (auto err = makePipe(outRead, outWrite)) return fail(err);
  parentEnds.push_back(outRead);
  childEnds.push_back(outWrite);
  if (req.MergeStderr) {
    errWrite = outWrite;
  } else if (req.StderrTo != SpawnRequest::ErrorStream::Pipe) {
    // Opened or inherited by the spawn's file actions below.
  } else {
    if (auto err = makePipe(errRead, errWrite)) return fail(err);
    parentEnds.push_back(errRead);
    childEnds.push_back(errWrite);
  }

  // Every descriptor handed to the child is first moved above the numbers it will get, so no
  // dup2 can overwrite a source that a later one still needs.
  const int firstFree = 3 + static_cast<int>(req.ExtraFiles.size());
  auto high = [&](int fd) -> base::Result<int> {
    if (fd >= firstFree) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, firstFree);
    if (moved < 0) return std::unexpected(base::Errorf("dup: %w", base::Errno(errno)));
    childEnds.push_back(moved);
    return moved;
  };
  std::vector<std::pair<int, int>> dups;  // source, target
  if (inRead >= 0) {
    auto fd = high(inRead);
    if (!fd) return fail(fd.error());
    dups.emplace_back(*fd, 0);
  }
  for (auto [fd, target] : {std::pair{outWrite, 1}, std::pair{errWrite, 2}}) {
    if (fd < 0) continue;  // an error stream that is not a pipe
    auto h = high(fd);
    if (!h) return fail(h.error());
    dups.emplace_back(*h, target);
  }
  for (size_t i = 0; i < req.ExtraFiles.size(); ++i) {
    auto h = high(req.ExtraFiles[i]);
    if (!h) return fail(h.error());
    dups.emplace_back(*h, 3 + static_cast<int>(i));
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (inRead < 0 && !req.InheritStdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (errWrite < 0 && req.StderrTo == SpawnRequest::ErrorStream::Null)
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (auto [src, target] : dups) posix_spawn_file_actions_adddup2(&fa, src, target);
  posix_spawn_file_actions_addchdir_np(&fa, req.Cwd.c_str());
  // Nothing of the server leaks into the child but what it was given.
  posix_spawn_file_actions_addclosefrom_np(&fa, firstFree);
  // The server blocks and ignores signals of its own; a child starts with none blocked and every
  // disposition at its default, as the leader of a new process group.
  sigset_t none, all;
  sigemptyset(&none);
  // Every signal, also the two the C library keeps for itself (sigfillset leaves them out), which
  // its posix_spawn would otherwise leave ignored in the child.
  std::memset(&all, 0xff, sizeof all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), req.Env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeAll(childEnds);
  if (rc != 0) {
    struct stat st {};
    if (::stat(req.Cwd.c_str(), &st) != 0) return fail(base::PathErr("chdir", req.Cwd, errno));
    if (!S_ISDIR(st.st_mode)) return fail(base::PathErr("chdir", req.Cwd, ENOTDIR));
    return fail(base::PathErr("fork/exec", *path, rc));
  }

  auto state = std::make_shared<childState>();
  state->pid = pid;
  state->pidfd = openPidfd(pid);
  auto proc = std::make_unique<SpawnedProcess>();
  proc->PID = pid;
  if (inWrite >= 0) proc->Stdin = std::make_shared<PipeWriter>(inWrite);
  proc->Stdout = std::make_unique<PipeReader>(outRead);
  if (errRead >= 0) proc->Stderr = std::make_unique<PipeReader>(errRead);
  proc->Wait = [state](const base::Context& ctx) { return state->wait(ctx); };
  proc->Kill = [state] { return state->killDomain(); };
  proc->ExitCode = [state]() -> std::optional<int> {
    if (!state->known.load()) return std::nullopt;
    return state->code.load();
  };
  proc->Signal = [state](int sig) { return state->signal(sig); };
  proc->Resize = [](uint16_t, uint16_t) { return base::Error(); };
  return proc;
}

}  // namespace adk::sandbox::pty
