// The lifecycle records of a persistent Python worker: the state snapshot every observer and the
// run engine's supervisor read, the results of a ping and an idle reap, the lifecycle events, and
// the two sentinels callers test for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace adk::sandbox::pyworker {

// PythonChannel names one worker of a session's pair; it also indexes the pair.
enum class PythonChannel : uint8_t { FullAccess = 0, Managed = 1 };
// PythonChannelName: "full_access", "managed", else "unknown".
std::string_view PythonChannelName(PythonChannel ch);

// PythonWorkerSnapshot is a worker's state at one moment. State is one of "closed",
// "unavailable", "busy", "idle" and "stopped"; PID is 0 without a process.
struct PythonWorkerSnapshot {
  std::string State;
  std::string Activity;  // "execute", "pip_install", "control", "ping" or empty
  int64_t PID = 0;
  base::Time LastActivityAt{};  // zero when never
  base::Time LastPingAt{};
  std::string FailureCategory;
  uint64_t RestartCount = 0;
  uint64_t IdleReapCount = 0;
  std::string LastRestartReason;
  std::string LastReapReason;
  bool TerminationUnconfirmed = false;
};

struct PythonIdleReapResult {
  bool Reaped = false;
  bool Skipped = false;
  std::string Reason;
  PythonWorkerSnapshot Snapshot;
};

struct PythonPingResult {
  bool Responded = false;
  bool Skipped = false;
  std::string Reason;
  PythonWorkerSnapshot Snapshot;
  base::Error Err;  // the ping's error, alongside what is known of the worker
};

// RuntimeSnapshot is the state of both workers, taken one after the other.
struct RuntimeSnapshot {
  PythonWorkerSnapshot FullAccess;
  PythonWorkerSnapshot Managed;
  // For is the channel's snapshot; an empty one for another value.
  PythonWorkerSnapshot For(PythonChannel ch) const;
  // Running: a worker is "idle" or "busy".
  bool Running() const;
};

// PythonLifecycleEvent is one change of a worker; Duration is the start-up time of
// "worker_started" and "worker_start_failed", else zero.
struct PythonLifecycleEvent {
  std::string Type;
  std::string Reason;
  PythonWorkerSnapshot Snapshot;
  base::Duration Duration{};
};
// PythonLifecycleObserver hears every event on the thread that caused it, with no worker lock held.
using PythonLifecycleObserver = std::function<void(const PythonLifecycleEvent&)>;

// ErrPythonWorkerTerminationUnconfirmed: a close could not confirm within its bounded wait that
// the worker's processes are gone.
extern const base::Error ErrPythonWorkerTerminationUnconfirmed;  // "python worker termination is unconfirmed"
// ErrManagedPythonUnavailable: no interpreter path or runtime root is configured.
extern const base::Error ErrManagedPythonUnavailable;  // "managed python runtime is unavailable"

}  // namespace adk::sandbox::pyworker
