#include "quillo/server/phase_sessions.h"

#include "adk/runtime/desktop/glue.h"

#include <chrono>
#include <mutex>

#include "base/fmt.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/sync.h"
#include "quillo/core/runapi/run_api.h"
#include "quillo/core/runs/manager.h"
#include "quillo/core/runs/recorder.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/sessions/session.h"
#include "quillo/core/store/store.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::server {

namespace {

namespace logs = rer_over::pkg::logs;
namespace diag = quillo::internal::diagnosticlog;
namespace pipeline = memory::pipeline;
using core::runapi::RunEvent;
using core::sessions::RunUIEvent;

// A phase run's queue holds this many events before the copy waits for its reader.
constexpr size_t kPhaseQueueSize = 128;
// Taking back a phase run's group is bounded, also once the caller was cancelled.
constexpr base::Duration kGroupAbortLimit = std::chrono::seconds(5);

bool phaseAgent(std::string_view id) { return id == pipeline::Phase1AgentID || id == pipeline::Phase2AgentID; }

// phaseEnvironment is the stored environment of a phase session.
struct phaseEnvironment {
  std::string DeviceID;
  std::string WorkSpaceDir;
  static constexpr std::string_view kRecordName = "phaseEnvironment";
  static constexpr std::string_view kRecordPackage = "server";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("device_id", s.DeviceID, base::record::OmitEmpty);
    v("work_space_dir", s.WorkSpaceDir, base::record::OmitEmpty);
  }
};

// phaseInput is a phase run's user input: the prompt, and the phase the session's agent runs.
struct phaseInput {
  std::string Text;
  std::string MemoryPhase;
  static constexpr std::string_view kRecordName = "phaseInput";
  static constexpr std::string_view kRecordPackage = "server";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("text", s.Text);
    v("memory_phase", s.MemoryPhase, base::record::OmitEmpty);
  }
};

bool terminalEvent(const RunUIEvent& ev) { return ev.Type == "run.end" || ev.Type == "force.stop"; }

class phaseSessionStarter final : public pipeline::PhaseSessionStarter {
 public:
  explicit phaseSessionStarter(PhaseSessionDeps deps)
      : deps_(std::move(deps)),
        recorder_(deps_.Recorder ? deps_.Recorder
                                 : std::make_shared<core::runs::RunRecorder>(deps_.Sessions, deps_.Store,
                                                                             nullptr, deps_.Lifetime)),
        tasks_(deps_.Lifetime) {}
  ~phaseSessionStarter() override { tasks_.Close(); }

  base::Result<std::string> StartPhaseSession(const base::Context& ctx, const std::string& agentID) override {
    if (!phaseAgent(agentID)) {
      return std::unexpected(base::Errorf("phase session: %q is not a session-memory phase agent", agentID));
    }
    if (!configured()) return std::unexpected(base::New("phase session starter is not configured"));
    auto st = deps_.Store();
    if (!st) return std::unexpected(base::New("phase session: conversation store is unavailable"));
    const std::string deviceID = deps_.DeviceID ? deps_.DeviceID() : "";
    auto env = base::record::Marshal(phaseEnvironment{.DeviceID = deviceID, .WorkSpaceDir = deps_.WorkspaceRoot});
    if (!env) return std::unexpected(base::Errorf("phase session: encode environment: %w", env.error()));
    auto stored = st->StartSession(ctx, core::store::StartSessionRequest{.SessionID = "",
                                                                         .SessionType = std::string(PhaseSessionType),
                                                                         .ProjectID = "",
                                                                         .AgentID = "",
                                                                         .BuiltinAgentID = agentID,
                                                                         .FromSessionID = "",
                                                                         .Environment = {*env}});
    if (!stored) return std::unexpected(base::Errorf("phase session: start: %w", stored.error()));
    core::sessions::SessionStartRequest req;
    req.SessionID = stored->ID;
    req.SessionType = std::string(PhaseSessionType);
    req.WorkspaceDir = deps_.WorkspaceRoot;
    req.BuiltinAgentID = agentID;
    auto rt = deps_.Sessions->BindRuntimeSession(&*stored, req);
    if (!rt) return std::unexpected(base::Errorf("phase session: bind: %w", rt.error()));
    core::sessions::SessionRunConfig cfg;
    cfg.WorkSpaceDir = deps_.WorkspaceRoot;
    cfg.MemoryBasePath = deps_.WorkspaceRoot;
    cfg.MemoryDeviceID = deviceID;
    cfg.AgentProfile = core::sessions::SessionAgentProfile{.BuiltinAgentID = agentID};
    // The built-in agent's own profile, when it has one, names the session's agent.
    if (auto known = adk::runtime::desktop::LookupWellKnownAgent(agentID)) {
      cfg.AgentProfile = core::sessions::SessionAgentProfile{.AgentID = known->AgentID,
                                                             .Name = known->Name,
                                                             .Title = known->Title,
                                                             .Description = known->Description,
                                                             .Instructions = known->Instructions,
                                                             .BuiltinAgentID = known->BuiltinAgentID};
      cfg.DisableTimerTool = known->DisableTimerTool;
    }
    if (auto err = deps_.Sessions->ApplyRunConfig(stored->ID, std::move(cfg))) {
      deps_.Sessions->EvictRuntimeSession(stored->ID);
      return std::unexpected(base::Errorf("phase session: configure: %w", err));
    }
    return stored->ID;
  }

