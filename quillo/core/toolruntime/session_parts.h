// The parts of a session's runtime the run engine asks directly, each the session's own object
// (the session context and the services it owns): its history, what a run tells its operator, and
// the account's data-source flags the run's tool list reads. A runtime hands them out
// (SessionContextManager::OfferParts); the Python workers and the sandbox status are parts too.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "quillo/core/store/binding/types.h"

namespace rer_over::ollmagent::agui::v3 {
class Event;
}

namespace quillo::core::runs {

// CleanupHandle finishes the end of a process whose termination was not confirmed: the one
// cleanup handle type the account's runtime, stores and session contexts hand out.
using CleanupHandle = std::shared_ptr<store::binding::CleanupHandle>;

// SessionHistoryReader is the session context's history as the engine reads it.
class SessionHistoryReader {
 public:
  using Events = std::vector<std::shared_ptr<const rer_over::ollmagent::agui::v3::Event>>;
  virtual ~SessionHistoryReader() = default;
  // HistoryMessages is the history last loaded, as the agent reads it.
  virtual Events HistoryMessages() const = 0;
  // SharedHistoryMessages is HistoryMessages as one list that its readers share, never null.
  virtual std::shared_ptr<const Events> SharedHistoryMessages() const {
    return std::make_shared<const Events>(HistoryMessages());
  }
  // ExpertDisplayName is the display name the history shows for an expert (empty when unknown).
  virtual std::string ExpertDisplayName(const std::string&) const { return {}; }
};

// SessionRunControls is what a run tells the session's operator (its browser mode, application
// id and run id, its end) and what the engine takes of the operator's close. Each does nothing
// where the runtime has no operator.
class SessionRunControls {
 public:
  virtual ~SessionRunControls() = default;
  virtual void SetBrowserPluginEnabled(bool) {}
  virtual void SetAppID(const std::string&) {}
  // SetRunID names the run the runtime's service calls belong to (their parent and group id).
  virtual void SetRunID(const std::string&) {}
  // CloseRun ends the current run on the operator, its requests under ctx; true when it ended a
  // browser session of the run.
  virtual bool CloseRun(const base::Context&) { return false; }
  // TerminationHandles are the cleanup handles of processes whose end was not confirmed.
  virtual std::vector<CleanupHandle> TerminationHandles() { return {}; }
};

// SessionDataSources are the account's data-source flags, which the run's tool list reads.
class SessionDataSources {
 public:
  virtual ~SessionDataSources() = default;
  // DataSourcesKnown: the flags are known without asking the backend.
  virtual bool DataSourcesKnown() const = 0;
  // ReadDataSources asks (the run's id set first), so that the tool list finds the answer, or the
  // question under way, when it gets there.
  virtual void ReadDataSources() = 0;
};

}  // namespace quillo::core::runs
