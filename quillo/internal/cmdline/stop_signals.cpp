#include "quillo/internal/cmdline/stop_signals.h"

#include <pthread.h>

#include <cstring>

#include "base/strings.h"

namespace quillo::internal::cmdline {

sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

StopSignalTask::~StopSignalTask() {
  stopping_.store(true);
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void StopSignalTask::loop() {
  bool first = true;
  for (;;) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    if (stopping_.load()) return;
    if (first) {
      first = false;
      onStop_(sig);
    }
  }
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default: {
      const char* d = strsignal(sig);
      return d ? base::ToLower(d) : "signal " + std::to_string(sig);
    }
  }
}

}  // namespace quillo::internal::cmdline
