#include "quillo/core/sessions/subscriptions.h"

#include <chrono>
#include <utility>

#include "base/fmt.h"
#include "quillo/core/history/records.h"
#include "quillo/core/serverapi/completion.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/protocol/notifications.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::sessions {

const base::Error ErrActiveGroupSnapshot = base::New("active group snapshot failed");
const base::Error ErrInvalidCursor = base::New("invalid cursor");
const base::Error ErrCursorMismatch = base::New("cursor does not match active run");
const base::Error ErrCursorExpired = base::New("cursor expired");

namespace {

// cursorRecord is the JSON inside a cursor; every key is always written, in this order.
struct cursorRecord {
  int64_t V = 0;
  std::string S;
  std::string SID;
  std::string RID;
  uint64_t Seq = 0;
  static constexpr std::string_view kRecordName = "subscriptionCursor";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S_, class V_>
  static void Fields(S_& s, V_& v) {
    v("v", s.V);
    v("s", s.S);
    v("sid", s.SID);
    v("rid", s.RID);
    v("seq", s.Seq);
  }
};

// stopReasonRecord reads the reason of a stored force stop.
struct stopReasonRecord {
  std::string Reason;
  static constexpr std::string_view kRecordName = "subscriptionForceStop";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S_, class V_>
  static void Fields(S_& s, V_& v) {
    v("reason", s.Reason);
  }
};

// notificationOverhead is what a JSON-RPC frame adds around a notification's params.
constexpr int64_t notificationOverhead = 65;

}  // namespace

bool IsInternalFailureStop(const std::string& eventType, const std::string& data) {
  if (eventType != "force.stop") return false;
  stopReasonRecord rec;
  if (protocol::Unmarshal(data, rec)) return false;
  return rec.Reason == "internal_failure";
}

std::string EncodeCursor(std::string_view source, std::string_view sessionID, std::string_view runID,
                         uint64_t seq) {
  cursorRecord rec{1, std::string(source), std::string(sessionID), std::string(runID), seq};
  // A record of texts and integers always encodes.
  return rer_over::pkg::encrypt::RawURLEncode(protocol::Marshal(rec).value_or(""));
}

base::Result<uint64_t> DecodeLocalCursor(std::string_view cursor, std::string_view sessionID,
                                         std::string_view runID) {
  if (cursor.empty()) return 0;
  auto raw = rer_over::pkg::encrypt::RawURLDecode(cursor);
  if (!raw) return std::unexpected(ErrInvalidCursor);
  cursorRecord rec;
  if (protocol::Unmarshal(*raw, rec) || rec.V != 1 || rec.S != SubscriptionSourceLocal ||
      rec.SID != sessionID || rec.RID != runID)
    return std::unexpected(ErrCursorMismatch);
  return rec.Seq;
}

// ---- SessionSubscription ----

SessionSubscription::SessionSubscription(SubscriptionManager* hub, SubscriptionOptions opts,
                                         base::Context ctx, base::CancelFunc cancel)
    : ID(std::move(opts.ID)),
      ConnID(std::move(opts.ConnID)),
      SessionID(std::move(opts.SessionID)),
      RunID(std::move(opts.RunID)),
      Source(std::move(opts.Source)),
      hub_(hub),
      send_(std::move(opts.Send)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)) {}

bool SessionSubscription::send(const CompletionEvent& ev) {
  if (ctx_.Err()) return false;  // ended or cancelled: nothing follows the end
  protocol::SessionSubscriptionEventNotification n{
      ID,       SessionID, RunID,        EncodeCursor(Source, SessionID, RunID, ev.Sequence),
      ev.Event, ev.Data,   ev.CreateTime};
  auto msg = protocol::NewNotification(protocol::MethodSessionSubscriptionEvent, n);
  if (!msg) {
    LogFailure("notification_marshal", msg.error());
    Complete("failed");
    return false;
  }
  if (auto err = protocol::checkMessageSize(static_cast<int64_t>(msg->Params.size()) + notificationOverhead,
                                            protocol::MaxMessageBytes)) {
    LogFailure("notification_size", err);
    Complete("failed");
    return false;
  }
  msg->RouteConnectionID = ConnID;
  // Counted as in flight, so that the end notification another task may send waits for it: no
  // event follows the end. The lock is not held while the queue takes the message.
  {
    std::lock_guard g(sendMu_);
    if (ended_) return false;
    ++sending_;
    last_.store(ev.Sequence);
  }
  const bool sent = send_ && !send_(ctx_, std::move(*msg));
  {
    std::lock_guard g(sendMu_);
    --sending_;
  }
  sent_.notify_all();
  return sent;
}

