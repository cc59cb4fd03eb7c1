// RunRecorder is the one place a run's stored history is written: its event group opened before
// the run's agent starts, the user's input, every event (stored before anyone is shown it), the
// terminal group committed at the run's end or the group aborted, and a complete group written at
// once. The runs' live subscriptions see what it stores through its hub: a write that is shown is
// one step of the hub's barrier, and the hub's lock is not held while the store writes.
//
// Writes go through the session registry's persistence cursors to the account's store of the
// moment. Without a store, begin, abort and a complete group succeed without effect; saves and
// commits still normalise and count.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/sessions/run_event.h"
#include "quillo/core/sessions/subscriptions.h"
#include "quillo/core/store/store.h"

namespace quillo::core::runs {

class RunRecorder {
 public:
  using StoreOwner = std::function<std::shared_ptr<store::ConversationStore>()>;
  // storeOwner gives the store of the moment (null for none); the clock stamps the events stored
  // without a time; lifetime is the root of the hub's tasks (the maker's).
  RunRecorder(std::shared_ptr<sessions::RuntimeSessionRegistry> registry, StoreOwner storeOwner,
              const base::Clock* clock = nullptr, const base::Context& lifetime = {});

  // Sessions is the registry whose persistence cursors the writes go through.
  const std::shared_ptr<sessions::RuntimeSessionRegistry>& Sessions() const { return registry_; }
  // Subscriptions is the hub of the runs' live subscriptions.
  sessions::SubscriptionManager& Subscriptions() { return hub_; }
  std::shared_ptr<store::ConversationStore> ConversationStore() const;

  base::Error BeginRunGroup(const base::Context& ctx, const std::string& sessionID, const std::string& groupID);
  base::Error AbortRunGroup(const base::Context& ctx, const std::string& sessionID, const std::string& groupID);
  // The writes of single events take ctx's values and cancellation to the store: the caller
  // passes its run's context, without the cancellation where the write must outlive the run.
  base::Result<sessions::RunUIEvent> SaveRunEvent(const base::Context& ctx, const std::string& sessionID,
                                                  const std::string& groupID, const sessions::RunUIEvent& ev);
  // SaveRunEventAt stores an event with the record time given (the user's input, at its input).
  base::Result<sessions::RunUIEvent> SaveRunEventAt(const base::Context& ctx, const std::string& sessionID,
                                                    const std::string& groupID, const sessions::RunUIEvent& ev,
                                                    int64_t createTimeMillis);
  base::Result<sessions::RunUIEvent> CommitRunGroup(const base::Context& ctx, const std::string& sessionID,
                                                    const std::string& groupID, const sessions::RunUIEvent& terminal);

  // StoredEvent is an event as the store took it (none when it was refused) and what failed.
  struct StoredEvent {
    std::optional<sessions::RunUIEvent> Stored;
    base::Error Err;
  };
  // StoreRunEvent stores one event in the run's open group (commit: as the record that closes it),
  // stamped now when it carries no time (a user input keeps none); with publish its stored form is
  // shown to the run's live subscribers.
  StoredEvent StoreRunEvent(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                            sessions::RunUIEvent ev, bool commit, bool publish);
  // StageTerminalGroup stores a run's terminal events, the last one closing its group, each with
  // no earlier time than the one before it; each comes back in its stored form (as given when it
  // could not be stored, none for a refused last one) and the failures are joined.
  std::pair<std::vector<std::optional<sessions::RunUIEvent>>, base::Error> StageTerminalGroup(
      const base::Context& ctx, const std::string& sessionID, const std::string& runID,
      const std::vector<sessions::RunUIEvent>& events);
  // PersistRunGroup writes a complete group; after a failure past its begin the group is aborted
  // (bounded by ctx's values, not its cancellation).
  base::Error PersistRunGroup(const base::Context& ctx, const std::string& sessionID, const std::string& groupID,
                              const sessions::RunUIEvent* terminal, std::vector<sessions::RunUIEvent> events);

 private:
  const std::shared_ptr<sessions::RuntimeSessionRegistry> registry_;
  const StoreOwner storeOwner_;
  const base::Clock& clock_;
  sessions::SubscriptionManager hub_;  // last: its tasks end before the rest goes
};

}  // namespace quillo::core::runs
