// The lifecycle of a run's event group on the run engine's side: the group opened, filled,
// committed or aborted through the session registry, a complete group written at once, and the
// authoritative run id resolved through the credits service, storing the refused turn when the
// account's credits are exhausted.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/runapi/run_api.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/sessions/run_event.h"
#include "quillo/core/store/store.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::runs {

using runapi::DecodeTurn;
using runapi::Turn;
using runapi::TurnPtr;

// CreateRunRequest and CreateRunResponse are the credits service's create-run call.
using serverapi::CreateRunRequest;
using serverapi::CreateRunResponse;
// CreditsClient is the credits service's create-run call (the backend API client).
class CreditsClient {
 public:
  virtual ~CreditsClient() = default;
  virtual base::Result<CreateRunResponse> CreateRun(const base::Context& ctx, const CreateRunRequest& req) = 0;
};

// ServerAPICredits is the backend API client as credits client.
std::shared_ptr<CreditsClient> ServerAPICredits(std::shared_ptr<serverapi::Client> client);

// CreditsBillingRunFactory bills runs through a credits client; each call is bounded by 30 s.
class CreditsBillingRunFactory final : public runapi::BillingRunFactory {
 public:
  explicit CreditsBillingRunFactory(std::shared_ptr<CreditsClient> client, const base::Clock* clock = nullptr);
  base::Result<std::string> Create(const base::Context& ctx, const std::string& sessionID,
                                   const std::string& clientRequestID, const std::string& sessionClientType,
                                   const protocol::ModelRef& model, const std::string& agentInput) override;

 private:
  std::shared_ptr<CreditsClient> client_;
  const base::Clock& clock_;
};

// billingClientType: a known client type as it is, any other "quillo_perch" (with a warning).
std::string billingClientType(const base::Context& ctx, std::string_view sessionClientType);

// creditGroupID is the group id a credit error names, or why there is none ("missing_detail",
// "invalid_detail", "missing_group_id", "invalid_group_id").
struct CreditGroupID {
  std::string GroupID;
  std::string SkipReason;
};
CreditGroupID creditGroupIDFromError(const base::Error& err);

class RunLifecycle {
 public:
  using StoreOwner = std::function<std::shared_ptr<store::ConversationStore>()>;
  RunLifecycle(std::shared_ptr<sessions::RuntimeSessionRegistry> registry, StoreOwner storeOwner,
               const base::Clock* clock = nullptr);

  void SetBillingRunFactory(std::shared_ptr<runapi::BillingRunFactory> factory);
  std::shared_ptr<runapi::BillingRunFactory> BillingRunFactory() const;
  void SetConversationStoreOwner(StoreOwner owner);
  std::shared_ptr<store::ConversationStore> ConversationStore() const;

  // Without a store, begin, abort and a complete group succeed without effect; saves and commits
  // still normalise and count.
  base::Error BeginRunGroup(const base::Context& ctx, const std::string& sessionID, const std::string& groupID);
  base::Error AbortRunGroup(const base::Context& ctx, const std::string& sessionID, const std::string& groupID);
  base::Result<sessions::RunUIEvent> SaveRunEvent(const std::string& sessionID, const std::string& groupID,
                                                  const sessions::RunUIEvent& ev);
  base::Result<sessions::RunUIEvent> SaveRunEventAt(const std::string& sessionID, const std::string& groupID,
                                                    const sessions::RunUIEvent& ev, int64_t createTimeMillis);
  base::Result<sessions::RunUIEvent> CommitRunGroup(const std::string& sessionID, const std::string& groupID,
                                                    const sessions::RunUIEvent& terminal);
  // PersistRunGroup writes a complete group; after a failure past its begin the group is aborted.
  base::Error PersistRunGroup(const base::Context& ctx, const std::string& sessionID, const std::string& groupID,
                              const sessions::RunUIEvent* terminal, std::vector<sessions::RunUIEvent> events);
  // ResolveRunID asks the credits service for the run's id; clientRequestID is the id the run
  // manager drew. A credit error naming a group stores the refused turn; the error is returned.
  base::Result<std::string> ResolveRunID(const base::Context& ctx, const std::string& sessionID,
                                         const std::string& clientRequestID, const protocol::ModelRef& model,
                                         const TurnPtr& turn);
  base::Error PersistCreditInsufficientTurn(const base::Context& ctx, const std::string& sessionID,
                                            const std::string& groupID, const std::string& errorCode,
                                            const TurnPtr& turn);

 private:
  std::shared_ptr<sessions::RuntimeSessionRegistry> registry_;
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  StoreOwner storeOwner_;
  std::shared_ptr<runapi::BillingRunFactory> billing_;
};

}  // namespace quillo::core::runs
