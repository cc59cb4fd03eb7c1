// The per-session execution policy of Python cells: escalating hints after consecutive time-outs,
// an optional cooldown, and a block after the machine ran out of memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace adk::sandbox::pyworker {

// MemoryFigures are the machine's total and available memory in MiB.
struct MemoryFigures {
  uint64_t TotalMiB = 0;
  uint64_t AvailableMiB = 0;
};
using MemorySampler = std::function<base::Result<MemoryFigures>()>;

// DefaultMemorySampler reads /proc/meminfo.
base::Result<MemoryFigures> DefaultMemorySampler();

// FormatRemaining writes a whole-second duration as 1h2m3s, 2m50s, 1m0s or 59s.
std::string FormatRemaining(base::Duration d);

// ExecutionPolicy is shared by all sessions of a runner. It sees only session ids and the error
// text of finished cells; callers turn a refusal into the cell's result (err, empty output, no
// images). A null session id does nothing and never blocks.
class ExecutionPolicy {
 public:
  struct Options {
    const base::Clock* Clock = nullptr;  // the real clock when null
    MemorySampler Sampler;               // DefaultMemorySampler when empty
  };
  ExecutionPolicy();
  explicit ExecutionPolicy(Options opts);

  // SetCooldownEnabled switches the cooldown mode; switching it on forgets every time-out count.
  void SetCooldownEnabled(bool on);
  // BeforeExecute answers the refusal text when the session may not run a cell now.
  std::optional<std::string> BeforeExecute(const std::string& sessionID);
  // BeforeSessionOperation refuses only after memory exhaustion.
  std::optional<std::string> BeforeSessionOperation(const std::string& sessionID);
  // AfterExecute counts the outcome of a cell and rewrites its error text in place. A null err is an
  // error that is not text (or none): it ends the run of time-outs.
  void AfterExecute(const std::string& sessionID, std::string* err);
  // ClearSessionMemoryExhaustion forgets the session's memory block; time-out counts stay.
  void ClearSessionMemoryExhaustion(const std::string& sessionID);

  // Consecutive time-outs of a session (0 when none are recorded).
  int TimeoutCount(const std::string& sessionID) const;

 private:
  struct timeoutRecord {
    int count = 0;
    base::Time lastTime{};
  };
  std::string memoryExhaustedMessage() const;

  const base::Clock* clock_;
  MemorySampler sampler_;
  const int maxConsecutiveTimeouts_ = 2;
  const base::Duration cooldownDuration_ = std::chrono::minutes(3);
  mutable std::mutex mu_;
  bool cooldownEnabled_ = false;
  std::map<std::string, timeoutRecord> records_;
  std::map<std::string, std::string> memoryExhausted_;
};

// Texts the policy recognises and writes.
inline constexpr std::string_view kMemoryMarker = "内存不足";
inline constexpr std::string_view kTimeoutMarker = "超时";
extern const std::string_view kTimeoutRetryHint;
extern const std::string_view kTimeoutSystemReminder;

}  // namespace adk::sandbox::pyworker
