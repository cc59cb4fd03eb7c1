// Watchdog decides from a task's output when a running task must be stopped: it has been silent
// longer than the stall window and its last lines show an interactive prompt, or it has printed
// more than the volume limit. It neither watches a clock of its own nor kills: the process
// manager's watcher feeds it the output's growth and acts on its decision.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace adk::sandbox::shell {

using TerminationReason = std::string;
inline constexpr std::string_view ReasonNormal = "normal";
inline constexpr std::string_view ReasonStallTimeout = "stall_timeout";
inline constexpr std::string_view ReasonVolumeExceeded = "volume_exceeded";

inline constexpr base::Duration DefaultStallTimeout = std::chrono::seconds(45);
inline constexpr int64_t DefaultMaxVolume = int64_t{5} << 30;

struct WatchdogConfig {
  base::Duration StallTimeout{};  // exactly 0: 45 s
  int64_t MaxVolume = 0;          // exactly 0: 5 GiB
};

class Watchdog {
 public:
  Watchdog(WatchdogConfig cfg, const base::Clock& clock);
  // SetPromptProbe sets the function that returns the task's latest output.
  void SetPromptProbe(std::function<std::string()> probe);
  void RecordOutput(int64_t n);
  // Check is the decision: "normal" and no error, or the reason it fired and why. Once fired, it
  // stays fired.
  std::pair<TerminationReason, base::Error> Check();

 private:
  const base::Clock& clock_;
  WatchdogConfig config_;
  std::mutex mu_;
  base::Time lastData_;
  int64_t volume_ = 0;
  TerminationReason reason_;
  bool triggered_ = false;
  std::function<std::string()> prompt_;
};

// interactivePrompt is the prompt found in the last five lines of text, or empty.
std::string interactivePrompt(std::string_view text);

}  // namespace adk::sandbox::shell
