#include "quillo/core/store/memory_store.h"

#include <algorithm>
#include <mutex>

#include "base/fmt.h"

namespace quillo::core::store {

InMemoryConversationStore::InMemoryConversationStore(std::shared_ptr<idgen::IDGenerator> ids,
                                                     const base::Clock* clock)
    : idGen_(std::move(ids)), clock_(clock ? clock : &base::RealClock()) {}

base::Result<Session> InMemoryConversationStore::StartSession(const base::Context& ctx,
                                                              const StartSessionRequest& req) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  std::unique_lock g(mu_);
  std::string id = req.SessionID;
  if (id.empty()) {
    if (!idGen_) {
      return std::unexpected(
          base::Errorf("%w: session ID generator is required", ErrInvalidConversationStoreConfig));
    }
    id = idGen_->NewSessionID();
    if (id.empty()) return std::unexpected(base::New("generate session ID: empty ID"));
  } else if (auto it = sessions_.find(id); it != sessions_.end()) {
    return it->second;
  }
  Session s;
  s.ID = id;
  s.Type = req.SessionType;
  s.ProjectID = req.ProjectID;
  s.Title = std::string(DefaultSessionTitle);
  s.CreatedAt = s.UpdatedAt = base::UnixMilli(clock_->Now());
  // A generated id that is already taken is not handed out twice: the session there is kept.
  auto [it, created] = sessions_.emplace(id, std::move(s));
  if (!created) return std::unexpected(base::Errorf("generate session ID: %s is taken", id));
  return it->second;
}

base::Result<Session> InMemoryConversationStore::GetSession(const base::Context& ctx,
                                                            const std::string& sessionID) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  std::shared_lock g(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return std::unexpected(base::Errorf("%w: %s", ErrSessionNotFound, sessionID));
  return it->second;
}

base::Result<RunPreparation> InMemoryConversationStore::PrepareSessionForRun(const base::Context& ctx,
                                                                             const std::string& sessionID) {
  auto s = GetSession(ctx, sessionID);
  if (!s) return std::unexpected(s.error());
  RunPreparation prep;
  prep.Session = std::move(*s);
  return prep;
}

base::Result<SessionPage> InMemoryConversationStore::ListSessions(const base::Context& ctx,
                                                                  const SessionQuery& q) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  std::vector<Session> all;
  {
    std::shared_lock g(mu_);
    all.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  // Latest update first; of equal times the larger id.
  std::stable_sort(all.begin(), all.end(), [](const Session& a, const Session& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return compareDecimalIDs(a.ID, b.ID) > 0;
  });
  const int64_t n = static_cast<int64_t>(all.size());
  auto [begin, end] = pageBounds(q.Offset, q.Limit, n);
  SessionPage page;
  page.Items.assign(std::make_move_iterator(all.begin() + begin), std::make_move_iterator(all.begin() + end));
  page.Total = n;
  page.HasMore = end < n;
  return page;
}

