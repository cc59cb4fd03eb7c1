// quillo-nmhost, the native-messaging host that the browser starts for the suite's extension: it
// serves the native host with a frame reader on its standard input and ends when the input ends,
// a stop signal arrives or the browser has been silent for a minute, each time stopping the host
// (its port file removed) before it exits 0.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/signal.h"
#include "quillo/internal/nativehost/server.h"

namespace quillo::cmd::quillo_nmhost {

// Build is what the version line shows; empty parts read "dev", "unknown", "unknown".
struct Build {
  std::string Version;
  std::string Commit;
  std::string Time;
};

// CurrentBuild is this build's: the program's own version setting, the tree's commit and time.
Build CurrentBuild();

// VersionLine is "quillo-nmhost <version> (commit <commit>, built <time>)".
std::string VersionLine(const Build& b);

// Main is the whole program; it returns the exit status.
int Main(int argc, char** argv);

// ServeParts are what Serve runs with: Main gives standard input, the real clock and the stop
// signals; a test its own.
struct ServeParts {
  base::Reader* In = nullptr;
  std::function<void()> Interrupt;  // ends a read of In that waits
  const base::Clock* Clock = nullptr;  // the idle watch's; null: the real clock
  base::Signal Stop;                   // a stop signal arrived
  std::function<int()> StopSignal;     // which one
  internal::nativehost::LogFunc Log;   // none: the process's plain logger
  std::shared_ptr<base::Writer> Stdout;  // the frames to the browser; none: standard output
};

// Serve runs the host until the input ends, a stop signal comes or the input stays silent past the
// idle limit, then stops the host (its port file removed); 0, or 1 when the host cannot start.
int Serve(const base::Context& ctx, ServeParts parts);

}  // namespace quillo::cmd::quillo_nmhost
