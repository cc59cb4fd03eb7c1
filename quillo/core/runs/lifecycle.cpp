// A run's event group on the run engine's side, and the billing of a new run.
#include "quillo/core/runs/lifecycle.h"

#include <mutex>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/runapi/run_api.h"
#include "quillo/internal/entry_point/entry_point.h"
#include "quillo/internal/errors/errors.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runs {

namespace {

namespace logs = rer_over::pkg::logs;
namespace dlog = rer_over::pkg::diagnosticlog;

constexpr auto createRunTimeout = std::chrono::seconds(30);

const base::Error errPersistenceUnavailable = base::New("session persistence is unavailable");

std::string lowerASCIIText(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isCreditResult(std::string_view result) {
  return result == "CreditInsufficient" || result == "TeamCreditInsufficient";
}

}  // namespace

// ---- billing

namespace {
class serverAPICredits final : public CreditsClient {
 public:
  explicit serverAPICredits(std::shared_ptr<serverapi::Client> c) : client_(std::move(c)) {}
  base::Result<CreateRunResponse> CreateRun(const base::Context& ctx, const CreateRunRequest& req) override {
    return client_->CreateRun(ctx, req);
  }

 private:
  std::shared_ptr<serverapi::Client> client_;
};
}  // namespace

std::shared_ptr<CreditsClient> ServerAPICredits(std::shared_ptr<serverapi::Client> client) {
  return client ? std::make_shared<serverAPICredits>(std::move(client)) : nullptr;
}

CreditsBillingRunFactory::CreditsBillingRunFactory(std::shared_ptr<CreditsClient> client, const base::Clock* clock)
    : client_(std::move(client)), clock_(clock ? *clock : base::RealClock()) {}

std::string billingClientType(const base::Context& ctx, std::string_view sessionClientType) {
  if (quillo::internal::entry_point::IsValid(sessionClientType)) return std::string(sessionClientType);
  logs::WithContext(ctx)
      ->WithFields({"operation", std::string("credit_run.create"), "session_client_type",
                    dlog::truncate(sessionClientType, 128), "fallback_client_type", std::string("quillo_perch")})
      ->Warn(std::string("unsupported billing client type"));
  return "quillo_perch";
}

base::Result<std::string> CreditsBillingRunFactory::Create(const base::Context& ctx, const std::string& sessionID,
                                                           const std::string& clientRequestID,
                                                           const std::string& sessionClientType,
                                                           const protocol::ModelRef& model,
                                                           const std::string& agentInput) {
  if (!client_) return std::unexpected(base::New("credit run coordinator is required"));
  const std::string provider = lowerASCIIText(base::TrimSpace(model.Provider));
  const std::string modelID(base::TrimSpace(model.ModelName));
  if (provider.empty() || modelID.empty())
    return std::unexpected(base::New("billing model provider and model ID are required"));
  const std::string clientType = billingClientType(ctx, sessionClientType);
  logs::WithContext(ctx)
      ->WithFields({"operation", std::string("credit_run.create"), "stage", std::string("request"), "session_id",
                    dlog::truncate(sessionID, 128), "client_request_id", dlog::truncate(clientRequestID, 128),
                    "session_client_type", dlog::truncate(sessionClientType, 128), "client_type", clientType})
      ->Debug(std::string("creating credit run"));
  auto [callCtx, cancel] = base::WithTimeout(ctx, createRunTimeout, clock_);
  auto got = client_->CreateRun(callCtx, CreateRunRequest{.ClientRequestID = clientRequestID,
                                                          .SessionID = sessionID,
                                                          .ModelProvider = provider,
                                                          .ModelID = modelID,
                                                          .AgentInput = agentInput,
                                                          .TaskName = "",
                                                          .ClientType = clientType});
  cancel();
  if (!got) {
    logs::WithContext(ctx)
        ->WithFields({"operation", std::string("credit_run.create"), "stage", std::string("response"), "session_id",
                      dlog::truncate(sessionID, 128), "client_request_id", dlog::truncate(clientRequestID, 128),
                      "client_type", clientType, "error_kind", dlog::ErrorKind(got.error())})
        ->Debug(std::string("credit run creation failed"));
    return std::unexpected(base::Errorf("create billing run: %w", got.error()));
  }
  if (base::TrimSpace(got->RunID).empty())
    return std::unexpected(base::New("create billing run returned an empty run ID"));
  logs::WithContext(ctx)
      ->WithFields({"operation", std::string("credit_run.create"), "stage", std::string("response"), "session_id",
                    dlog::truncate(sessionID, 128), "client_request_id", dlog::truncate(clientRequestID, 128),
                    "run_id", dlog::truncate(got->RunID, 128), "client_type", clientType})
      ->Debug(std::string("credit run created"));
  return got->RunID;
}

CreditGroupID creditGroupIDFromError(const base::Error& err) {
  const auto data = quillo::internal::errors::BusinessErrorDataFor(err);
  const std::string_view detail = base::TrimSpace(data.Detail);
  if (detail.empty() || detail == "null") return {"", "missing_detail"};
  if (base::json::Valid(detail) || base::json::KindName(detail) != "object") return {"", "invalid_detail"};
  auto members = base::json::Members(detail);
  if (!members) return {"", "invalid_detail"};
  std::string groupID;
  for (const auto& m : *members) {
    if (m.key != "group_id") continue;
    if (base::json::KindName(m.value) != "string") return {"", "invalid_detail"};
    groupID = base::json::Unquote(m.value).value_or("");
  }
  if (groupID.empty()) return {"", "missing_group_id"};
  if (!runapi::isPositiveDecimalInt64(groupID)) return {"", "invalid_group_id"};
  return {groupID, ""};
}

// ---- lifecycle

RunLifecycle::RunLifecycle(std::shared_ptr<RunRecorder> recorder) : recorder_(std::move(recorder)) {}

void RunLifecycle::SetBillingRunFactory(std::shared_ptr<runapi::BillingRunFactory> factory) {
  std::unique_lock g(mu_);
  billing_ = std::move(factory);
}
std::shared_ptr<runapi::BillingRunFactory> RunLifecycle::BillingRunFactory() const {
  std::shared_lock g(mu_);
  return billing_;
}

base::Result<std::string> RunLifecycle::ResolveRunID(const base::Context& ctx, const std::string& sessionID,
                                                     const std::string& clientRequestID,
                                                     const protocol::ModelRef& model, const TurnPtr& turn) {
  auto billing = BillingRunFactory();
  if (!billing) return std::unexpected(base::New("credit run coordinator is required"));
  const auto& registry = recorder_->Sessions();
  if (!registry) return std::unexpected(base::New("session registry is unavailable"));
  auto session = registry->Get(sessionID);
  if (!session) return std::unexpected(base::Errorf("load billing session: %w", session.error()));
  std::string clientType;
  {
    std::shared_lock g((*session)->mu);
    clientType = (*session)->ClientType;
  }
  auto created = billing->Create(ctx, sessionID, clientRequestID, clientType, model, turn ? turn->JSON : "");
  if (created) return created;
  const auto data = quillo::internal::errors::BusinessErrorDataFor(created.error());
  if (isCreditResult(data.Result)) {
    CreditGroupID group = creditGroupIDFromError(created.error());
    if (!group.GroupID.empty()) {
      if (auto err = PersistCreditInsufficientTurn(ctx, sessionID, group.GroupID, data.Result, turn))
        logs::Errorf("[credit] persist insufficient-credit turn failed: %v", err);
    } else {
      logs::WithContext(ctx)
          ->WithFields({"operation", std::string("credit_group_id.resolve"), "session_id", dlog::truncate(sessionID, 128),
                        "client_request_id", dlog::truncate(clientRequestID, 128), "result", data.Result,
                        "skip_reason", group.SkipReason})
          ->Warn(std::string("skip insufficient-credit history without a server group ID"));
    }
  }
  return created;
}

base::Error RunLifecycle::PersistCreditInsufficientTurn(const base::Context& ctx, const std::string& sessionID,
                                                        const std::string& groupID, const std::string& errorCode,
                                                        const TurnPtr& turn) {
  const auto& registry = recorder_->Sessions();
  if (!registry) return errPersistenceUnavailable;
  if (!runapi::isPositiveDecimalInt64(groupID))
    return base::Errorf("invalid credit-insufficient group ID %q", groupID);
  if (!recorder_->ConversationStore()) return base::New("conversation store is unavailable");
  auto session = registry->Get(sessionID);
  if (!session) return base::Errorf("load session: %w", session.error());
  std::string clientType, agent;
  {
    std::shared_lock g((*session)->mu);
    clientType = (*session)->ClientType;
    agent = (*session)->Agent;
  }
  auto input = sessions::newSmartDeskUserInput(turn ? turn->JSON : "", runapi::UserInputRequestIDFromContext(ctx), clientType,
                                               agent);
  if (!input) return base::Errorf("normalize user input: %w", input.error());
  std::string stop = R"({"id":)" + base::json::Quote(groupID) + R"(,"group_id":)" + base::json::Quote(groupID) +
                     R"(,"reason":"credit_insufficient","error_code":)" + base::json::Quote(errorCode) + "}";
  sessions::RunUIEvent terminal("force.stop", std::move(stop));
  return recorder_->PersistRunGroup(base::WithoutCancel(ctx), sessionID, groupID, &terminal,
                                    {sessions::RunUIEvent("user.input", std::move(*input))});
}

}  // namespace quillo::core::runs
