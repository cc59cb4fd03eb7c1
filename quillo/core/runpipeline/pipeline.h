// The run event pipeline: how the items of a run's event queue reach the session's stored
// history, the live subscriptions and the clients, how a run's terminal outcome is resolved and
// how its end is delivered; plus the steer records the run methods ask for.
//
// Every store write goes through the engine's recorder (runs::RunRecorder), and an event is
// stored before it is sent. Entry for run start: after the run engine started a run, the run
// methods' path (NewRunPath) calls
//
//   pipeline->StartHandleForwarder(ctx, sessionID, runID, runInput, handle, started);
//
// which hands the forwarder to the run, which runs it on its own task (counted by
// WaitForwarders). The engine ends the run's events when its producer ends; the forwarder then
// resolves the outcome, stores the terminal group, delivers exactly one "run.end", sends
// "stream.end" and ends the subscriptions. The run context may carry a cancellation source
// (WithRunCancelSource).
//
// The server's assembly builds the pipeline and hands it to the request processor, whose close
// and account transitions cancel its subscriptions, wait for its forwarders and join its tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/skilldirective/skilldirective.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "adk/extagent/common/user_input.h"
#include "base/sync.h"
#include "quillo/core/dispatch/dispatch.h"
#include "quillo/core/idgen/idgen.h"
#include "quillo/core/methods/memory/account_memory.h"
#include "quillo/core/methods/runs/handlers.h"
#include "quillo/core/runapi/run_api.h"
#include "quillo/core/runs/metrics.h"
#include "quillo/core/runs/recorder.h"
#include "quillo/core/sessions/run_event.h"
#include "quillo/core/sessions/subscriptions.h"
#include "quillo/core/store/store.h"
#include "quillo/protocol/message.h"
#include "quillo/protocol/notifications.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace quillo::core::serverapi {
class Client;
}
namespace quillo::core::sessions {
class RuntimeSessionRegistry;
}

namespace quillo::core::runpipeline {

// A user's turn is the agent kit's one turn record.
using adk::extagent::common::DecodeTurn;
using adk::extagent::common::Turn;
using adk::extagent::common::TurnPtr;

using dispatch::logOperationFailure;

// RunUIEvent is one agent-UI event of a run as the pipeline carries it; its stored form has the
// same shape, its body carrying the run's ids.
using sessions::RunUIEvent;

// The records and context values a run shares with the engine are the run API's.
using runapi::ErrInvalidExpertPackage;
using runapi::ErrInvalidSteerID;
using runapi::ErrInvalidSteerInput;
using runapi::ErrRunAlreadyRunning;
using runapi::ErrRunIDMismatch;
using runapi::ErrRunNotActive;
using runapi::ErrRunNotSteerable;
using runapi::NewRunIDMismatchError;
using runapi::queuedRunInput;
using runapi::ReportModeFromContext;
using runapi::runCancelSourceFromContext;
using runapi::RunDWAccumulator;
using runapi::runDWAccumulatorFromContext;
using runapi::RunEvent;
using runapi::RunHandle;
using runapi::RunIDMismatchError;
using runapi::runSteerConsumption;
using runapi::SteerConsumedHandler;
using runapi::validateRequiredJSONObject;
using runapi::validateSteerInput;
using runapi::validateSteerTurn;
using runapi::validateTurnObject;
using runapi::WithRunCancelSource;
using runapi::WithRunCancelSourceLookup;
using runapi::WithRunReportMode;

// ---- terminal outcome
// The outcome records are the store's: the pipeline resolves them and a reporting store sends them.
using store::RunTerminalOutcome;
using store::TerminalErrorDetail;

// RunTerminal is the outcome kind handed to skill directives: the store's outcome as they see it.
using adk::extagent::skilldirective::RunTerminal;

bool cancellationDerivedErrorOnly(const base::Error& err);
// classifyRunError is the terminal reason of a failed run: "max_generation", "output_invalid",
// "network_error" (model network failures in the "direct" report mode), "llm_error" (other model
// failures) or "runtime_error".
std::string classifyRunError(const base::Error& err, std::string_view reportMode);
RunTerminalOutcome classifyRunTerminalOutcome(const base::Error& err, bool hasTerminalEvent,
                                              bool awaitingInteraction, bool forceStopped,
                                              const std::string& errorStack, std::string_view cancelReason,
                                              std::string_view reportMode);
// runTerminalOf is an outcome's kind for the skill directives: a failure the user cancelled is
// "interrupted".
RunTerminal runTerminalOf(const RunTerminalOutcome& outcome);
TerminalErrorDetail buildTerminalErrorDetail(const base::Error& err, const std::string& stack);
// terminalErrorChain: safe texts of the error and the errors it wraps, depth first, each error once,
// at most 16 entries of at most 1,024 bytes.
std::vector<std::string> terminalErrorChain(const base::Error& err);
// safeTerminalError: a model error's own message (trimmed, redacted), else the redacted text.
std::string safeTerminalError(const base::Error& err);
// truncateTerminal: at most limit bytes, cut at a character boundary, without a marker.
std::string truncateTerminal(std::string_view text, size_t limit);
bool shouldDiscardRunContext(const base::Error& err);

// openComponent is a component started and not yet ended.
struct openComponent {
  std::string id;
  std::string typ;
  std::string parentID;
  std::string payload;  // raw JSON; empty for none
};
std::vector<RunUIEvent> synthesizeInterruptedComponentEnds(const std::string& runID,
                                                           const std::vector<openComponent>& open);

// AnswerAccumulator collects the answer text of a run's c_text components.
class AnswerAccumulator {
 public:
  void Observe(const RunUIEvent& ev);
  std::string Text() const;

