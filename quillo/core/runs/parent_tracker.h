// RunParentTracker gives the turn and component events of one run their parent: a component
// without its own parent belongs to the innermost open turn (or the run), and its content and end
// keep the parent its start got.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quillo/core/sessions/run_event.h"

namespace quillo::core::runs {

class RunParentTracker {
 public:
  explicit RunParentTracker(std::string runID) : runID_(std::move(runID)), structural_{runID_} {}
  // Track returns the event it is handed with its parent resolved (an event the caller keeps is
  // copied into it; one moved in is not). Events of other kinds, and components of the untracked
  // types, come back as they are.
  sessions::RunUIEvent Track(sessions::RunUIEvent ev);

 private:
  std::string resolveLocked(const std::string& parent) const;

  std::mutex mu_;
  const std::string runID_;
  std::vector<std::string> structural_;  // open turns, innermost last; the run at the bottom
  std::map<std::string, std::string> parentByID_;
};

}  // namespace quillo::core::runs