  pipeline::PhaseRunStart StartPhaseRun(const base::Context& ctx, const std::string& sessionID,
                                        const std::string& prompt) override {
    if (!configured()) return {.Err = base::New("phase session starter is not configured")};
    auto session = deps_.Sessions->Get(sessionID);
    if (!session) return {.Err = base::Errorf("phase run: session: %w", session.error())};
    phaseInput in{.Text = prompt, .MemoryPhase = ""};
    if (auto profile = (*session)->CurrentRunConfig().AgentProfile; profile && phaseAgent(profile->BuiltinAgentID)) {
      in.MemoryPhase = profile->BuiltinAgentID;
    }
    auto encoded = base::record::Marshal(in);
    if (!encoded) return {.Err = base::Errorf("phase run: encode prompt: %w", encoded.error())};
    auto turn = core::runapi::DecodeTurn(*encoded);
    if (!turn) return {.Err = base::Errorf("phase run: encode prompt: %w", turn.error())};

    auto engine = deps_.Engine();
    if (!engine) return {.Err = base::Errorf("phase run: start: %w", core::runapi::ErrNoRunStarter)};
    // The run's group is opened before its agent writes to it, as for a client's run.
    auto opened = [recorder = recorder_, sessionID, ctx](const std::string& runID) {
      return recorder->BeginRunGroup(base::WithoutCancel(ctx), sessionID, runID);
    };
    auto started =
        engine->StartWithModelRegistrationAsync(ctx, *session, *turn, core::runs::DefaultModelRef(), opened);
    if (started.Err || !started.Handle) {
      base::Error err = started.Err ? started.Err : base::New("no run handle");
      if (!started.RunID.empty()) abortGroup(ctx, sessionID, started.RunID);
      return {.RunID = started.RunID, .Err = base::Errorf("phase run: start: %w", err)};
    }
    base::Chan<pipeline::PhaseEvent> queue(kPhaseQueueSize);
    const std::string runID = started.RunID;
    auto handle = started.Handle;
    const bool going = tasks_.Go([this, ctx, sessionID, runID, handle, queue](const base::Context& stop) {
      forward(ctx, stop, sessionID, runID, handle, queue);
    });
    if (!going) {
      // The pipeline is going away: the dropped handle ends the run.
      queue.Close();
      return {.RunID = runID, .Err = base::New("phase run: start: phase sessions are closed")};
    }
    return {.RunID = runID, .Events = queue, .Err = {}};
  }

  base::Error ClosePhaseSession(const base::Context& ctx, const std::string& sessionID) override {
    if (base::TrimSpace(sessionID).empty()) return {};
    if (!configured()) return base::New("phase session starter is not configured");
    if (auto engine = deps_.Engine()) {
      if (base::Error err = engine->InterruptAndWait(ctx, sessionID)) {
        return base::Errorf("phase session: wait for run: %w", err);
      }
    }
    deps_.Sessions->EvictRuntimeSession(sessionID);
    return {};
  }

