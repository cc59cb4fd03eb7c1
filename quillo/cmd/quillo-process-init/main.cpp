// quillo-process-init is the first process of the pid namespace in which the server starts a
// command or a connector outside the sandbox (adk/sandbox/pty, SpawnRequest::PidNamespace). The
// server has set up the namespace, the descriptors the program gets and its working folder, and
// runs this program as
//
//   quillo-process-init <kept> <program> <argv0> <args>...
//
// with the program's environment: descriptors 0 to kept-1 are the program's, kept is the start
// report (an int pair, the failed step and errno, written when the program cannot be run; closed
// at its exec) and kept+1 the status pipe, on which the program's wait status is handed back
// before this process ends. Its end ends every process left in the namespace.
//
// It shares no memory with the server: what a command does to it reaches only this process. It
// is undumpable, so the command (the same user, without CAP_SYS_PTRACE) can neither trace it nor
// write its memory; it holds only the status pipe once the program runs; and it ends when the
// server does (the parent-death signal the server set before the exec, set again here).
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

[[noreturn]] void failed(int report, int err) {
  int msg[2] = {0, err};
  (void)!::write(report, msg, sizeof msg);
  ::_exit(127);
}

// dropTracing takes CAP_SYS_PTRACE from what the program may hold, so that a program run as root
// cannot trace this undumpable process either: from the bounding set (what an exec can grant),
// the inheritable and the ambient set. A process without the right to change them (no
// CAP_SETPCAP) holds no such capability to begin with.
void dropTracing() {
  (void)::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_PTRACE, 0, 0);
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  data[CAP_SYS_PTRACE / 32].inheritable &= ~(1u << (CAP_SYS_PTRACE % 32));
  (void)::syscall(SYS_capset, &header, data);
}

constexpr const char* kUsage = "usage: quillo-process-init <kept> <program> <argv0> [<argument>...]\n";
constexpr const char* kAbout =
    "\n"
    "The first process of the pid namespace in which quillo runs a command or a connector outside the\n"
    "sandbox: quillo starts it, with the namespace, the program's descriptors 0 to kept-1 and its\n"
    "working folder set up; it is not run by hand. Descriptor <kept> takes the start report (the\n"
    "failed step and errno, when <program> cannot be run), <kept>+1 the program's wait status, which\n"
    "is handed back before this process ends; its end ends every process left in the namespace. A\n"
    "command line it cannot take, or the two descriptors not open, ends with status 2; a program that\n"
    "cannot be run, with 127.\n";

void say(int fd, const char* text) {
  for (size_t left = ::strlen(text); left > 0;) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

int parseKept(const char* text) {
  char* end = nullptr;
  const long n = ::strtol(text, &end, 10);
  return end && *end == '\0' && n >= 3 && n < 1024 ? static_cast<int>(n) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (argc == 2 && (::strcmp(argv[1], "--help") == 0 || ::strcmp(argv[1], "-h") == 0)) {
    say(STDOUT_FILENO, kUsage);
    say(STDOUT_FILENO, kAbout);
    return 0;
  }
  // The server always starts it so; anything else is a hand's, told on the standard error.
  const int kept = argc >= 4 ? parseKept(argv[1]) : -1;
  if (kept < 0) {
    say(STDERR_FILENO, argc >= 4 ? "quillo-process-init: <kept> is not a descriptor number from 3 to 1023\n"
                                 : "quillo-process-init: too few arguments\n");
    say(STDERR_FILENO, kUsage);
    ::_exit(2);
  }
  const int report = kept, status = kept + 1;
  if (::fcntl(report, F_GETFD) < 0 || ::fcntl(status, F_GETFD) < 0) {
    say(STDERR_FILENO, "quillo-process-init: descriptors ");
    say(STDERR_FILENO, argv[1]);
    say(STDERR_FILENO,
        " and the next (the start report and the status pipe) are not open: quillo starts this\n"
        "program with them, in a command's pid namespace (see --help)\n");
    ::_exit(2);
  }
  dropTracing();
  // Both close at the program's exec; this process closes its own right after the fork.
  if (::fcntl(report, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(status, F_SETFD, FD_CLOEXEC) != 0) failed(report, errno);
  const pid_t child = ::fork();
  if (child < 0) failed(report, errno);
  if (child == 0) {
    ::execve(argv[2], argv + 3, environ);
    failed(report, errno);
  }
  // The program has its descriptors: this process keeps only the status pipe.
  (void)::syscall(SYS_close_range, 0U, static_cast<unsigned>(status - 1), 0U);
  (void)::syscall(SYS_close_range, static_cast<unsigned>(status + 1), ~0U, 0U);
  for (;;) {
    int st = 0;
    const pid_t got = ::wait4(-1, &st, 0, nullptr);
    if (got == child) {
      (void)!::write(status, &st, sizeof st);
      ::_exit(0);
    }
    if (got < 0 && errno != EINTR) ::_exit(127);
  }
}
