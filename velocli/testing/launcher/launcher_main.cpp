// velocli_launcher: the test launcher of the accepted caller chain. It runs argv[1] (with the
// arguments after it) as its child on its own standard streams, waits for it and ends as it ended.
// As the first process of a new PID namespace it also reaps the orphans that come to it; copied as
// "Velo Quillo" it stands for the assistant application that starts velocli.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const pid_t child = fork();
  if (child < 0) return 71;
  if (child == 0) {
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