 private:
  bool configured() const { return deps_.Sessions && deps_.Store && deps_.Engine; }

  void abortGroup(const base::Context& ctx, const std::string& sessionID, const std::string& runID) {
    auto [actx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kGroupAbortLimit);
    base::Error err = recorder_->AbortRunGroup(actx, sessionID, runID);
    cancel();
    if (err) warn(ctx, sessionID, runID, "abort_group", err);
  }

  static void warn(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                   std::string_view stage, const base::Error& err) {
    logs::WithContext(ctx)
        ->WithFields({"component", "memory", "operation", "phase_session", "stage", std::string(stage),
                      "phase_session_id", diag::SafeValue(sessionID), "phase_run_id", diag::SafeValue(runID)})
        ->WithError(err)
        ->Warn("memory phase session store failed");
  }

  // forward copies the run's events to the phase queue, and keeps them in the session's group,
  // until the run's events end, the caller's context ends or the starter goes; the queue is
  // closed then. The run is finished once the copy returns.
  void forward(const base::Context& ctx, const base::Context& stop, const std::string& sessionID,
               const std::string& runID, const std::shared_ptr<core::runapi::RunHandle>& handle,
               base::Chan<pipeline::PhaseEvent> queue) {
    auto [copyCtx, cancel] = base::WithCancel(ctx);
    base::Subscription stopped = base::AfterFunc(stop, cancel);
    bool committed = false;
    base::Error err = core::runapi::ConsumeRun(handle, [&](const base::Context& runCtx,
                                                           core::runapi::RunEventSource& events) {
      // The copy gives up with the caller: the run ends as interrupted then.
      events.StopWaitingOn(copyCtx);
      // A reader that stopped reading holds an interrupted run no longer than its end.
      auto [sendCtx, sendCancel] = base::WithCancel(copyCtx);
      base::Subscription ended = base::AfterFunc(runCtx, sendCancel);
      struct release {
        base::CancelFunc& cancel;
        ~release() { cancel(); }
      } releaseSend{sendCancel};
      for (;;) {
        auto item = events.Next();
        if (!item) return base::Error{};
        RunEvent& ev = *item;
        if (ev.steerConsumption) {
          auto& sc = *ev.steerConsumption;
          base::Error answer = sc.handler ? sc.handler(sc.consumedRunID, sc.input) : base::Error{};
          if (sc.accepted) (void)sc.accepted->TrySend(answer);
          continue;
        }
        if (ev.TokenUsage) {
          if (ev.TokenUsageAccepted) (void)ev.TokenUsageAccepted->TrySend(base::Error{});
          continue;
        }
        pipeline::PhaseEvent out;
        if (ev.Error) {
          out.Error = ev.Error;
        } else if (ev.Event && !ev.Event->Empty()) {
          if (terminalEvent(*ev.Event)) {
            auto stored = recorder_->CommitRunGroup(base::WithoutCancel(ctx), sessionID, runID, *ev.Event);
            if (stored) committed = true;
            else warn(ctx, sessionID, runID, "commit_group", stored.error());
          } else if (auto stored = recorder_->SaveRunEvent(base::WithoutCancel(ctx), sessionID, runID, *ev.Event); !stored) {
            warn(ctx, sessionID, runID, "save_event", stored.error());
          }
          out.Event = std::make_shared<RunUIEvent>(*ev.Event);
        } else {
          continue;
        }
        if (queue.Send(sendCtx, std::move(out))) return base::Error{};
      }
    });
    stopped.Cancel();
    cancel();
    if (err) warn(ctx, sessionID, runID, "forward", err);
    if (!committed) abortGroup(ctx, sessionID, runID);
    queue.Close();
  }

  PhaseSessionDeps deps_;
  std::shared_ptr<core::runs::RunRecorder> recorder_;  // where the phase runs' history is written
  base::TaskGroup tasks_;  // the forwarding tasks; declared last, so joined first
};

}  // namespace

std::unique_ptr<memory::pipeline::PhaseSessionStarter> NewPhaseSessionStarter(PhaseSessionDeps deps) {
  return std::make_unique<phaseSessionStarter>(std::move(deps));
}

}  // namespace quillo::server
