#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "quillo/core/store/store.h"

namespace quillo::core::store {

const base::Error ErrSessionNotFound = base::New("session not found");
const base::Error ErrGroupNotFound = base::New("event group not found");
const base::Error ErrGroupExists = base::New("event group already exists");
const base::Error ErrInvalidConfiguration = base::New("invalid store configuration");
const base::Error ErrStoreClosed = base::New("conversation store closed");

namespace {

class snowflakeGenerator : public IDGenerator {
 public:
  std::string NewSessionID() override { return next(); }
  std::string NewMessageID() override { return next(); }

 private:
  // Ids count milliseconds from 2020-01-01 in the high bits and a sequence in the low 22 bits;
  // a clock that steps back keeps the ids rising.
  std::string next() {
    constexpr int64_t epoch = 1577836800000;
    int64_t ms = base::UnixMilli(base::RealClock().Now()) - epoch;
    std::lock_guard g(mu_);
    if (ms <= lastMs_) {
      ms = lastMs_;
      if (++seq_ >= (int64_t{1} << 22)) {
        ++ms;
        seq_ = 0;
      }
    } else {
      seq_ = 0;
    }
    lastMs_ = ms;
    return std::to_string((ms << 22) | seq_);
  }
  std::mutex mu_;
  int64_t lastMs_ = 0;
  int64_t seq_ = 0;
};

bool validEnvironment(const std::string& raw) {
  auto first = raw.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return true;
  auto doc = base::json::Parse(raw);
  return doc && (doc->is_object() || doc->is_null());
}

bool containsText(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

}  // namespace

std::shared_ptr<IDGenerator> NewDefaultGenerator() { return std::make_shared<snowflakeGenerator>(); }

InMemoryConversationStore::InMemoryConversationStore(std::shared_ptr<IDGenerator> ids,
                                                     const base::Clock* clock)
    : ids_(ids ? std::move(ids) : NewDefaultGenerator()), clock_(clock ? clock : &base::RealClock()) {}

int64_t InMemoryConversationStore::nowMilli() const { return base::UnixMilli(clock_->Now()); }

base::Result<InMemoryConversationStore::sessionData*> InMemoryConversationStore::findLocked(
    const std::string& sessionID) {
  if (closed_) return std::unexpected(ErrStoreClosed);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return std::unexpected(base::Errorf("%w: %s", ErrSessionNotFound, sessionID));
  return &it->second;
}

base::Result<Session> InMemoryConversationStore::StartSession(const base::Context&,
                                                              const StartSessionRequest& req) {
  std::lock_guard g(mu_);
  if (closed_) return std::unexpected(ErrStoreClosed);
  if (!req.SessionID.empty()) {
    auto s = findLocked(req.SessionID);
    if (!s) return std::unexpected(s.error());
    return (*s)->Record;
  }
  if (!validEnvironment(req.Environment)) {
    return std::unexpected(base::Errorf("%w: session environment", ErrInvalidConfiguration));
  }
  Session rec;
  rec.ID = ids_->NewSessionID();
  rec.Title = std::string(DefaultSessionTitle);
  rec.Type = req.SessionType;
  rec.ProjectID = req.ProjectID;
  rec.AgentID = req.AgentID;
  rec.BuiltinAgentID = req.BuiltinAgentID;
  rec.SourceSessionID = req.SourceSessionID;
  rec.Environment = req.Environment;
  rec.CreatedAt = rec.UpdatedAt = nowMilli();
  sessionData data;
  data.Record = rec;
  sessions_.emplace(rec.ID, std::move(data));
  order_.push_back(rec.ID);
  return rec;
}

base::Result<Session> InMemoryConversationStore::GetSession(const base::Context&,
                                                            const std::string& sessionID) {
  std::lock_guard g(mu_);
  auto s = findLocked(sessionID);
  if (!s) return std::unexpected(s.error());
  return (*s)->Record;
}

base::Result<SessionPage> InMemoryConversationStore::ListSessions(const base::Context&,
                                                                  const SessionQuery& q) {
  std::lock_guard g(mu_);
  if (closed_) return std::unexpected(ErrStoreClosed);
  std::vector<Session> all;
  for (const auto& id : order_) {
    const auto& r = sessions_.at(id).Record;
    if (!q.Title.empty() && !containsText(r.Title, q.Title)) continue;
    if (!q.ProjectID.empty() && r.ProjectID != q.ProjectID) continue;
    if (!q.DeviceID.empty() && r.DeviceID != q.DeviceID) continue;
    if (q.ExcludeAgent && !r.AgentID.empty()) continue;
    if (!q.SessionTypes.empty() &&
        std::find(q.SessionTypes.begin(), q.SessionTypes.end(), r.Type) == q.SessionTypes.end()) {
      continue;
    }
    all.push_back(r);
  }
  // Newest first; equal times keep creation order reversed (the later one is newer).
  std::reverse(all.begin(), all.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const Session& a, const Session& b) { return a.UpdatedAt > b.UpdatedAt; });

