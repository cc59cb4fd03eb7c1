// The execution reporter tells the backend how a session's runs stand: ReportRunning when a run
// starts (a lease the backend keeps for 90 seconds), ReportExecutionFinishedSync when it ends, which
// waits for the backend's answer. The conversation store of a bound account reports through it.
//
//   auto rep = reporter::NewExecutionReporter(adapter);   // adapter: the backend's ExecutionAPI
//   if (auto err = rep->ReportRunning(ctx, sessionID, runID)) ...;
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/serverapi/cloud_groups.h"
#include "quillo/core/store/store.h"

namespace quillo::core::store::reporter {

// ErrExecutionReporterUnavailable: a report asked of a reporter without the backend's execution API.
extern const base::Error ErrExecutionReporterUnavailable;  // "execution reporter is unavailable"

// Reporter reports both ends of a run.
class Reporter : public ExecutionReporter, public SyncExecutionReporter {
 public:
  SyncExecutionReporter* Sync() override { return this; }
};

// NewExecutionReporter reports through execution. A null execution gives a reporter whose every
// report fails with ErrExecutionReporterUnavailable.
std::shared_ptr<Reporter> NewExecutionReporter(std::shared_ptr<serverapi::ExecutionAPI> execution);

}  // namespace quillo::core::store::reporter
