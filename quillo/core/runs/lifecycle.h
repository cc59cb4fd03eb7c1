// The billing of a new run on the run engine's side: the authoritative run id resolved through the
// credits service, storing the refused turn when the account's credits are exhausted.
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
#include "quillo/core/runs/recorder.h"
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

// RunLifecycle is a runner's side of starting a run: billing it with the credits service under its
// authoritative run id, and storing the refused turn (through the recorder) when the account's
// credits are exhausted.
class RunLifecycle {
 public:
  explicit RunLifecycle(std::shared_ptr<RunRecorder> recorder);

  // Recorder is where the runs' stored history is written.
  const std::shared_ptr<RunRecorder>& Recorder() const { return recorder_; }
  void SetBillingRunFactory(std::shared_ptr<runapi::BillingRunFactory> factory);
  std::shared_ptr<runapi::BillingRunFactory> BillingRunFactory() const;

  // ResolveRunID asks the credits service for the run's id; clientRequestID is the id the run
  // manager drew. A credit error naming a group stores the refused turn; the error is returned.
  base::Result<std::string> ResolveRunID(const base::Context& ctx, const std::string& sessionID,
                                         const std::string& clientRequestID, const protocol::ModelRef& model,
                                         const TurnPtr& turn);
  base::Error PersistCreditInsufficientTurn(const base::Context& ctx, const std::string& sessionID,
                                            const std::string& groupID, const std::string& errorCode,
                                            const TurnPtr& turn);

 private:
  const std::shared_ptr<RunRecorder> recorder_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<runapi::BillingRunFactory> billing_;  // guarded by mu_
};

}  // namespace quillo::core::runs
