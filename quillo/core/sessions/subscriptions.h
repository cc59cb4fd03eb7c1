// Live session subscriptions: the hub that keeps a journal of every active run's events, fans new
// events out to the run's subscribers through bounded queues, replays a run's journal (or its
// stored snapshot) after a client's cursor, and ends subscriptions with one end notification.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "quillo/core/store/store.h"
#include "quillo/protocol/message.h"

namespace quillo::core::sessions {

// SubscriptionQueueCapacity: a subscriber this many events behind the live stream is ended
// ("slow_consumer") rather than allowed to hold memory or block publishers.
inline constexpr size_t SubscriptionQueueCapacity = 128;

inline constexpr std::string_view SubscriptionSourceLocal = "local";
inline constexpr std::string_view SubscriptionSourceRemote = "remote";

// The subscribe errors; tests go through base::Is.
extern const base::Error ErrActiveGroupSnapshot;  // "active group snapshot failed"
extern const base::Error ErrInvalidCursor;        // "invalid cursor"
extern const base::Error ErrCursorMismatch;       // "cursor does not match active run"
extern const base::Error ErrCursorExpired;        // "cursor expired"

// CompletionEvent is one journal entry or queue item. A non-empty EndReason makes it an end
// marker (Sequence 0, no event).
struct CompletionEvent {
  uint64_t Sequence = 0;
  std::string Event;
  std::string Data;  // the event's JSON
  std::string EndReason;
  int64_t CreateTime = 0;  // Unix milliseconds
};

// EncodeCursor names one event of a run's stream: unpadded base64url of
// {"v":1,"s":source,"sid":sessionID,"rid":runID,"seq":seq}.
std::string EncodeCursor(std::string_view source, std::string_view sessionID, std::string_view runID,
                         uint64_t seq);
// DecodeLocalCursor reads a local cursor of the given run; empty text is sequence 0.
base::Result<uint64_t> DecodeLocalCursor(std::string_view cursor, std::string_view sessionID,
                                         std::string_view runID);

// IsInternalFailureStop: a force stop written for the server's own failure (stored, or on a
// backend's completion stream); clients never see it and it is no output of the run. Data that
// does not decode is not one.
bool IsInternalFailureStop(const std::string& eventType, const std::string& data);

// SubscriptionSend hands one notification to the outgoing queue, waiting until it is accepted or
// ctx ends (then it returns ctx's error).
using SubscriptionSend = std::function<base::Error(const base::Context& ctx, protocol::JSONRPCMessage msg)>;

struct SubscriptionOptions {
  std::string ID;  // a group id from the id generator
  std::string ConnID;
  std::string SessionID;
  std::string RunID;  // may be empty for a remote subscription
  std::string Source = std::string(SubscriptionSourceLocal);
  SubscriptionSend Send;
};

class SubscriptionManager;

// SessionSubscription is one client's subscription, shared by the hub, its delivery task and the
// request handlers. Every notification it sends is routed to ConnID.
class SessionSubscription {
 public:
  const std::string ID, ConnID, SessionID, RunID, Source;

  // Last is the sequence of the last event whose notification passed the size check (0: none).
  uint64_t Last() const { return last_.load(); }
  const base::Context& Ctx() const { return ctx_; }
  // Queue is what the hub (or a relay) offers events and end markers to, without waiting.
  const base::Chan<CompletionEvent>& Queue() const { return queue_; }
  // Complete ends the subscription with the reason: one end notification, out of the hub, then
  // its context is cancelled. Only the first call does anything.
  void Complete(const std::string& reason);
  // Cancel stops the subscription silently (its tasks end; the hub is left as it is).
  void Cancel() { cancel_(); }
  // LogFailure writes the warning of a failed delivery step (stage: "notification_marshal",
  // "notification_size", "completion_read", ...) with the subscription's identity and the
  // error's kind and exceeded limit, if any.
  void LogFailure(std::string_view stage, const base::Error& err) const;

  SessionSubscription(SubscriptionManager* hub, SubscriptionOptions opts, base::Context ctx,
                      base::CancelFunc cancel);

