#include "quillo/core/sessions/subscriptions.h"

namespace quillo::core::sessions {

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
  auto& st = streams_[{sessionID, runID}];
  SubscriptionEvent ev{sessionID, runID, eventType, data, createTime, ++st.seq};
  st.journal.push_back(ev);
  for (auto& [id, sub] : subs_) {
    if (sub.sessionID == sessionID && sub.onEvent) sub.onEvent(ev);
  }
}

void SubscriptionManager::finishLocal(const std::string& sessionID, const std::string& runID,
                                      const std::string& reason) {
  std::lock_guard g(mu_);
  auto& st = streams_[{sessionID, runID}];
  st.endReason = reason;
  for (auto& [id, sub] : subs_) {
    if (sub.sessionID == sessionID && sub.onEnd) sub.onEnd(runID, reason);
  }
}

std::vector<SubscriptionEvent> SubscriptionManager::Journal(const std::string& sessionID,
                                                            const std::string& runID) const {
  std::lock_guard g(mu_);
  auto it = streams_.find({sessionID, runID});
  return it == streams_.end() ? std::vector<SubscriptionEvent>{} : it->second.journal;
}

std::string SubscriptionManager::EndReason(const std::string& sessionID, const std::string& runID) const {
  std::lock_guard g(mu_);
  auto it = streams_.find({sessionID, runID});
  return it == streams_.end() ? "" : it->second.endReason;
}

}  // namespace quillo::core::sessions