 private:
  std::vector<std::pair<std::string, std::string>> open_;  // component id, appended deltas
  std::vector<std::string> answers_;
};

// ---- event forms
using sessions::normalizeRunEvent;
using sessions::RunUIEventFrom;
using sessions::wireRunEventForClient;

// ---- neighbours

using store::SyncExecutionReporter;

struct GenerateRecommendationsRequest {
  std::string SessionID;
  std::string RunID;
  std::string UserQuery;
  std::string Answer;
  std::string OutputMode;
  std::string Language;
};
// RecommendationClient is the backend call for follow-up questions.
class RecommendationClient {
 public:
  virtual ~RecommendationClient() = default;
  virtual base::Result<std::vector<std::string>> GenerateRecommendations(
      const base::Context& ctx, const GenerateRecommendationsRequest& req) = 0;
};

// ErrRecommendationRequestTooLarge ("recommendation request exceeds limits"): a request the
// backend would refuse (query over 4000 runes, answer over 32000, or over 262144 encoded bytes);
// it is refused locally without a call.
extern const base::Error& ErrRecommendationRequestTooLarge;  // serverapi::ErrRecommendationLimits
// ServerAPIRecommendations asks the backend API client for the follow-up questions of a run:
// POST /api/public/v1/agent-runtime/chat/recommendations with the request's fields, answered
// {"code":0,"msg":"","data":["question", ...]}.
std::shared_ptr<RecommendationClient> ServerAPIRecommendations(
    std::shared_ptr<core::serverapi::Client> client);

class runForwarder;

// RunPipeline is the run event pipeline. Its tasks and forwarders keep it (and so its parts)
// alive until they have ended; it holds nothing of the request processor.
class RunPipeline : public std::enable_shared_from_this<RunPipeline> {
 public:
  // Parts are what the pipeline works with: the run engine's parts, the queue to the client, the
  // clock, ids and sessions.
  struct Parts {
    // Recorder is the run engine's recorder, whose hub holds the live subscriptions.
    std::shared_ptr<runs::RunRecorder> Recorder;
    // Recommend asks for follow-up questions; null: none.
    std::shared_ptr<RecommendationClient> Recommend;
    // Runs is the run engine, which holds a run's queued steer inputs; null: no engine.
    std::shared_ptr<runapi::RunEngine> Runs;
    // Sessions are the runtime sessions (a run's language, a memory import); never null.
    std::shared_ptr<sessions::RuntimeSessionRegistry> Sessions;
    // IDs mints the message ids of what the pipeline sends; never null.
    std::shared_ptr<idgen::IDGenerator> IDs;
    // Outgoing is the queue to the client the runs' notifications go to.
    base::Chan<protocol::JSONRPCMessage> Outgoing;
    // Clock times the runs and stamps what is sent; null is the real clock.
    const base::Clock* Clock = nullptr;
    // Metrics counts each run's end; never null.
    std::shared_ptr<runs::RunMetrics> Metrics;
    // Memory is handed the memory imports that completed; never null.
    std::shared_ptr<methods::memory::AccountMemory> Memory;
    // Lifetime is the context the pipeline's own tasks (the runs' terminal reports and running
    // heartbeats) run under; they end with it or at CloseTasks.
    base::Context Lifetime;
  };
  explicit RunPipeline(Parts parts);