 private:
  friend class SubscriptionManager;
  // send builds, checks and hands over one event notification; false when delivery must stop.
  bool send(const CompletionEvent& ev);

  SubscriptionManager* hub_;
  SubscriptionSend send_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<CompletionEvent> queue_{SubscriptionQueueCapacity};
  std::vector<CompletionEvent> replay_;  // filled by subscribeLocal, drained by the delivery task
  std::once_flag once_;
  std::mutex sendMu_;
  std::condition_variable sent_;  // an event has been handed over
  bool ended_ = false;            // guarded by sendMu_
  int sending_ = 0;               // events being handed over; guarded by sendMu_
  std::atomic<uint64_t> last_{0};
};

using SubscriptionPtr = std::shared_ptr<SessionSubscription>;

// SnapshotLoader returns the stored events of the run's still-open event group.
using SnapshotLoader = std::function<base::Result<std::vector<store::EventRecord>>()>;

// SubscriptionManager is the hub. A run event is stored between the two steps of a LocalWrite
// (BeginLocalWrite, then Publish), and subscribeLocal orders its snapshot load and registration
// against those writes and the run's other publications, so a subscriber's replay and its live
// events join without gap or duplicate. The hub's lock is held across neither the store write nor
// the snapshot load: each waits, on its own run only, for the other to end. Nothing that sends or
// waits for something outside the hub runs under the lock.
//
// A run's stream (journal and subscribers) lives from its first publication or subscription
// until finishLocal. Side tasks (delivery, endings) run in the hub's task group, joined by Close.
class SubscriptionManager {
 public:
  using NowFunc = std::function<int64_t()>;
  // UserInputWireForm turns a stored "user.input" into what clients receive (run id, data).
  using UserInputWireForm = std::function<base::Result<std::string>(const std::string&, std::string_view)>;

  // lifetime is the root of the hub's delivery tasks and of the subscriptions' contexts (its
  // owner's); they end with it or at Close.
  explicit SubscriptionManager(const base::Context& lifetime);
  ~SubscriptionManager();
  SubscriptionManager(const SubscriptionManager&) = delete;
  SubscriptionManager& operator=(const SubscriptionManager&) = delete;

  // SetClock replaces the clock (Unix milliseconds) that stamps events and end notifications.
  void SetClock(NowFunc now);
  void SetUserInputWireForm(UserInputWireForm wire);

  // NewSubscription makes a subscription whose context ends with the hub, not with a request.
  SubscriptionPtr NewSubscription(SubscriptionOptions opts);

  // LocalWrite is one store write of a run's event: begun before the write, it holds back a
  // snapshot load of the run's stored events until it is published or dropped.
  class LocalWrite {
   public:
    LocalWrite(LocalWrite&& o) noexcept
        : hub_(std::exchange(o.hub_, nullptr)),
          key_(std::move(o.key_)),
          sessionID_(std::move(o.sessionID_)),
          runID_(std::move(o.runID_)) {}
    LocalWrite& operator=(LocalWrite&&) = delete;
    ~LocalWrite() { End(); }
    // Publish journals the stored event and offers it to the run's subscribers (as publishLocal),
    // then ends the write.
    void Publish(const std::string& eventType, const std::string& data, int64_t createTime);
    // End ends the write without a publication (the store refused it, or nothing is shown).
    void End();

   private:
    friend class SubscriptionManager;
    LocalWrite(SubscriptionManager* hub, std::string key, std::string sessionID, std::string runID)
        : hub_(hub), key_(std::move(key)), sessionID_(std::move(sessionID)), runID_(std::move(runID)) {}
    SubscriptionManager* hub_;
    std::string key_, sessionID_, runID_;
  };
  // BeginLocalWrite begins a store write of the run's event; it waits while a subscriber loads the
  // run's stored snapshot.
  LocalWrite BeginLocalWrite(const std::string& sessionID, const std::string& runID);

