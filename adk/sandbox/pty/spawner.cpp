#include "adk/sandbox/pty/spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "adk/sandbox/pty/watcher.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/kept_heap.h"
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
  base::Signal exited;
  bool watched = false;  // the process loop reaps it and fires exited
  // When pid is a pid namespace's init: the read end of the pipe on which it hands back the
  // program's wait status.
  int statusFd = -1;

  ~childState();

  // tryReap records the end of the child when it has ended; true once it is recorded. It never
  // blocks: the lock it holds is the one Kill takes.
  bool tryReap() {
    std::lock_guard g(reapMu);
    if (reaped) return true;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    reaped = true;
    if (got > 0) status = programStatus(status);
    if (got < 0) {
      waitErr = base::Errorf("wait: %w", base::Errno(errno));
    } else {
      code.store(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      known.store(true);
      if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        waitErr = base::Error(std::make_shared<const ExitError>(status));
    }
    ProcessWatcher::Default().Unguard(pid);
    return true;
  }

  base::Error wait(const base::Context& ctx) {
    if (watched) {
      if (!exited.Fired()) {
        base::Signal either;
        base::Subscription a = exited.OnFire([either] { either.Fire(); });
        base::Subscription b = ctx.Done().OnFire([either] { either.Fire(); });
        either.Wait();
      }
      std::lock_guard g(reapMu);
      if (reaped) return waitErr;
      return ctx.Err();
    }
    for (;;) {
      {
        std::lock_guard g(reapMu);
        if (reaped) return waitErr;
      }
      if (pidfd < 0) {
        // Without a pidfd (the process was out of descriptors when the child started) its end is
        // looked for every 100 ms, so that the context's end still ends the wait and no blocking
        // wait holds the lock that Kill takes.
        if (tryReap()) continue;
        if (auto err = ctx.Err()) return err;
        (void)ctx.Done().WaitFor(std::chrono::milliseconds(100));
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
      // With no wake descriptor (the process was out of descriptors) the context's end is looked
      // for every 100 ms, and the next round tries to make one again.
      do {
        n = ::poll(fds, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 100);
      } while (n < 0 && errno == EINTR);
      sub.Cancel();
      if (wake >= 0) ::close(wake);
      if (fds[0].revents != 0 || n < 0) {
        if (tryReap()) return waitErr;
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

  int programStatus(int initStatus) const;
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

// childPlan is what the forked child does before it runs the program; it holds only what the
// child reads, made ready by the parent.
struct childPlan {
  const char* path;
  char** argv;
  char** envp;
  const char* cwd;
  int programFd;  // -1: the program is started by its path
  bool nullStdin;
  bool nullStderr;
  std::vector<std::pair<int, int>> dups;  // source, target; every source at or above firstFree
  int firstFree;
  bool pidNamespace;
  int landlockRuleset;  // -1: none
};

struct childStart {
  pid_t pid = 0;
  int err = 0;            // errno of the failed step
  bool chdir = false;     // the step was the change of folder
  bool landlock = false;  // the step was the Landlock restriction
  int statusFd = -1;      // an init's status pipe
};

// kernelSigaction is the system's own record, set without the C library's (or a sanitizer's)
// wrapper in the child.
struct kernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

// childArgs is what the child reads: the plan, its report pipe and the server's pid.
struct childArgs {
  const childPlan* plan;
  int reportW;
  pid_t parent;
  // Leads a process group of its own; under an init it stays in the init's, which the server signals.
  bool ownGroup;
};

// closeAbove closes (or, with CLOSE_RANGE_CLOEXEC, marks to close at the exec) every descriptor
// from first up but keepA and keepB.
__attribute__((no_sanitize("address", "undefined"))) void closeAbove(int first, int keepA, int keepB,
                                                                     unsigned flags) {
  int keep[2] = {keepA < keepB ? keepA : keepB, keepA < keepB ? keepB : keepA};
  int from = first;
  for (int k : keep) {
    if (k < from) continue;
    if (k > from) (void)::syscall(SYS_close_range, from, k - 1, flags);
    from = k + 1;
  }
  (void)::syscall(SYS_close_range, from, ~0U, flags);
}

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void childFailed(int reportW, int stage) {
  int msg[2] = {stage, errno};
  (void)!::write(reportW, msg, sizeof msg);
  ::_exit(127);
}

// settleChild is what every child does before it runs what it was given, in this order: the
// Landlock ruleset (before any dup2, which could land on the ruleset's number), every signal back
// at its default and none blocked, the standard streams it asked for null, its descriptors in
// place, its working folder.
__attribute__((no_sanitize("address", "undefined"))) void settleChild(const childPlan& c, int reportW) {
  if (c.landlockRuleset >= 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) childFailed(reportW, 2);
    if (::syscall(SYS_landlock_restrict_self, c.landlockRuleset, 0) != 0) childFailed(reportW, 2);
  }
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    kernelSigaction dfl{};
    dfl.handler = reinterpret_cast<void*>(SIG_DFL);
    (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  }
  uint64_t none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (c.nullStdin) {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || (fd != 0 && ::dup2(fd, 0) < 0)) childFailed(reportW, 0);
    if (fd != 0) ::close(fd);
  }
  if (c.nullStderr) {
    int fd = ::open("/dev/null", O_WRONLY);
    if (fd < 0 || (fd != 2 && ::dup2(fd, 2) < 0)) childFailed(reportW, 0);
    if (fd != 2) ::close(fd);
  }
  for (const auto& [src, target] : c.dups) {
    if (::dup2(src, target) < 0) childFailed(reportW, 0);
  }
  if (::chdir(c.cwd) != 0) childFailed(reportW, 1);
}

// runChild is the child's life until it runs the program. It shares the server's memory while the
// forking thread waits for the exec, so it writes nothing but its own stack and calls nothing but
// the system; every signal stays blocked (as the parent blocked them) until its dispositions are
// back at their defaults, so no handler of the server ever runs in it.
__attribute__((no_sanitize("address", "undefined"))) int runChild(void* arg) {
  const childArgs& a = *static_cast<const childArgs*>(arg);
  const childPlan& c = *a.plan;
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != a.parent) ::_exit(127);  // the server (or the init) ended before the line above
  if (a.ownGroup && ::setpgid(0, 0) != 0) childFailed(a.reportW, 0);
  settleChild(c, a.reportW);
  // Nothing of the server leaks into the child but what it was given.
  closeAbove(c.firstFree, a.reportW, c.programFd, 0);
  if (c.programFd >= 0) {
    (void)::syscall(SYS_execveat, c.programFd, "", c.argv, c.envp, AT_EMPTY_PATH);
  } else {
    ::execve(c.path, c.argv, c.envp);
  }
  childFailed(a.reportW, 0);
}

// Namespaces: 0 untried, 1 a pid namespace alone (root), 2 with a user namespace, -1 none.
std::atomic<int> namespaceMode{0};
// The init's report that its namespaces could not be set up.
constexpr int kStageNamespace = 3;
// A map no kernel takes, for the test of that fallback.
std::atomic<bool> refuseUserNamespaceMap{false};
std::once_flag serverPidfdOnce;
int serverPidfd = -1;
std::once_flag initProgramOnce;
int initProgramFd = -1;

__attribute__((no_sanitize("address", "undefined"))) size_t textLength(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

__attribute__((no_sanitize("address", "undefined"))) bool writeProcFile(const char* path, const char* text) {
  const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const long n = ::syscall(SYS_write, fd, text, textLength(text));
  (void)::syscall(SYS_close, fd);
  return n == static_cast<long>(textLength(text));
}

// initStart is what the start of a pid namespace's init reads, made ready by the parent.
struct initStart {
  const childPlan* plan;
  int reportW;
  int statusW;
  bool userNamespace;
  char uidMap[48];
  char gidMap[48];
  char** argv;  // the init program's: its name, the descriptors kept, the program, its argv
};

// initPrologue starts a pid namespace's init: the first process of the new namespace, which shares
// the server's memory only until it runs the init program (InitProgramName) a few lines down, the
// forking thread waiting meanwhile. It ends with the server (its parent-death signal, kept by the
// exec), sets up the namespace's user map and /proc, leads the group the program runs in, hands
// the program's descriptors over as the program gets them, and keeps its report (at firstFree) and
// the status pipe (next to it) for the init program. The init program (cmd/quillo-process-init)
// makes itself undumpable, starts the program and hands back its exact wait status; nothing of the
// server's stays open in it.
__attribute__((no_sanitize("address", "undefined"))) int initPrologue(void* arg) {
  const initStart& b = *static_cast<const initStart*>(arg);
  const childPlan& c = *b.plan;
  (void)::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The server ended before the line above: nothing would end this namespace.
  struct pollfd server = {serverPidfd, POLLIN, 0};
  struct timespec now = {0, 0};
  if (::syscall(SYS_ppoll, &server, 1, &now, nullptr, sizeof(uint64_t)) != 0) ::_exit(127);
  // A system may let a user namespace be made and yet refuse it its map (a security module that
  // strips an unprivileged one of its rights): the start then goes on without a namespace.
  if (b.userNamespace && !(writeProcFile("/proc/self/setgroups", "deny") &&
                           writeProcFile("/proc/self/uid_map", b.uidMap) &&
                           writeProcFile("/proc/self/gid_map", b.gidMap)))
    childFailed(b.reportW, kStageNamespace);
  // The namespace's own /proc, on a mount tree of its own that takes the system's later mounts:
  // under the system's, a program that looks itself up by its pid (/proc/<getpid()>) would find
  // another process. A system that refuses it (a /proc partly hidden) leaves no namespace.
  if (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
      ::syscall(SYS_mount, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    childFailed(b.reportW, kStageNamespace);
  if (::syscall(SYS_setpgid, 0, 0) != 0) childFailed(b.reportW, 0);
  settleChild(c, b.reportW);
  // Both sit above every number the parent handed out (firstFree + 2 and up), so neither dup2
  // overwrites the other's source.
  if (::dup2(b.reportW, c.firstFree) < 0 || ::dup2(b.statusW, c.firstFree + 1) < 0) childFailed(b.reportW, 0);
  // Everything else, the init program's own descriptor too, closes at its exec.
  (void)::syscall(SYS_close_range, c.firstFree + 2, ~0U, CLOSE_RANGE_CLOEXEC);
  (void)::syscall(SYS_execveat, initProgramFd, "", b.argv, c.envp, AT_EMPTY_PATH);
  // No init program to run: the start goes on without a namespace.
  childFailed(b.reportW, kStageNamespace);
}

int childState::programStatus(int initStatus) const {
  if (statusFd < 0 || !WIFEXITED(initStatus) || WEXITSTATUS(initStatus) != 0) return initStatus;
  int status = 0;
  ssize_t got;
  do {
    got = ::read(statusFd, &status, sizeof status);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof status) ? status : initStatus;
}

childState::~childState() {
  if (pidfd >= 0) ::close(pidfd);
  if (statusFd >= 0) ::close(statusFd);
}

// initReady opens what every init start needs once: the server's pidfd and the init program;
// false when either cannot be had (starts then go without a namespace).
bool initReady() {
  std::call_once(serverPidfdOnce, [] {
#ifdef SYS_pidfd_open
    serverPidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
#endif
  });
  std::call_once(initProgramOnce, [] {
    auto path = base::fs::ProgramBeside(InitProgramName);
    if (path) initProgramFd = ::open(path->c_str(), O_PATH | O_CLOEXEC);
  });
  return serverPidfd >= 0 && initProgramFd >= 0;
}

// cloneInit starts the init of a new pid namespace on stack, as the namespaces this system allows
// (the first start finds out which); -1 with errno when none. It returns once the init program
// runs (or the prologue failed).
pid_t cloneInit(initStart* b, char* stackTop) {
  for (;;) {
    int mode = namespaceMode.load();
    if (mode == 0) mode = ::geteuid() == 0 && !refuseUserNamespaceMap.load() ? 1 : 2;
    if (mode < 0) {
      errno = ENOSYS;
      return -1;
    }
    b->userNamespace = mode == 2;
    const int flags =
        CLONE_VM | CLONE_VFORK | CLONE_NEWPID | CLONE_NEWNS | (mode == 2 ? CLONE_NEWUSER : 0) | SIGCHLD;
    const pid_t pid = ::clone(initPrologue, stackTop, flags, b);
    if (pid >= 0) {
      namespaceMode.store(mode);
      return pid;
    }
    const int err = errno;
    if (err != EPERM && err != EINVAL && err != ENOSPC && err != EUSERS && err != ENOSYS) {
      errno = err;
      return -1;
    }
    // Not allowed here: a root without the right to make a pid namespace tries a user namespace
    // around it; past that the system makes none.
    int expected = namespaceMode.load();
    if (expected > 0 && expected != mode) continue;  // another start found the way meanwhile
    (void)namespaceMode.compare_exchange_strong(expected, mode == 1 ? 2 : -1);
  }
}

// startChild starts plan's program in a child that shares the server's memory until its exec (the
// forking thread waits meanwhile): no copy of the server's page tables, and no copy-on-write fault
// in the server afterwards, however large the server has grown. With a pid namespace the child is
// the namespace's init, which runs the init program at once (initPrologue).
childStart startChild(const childPlan& c) {
  childStart out;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    out.err = errno;
    return out;
  }
  // The report's end is moved above every number the child hands out (and the two an init keeps
  // next to them), so no dup2 overwrites it.
  int reportW = ::fcntl(report[1], F_DUPFD_CLOEXEC, c.firstFree + 2);
  ::close(report[1]);
  if (reportW < 0) {
    out.err = errno;
    ::close(report[0]);
    return out;
  }
  const childArgs args{.plan = &c, .reportW = reportW, .parent = ::getpid(), .ownGroup = true};
  // An init's status pipe and its arguments.
  int status[2] = {-1, -1};
  std::vector<std::string> initText;
  std::vector<char*> initArgv;
  bool withInit = c.pidNamespace && c.programFd < 0 && namespaceMode.load() >= 0 && initReady() &&
                  ::pipe2(status, O_CLOEXEC | O_NONBLOCK) == 0;
  if (withInit) {
    const int high = ::fcntl(status[1], F_DUPFD_CLOEXEC, c.firstFree + 2);
    ::close(status[1]);
    status[1] = high;
    withInit = high >= 0;
  }
  initStart init{.plan = &c, .reportW = reportW, .statusW = status[1], .userNamespace = false, .uidMap = {},
                 .gidMap = {}, .argv = nullptr};
  if (withInit) {
    (void)std::snprintf(init.uidMap, sizeof init.uidMap, refuseUserNamespaceMap.load() ? "%u %u 0" : "%u %u 1",
                        ::geteuid(), ::geteuid());
    (void)std::snprintf(init.gidMap, sizeof init.gidMap, "%u %u 1", ::getegid(), ::getegid());
    initText = {std::string(InitProgramName), std::to_string(c.firstFree), c.path};
    for (char** a = c.argv; *a; ++a) initText.emplace_back(*a);
    for (auto& t : initText) initArgv.push_back(t.data());
    initArgv.push_back(nullptr);
    init.argv = initArgv.data();
  }
  // The child's stack, used only until its exec while this thread waits.
  alignas(64) char stack[64 * 1024];
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = -1;
  if (withInit) {
    pid = cloneInit(&init, stack + sizeof stack);
    if (pid < 0) withInit = false;
  }
  if (!withInit) {
    pid = ::clone(runChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<childArgs*>(&args));
  }
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (status[1] >= 0) ::close(status[1]);
  auto closeStatus = [&] {
    if (status[0] >= 0) ::close(status[0]);
    status[0] = -1;
  };
  if (pid < 0) {
    out.err = cloneErr;
    closeStatus();
    ::close(report[0]);
    ::close(reportW);
    return out;
  }
  ::close(reportW);
  int msg[2];
  ssize_t got;
  do {
    got = ::read(report[0], msg, sizeof msg);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof msg)) {
    // Nothing of the program runs: the process (an init too, whose status would say no more) is
    // ended, not waited for, so that a start never hangs on what it reaps.
    (void)::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    closeStatus();
    if (withInit && msg[0] == kStageNamespace) {
      // Nothing ran: this start and every later one go without a namespace.
      namespaceMode.store(-1);
      return startChild(c);
    }
    out.err = msg[1] != 0 ? msg[1] : EIO;
    out.chdir = msg[0] == 1;
    out.landlock = msg[0] == 2;
    return out;
  }
  out.pid = pid;
  out.statusFd = withInit ? status[0] : -1;
  if (!withInit) closeStatus();
  return out;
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
void RefuseUserNamespaceMapForTest(bool refuse) {
  refuseUserNamespaceMap.store(refuse);
  namespaceMode.store(0);
}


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

int64_t SpawnedProcess::Descriptors() const {
  int64_t n = LoopWatched ? 1 : 0;
  {
    std::lock_guard g(stdinMu_);
    if (Stdin) ++n;
  }
  if (Stdout) ++n;
  if (Stderr && Stderr != Stdout) ++n;
  return n;
}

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
  StdoutReady = nullptr;
  Stderr.reset();
  return first;
}

namespace {

// startWatchedChild starts plan's child from the loop's thread and watches it there: the watch
// keeps the state, so a child dropped unwaited is still reaped when it ends, and its pidfd goes
// once the watch has ended with the child reaped (a handle kept after the end, a shell's finished
// task, holds no descriptor).
childStart startWatchedChild(const childPlan& plan, const std::shared_ptr<childState>& state) {
  auto& watcher = ProcessWatcher::Default();
  childStart started = startChild(plan);
  if (started.err != 0) return started;
  state->pid = started.pid;
  state->statusFd = started.statusFd;
  watcher.Guard(started.pid);
  state->pidfd = openPidfd(started.pid);
  if (state->pidfd < 0) return started;
  state->watched = true;
  const auto h = watcher.Watch(
      state->pidfd,
      [state]() -> bool {
        if (!state->tryReap()) return true;
        state->exited.Fire();
        return false;
      },
      [state] {
        std::lock_guard g(state->reapMu);
        if (!state->reaped || state->pidfd < 0) return;
        ::close(state->pidfd);
        state->pidfd = -1;
      });
  if (h == 0) state->watched = false;
  return started;
}

}  // namespace

base::Result<std::unique_ptr<SpawnedProcess>> Spawn(const SpawnRequest& req) {
  if (req.Program.empty()) return std::unexpected(base::New("pty: program is required"));
  if (req.Cwd.empty()) return std::unexpected(base::New("pty: cwd is required"));
  // A name is looked up on the server's own PATH; a path runs as it stands (and fails at the start
  // when it names nothing).
  if (req.ProgramFd >= 0 && req.PidNamespace)
    return std::unexpected(base::New("pty: a program started from its descriptor has no pid namespace"));
  base::Result<std::string> path = req.Program;
  if (req.Program.find('/') == std::string::npos && req.ProgramFd < 0) path = LookPath(req.Program);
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
  int programFd = -1;
  if (req.ProgramFd >= 0) {
    auto h = high(req.ProgramFd);
    if (!h) return fail(h.error());
    programFd = *h;
  }

  const childPlan plan{.path = path->c_str(),
                       .argv = argv.data(),
                       .envp = req.Env ? envp.data() : environ,
                       .cwd = req.Cwd.c_str(),
                       .programFd = programFd,
                       .nullStdin = inRead < 0 && !req.InheritStdin,
                       .nullStderr = errWrite < 0 && req.StderrTo == SpawnRequest::ErrorStream::Null,
                       .dups = dups,
                       .firstFree = firstFree,
                       .pidNamespace = req.PidNamespace,
                       .landlockRuleset = req.LandlockRuleset};
  // The loop's thread forks: the child's parent-death signal follows the thread that forked it,
  // and that one lives as long as the server.
  // The child's state and handles live as long as the child, and what keeps its record after it
  // ended: they are made in the kept heap.
  base::KeptScope kept;
  auto state = std::make_shared<childState>();
  childStart started;
  ProcessWatcher::Default().Run([&] { started = startWatchedChild(plan, state); });
  closeAll(childEnds);
  if (started.err != 0) {
    if (started.chdir) return fail(base::PathErr("chdir", req.Cwd, started.err));
    if (started.landlock) return fail(base::Errorf("landlock restrict self: %w", base::Errno(started.err)));
    return fail(base::PathErr("fork/exec", *path, started.err));
  }
  const pid_t pid = started.pid;

  auto proc = std::make_unique<SpawnedProcess>();
  proc->PID = pid;
  proc->Exited = state->exited;
  proc->LoopWatched = state->watched;
  if (inWrite >= 0) proc->Stdin = std::make_shared<PipeWriter>(inWrite);
  auto out = std::make_unique<PipeReader>(outRead);
  proc->StdoutReady = out.get();
  proc->Stdout = std::move(out);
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