void SessionSubscription::Complete(const std::string& reason) {
  std::call_once(once_, [&] {
    {
      std::unique_lock g(sendMu_);
      ended_ = true;
      sent_.wait(g, [&] { return sending_ == 0; });  // an event being handed over goes first
    }
    protocol::SessionSubscriptionEndNotification n{ID, SessionID, RunID, reason,
                                                   EncodeCursor(Source, SessionID, RunID, last_.load())};
    if (auto msg = protocol::NewNotification(protocol::MethodSessionSubscriptionEnd, n)) {
      (void)protocol::AttachCreateTime(&*msg, hub_->now());  // the end goes out without the time then
      msg->RouteConnectionID = ConnID;
      if (send_) (void)send_(ctx_, std::move(*msg));  // fails only when the subscription was cancelled
    }
    hub_->remove(*this);
    cancel_();
  });
}

void SessionSubscription::LogFailure(std::string_view stage, const base::Error& err) const {
  namespace dl = rer_over::pkg::diagnosticlog;
  rer_over::pkg::logs::KVs kvs{"event",
                               "session.subscription.failed",
                               "component",
                               "core",
                               "operation",
                               "session.subscribe",
                               "stage",
                               std::string(stage),
                               "source",
                               Source,
                               "session_id",
                               dl::truncate(SessionID, 128),
                               "run_id",
                               dl::truncate(RunID, 128),
                               "subscription_id",
                               dl::truncate(ID, 128),
                               "err",
                               quillo::internal::diagnosticlog::SafeError(err)};
  if (base::Is(err, protocol::ErrMessageTooLarge)) {
    kvs.insert(kvs.end(), {"limit_scope", "frame", "limit_bytes", protocol::MaxMessageBytes, "error_kind",
                           "message_too_large"});
  } else if (const auto* size = base::As<serverapi::CompletionSizeError>(err)) {
    kvs.insert(kvs.end(), {"limit_scope", size->Scope, "limit_bytes", size->LimitBytes, "error_kind",
                           serverapi::CompletionErrorKind(err)});
  } else {
    kvs.insert(kvs.end(), {"error_kind", serverapi::CompletionErrorKind(err)});
  }
  rer_over::pkg::logs::WithFields(kvs)->Warn("session subscription completion stream failed");
}

// ---- SubscriptionManager ----

SubscriptionManager::SubscriptionManager(const base::Context& lifetime) : tasks_(lifetime) {}

SubscriptionManager::~SubscriptionManager() { Close(); }

void SubscriptionManager::Close() { tasks_.Close(); }

void SubscriptionManager::SetClock(NowFunc now) {
  std::lock_guard g(mu_);
  now_ = std::move(now);
}

void SubscriptionManager::SetUserInputWireForm(UserInputWireForm wire) {
  std::lock_guard g(mu_);
  wireUserInput_ = std::move(wire);
}

