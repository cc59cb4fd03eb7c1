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
// subscribers see events in stored order. Event callbacks run under that lock and must not block
// or call back into the manager; end callbacks run after the lock is released.
//
// A run's stream lives from its first publication until finishLocal: its journal is dropped then,
// so a long-lived server keeps only the streams of runs still going.
class SubscriptionManager {
 public:
  using EventSink = std::function<void(const SubscriptionEvent&)>;
  // EndSink receives the end of a run's stream (runID set) or of the whole subscription (runID
  // empty: finishSession, cancelAll).
  using EndSink = std::function<void(const std::string& runID, const std::string& reason)>;
  using NowFunc = std::function<int64_t()>;

  // SetClock replaces the clock (Unix milliseconds) that stamps events published without a time.
  void SetClock(NowFunc now);

  // Subscribe attaches a subscriber to a session; returns its id.
  std::string Subscribe(const std::string& sessionID, EventSink onEvent, EndSink onEnd = nullptr);
  void Unsubscribe(const std::string& subscriptionID);

  // withLocalBarrier runs f holding the manager's lock.
  template <class F>
  decltype(auto) withLocalBarrier(F&& f) {
    std::lock_guard g(mu_);
    return f();
  }

  // publishLocal publishes one event of a run's stream (a create time of 0 or less becomes now);
  // publishLocalLocked is the same for a caller that holds the lock.
  void publishLocal(const std::string& sessionID, const std::string& runID, const std::string& eventType,
                    const std::string& data, int64_t createTime);
  void publishLocalLocked(const std::string& sessionID, const std::string& runID,
                          const std::string& eventType, const std::string& data, int64_t createTime);
  // seedLocalUserInput puts a run's user input at the head of its stream unless the stream holds
  // a "user.input" already (run start seeds it; the forwarder may publish it too).
  void seedLocalUserInput(const std::string& sessionID, const std::string& runID, const std::string& eventType,
                          int64_t createTime, const std::string& data);
  // finishLocal ends a run's stream with a reason ("completed", "interrupted", "failed"): the
  // stream and its journal are removed and the session's subscribers get the end.
  void finishLocal(const std::string& sessionID, const std::string& runID, const std::string& reason);
  // finishSession ends every subscription of a session with the reason and detaches them, so
  // none gets a second end (cancelAll).
  void finishSession(const std::string& sessionID, const std::string& reason);
  // cancelAll detaches every subscription and every stream, then ends each subscription with
  // "canceled".
  void cancelAll();

  // Journal returns the published events of a run's stream still going, in order.
  std::vector<SubscriptionEvent> Journal(const std::string& sessionID, const std::string& runID) const;
  // Streams is the number of run streams still going.
  size_t Streams() const;

 private:
  struct subscriber {
    std::string sessionID;
    EventSink onEvent;
    EndSink onEnd;
  };
  struct stream {
    uint64_t seq = 0;
    std::vector<SubscriptionEvent> journal;
  };
  void appendLocked(stream& st, const std::string& sessionID, const std::string& runID,
                    const std::string& eventType, const std::string& data, int64_t createTime);
  int64_t now() const;
  std::vector<EndSink> sessionEndsLocked(const std::string& sessionID) const;

  mutable std::mutex mu_;
  NowFunc now_;
  uint64_t nextID_ = 0;
  std::map<std::string, subscriber> subs_;
  std::map<std::pair<std::string, std::string>, stream> streams_;
};

}  // namespace quillo::core::sessions
