// What the browser-started host program needs beside the host: its log folder, the watch that ends
// a host whose browser went silent, and the frame reader on its standard input that feeds both.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/signal.h"
#include "quillo/internal/nativehost/embedded.h"

namespace quillo::internal::nativehost {

// LogDir is the host program's log folder: "app-server" in $log_dir when that is set and not
// empty, else "Velo Quillo/app-server" in $XDG_STATE_HOME (else ~/.local/state; the current folder
// when there is no home).
std::string LogDir();

// StdinIdleMonitor watches the time since the last frame: every 10 s it compares it with the limit,
// and once it is over, logs "stdin idle for <limit>, exiting to prevent zombie process" and fires
// Expired; the program then stops the host as on any other way out.
class StdinIdleMonitor {
 public:
  // The last frame counts as now. clock null: the real clock; log none: the process's plain logger.
  explicit StdinIdleMonitor(base::Duration timeout, const base::Clock* clock = nullptr, LogFunc log = {});
  ~StdinIdleMonitor();  // stops the watch and waits for it
  StdinIdleMonitor(const StdinIdleMonitor&) = delete;
  StdinIdleMonitor& operator=(const StdinIdleMonitor&) = delete;

  // Start starts the watch on a task of its own and returns at once; the watch ends with ctx.
  void Start(const base::Context& ctx);
  // Touch makes now the time of the last frame; from any thread.
  void Touch();
  // Stop ends the watch.
  void Stop();
  // Expired fires when the silence outlasted the limit.
  base::Signal Expired() const { return expired_; }

 private:
  void watch();
  const base::Clock& clock() const { return clock_ ? *clock_ : base::RealClock(); }

  base::Duration timeout_;
  const base::Clock* clock_;
  LogFunc log_;
  std::atomic<int64_t> lastMsg_;  // Unix nanoseconds
  base::Context ctx_;
  base::CancelFunc stop_;
  base::Signal expired_;
  std::thread task_;
};

// TouchingFrameReader reads one frame from in (ReadNM) for the host and touches the monitor when it
// came whole; a failed read is returned as it is and touches nothing. When the host's context ends
// during a read, interrupt is called to end it.
FrameReader TouchingFrameReader(base::Reader& in, std::function<void()> interrupt, StdinIdleMonitor& monitor);

}  // namespace quillo::internal::nativehost
