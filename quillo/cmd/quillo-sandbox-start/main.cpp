// quillo-sandbox-start is the first program of a Linux sandbox, which bubblewrap runs once it has
// made the sandbox (adk/sandbox/bwrap, LinuxCommandInput::StartProgram):
//
//   quillo-sandbox-start <place>... -- <command> [<argument>...]
//
// It keeps path UNIX sockets out of the reach of the command and everything it starts but at or
// below the places given (the folders the sandbox may write, and the sockets the server hands it),
// then runs the command in its place, found as bubblewrap finds it. A ruleset that handles a
// file-system right forbids mounts, so it cannot be enforced before bubblewrap's own set-up. When
// the kernel refuses the ruleset nothing runs: the server starts this program only where the
// kernel offers the right.
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "adk/sandbox/landlock/kernel.h"

namespace {

constexpr const char* kUsage = "usage: quillo-sandbox-start <place>... -- <command> [<argument>...]\n";
constexpr const char* kAbout =
    "\n"
    "The first program of a Linux sandbox: quillo starts it through bubblewrap for each sandboxed\n"
    "command, inside the sandbox it has made; it is not run by hand. It keeps path UNIX sockets out\n"
    "of the reach of the command and all it starts but at or below the places given (absolute paths:\n"
    "the folders the sandbox may write and the sockets the server hands it), then runs the command in\n"
    "its place. A command line it cannot take ends with status 2; a place it cannot rule, a kernel\n"
    "that refuses the ruleset or a command that cannot run, with 127.\n";

void sayTo(int fd, const char* text) {
  for (size_t left = ::strlen(text); left > 0;) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void say(const char* text) { sayTo(STDERR_FILENO, text); }

[[noreturn]] void fail(const char* what, const char* path, int err) {
  say("quillo-sandbox-start: ");
  say(what);
  if (path) {
    say(" ");
    say(path);
  }
  say(": ");
  say(::strerror(err));
  say("\n");
  ::_exit(127);
}

// refuse answers a command line this program cannot take: what is wrong with it, and the usage.
[[noreturn]] void refuse(const char* what, const char* arg) {
  say("quillo-sandbox-start: ");
  say(what);
  if (arg) {
    say(" ");
    say(arg);
  }
  say("\n");
  say(kUsage);
  ::_exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (::strcmp(argv[1], "--help") == 0 || ::strcmp(argv[1], "-h") == 0)) {
    sayTo(STDOUT_FILENO, kUsage);
    sayTo(STDOUT_FILENO, kAbout);
    return 0;
  }
  int dash = 1;
  while (dash < argc && ::strcmp(argv[dash], "--") != 0) {
    if (argv[dash][0] != '/') refuse("not an absolute place:", argv[dash]);
    ++dash;
  }
  if (dash >= argc) refuse("no -- before the command", nullptr);
  if (dash + 1 >= argc) refuse("no command after --", nullptr);
  const size_t places = static_cast<size_t>(dash - 1);
  size_t failed = places;
  const int ruleset = adk::sandbox::landlock::PathSocketRuleset(argv + 1, places, &failed);
  if (ruleset < 0) fail(failed < places ? "cannot rule the place" : "cannot make the ruleset",
                        failed < places ? argv[1 + failed] : nullptr, -ruleset);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no new privileges", nullptr, errno);
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) fail("cannot enforce the ruleset", nullptr, errno);
  ::close(ruleset);
  ::execvp(argv[dash + 1], argv + dash + 1);
  const int err = errno;
  fail("cannot run", argv[dash + 1], err);
}
