// velocli_launcher: the test launcher of the accepted caller chain. It runs argv[1] (with the
// arguments after it) as its child on its own standard streams, waits for it and ends as it ended.
// Started in a session of its own it stands for the user's service manager; copied as "Velo
// Quillo" it stands for the assistant application that starts velocli. Its child dies with it, so
// that a test that kills the launcher leaves nothing of the chain behind.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const pid_t self = getpid();
  const pid_t child = fork();
  if (child < 0) return 71;
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != self) _exit(70);  // the launcher is already gone
    execv(argv[1], argv + 1);
    _exit(127);
  }
  for (;;) {
    int status = 0;
    const pid_t w = waitpid(-1, &status, 0);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 70;
    }
    if (w != child) continue;  // an orphan reaped
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }
}
