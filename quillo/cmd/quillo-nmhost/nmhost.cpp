#include "quillo/cmd/quillo-nmhost/nmhost.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "base/fmt.h"
#include "quillo/core/applog/plain_logger.h"
#include "quillo/core/applog/rotate_writer.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "quillo/internal/cmdline/flags.h"
#include "quillo/internal/cmdline/std_streams.h"
#include "quillo/internal/cmdline/stop_signals.h"
#include "quillo/internal/nativehost/embedded.h"
#include "quillo/internal/nativehost/standalone.h"
#include "quillo/transport/fd_stream.h"
#include "rer-over/pkg/logs/structured.h"

#ifndef QUILLO_NMHOST_VERSION
#define QUILLO_NMHOST_VERSION "dev"
#endif

namespace quillo::cmd::quillo_nmhost {

namespace {

namespace nativehost = ::quillo::internal::nativehost;
namespace cmdline = ::quillo::internal::cmdline;

constexpr std::string_view kProgram = "quillo-nmhost";
constexpr int kRetainDays = 7;
constexpr base::Duration kIdleLimit = std::chrono::seconds(60);

void logLine(std::string_view text) { core::applog::StandardPlainLogger().Print(text); }

template <class... A>
void logf(std::string_view format, const A&... args) {
  logLine(base::Sprintf(format, args...));
}

}  // namespace

Build CurrentBuild() {
  return Build{QUILLO_NMHOST_VERSION, internal::buildinfo::Commit(), internal::buildinfo::BuildTime()};
}

std::string VersionLine(const Build& b) {
  return base::Sprintf("%s %s (commit %s, built %s)", kProgram, b.Version.empty() ? "dev" : b.Version,
                       b.Commit.empty() ? "unknown" : b.Commit, b.Time.empty() ? "unknown" : b.Time);
}

int Serve(const base::Context& ctx, ServeParts parts) {
  const nativehost::LogFunc log = parts.Log ? parts.Log : nativehost::LogFunc(logLine);
  nativehost::StdinIdleMonitor idle(kIdleLimit, parts.Clock, log);
  idle.Start(ctx);
  auto host = nativehost::StartServer(
      ctx, {.Stdout = parts.Stdout,
            .ReadMessage = nativehost::TouchingFrameReader(*parts.In, parts.Interrupt, idle),
            .Log = parts.Log});
  if (!host) {
    log(base::Sprintf("HTTP server failed to start: %v", host.error()));
    return 1;
  }
  log("Native host started, reading from plugin...");
  base::Signal wake;
  {
    base::Subscription a = parts.Stop.OnFire([wake] { wake.Fire(); });
    base::Subscription b = (*host)->ReadLoopDone().OnFire([wake] { wake.Fire(); });
    base::Subscription c = idle.Expired().OnFire([wake] { wake.Fire(); });
    wake.Wait();
  }
  if (parts.Stop.Fired()) {
    log(base::Sprintf("Received signal %s, exiting", cmdline::SignalName(parts.StopSignal ? parts.StopSignal() : 0)));
  } else if ((*host)->ReadLoopDone().Fired()) {
    log("Stdin closed, exiting");
  }  // else the idle watch said why
  if (base::Error err = (*host)->Stop()) log(base::Sprintf("stop quillo-nmhost server: %v", err));
  host->reset();  // waits for the read loop, which the stop ended
  idle.Stop();
  return 0;
}

int Main(int argc, char** argv) {
  // The stop signals go to one task (every thread inherits the mask), and a browser that closed
  // its end of standard output makes a write fail rather than end the process.
  const sigset_t stopSignals = cmdline::BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);

  const auto errOut = [](std::string_view text) { (void)cmdline::WriteAll(STDERR_FILENO, text); };
  bool version = false;
  // What the flag set says is held until it is known whether it answers a request for help (the
  // usage, on standard output) or refuses the command line (the message and usage, on standard error).
  std::string said;
  cmdline::FlagSet flags(argc > 0 ? argv[0] : std::string(kProgram), [&said](std::string_view text) { said += text; });
  flags.BoolVar(&version, "version", false, "Print quillo-nmhost artifact version and exit");
  if (base::Error err = flags.Parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc))) {
    if (err == cmdline::ErrHelp) return cmdline::WriteAll(STDOUT_FILENO, said) ? 1 : 0;
    errOut(said);
    return 2;
  }
  if (version) {
    if (base::Error err = cmdline::WriteAll(STDOUT_FILENO, VersionLine(CurrentBuild()) + "\n")) {
      logf("write version: %v", err);
    }
    return 0;
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto& logger = core::applog::StandardPlainLogger();
  const std::string dir = nativehost::LogDir();
  auto writer = core::applog::NewRotateWriter(ctx, std::string(kProgram), dir, kRetainDays);
  if (!writer) {
    errOut(base::Sprintf("create quillo-nmhost log writer: %v\n", writer.error()));
  } else {
    logger.SetOutput(*writer);
  }
  logger.SetMicroseconds(true);
  logger.SetPrefix("[quillo-nmhost] ");
  logf("=== quillo-nmhost started, log dir: %s (daily rotation, gzip, retain %d days) ===", dir, kRetainDays);
  // closeLog puts the log back on standard error and closes the file.
  auto closeLog = [&] {
    logger.SetOutput(rer_over::pkg::logs::Stderr());
    if (writer) (void)(*writer)->Close();  // nothing is left to report a failed close to
  };

  transport::FdReader in(STDIN_FILENO, "/dev/stdin");
  base::Signal stopped;
  std::atomic<int> caught{0};
  int status;
  {
    cmdline::StopSignalTask signals(stopSignals, [&](int sig) {
      caught.store(sig);
      stopped.Fire();
    });
    status = Serve(ctx, {.In = &in,
                         .Interrupt = [&in] { in.InterruptRead(); },
                         .Stop = stopped,
                         .StopSignal = [&caught] { return caught.load(); }});
  }
  cancel();
  closeLog();
  return status;
}

}  // namespace quillo::cmd::quillo_nmhost