  // publishLocal journals one event of a run and offers it to the run's subscribers (a create
  // time of 0 or less becomes now; hidden system-inject records are dropped).
  void publishLocal(const std::string& sessionID, const std::string& runID, const std::string& eventType,
                    const std::string& data, int64_t createTime);
  // seedLocalUserInput publishes the run's user input unless its journal holds a "user.input".
  void seedLocalUserInput(const std::string& sessionID, const std::string& runID,
                          const std::string& eventType, int64_t createTime, const std::string& data);

  // subscribeLocal registers a local subscription and fills its replay with the journal after the
  // cursor; an empty journal is first filled from the loader (when given), which runs outside the
  // hub's lock once the run's writes in flight have ended. Errors: ErrActiveGroupSnapshot (wrapped
  // with the loader's text), the cursor errors.
  base::Error subscribeLocal(const SubscriptionPtr& sub, std::string_view cursor,
                             const SnapshotLoader& loader);
  // startDelivery starts the subscription's delivery task: its replay, then its queue, until an
  // end marker, a failed send or its cancellation. Called once the subscribe answer is queued.
  void startDelivery(const SubscriptionPtr& sub);
  // registerRemote indexes a remote subscription (it has no stream).
  void registerRemote(const SubscriptionPtr& sub);
  // remove takes the subscription out of every index; it sends and cancels nothing.
  void remove(const SessionSubscription& sub);

  // The cancel operations stop subscriptions silently: no end notification.
  bool cancel(const std::string& connID, const std::string& subscriptionID);
  void cancelConnection(const std::string& connID);
  void cancelAll();

  // finishSession ends every subscription of the session with the reason, each on a task of its own.
  void finishSession(const std::string& sessionID, const std::string& reason);
  // finishLocal drops a run's stream and offers its subscribers an end marker with the reason.
  void finishLocal(const std::string& sessionID, const std::string& runID, const std::string& reason);

  // Close cancels every side task and joins them.
  void Close();

  // Journal returns a copy of a run's journal (empty when the run has no stream).
  std::vector<CompletionEvent> Journal(const std::string& sessionID, const std::string& runID) const;
  // Streams is the number of run streams held.
  size_t Streams() const;
  // Subscriptions is the number of registered subscriptions.
  size_t Subscriptions() const;

 private:
  friend class SessionSubscription;
  struct stream {
    std::string sessionID, runID;
    uint64_t next = 0;
    std::vector<CompletionEvent> journal;
    std::map<std::string, SubscriptionPtr> subs;
  };
  // gate orders one run's store writes against a snapshot load of its stored events.
  struct gate {
    int writing = 0;         // writes between BeginLocalWrite and their end
    int loadersWaiting = 0;  // subscribers waiting to load: new writes wait behind them
    bool loading = false;
  };
  static std::string streamKey(std::string_view sessionID, std::string_view runID);
  stream& streamLocked(const std::string& sessionID, const std::string& runID);
  // waitNotLoadingLocked waits until no snapshot of the run is being loaded.
  void waitNotLoadingLocked(std::unique_lock<std::mutex>& lk, const std::string& key);
  // settleGateLocked drops the run's gate once nothing is in flight and wakes the waiters.
  void settleGateLocked(const std::string& key);
  void publishLocalLocked(std::unique_lock<std::mutex>& lk, const std::string& sessionID, const std::string& runID,
                          const std::string& eventType, const std::string& data, int64_t createTime);
  void appendLocked(stream& st, const std::string& eventType, const std::string& data, int64_t createTime);
  void removeLocked(const SessionSubscription& sub);
  void completeLater(SubscriptionPtr sub, std::string reason);
  void deliver(const SubscriptionPtr& sub);
  int64_t now() const;

  mutable std::mutex mu_;
  NowFunc now_;
  UserInputWireForm wireUserInput_;
  std::map<std::string, stream> streams_;
  std::map<std::string, gate> gates_;  // runs with writes or loads in flight
  std::condition_variable settled_;    // a write or a load has ended
  std::map<std::string, SubscriptionPtr> subs_;
  std::map<std::string, std::set<std::string>> byConn_;
  base::TaskGroup tasks_;  // last: joined before the maps go
};

}  // namespace quillo::core::sessions