  int64_t start = 0;
  if (q.Cursor) {
    if (!q.Cursor->empty()) {
      try {
        start = std::stoll(*q.Cursor);
      } catch (const std::exception&) {
        return std::unexpected(base::Errorf("%w: cursor %q", ErrInvalidConfiguration, *q.Cursor));
      }
    }
  } else if (q.Offset > 0) {
    start = q.Offset;
  }
  start = std::clamp<int64_t>(start, 0, static_cast<int64_t>(all.size()));
  int64_t end = static_cast<int64_t>(all.size());
  if (q.Limit > 0) end = std::min(end, start + q.Limit);

  SessionPage page;
  page.Items.assign(all.begin() + start, all.begin() + end);
  if (q.Cursor) {
    if (end < static_cast<int64_t>(all.size())) page.NextCursor = std::to_string(end);
    page.HasMore = !page.NextCursor.empty();
    page.Total = 0;
  } else {
    page.Total = static_cast<int64_t>(all.size());
    page.HasMore = end < page.Total;
  }
  return page;
}

base::Error InMemoryConversationStore::SetSessionPinned(const base::Context&, const std::string& sessionID,
                                                        bool pinned) {
  std::lock_guard g(mu_);
  auto s = findLocked(sessionID);
  if (!s) return s.error();
  (*s)->Record.IsPinned = pinned;
  return {};
}

base::Error InMemoryConversationStore::SetSessionTitle(const base::Context&, const std::string& sessionID,
                                                       const std::string& title) {
  std::lock_guard g(mu_);
  auto s = findLocked(sessionID);
  if (!s) return s.error();
  (*s)->Record.Title = title;
  return {};
}

base::Error InMemoryConversationStore::DeleteSession(const base::Context&, const std::string& sessionID) {
  std::lock_guard g(mu_);
  auto s = findLocked(sessionID);
  if (!s) return s.error();
  sessions_.erase(sessionID);
  std::erase(order_, sessionID);
  return {};
}

base::Result<RunPreparation> InMemoryConversationStore::PrepareSessionForRun(const base::Context&,
                                                                             const std::string& sessionID) {
  std::lock_guard g(mu_);
  auto s = findLocked(sessionID);
  if (!s) return std::unexpected(s.error());
  RunPreparation prep;
  prep.StoredSession = (*s)->Record;
  prep.Environment = (*s)->Record.Environment;
  prep.ResolvedAgentID = !(*s)->Record.AgentID.empty() ? (*s)->Record.AgentID : (*s)->Record.BuiltinAgentID;
  return prep;
}

base::Error InMemoryConversationStore::ReportRunning(const base::Context&, const std::string&,
                                                     const std::string&) {
  return {};
}

base::Result<EventPage> InMemoryConversationStore::ReadEventPage(const base::Context&,
                                                                 const std::string& sessionID,
                                                                 const EventPageQuery& q) {
  std::lock_guard g(mu_);
  auto s = findLocked(sessionID);
  if (!s) return std::unexpected(s.error());
  std::vector<const EventRecord*> all;
  for (const auto& grp : (*s)->Groups) {
    if ((*s)->Tombstones.contains(grp.ID)) continue;
    for (const auto& e : grp.Events) all.push_back(&e);
  }
  // A run in progress is part of the history too, after the stored groups.
  for (const auto& [id, grp] : (*s)->Active) {
    if ((*s)->Tombstones.contains(id)) continue;
    for (const auto& e : grp.Events) all.push_back(&e);
  }
  int64_t total = static_cast<int64_t>(all.size());
  int64_t start = std::clamp<int64_t>(q.Offset, 0, total);
  int64_t end = q.LegacyLimit > 0 ? std::min(total, start + q.LegacyLimit) : total;
  EventPage page;
  for (int64_t i = start; i < end; ++i) page.Items.push_back(*all[i]);
  page.Total = total;
  page.HasMore = end < total;
  return page;
}

base::Result<std::vector<EventRecord>> InMemoryConversationStore::ReadContinuation(
    const base::Context&, const std::string& sessionID) {
  std::lock_guard g(mu_);
  auto s = findLocked(sessionID);
  if (!s) return std::unexpected(s.error());
  for (auto it = (*s)->Groups.rbegin(); it != (*s)->Groups.rend(); ++it) {
    if (!(*s)->Tombstones.contains(it->ID)) return it->Events;
  }
  return std::vector<EventRecord>{};
}

base::Error InMemoryConversationStore::BeginGroup(const base::Context&, const std::string& sessionID,
                                                  const std::string& groupID) {
  std::lock_guard g(mu_);
  auto s = findLocked(sessionID);
  if (!s) return s.error();
  auto& d = **s;
  bool stored =
      std::any_of(d.Groups.begin(), d.Groups.end(), [&](const group& x) { return x.ID == groupID; });
  if (stored || d.Active.contains(groupID)) return base::Errorf("%w: %s", ErrGroupExists, groupID);
  d.Active.emplace(groupID, group{groupID, {}, false});
  return {};
}

base::Error InMemoryConversationStore::AppendEvent(const base::Context&, const std::string& sessionID,
                                                   const std::string& groupID, const EventRecord& rec) {
  std::lock_guard g(mu_);
  auto s = findLocked(sessionID);
  if (!s) return s.error();
  auto it = (*s)->Active.find(groupID);
  if (it == (*s)->Active.end()) return base::Errorf("%w: %s", ErrGroupNotFound, groupID);
  EventRecord e = rec;
  if (e.GroupID.empty()) e.GroupID = groupID;
  if (e.MessageID.empty()) e.MessageID = ids_->NewMessageID();
  if (e.CreatedAt <= 0) e.CreatedAt = nowMilli();
  it->second.Events.push_back(std::move(e));
  return {};
}

base::Error InMemoryConversationStore::CommitGroup(const base::Context& ctx, const std::string& sessionID,
                                                   const std::string& groupID, const EventRecord& final) {
  if (!final.EventType.empty()) {
    if (auto err = AppendEvent(ctx, sessionID, groupID, final)) return err;
  }
  std::lock_guard g(mu_);
  auto s = findLocked(sessionID);
  if (!s) return s.error();
  auto& d = **s;
  auto it = d.Active.find(groupID);
  if (it == d.Active.end()) return base::Errorf("%w: %s", ErrGroupNotFound, groupID);
  it->second.Committed = true;
  d.Groups.push_back(std::move(it->second));
  d.Active.erase(it);
  d.Record.GroupLength = static_cast<int64_t>(d.Groups.size());
  d.Record.UpdatedAt = nowMilli();
  return {};
}

base::Error InMemoryConversationStore::AbortGroup(const base::Context&, const std::string& sessionID,
                                                  const std::string& groupID) {
  std::lock_guard g(mu_);
  auto s = findLocked(sessionID);
  if (!s) return s.error();
  if ((*s)->Active.erase(groupID) == 0) return base::Errorf("%w: %s", ErrGroupNotFound, groupID);
  return {};
}

base::Error InMemoryConversationStore::RecordTokenUsage(const base::Context&, const std::string& sessionID,
                                                        const TokenUsageRecord& usage) {
  std::lock_guard g(mu_);
  auto s = findLocked(sessionID);
  if (!s) return s.error();
  (*s)->Usage.push_back(usage);
  return {};
}

base::Error InMemoryConversationStore::TombstoneGroup(const base::Context&, const std::string& sessionID,
                                                      const std::string& groupID) {
  std::lock_guard g(mu_);
  auto s = findLocked(sessionID);
  if (!s) return s.error();
  (*s)->Tombstones.insert(groupID);
  return {};
}

base::Error InMemoryConversationStore::Close() {
  std::lock_guard g(mu_);
  closed_ = true;
  return {};
}

std::vector<TokenUsageRecord> InMemoryConversationStore::TokenUsage(const std::string& sessionID) const {
  std::lock_guard g(mu_);
  auto it = sessions_.find(sessionID);
  return it == sessions_.end() ? std::vector<TokenUsageRecord>{} : it->second.Usage;
}

bool InMemoryConversationStore::GroupOpen(const std::string& sessionID, const std::string& groupID) const {
  std::lock_guard g(mu_);
  auto it = sessions_.find(sessionID);
  return it != sessions_.end() && it->second.Active.contains(groupID);
}

}  // namespace quillo::core::store