base::Error InMemoryConversationStore::SetSessionPinned(const base::Context& ctx, const std::string& sessionID,
                                                        bool pinned) {
  if (auto err = ctx.Err()) return err;
  std::unique_lock g(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return base::Errorf("%w: %s", ErrSessionNotFound, sessionID);
  it->second.IsPinned = pinned;
  it->second.UpdatedAt = base::UnixMilli(clock_->Now());
  return {};
}

base::Error InMemoryConversationStore::DeleteSession(const base::Context& ctx, const std::string& sessionID) {
  if (auto err = ctx.Err()) return err;
  std::unique_lock g(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return base::Errorf("%w: %s", ErrSessionNotFound, sessionID);
  sessions_.erase(it);
  groups_.erase(sessionID);
  active_.erase(sessionID);
  usage_.erase(sessionID);
  // Its tombstones stay: a session started again under this id does not bring the groups back.
  return {};
}

base::Error InMemoryConversationStore::ReportRunning(const base::Context&, const std::string&,
                                                     const std::string&) {
  return {};
}

base::Error InMemoryConversationStore::BeginGroup(const base::Context& ctx, const std::string& sessionID,
                                                  const std::string& groupID) {
  if (auto err = ctx.Err()) return err;
  std::unique_lock g(mu_);
  auto& open = active_[sessionID];
  if (open.contains(groupID)) return base::Errorf("%w: %s", ErrGroupNotActive, groupID);
  open.emplace(groupID, std::vector<EventRecord>{});
  return {};
}

base::Error InMemoryConversationStore::appendLocked(const std::string& sessionID, const std::string& groupID,
                                                    const EventRecord& rec, const base::Context& ctx) {
  auto s = active_.find(sessionID);
  if (s == active_.end()) return ErrGroupNotActive;
  auto grp = s->second.find(groupID);
  if (grp == s->second.end()) return ErrGroupNotActive;
  if (isTransientEventType(rec.EventType)) {
    logSkippedEventType(ctx, rec.EventType);
    return {};
  }
  EventRecord& e = grp->second.emplace_back(rec);
  e.GroupID = groupID;
  return {};
}

base::Error InMemoryConversationStore::AppendEvent(const base::Context& ctx, const std::string& sessionID,
                                                   const std::string& groupID, const EventRecord& rec) {
  if (auto err = ctx.Err()) return err;
  std::unique_lock g(mu_);
  return appendLocked(sessionID, groupID, rec, ctx);
}

base::Error InMemoryConversationStore::CommitGroup(const base::Context& ctx, const std::string& sessionID,
                                                   const std::string& groupID, const EventRecord& final) {
  const bool withFinal = !final.EventType.empty() || !final.Data.empty();
  if (withFinal) {
    if (auto err = ctx.Err()) return err;
  }
  std::unique_lock g(mu_);
  // The final record and the commit under one lock: nobody sees the group with the record and
  // still open.
  if (withFinal) {
    if (auto err = appendLocked(sessionID, groupID, final, ctx)) return err;
  }
  auto s = active_.find(sessionID);
  if (s == active_.end()) return {};
  auto grp = s->second.find(groupID);
  if (grp == s->second.end()) return {};
  groups_[sessionID][groupID] = std::move(grp->second);
  s->second.erase(grp);
  return {};
}

base::Error InMemoryConversationStore::AbortGroup(const base::Context& ctx, const std::string& sessionID,
                                                  const std::string& groupID) {
  if (auto err = ctx.Err()) return err;
  std::unique_lock g(mu_);
  if (auto s = active_.find(sessionID); s != active_.end()) s->second.erase(groupID);
  return {};
}

base::Error InMemoryConversationStore::Close() { return {}; }

base::Error InMemoryConversationStore::TombstoneGroup(const base::Context& ctx, const std::string& sessionID,
                                                      const std::string& groupID) {
  if (auto err = ctx.Err()) return err;
  if (groupID.empty()) return {};
  std::unique_lock g(mu_);
  tombstones_[sessionID].insert(groupID);
  return {};
}

base::Result<std::vector<EventRecord>> InMemoryConversationStore::ReadContinuation(
    const base::Context& ctx, const std::string& sessionID) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  std::shared_lock g(mu_);
  std::vector<EventRecord> out;
  auto s = groups_.find(sessionID);
  if (s == groups_.end()) return out;
  const auto t = tombstones_.find(sessionID);
  for (const auto& [id, records] : s->second) {
    for (const auto& r : records) {
      // A record counts by its own group id: a tombstone hides what was written under it.
      if (t != tombstones_.end() && t->second.contains(r.GroupID)) continue;
      out.push_back(r);
    }
  }
  return out;
}

base::Result<EventPage> InMemoryConversationStore::ReadEventPage(const base::Context& ctx,
                                                                 const std::string& sessionID,
                                                                 const EventPageQuery& q) {
  auto all = ReadContinuation(ctx, sessionID);
  if (!all) return std::unexpected(all.error());
  std::vector<EventRecord> shown = withoutHiddenSystemInjectRecords(std::move(*all));
  const int64_t n = static_cast<int64_t>(shown.size());
  auto [begin, end] = pageBounds(q.Offset, q.LegacyLimit, n);
  EventPage page;
  page.Items.assign(std::make_move_iterator(shown.begin() + begin), std::make_move_iterator(shown.begin() + end));
  page.Total = n;
  page.HasMore = end < n;
  return page;
}

base::Result<MessagePage> InMemoryConversationStore::ReadMessages(const base::Context& ctx,
                                                                  const std::string& sessionID,
                                                                  const MessageQuery& q) {
  auto all = ReadContinuation(ctx, sessionID);
  if (!all) return std::unexpected(all.error());
  return pageMessages(aggregateMessages(*all), q);
}

base::Error InMemoryConversationStore::SetSessionTitle(const base::Context& ctx, const std::string& sessionID,
                                                       const std::string& title) {
  if (auto err = ctx.Err()) return err;
  std::unique_lock g(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return base::Errorf("%w: %s", ErrSessionNotFound, sessionID);
  it->second.Title = title;
  return {};
}

base::Error InMemoryConversationStore::RecordTokenUsage(const base::Context& ctx, const std::string& sessionID,
                                                        const TokenUsageRecord& usage) {
  if (auto err = ctx.Err()) return err;
  std::unique_lock g(mu_);
  if (!sessions_.contains(sessionID)) return base::Errorf("%w: %s", ErrSessionNotFound, sessionID);
  usage_[sessionID].push_back(usage);
  return {};
}

std::vector<TokenUsageRecord> InMemoryConversationStore::TokenUsage(const std::string& sessionID) const {
  std::shared_lock g(mu_);
  auto it = usage_.find(sessionID);
  return it == usage_.end() ? std::vector<TokenUsageRecord>{} : it->second;
}

bool InMemoryConversationStore::GroupOpen(const std::string& sessionID, const std::string& groupID) const {
  std::shared_lock g(mu_);
  auto it = active_.find(sessionID);
  return it != active_.end() && it->second.contains(groupID);
}

}  // namespace quillo::core::store