  // Recorder is where every event of a run is stored; a store that also reports run outcomes
  // (SyncExecutionReporter) gets each run's outcome.
  runs::RunRecorder& Recorder() { return *recorder_; }
  sessions::SubscriptionManager& Subscriptions();

  // StartHandleForwarder hands the forwarder to a started run's handle (counted as a forwarder):
  // the run runs it on its own task, reading the run's events there, and finishes the run once
  // the forwarder has returned. started runs first, inside the consumer, with the run's context.
  // A handle that cannot be consumed is logged and recorded as a forwarding error.
  // ctx gives the forwarder's failure logs their values.
  void StartHandleForwarder(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                            const TurnPtr& runInput, std::shared_ptr<RunHandle> handle,
                            std::function<void(const base::Context& runCtx)> started);
  // forwardEvents is the forwarder itself, on the calling task; returns the forwarding error.
  base::Error forwardEvents(const base::Context& runCtx, const std::string& sessionID,
                            const std::string& runID, const TurnPtr& runInput, runapi::RunEventSource& events);
  // WaitForwarders waits until no forwarder or terminal report task is left, or ctx ends.
  base::Error WaitForwarders(const base::Context& ctx);
  // CloseTasks cancels and joins the pipeline's own tasks; none starts afterwards.
  void CloseTasks();
  // ForwardErr is every failure recorded by recordForwardError, joined.
  base::Error ForwardErr() const;
  void recordForwardError(const base::Error& err);

  // ---- persistence and notification
  // persistAndNotify stores the event, then sends it to the clients.
  base::Error persistAndNotify(const base::Context& ctx, const std::string& sessionID, const std::string& runID, const RunUIEvent& ev);
  void publishSubscriptionEvent(const std::string& sessionID, const std::string& runID, const RunUIEvent& ev);

  // ---- notifications
  base::Error sendRunEventNotification(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                       const RunUIEvent& ev);
  base::Error sendRunEventNotificationAt(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                         const RunUIEvent& ev, int64_t createTime);
  void sendStreamEnvelope(const base::Context& ctx, const std::string& sessionID, const std::string& runID, std::string_view method);
  void sendRunEventErrorWithHint(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                 const base::Error& err, bool noCharge);
  bool reportTerminalForErrorHint(const base::Context& ctx, const std::string& sessionID,
                                  const std::string& runID, const RunTerminalOutcome& outcome);
  void reportTerminalAsync(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                           const RunTerminalOutcome& outcome);
  // ReportMemoryImportRefusal tells the backend that a memory-import run refused for want of
  // credits ended, when the refusal names the run's group (the run methods' ReportStartFailure).
  void ReportMemoryImportRefusal(const base::Context& ctx, const sessions::Session* session,
                                 const base::Error& err);

