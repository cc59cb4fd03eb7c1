#include "quillo/core/sessions/subscriptions.h"

#include <chrono>

namespace quillo::core::sessions {

void SubscriptionManager::SetClock(NowFunc now) {
  std::lock_guard g(mu_);
  now_ = std::move(now);
}

int64_t SubscriptionManager::now() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string SubscriptionManager::Subscribe(const std::string& sessionID, EventSink onEvent, EndSink onEnd) {
  std::lock_guard g(mu_);
  std::string id = "sub-" + std::to_string(++nextID_);
  subs_[id] = subscriber{sessionID, std::move(onEvent), std::move(onEnd)};
  return id;
}

void SubscriptionManager::Unsubscribe(const std::string& subscriptionID) {
  std::lock_guard g(mu_);
  subs_.erase(subscriptionID);
}

void SubscriptionManager::publishLocal(const std::string& sessionID, const std::string& runID,
                                       const std::string& eventType, const std::string& data,
                                       int64_t createTime) {
  std::lock_guard g(mu_);
  publishLocalLocked(sessionID, runID, eventType, data, createTime);
}

void SubscriptionManager::publishLocalLocked(const std::string& sessionID, const std::string& runID,
                                             const std::string& eventType, const std::string& data,
                                             int64_t createTime) {
  appendLocked(streams_[{sessionID, runID}], sessionID, runID, eventType, data, createTime);
}

void SubscriptionManager::appendLocked(stream& st, const std::string& sessionID, const std::string& runID,
                                       const std::string& eventType, const std::string& data,
                                       int64_t createTime) {
  SubscriptionEvent ev{sessionID, runID, eventType, data, createTime > 0 ? createTime : now(), ++st.seq};
  st.journal.push_back(ev);
  for (auto& [id, sub] : subs_) {
    if (sub.sessionID == sessionID && sub.onEvent) sub.onEvent(ev);
  }
}

void SubscriptionManager::seedLocalUserInput(const std::string& sessionID, const std::string& runID,
                                             const std::string& eventType, int64_t createTime,
                                             const std::string& data) {
  std::lock_guard g(mu_);
  auto& st = streams_[{sessionID, runID}];
  for (const auto& ev : st.journal)
    if (ev.EventType == "user.input") return;
  appendLocked(st, sessionID, runID, eventType, data, createTime);
}

std::vector<SubscriptionManager::EndSink> SubscriptionManager::sessionEndsLocked(
    const std::string& sessionID) const {
  std::vector<EndSink> ends;
  for (const auto& [id, sub] : subs_)
    if (sub.sessionID == sessionID && sub.onEnd) ends.push_back(sub.onEnd);
  return ends;
}

void SubscriptionManager::finishLocal(const std::string& sessionID, const std::string& runID,
                                      const std::string& reason) {
  std::vector<EndSink> ends;
  {
    std::lock_guard g(mu_);
    streams_.erase({sessionID, runID});
    ends = sessionEndsLocked(sessionID);
  }
  for (const auto& end : ends) end(runID, reason);
}

void SubscriptionManager::finishSession(const std::string& sessionID, const std::string& reason) {
  std::vector<EndSink> ends;
  {
    std::lock_guard g(mu_);
    ends = sessionEndsLocked(sessionID);
    // An ended subscription is over: it gets no further events and no second end.
    std::erase_if(subs_, [&](const auto& kv) { return kv.second.sessionID == sessionID; });
  }
  for (const auto& end : ends) end("", reason);
}

void SubscriptionManager::cancelAll() {
  std::map<std::string, subscriber> subs;
  {
    std::lock_guard g(mu_);
    subs.swap(subs_);
    streams_.clear();
  }
  for (const auto& [id, sub] : subs)
    if (sub.onEnd) sub.onEnd("", "canceled");
}

std::vector<SubscriptionEvent> SubscriptionManager::Journal(const std::string& sessionID,
                                                            const std::string& runID) const {
  std::lock_guard g(mu_);
  auto it = streams_.find({sessionID, runID});
  return it == streams_.end() ? std::vector<SubscriptionEvent>{} : it->second.journal;
}

size_t SubscriptionManager::Streams() const {
  std::lock_guard g(mu_);
  return streams_.size();
}

}  // namespace quillo::core::sessions
