// The quillo app server. The desktop client starts it with --stdin and speaks JSON-RPC with it
// over standard input and output.
#include <pthread.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "quillo/cmd/quillo/run.h"
#include "quillo/internal/servercmd/servercmd.h"
#include "rer-over/pkg/logs/logs.h"

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by one signal task with sigwait. They are blocked before any
  // other thread exists, so every thread inherits the mask and none is interrupted by them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away must not kill the process on the next write to standard output: the
  // write fails instead, and the orderly shutdown runs.
  signal(SIGPIPE, SIG_IGN);

  rer_over::pkg::logs::MustSetup(rer_over::pkg::logs::ConfigFromEnv());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The first signal cancels the run; later ones are absorbed so that a second interrupt does not
  // cut the orderly shutdown short.
  std::thread([stopSignals, cancel = cancel] {
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&stopSignals, &sig) != 0) continue;
      if (first) {
        first = false;
        cancel();
      }
    }
  }).detach();

  std::vector<std::string> args(argv + 1, argv + argc);
  return quillo::cmd::quillo::run(ctx, args, quillo::cmd::quillo::IO{},
                                  quillo::internal::servercmd::RunStdioWithBusiness);
}
