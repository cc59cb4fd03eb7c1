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

void say(const char* text) {
  for (size_t left = ::strlen(text); left > 0;) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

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

}  // namespace

int main(int argc, char** argv) {
  int dash = 1;
  while (dash < argc && ::strcmp(argv[dash], "--") != 0) {
    if (argv[dash][0] != '/') fail("not an absolute place:", argv[dash], EINVAL);
    ++dash;
  }
  if (dash + 1 >= argc) {
    say("usage: quillo-sandbox-start <place>... -- <command> [<argument>...]\n");
    return 2;
  }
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
