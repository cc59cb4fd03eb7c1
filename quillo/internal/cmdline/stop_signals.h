// The stop signals of this system's programs: SIGINT and SIGTERM, blocked in every thread and
// taken by one task with sigwait, so that no thread is interrupted by them and the program stops in
// its own order.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace quillo::internal::cmdline {

// BlockStopSignals blocks SIGINT and SIGTERM in the calling thread and returns their set. Call it
// first thing in main, before any other thread exists, so that every thread inherits the mask.
sigset_t BlockStopSignals();

// StopSignalTask takes the stop signals with sigwait on a thread of its own: the first is reported
// to onStop with its number; later ones are absorbed, so that a second interrupt does not cut the
// orderly stop short. The destructor wakes the task with one of its own signals aimed at its
// thread alone, and joins it.
class StopSignalTask {
 public:
  StopSignalTask(sigset_t set, std::function<void(int sig)> onStop)
      : set_(set), onStop_(std::move(onStop)), thread_([this] { loop(); }) {}
  ~StopSignalTask();
  StopSignalTask(const StopSignalTask&) = delete;
  StopSignalTask& operator=(const StopSignalTask&) = delete;

 private:
  void loop();

  const sigset_t set_;
  const std::function<void(int)> onStop_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: it starts once the rest is in place
};

// SignalName names a signal as the programs' log lines do: "interrupt", "terminated", else the
// system's description in lower case.
std::string SignalName(int sig);

}  // namespace quillo::internal::cmdline
