// Live session subscriptions: the run events of a session offered to its subscribers as they are
// stored, each run's stream numbered and kept in a journal, and the stream's end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quillo::core::sessions {

// SubscriptionEvent is one published event of a run's stream.
struct SubscriptionEvent {
  std::string SessionID;
  std::string RunID;
  std::string EventType;
  std::string Data;  // the event's JSON
  int64_t CreateTime = 0;
  uint64_t Seq = 0;  // 1, 2, … within the run's stream
};

// SubscriptionManager holds the live subscriptions. Its lock is the persistence barrier of the run
// pipeline: a run event's store write and its publication happen under it (withLocalBarrier), so
// subscribers see events in stored order. Subscriber callbacks run under that lock and must not
// block or call back into the manager.
class SubscriptionManager {
 public:
  using EventSink = std::function<void(const SubscriptionEvent&)>;
  using EndSink = std::function<void(const std::string& runID, const std::string& reason)>;

  // Subscribe attaches a subscriber to a session; returns its id.
  std::string Subscribe(const std::string& sessionID, EventSink onEvent, EndSink onEnd = nullptr);
  void Unsubscribe(const std::string& subscriptionID);

  // withLocalBarrier runs f holding the manager's lock.
  template <class F>
  decltype(auto) withLocalBarrier(F&& f) {
    std::lock_guard g(mu_);
    return f();
  }

  // publishLocal publishes one event of a run's stream; publishLocalLocked is the same for a caller
  // that holds the lock.
  void publishLocal(const std::string& sessionID, const std::string& runID, const std::string& eventType,
                    const std::string& data, int64_t createTime);
  void publishLocalLocked(const std::string& sessionID, const std::string& runID,
                          const std::string& eventType, const std::string& data, int64_t createTime);
  // finishLocal ends a run's stream with a reason ("completed", "interrupted", "failed").
  void finishLocal(const std::string& sessionID, const std::string& runID, const std::string& reason);

  // Journal returns the published events of a run's stream, in order.
  std::vector<SubscriptionEvent> Journal(const std::string& sessionID, const std::string& runID) const;
  // EndReason returns the reason a run's stream ended with, "" while it is open.
  std::string EndReason(const std::string& sessionID, const std::string& runID) const;

 private:
  struct subscriber {
    std::string sessionID;
    EventSink onEvent;
    EndSink onEnd;
  };
  struct stream {
    uint64_t seq = 0;
    std::vector<SubscriptionEvent> journal;
    std::string endReason;
  };
  mutable std::mutex mu_;
  uint64_t nextID_ = 0;
  std::map<std::string, subscriber> subs_;
  std::map<std::pair<std::string, std::string>, stream> streams_;
};

}  // namespace quillo::core::sessions
