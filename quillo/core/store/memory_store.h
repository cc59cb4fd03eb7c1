// InMemoryConversationStore keeps sessions and their history in process memory: the store the
// server uses before any account is bound. Nothing of it survives the process or reaches the
// backend. It offers GroupTombstoner, and none of the backend capabilities.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "quillo/core/idgen/idgen.h"
#include "quillo/core/store/store.h"

namespace quillo::core::store {

class InMemoryConversationStore : public ConversationStore, public GroupTombstoner {
 public:
  GroupTombstoner* Tombstoner() override { return this; }
  // ids mints the ids of new sessions (null: only named sessions can be started). clock: the
  // wall clock when null.
  explicit InMemoryConversationStore(std::shared_ptr<idgen::IDGenerator> ids = idgen::NewDefaultGenerator(),
                                     const base::Clock* clock = nullptr);

  base::Result<Session> StartSession(const base::Context& ctx, const StartSessionRequest& req) override;
  base::Result<Session> GetSession(const base::Context& ctx, const std::string& sessionID) override;
  base::Result<SessionPage> ListSessions(const base::Context& ctx, const SessionQuery& q) override;
  base::Result<RunPreparation> PrepareSessionForRun(const base::Context& ctx,
                                                    const std::string& sessionID) override;
  base::Error SetSessionPinned(const base::Context& ctx, const std::string& sessionID, bool pinned) override;
  base::Error DeleteSession(const base::Context& ctx, const std::string& sessionID) override;
  base::Error ReportRunning(const base::Context& ctx, const std::string& sessionID,
                            const std::string& groupID) override;

  base::Error AbortGroup(const base::Context& ctx, const std::string& sessionID,
                         const std::string& groupID) override;
  base::Error AppendEvent(const base::Context& ctx, const std::string& sessionID, const std::string& groupID,
                          const EventRecord& rec) override;
  base::Error BeginGroup(const base::Context& ctx, const std::string& sessionID,
                         const std::string& groupID) override;
  base::Error Close() override;
  base::Error CommitGroup(const base::Context& ctx, const std::string& sessionID, const std::string& groupID,
                          const EventRecord& final) override;

  base::Result<std::vector<EventRecord>> ReadContinuation(const base::Context& ctx,
                                                          const std::string& sessionID) override;
  base::Result<EventPage> ReadEventPage(const base::Context& ctx, const std::string& sessionID,
                                        const EventPageQuery& q) override;
  base::Result<MessagePage> ReadMessages(const base::Context& ctx, const std::string& sessionID,
                                         const MessageQuery& q) override;

  base::Error SetSessionTitle(const base::Context& ctx, const std::string& sessionID,
                              const std::string& title) override;
  base::Error RecordTokenUsage(const base::Context& ctx, const std::string& sessionID,
                               const TokenUsageRecord& usage) override;

  base::Error TombstoneGroup(const base::Context& ctx, const std::string& sessionID,
                             const std::string& groupID) override;

  // For tests and diagnostics.
  std::vector<TokenUsageRecord> TokenUsage(const std::string& sessionID) const;
  bool GroupOpen(const std::string& sessionID, const std::string& groupID) const;

 private:
  using groupMap = std::map<std::string, std::vector<EventRecord>>;  // by group id, as text

  base::Error appendLocked(const std::string& sessionID, const std::string& groupID, const EventRecord& rec,
                           const base::Context& ctx);

  std::shared_ptr<idgen::IDGenerator> idGen_;
  const base::Clock* clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, groupMap> groups_;  // committed
  std::map<std::string, groupMap> active_;  // open
  std::map<std::string, std::set<std::string>> tombstones_;
  std::map<std::string, std::vector<TokenUsageRecord>> usage_;
};

}  // namespace quillo::core::store
