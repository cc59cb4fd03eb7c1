// quillo-velocli-proxy: what sandboxed commands run in place of velocli. It hands the command to
// the app server's velocli broker and exits with the real velocli's status.
#include <unistd.h>

#include <string_view>
#include <vector>

#include "quillo/internal/cmdline/std_streams.h"
#include "quillo/internal/cmdline/stop_signals.h"
#include "quillo/internal/veloclibroker/proxy.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: quillo-velocli-proxy [velocli argument...]\n"
    "\n"
    "Stands in for velocli in the commands the app server runs in its sandbox: it sends its\n"
    "arguments, working folder and a few variables to the server's velocli broker (named by\n"
    "QUILLO_VELO_BROKER_PIPE and QUILLO_VELO_BROKER_TOKEN, which the server sets for those\n"
    "commands), replays velocli's output and exits with its status. Every argument is velocli's:\n"
    "with a broker, --help is velocli's own help.\n";

}  // namespace

int main(int argc, char** argv) {
  namespace cmdline = quillo::internal::cmdline;
  namespace broker = quillo::internal::veloclibroker;
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // The proxy has no options of its own; only outside a broker's commands, where it could forward
  // nothing, does a lone --help tell what it is.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h") && broker::brokerPipeName().empty())
    return cmdline::WriteAll(STDOUT_FILENO, kUsage) ? 1 : 0;
  // A stop signal ends a connection attempt still under way; once connected, the reply is
  // replayed all the same.
  const sigset_t stopSignals = cmdline::BlockStopSignals();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cmdline::StopSignalTask signals(stopSignals, [cancel](int) { cancel(); });
  cmdline::FdWriter out(STDOUT_FILENO), err(STDERR_FILENO);
  return broker::RunProxy(ctx, args, out, err);
}