int64_t SubscriptionManager::now() const {
  NowFunc f;
  {
    std::lock_guard g(mu_);
    f = now_;
  }
  if (f) return f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SubscriptionPtr SubscriptionManager::NewSubscription(SubscriptionOptions opts) {
  auto [ctx, cancel] = base::WithCancel(tasks_.Ctx());
  return std::make_shared<SessionSubscription>(this, std::move(opts), std::move(ctx), std::move(cancel));
}

std::string SubscriptionManager::streamKey(std::string_view sessionID, std::string_view runID) {
  std::string key;
  key.reserve(sessionID.size() + 1 + runID.size());
  key.append(sessionID).push_back('\0');
  key.append(runID);
  return key;
}

SubscriptionManager::stream& SubscriptionManager::streamLocked(const std::string& sessionID,
                                                               const std::string& runID) {
  auto [it, created] = streams_.try_emplace(streamKey(sessionID, runID));
  if (created) {
    it->second.sessionID = sessionID;
    it->second.runID = runID;
  }
  return it->second;
}

void SubscriptionManager::waitNotLoadingLocked(std::unique_lock<std::mutex>& lk, const std::string& key) {
  settled_.wait(lk, [&] {
    auto it = gates_.find(key);
    return it == gates_.end() || !it->second.loading;
  });
}

void SubscriptionManager::settleGateLocked(const std::string& key) {
  auto it = gates_.find(key);
  if (it != gates_.end() && it->second.writing == 0 && it->second.loadersWaiting == 0 && !it->second.loading)
    gates_.erase(it);
  settled_.notify_all();
}

SubscriptionManager::LocalWrite SubscriptionManager::BeginLocalWrite(const std::string& sessionID,
                                                                     const std::string& runID) {
  std::string key = streamKey(sessionID, runID);
  std::unique_lock lk(mu_);
  // A subscriber waiting to load goes first, so that a steady run of writes cannot hold it off.
  settled_.wait(lk, [&] {
    auto it = gates_.find(key);
    return it == gates_.end() || (!it->second.loading && it->second.loadersWaiting == 0);
  });
  ++gates_[key].writing;
  return LocalWrite(this, std::move(key), sessionID, runID);
}

void SubscriptionManager::LocalWrite::Publish(const std::string& eventType, const std::string& data,
                                              int64_t createTime) {
  if (!hub_) return;
  SubscriptionManager* hub = std::exchange(hub_, nullptr);
  std::unique_lock lk(hub->mu_);
  // The write holds its run's gate: no load runs, so the journal takes the event at once.
  if (!history::IsHiddenSystemInjectRecord(eventType, data))
    hub->appendLocked(hub->streamLocked(sessionID_, runID_), eventType, data, createTime);
  --hub->gates_[key_].writing;
  hub->settleGateLocked(key_);
}

void SubscriptionManager::LocalWrite::End() {
  if (!hub_) return;
  SubscriptionManager* hub = std::exchange(hub_, nullptr);
  std::lock_guard g(hub->mu_);
  --hub->gates_[key_].writing;
  hub->settleGateLocked(key_);
}

void SubscriptionManager::publishLocal(const std::string& sessionID, const std::string& runID,
                                       const std::string& eventType, const std::string& data,
                                       int64_t createTime) {
  std::unique_lock lk(mu_);
  publishLocalLocked(lk, sessionID, runID, eventType, data, createTime);
}

void SubscriptionManager::publishLocalLocked(std::unique_lock<std::mutex>& lk, const std::string& sessionID,
                                             const std::string& runID, const std::string& eventType,
                                             const std::string& data, int64_t createTime) {
  if (history::IsHiddenSystemInjectRecord(eventType, data)) return;
  // An event published while a snapshot of the run loads would come before the stored ones.
  waitNotLoadingLocked(lk, streamKey(sessionID, runID));
  appendLocked(streamLocked(sessionID, runID), eventType, data, createTime);
}

void SubscriptionManager::appendLocked(stream& st, const std::string& eventType, const std::string& data,
                                       int64_t createTime) {
  if (createTime <= 0) {
    createTime = now_ ? now_()
                      : std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  }
  const CompletionEvent& ev =
      st.journal.emplace_back(CompletionEvent{++st.next, eventType, data, "", createTime});
  for (auto it = st.subs.begin(); it != st.subs.end();) {
    if (it->second->queue_.TrySend(ev)) {
      ++it;
      continue;
    }
    completeLater(it->second, "slow_consumer");
    it = st.subs.erase(it);
  }
}

void SubscriptionManager::seedLocalUserInput(const std::string& sessionID, const std::string& runID,
                                            const std::string& eventType, int64_t createTime,
                                            const std::string& data) {
  std::unique_lock lk(mu_);
  if (history::IsHiddenSystemInjectRecord(eventType, data)) return;
  waitNotLoadingLocked(lk, streamKey(sessionID, runID));
  auto& st = streamLocked(sessionID, runID);
  for (const auto& ev : st.journal)
    if (ev.Event == "user.input") return;
  appendLocked(st, eventType, data, createTime);
}

base::Error SubscriptionManager::subscribeLocal(const SubscriptionPtr& sub, std::string_view cursor,
                                                const SnapshotLoader& loader) {
  const std::string key = streamKey(sub->SessionID, sub->RunID);
  std::unique_lock lk(mu_);
  if (loader && streamLocked(sub->SessionID, sub->RunID).journal.empty()) {
    // The snapshot is loaded once no write of the run is in flight (a write ends with its
    // publication, and then the journal holds it) and no other subscriber loads it.
    ++gates_[key].loadersWaiting;
    settled_.wait(lk, [&] {
      const gate& g = gates_[key];
      return (g.writing == 0 && !g.loading) || !streamLocked(sub->SessionID, sub->RunID).journal.empty();
    });
    --gates_[key].loadersWaiting;
    if (streamLocked(sub->SessionID, sub->RunID).journal.empty()) {
      gates_[key].loading = true;
      lk.unlock();
      auto records = loader();
      lk.lock();
      std::vector<CompletionEvent> loaded;
      if (records) {
        auto& st = streamLocked(sub->SessionID, sub->RunID);
        for (auto& rec : *records) {
          if (history::IsHiddenSystemInjectRecord(rec.EventType, rec.Data)) continue;
          if (IsInternalFailureStop(rec.EventType, rec.Data)) continue;
          std::string data = std::move(rec.Data);
          if (rec.EventType == "user.input" && wireUserInput_) {
            if (auto wire = wireUserInput_(sub->RunID, data)) data = std::move(*wire);
          }
          st.journal.push_back(CompletionEvent{++st.next, rec.EventType, std::move(data), "", rec.CreatedAt});
        }
      }
      gates_[key].loading = false;
      settleGateLocked(key);
      if (!records) return base::Errorf("%w: %v", ErrActiveGroupSnapshot, records.error());
    } else {
      settleGateLocked(key);  // a write filled the journal: nothing to load
    }
  }
  auto& st = streamLocked(sub->SessionID, sub->RunID);
  auto seq = DecodeLocalCursor(cursor, sub->SessionID, sub->RunID);
  if (!seq) return seq.error();
  if (st.next < *seq) return ErrCursorExpired;
  subs_[sub->ID] = sub;
  byConn_[sub->ConnID].insert(sub->ID);
  st.subs[sub->ID] = sub;
  // The journal holds no hidden records; the filter guards what a snapshot could still bring.
  for (const auto& ev : st.journal)
    if (ev.Sequence > *seq && !history::IsHiddenSystemInjectRecord(ev.Event, ev.Data))
      sub->replay_.push_back(ev);
  return {};
}

void SubscriptionManager::startDelivery(const SubscriptionPtr& sub) {
  if (!tasks_.Go([this, sub] { deliver(sub); })) sub->Cancel();
}

void SubscriptionManager::deliver(const SubscriptionPtr& sub) {
  auto replay = std::move(sub->replay_);
  sub->replay_.clear();
  for (const auto& ev : replay)
    if (!sub->send(ev)) return;
  replay.clear();
  for (;;) {
    auto item = sub->queue_.Recv(sub->ctx_);
    if (!item) return;  // cancelled
    if (!item->EndReason.empty()) {
      sub->Complete(item->EndReason);
      return;
    }
    if (!sub->send(*item)) return;
  }
}

void SubscriptionManager::completeLater(SubscriptionPtr sub, std::string reason) {
  // Ending sends and takes the hub's lock, so it never runs under the lock. When the hub is
  // closing, the subscription is cancelled instead.
  SubscriptionPtr keep = sub;
  if (!tasks_.Go([sub = std::move(sub), reason = std::move(reason)] { sub->Complete(reason); }))
    keep->Cancel();
}

void SubscriptionManager::registerRemote(const SubscriptionPtr& sub) {
  std::lock_guard g(mu_);
  subs_[sub->ID] = sub;
  byConn_[sub->ConnID].insert(sub->ID);
}

void SubscriptionManager::removeLocked(const SessionSubscription& sub) {
  auto it = subs_.find(sub.ID);
  if (it != subs_.end() && it->second.get() == &sub) subs_.erase(it);
  if (auto c = byConn_.find(sub.ConnID); c != byConn_.end()) {
    c->second.erase(sub.ID);
    if (c->second.empty()) byConn_.erase(c);
  }
  if (auto st = streams_.find(streamKey(sub.SessionID, sub.RunID)); st != streams_.end()) {
    auto s = st->second.subs.find(sub.ID);
    if (s != st->second.subs.end() && s->second.get() == &sub) st->second.subs.erase(s);
  }
}

void SubscriptionManager::remove(const SessionSubscription& sub) {
  std::lock_guard g(mu_);
  removeLocked(sub);
}

bool SubscriptionManager::cancel(const std::string& connID, const std::string& subscriptionID) {
  SubscriptionPtr sub;
  {
    std::lock_guard g(mu_);
    auto it = subs_.find(subscriptionID);
    if (it == subs_.end() || it->second->ConnID != connID) return false;
    sub = it->second;
    removeLocked(*sub);
  }
  sub->Cancel();
  return true;
}

void SubscriptionManager::cancelConnection(const std::string& connID) {
  std::vector<SubscriptionPtr> subs;
  {
    std::lock_guard g(mu_);
    auto c = byConn_.find(connID);
    if (c == byConn_.end()) return;
    for (const auto& id : c->second)
      if (auto it = subs_.find(id); it != subs_.end()) subs.push_back(it->second);
    for (const auto& sub : subs) removeLocked(*sub);
    byConn_.erase(connID);
  }
  for (const auto& sub : subs) sub->Cancel();
}

void SubscriptionManager::cancelAll() {
  std::map<std::string, SubscriptionPtr> subs;
  {
    std::lock_guard g(mu_);
    subs.swap(subs_);
    byConn_.clear();
    for (auto& [key, st] : streams_) st.subs.clear();  // journals stay for later subscribers
  }
  for (const auto& [id, sub] : subs) sub->Cancel();
}

void SubscriptionManager::finishSession(const std::string& sessionID, const std::string& reason) {
  std::vector<SubscriptionPtr> subs;
  {
    std::lock_guard g(mu_);
    for (const auto& [id, sub] : subs_)
      if (sub->SessionID == sessionID) subs.push_back(sub);
  }
  for (auto& sub : subs) completeLater(std::move(sub), reason);
}

void SubscriptionManager::finishLocal(const std::string& sessionID, const std::string& runID,
                                      const std::string& reason) {
  std::map<std::string, SubscriptionPtr> subs;
  {
    std::unique_lock lk(mu_);
    // A subscriber loading the run's snapshot registers first, and so gets the end marker too.
    waitNotLoadingLocked(lk, streamKey(sessionID, runID));
    auto it = streams_.find(streamKey(sessionID, runID));
    if (it == streams_.end()) return;
    subs = std::move(it->second.subs);
    streams_.erase(it);
  }
  for (auto& [id, sub] : subs) {
    if (!sub->queue_.TrySend(CompletionEvent{0, "", "", reason, 0})) completeLater(sub, "slow_consumer");
  }
}

std::vector<CompletionEvent> SubscriptionManager::Journal(const std::string& sessionID,
                                                          const std::string& runID) const {
  std::lock_guard g(mu_);
  auto it = streams_.find(streamKey(sessionID, runID));
  return it == streams_.end() ? std::vector<CompletionEvent>{} : it->second.journal;
}

size_t SubscriptionManager::Streams() const {
  std::lock_guard g(mu_);
  return streams_.size();
}

size_t SubscriptionManager::Subscriptions() const {
  std::lock_guard g(mu_);
  return subs_.size();
}

}  // namespace quillo::core::sessions
