// Runtime diagnostics: abnormal happenings of the shell runner and the Python workers (termination
// that could not be confirmed, shutdown retries, worker crashes, policy problems, memory refusals),
// each a RuntimeDiagnostic of a closed vocabulary. A sink replaces values outside the vocabulary,
// writes one "[runtime_diagnostic]" log line and hands the record to its observer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace adk::sandbox::shell {

using RuntimeDiagnosticChannel = std::string;

struct RuntimeDiagnostic {
  std::string Event;
  std::string Reason;
  base::Duration Duration{};
  std::string Digest;
  std::string Version;
  std::string State;
  RuntimeDiagnosticChannel Channel;
  uint64_t Count = 0;
};

// RuntimeDiagnosticLogger writes one formatted line.
class RuntimeDiagnosticLogger {
 public:
  virtual ~RuntimeDiagnosticLogger() = default;
  virtual void Print(std::string_view line) = 0;
};

// RuntimeDiagnosticObserverFunc receives each normalised record on the emitting thread.
using RuntimeDiagnosticObserverFunc = std::function<void(const RuntimeDiagnostic&)>;

// InvalidRuntimeEvent replaces an event outside the vocabulary.
inline constexpr std::string_view InvalidRuntimeEvent = "runtime.lifecycle.invalid";

class RuntimeDiagnostics {
 public:
  // A sink writing to the server's standard logger.
  RuntimeDiagnostics();
  explicit RuntimeDiagnostics(std::shared_ptr<RuntimeDiagnosticLogger> logger);
  // SetObserver replaces the observer; an empty one turns forwarding off.
  void SetObserver(RuntimeDiagnosticObserverFunc observer);
  // SetLogger replaces the logger; null means the standard logger.
  void SetLogger(std::shared_ptr<RuntimeDiagnosticLogger> logger);
  void Emit(const RuntimeDiagnostic& d);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<RuntimeDiagnosticLogger> logger_;
  RuntimeDiagnosticObserverFunc observer_;
};

// normalizeRuntimeDiagnostic replaces every field outside the vocabulary.
RuntimeDiagnostic normalizeRuntimeDiagnostic(RuntimeDiagnostic d);
// formatRuntimeDiagnostic is the log line of a normalised record.
std::string formatRuntimeDiagnostic(const RuntimeDiagnostic& d);
// StandardRuntimeDiagnosticLogger writes lines through the server's log.
std::shared_ptr<RuntimeDiagnosticLogger> StandardRuntimeDiagnosticLogger();

}  // namespace adk::sandbox::shell
