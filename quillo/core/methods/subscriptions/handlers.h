// The subscription methods: session/subscribe and session/unsubscribe. A client follows a
// session's run live: a run this server executes through the subscription hub ("local"), any
// other run through the backend's completion stream of the session, relayed into the
// subscription's queue ("remote"). The answer is queued before the subscription's delivery task
// starts, so the client sees it ahead of the first event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/sync.h"
#include "quillo/core/dispatch/dispatch.h"
#include "quillo/core/runapi/run_api.h"
#include "quillo/core/sessions/subscriptions.h"

namespace quillo::core::serverapi {
class CompletionSubscriber;
}
namespace quillo::core::store {
class ConversationStore;
}

namespace quillo::core::methods::subscriptions {

// Services are what the subscription methods use.
struct Services {
  // Hub holds the live streams and subscriptions; it outlives the table.
  std::function<core::sessions::SubscriptionManager&()> Hub;
  // NewID names a new subscription (a group id).
  std::function<std::string()> NewID;
  // Send hands a subscription's notification to the outgoing queue, waiting while it is full.
  core::sessions::SubscriptionSend Send;
  // Engine is the run engine whose active runs are followed locally; null: none.
  std::function<std::shared_ptr<runapi::RunEngine>()> Engine;
  // CurrentStore gives the account's store, for the snapshot of a run's open group; may be null.
  std::function<std::shared_ptr<store::ConversationStore>()> CurrentStore;
  // CompletionSubscriber opens a session's completion stream for a run that executes elsewhere;
  // null: remote subscriptions are unavailable.
  std::function<std::shared_ptr<serverapi::CompletionSubscriber>()> CompletionSubscriber;
  // Tasks runs the subscriptions' relay and watch tasks; its owner's close cancels and joins them.
  std::function<base::TaskGroup&()> Tasks;
  // NowMillis stamps relayed events (Unix milliseconds).
  std::function<int64_t()> NowMillis;
};

// Register adds session/subscribe and session/unsubscribe to table.
base::Error Register(dispatch::Table& table, Services svc);

}  // namespace quillo::core::methods::subscriptions