  // ---- token usage
  base::Error persistTokenUsageHistory(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                       const std::string& report);
  base::Error sendTokenUsageNotification(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                         const std::string& report);
  base::Error trySendTokenUsageNotification(const std::string& sessionID, const std::string& runID,
                                            const std::string& report);

  // ---- steering records
  base::Error consumeSteer(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                           const std::string& steerID);
  // persistFailedSteerWithRecovery stores and sends a steer's failure, timed after `after` when set.
  base::Error persistFailedSteerWithRecovery(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                             bool retryAsNewRun, const std::string& steerID, int64_t after = 0);
  base::Error persistFailedSteers(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                  const std::vector<queuedRunInput>& steers, bool retryAsNewRun, int64_t after = 0);

  // ---- recommendations and run end
  base::Error appendRecommendations(const base::Context& runCtx, const std::string& sessionID,
                                    const std::string& runID, const std::string& answer,
                                    const TurnPtr& runInput);
  base::Error deliverRunEnd(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                            const std::vector<std::optional<RunUIEvent>>& delivery);

  runs::RunMetrics& Metrics() { return *metrics_; }
  const std::shared_ptr<runapi::RunEngine>& Runs() const { return runs_; }
  sessions::RuntimeSessionRegistry& Sessions() const { return *sessions_; }
  const base::Clock& Clock() const { return clock_ ? *clock_ : base::RealClock(); }
  methods::memory::AccountMemory& Memory() { return *memory_; }
  base::TaskGroup& Tasks() { return tasks_; }
  // SkillDirectives are the component types skills may open; the forwarder ends them itself.
  const adk::extagent::skilldirective::Registry* SkillDirectives() const { return skillDirectives_.get(); }
  std::shared_ptr<RecommendationClient> recommendationClient() const;
  std::shared_ptr<store::ConversationStore> store() const;
  int64_t nowMillis() const;
  std::string newMessageID();
  std::string newV7();

 private:
  friend class runForwarder;
  void enqueue(const base::Context& ctx, protocol::JSONRPCMessage msg);

  const std::shared_ptr<runs::RunRecorder> recorder_;
  const std::shared_ptr<RecommendationClient> recommend_;
  const std::shared_ptr<runapi::RunEngine> runs_;
  const std::shared_ptr<sessions::RuntimeSessionRegistry> sessions_;
  const std::shared_ptr<idgen::IDGenerator> ids_;
  base::Chan<protocol::JSONRPCMessage> outgoing_;
  const base::Clock* const clock_;
  const std::shared_ptr<runs::RunMetrics> metrics_;
  const std::shared_ptr<methods::memory::AccountMemory> memory_;
  const std::shared_ptr<const adk::extagent::skilldirective::Registry> skillDirectives_;

  base::WaitGroup forwarders_;  // forwarder and terminal report tasks

  mutable std::mutex forwardErrMu_;
  base::Error forwardErr_;

  // Declared last, so closed first: every task has ended before the members they use go.
  base::TaskGroup tasks_;
};

// NewRunPath is the path the run methods hand a started run to: its group opened and aborted, its
// records stored and sent, its handle given the pipeline's forwarder and a running heartbeat to
// the backend beside it.
std::shared_ptr<methods::runs::RunPath> NewRunPath(std::shared_ptr<RunPipeline> pipeline);

// runEndTerminalCreateTime: the create time of the first run.end in the list, 0 for none.
int64_t runEndTerminalCreateTime(const std::vector<std::optional<RunUIEvent>>& events);

// dwOutcome is a run's data-warehouse outcome: status (the execution status; "failed" or
// "pending" when unresolved), whole milliseconds since start (0 when start is unset) and the
// failure reason (the detail's kind, else its type, else the kind of the run error).
struct DWOutcome {
  std::string Status;
  int64_t DurationMillis = 0;
  std::string FailureReason;
};
DWOutcome dwOutcome(const std::string& status, const std::optional<TerminalErrorDetail>& detail,
                    const base::Error& runErr, std::optional<base::Time> start, base::Time now);

}  // namespace quillo::core::runpipeline
