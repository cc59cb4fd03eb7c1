// quillo-velocli-proxy: what sandboxed commands run in place of velocli. It hands the command to
// the app server's velocli broker and exits with the real velocli's status.
#include <unistd.h>

#include <vector>

#include "quillo/internal/cmdline/std_streams.h"
#include "quillo/internal/cmdline/stop_signals.h"
#include "quillo/internal/veloclibroker/proxy.h"

int main(int argc, char** argv) {
  namespace cmdline = quillo::internal::cmdline;
  // A stop signal ends a connection attempt still under way; once connected, the reply is
  // replayed all the same.
  const sigset_t stopSignals = cmdline::BlockStopSignals();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cmdline::StopSignalTask signals(stopSignals, [cancel](int) { cancel(); });
  cmdline::FdWriter out(STDOUT_FILENO), err(STDERR_FILENO);
  return quillo::internal::veloclibroker::RunProxy(ctx, std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
                                                   out, err);
}
