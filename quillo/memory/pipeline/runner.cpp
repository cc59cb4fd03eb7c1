#include "quillo/memory/pipeline/runner.h"

#include <chrono>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/memory/phase1/fold.h"
#include "quillo/memory/store.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::memory::pipeline {

namespace {

namespace logs = rer_over::pkg::logs;
namespace diag = quillo::internal::diagnosticlog;

// A phase session is closed within this bound, also after the caller was cancelled.
constexpr base::Duration kCloseTimeout = std::chrono::seconds(5);

// phaseComponentEnd is what a run's component end tells the collector.
struct phaseComponentEnd {
  std::string Type;
  std::string FullContent;
  static constexpr std::string_view kRecordName = "phaseComponentEnd";
  static constexpr std::string_view kRecordPackage = "pipeline";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("full_content", s.FullContent, base::record::AnyValue);
  }
};

// componentText is the text of a "c_text" component end; empty for any other event.
std::string componentText(const rer_over::ollmagent::agui::v3::Event& ev) {
  auto body = ev.MarshalJSON();
  if (!body) return {};
  auto end = base::record::Decode<phaseComponentEnd>(*body);
  if (!end || rer_over::ollmagent::agui::v3::ComponentKindOf(end->Type) != rer_over::ollmagent::agui::v3::ComponentKind::Text) return {};
  return phase1::contentString(end->FullContent);
}

struct runIDs {
  std::string_view agentID;
  std::string sessionID;
  std::string runID;
};

void logRun(const base::Context& ctx, const runIDs& ids, std::string_view status,
            const base::Error& err = {}) {
  logs::KVs fields{"component",        "memory",
                   "operation",        "phase_agent_run",
                   "agent_id",         diag::SafeValue(ids.agentID),
                   "phase_session_id", diag::SafeValue(ids.sessionID),
                   "phase_run_id",     diag::SafeValue(ids.runID),
                   "status",           std::string(status)};
  if (err) {
    fields.insert(fields.end(), {"error_kind", diag::ErrorKind(err), "error", diag::SafeError(err)});
    logs::WithContext(ctx)->WithFields(fields)->Warn("memory phase agent run failed");
    return;
  }
  logs::WithContext(ctx)->WithFields(fields)->Info("memory phase agent run progress");
}

// runPhaseAgent runs one prompt in a phase session of its own: the session is kept out of the
// memory source while it lives and is always closed, under a bounded context that survives the
// caller's cancellation, so a cancelled caller still releases it.
phase1::AgentAnswer runPhaseAgent(const LocalRunnerDeps& deps, std::string_view agentID,
                                  const base::Context& ctx, const std::string& prompt) {
  if (!deps.Starter) {
    return {.Err = base::Errorf("phase agent %s: start session: %w", agentID,
                                base::New("phase session starter is not configured"))};
  }
  auto started = deps.Starter->StartPhaseSession(ctx, std::string(agentID));
  if (!started) return {.Err = base::Errorf("phase agent %s: start session: %w", agentID, started.error())};
  runIDs ids{.agentID = agentID, .sessionID = *started};
  if (deps.Source) deps.Source->ExcludeSession(ids.sessionID);

  phase1::AgentAnswer answer = [&]() -> phase1::AgentAnswer {
    PhaseRunStart run = deps.Starter->StartPhaseRun(ctx, ids.sessionID, prompt);
    ids.runID = run.RunID;
    if (!run.Err && !run.Events) run.Err = base::New("phase run has no event stream");
    if (run.Err) {
      logRun(ctx, ids, "failed", run.Err);
      return {.Err = base::Errorf("phase agent %s session %s run %s: start run: %w", agentID, ids.sessionID,
                                  ids.runID, run.Err)};
    }
    logRun(ctx, ids, "started");
    auto text = internal::collectPhaseOutput(ctx, *run.Events);
    if (!text) {
      logRun(ctx, ids, "failed", text.error());
      return {.Err = base::Errorf("phase agent %s session %s run %s: %w", agentID, ids.sessionID, ids.runID,
                                  text.error())};
    }
    logRun(ctx, ids, "completed");
    return {.Text = std::move(*text)};
  }();

  const base::Clock& clock = deps.Clock ? *deps.Clock : base::RealClock();
  auto [closeCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kCloseTimeout, clock);
  base::Error closeErr = deps.Starter->ClosePhaseSession(closeCtx, ids.sessionID);
  cancel();
  if (closeErr) {
    // The session may still be alive: it stays excluded from the source.
    answer.Err = base::Join(answer.Err, base::Errorf("phase agent %s: close session: %w", agentID, closeErr));
  } else if (deps.Source) {
    deps.Source->ReleaseExcludedSession(ids.sessionID);
  }
  return answer;
}

class runAgentTextAdapter : public phase1::Phase1Agent {
 public:
  runAgentTextAdapter(LocalRunnerDeps deps, std::string_view agentID)
      : deps_(std::move(deps)), agentID_(agentID) {}
  phase1::AgentAnswer Run(const base::Context& ctx, const std::string& prompt) override {
    return runPhaseAgent(deps_, agentID_, ctx, prompt);
  }

 private:
  LocalRunnerDeps deps_;
  std::string agentID_;
};

class runAgentAdapter : public Phase2Agent {
 public:
  runAgentAdapter(LocalRunnerDeps deps, std::string_view agentID)
      : deps_(std::move(deps)), agentID_(agentID) {}
  base::Error Run(const base::Context& ctx, const std::string& prompt) override {
    return runPhaseAgent(deps_, agentID_, ctx, prompt).Err;
  }

 private:
  LocalRunnerDeps deps_;
  std::string agentID_;
};

}  // namespace

namespace internal {

base::Result<std::string> collectPhaseOutput(const base::Context& ctx, const base::Chan<PhaseEvent>& events) {
  std::string text;
  while (true) {
    auto item = events.Recv(ctx);
    if (!item) {
      // A starter closes the queue when the caller's context ends; that is an interruption too.
      if (base::Error err = ctx.Err()) return std::unexpected(base::Errorf("interrupted: %w", err));
      if (base::Is(item.error(), base::ErrChanClosed)) {
        return std::unexpected(base::New("phase stream closed before run.end"));
      }
      return std::unexpected(base::Errorf("interrupted: %w", item.error()));
    }
    if (item->Error) return std::unexpected(base::Errorf("agent error: %w", item->Error));
    if (!item->Event) continue;
    const std::string type = item->Event->EventType();
    if (type == "error") return std::unexpected(base::New("agent reported error event"));
    if (type == "force.stop") return std::unexpected(base::New("phase run was force-stopped"));
    if (type == "run.end") return text;
    if (type == "component.end") text += componentText(*item->Event);
  }
}

}  // namespace internal

LocalPipelineRunner::LocalPipelineRunner(LocalRunnerDeps deps) : deps_(std::move(deps)) {
  if (!base::TrimSpace(deps_.Paths.WorkspaceRoot).empty() && deps_.NewWorkspace) {
    WorkspaceOptions opts{.Root = deps_.Paths.WorkspaceRoot};
    if (!base::TrimSpace(deps_.Paths.AccountRoot).empty()) {
      opts.FingerprintIndex = base::fs::Join({deps_.Paths.AccountRoot, FingerprintIndexFile});
    }
    deps_.Workspace = deps_.NewWorkspace(opts);
  }
  if (!deps_.ConsolidationInputs) deps_.ConsolidationInputs = deps_.Store;
  if (!deps_.ConsolidationQueue) deps_.ConsolidationQueue = deps_.Store;
  if (!deps_.WorkspaceRecovery && deps_.Workspace) deps_.WorkspaceRecovery = deps_.Workspace.get();
  phase1_ = std::make_unique<runAgentTextAdapter>(deps_, Phase1AgentID);
  phase2_ = std::make_unique<runAgentAdapter>(deps_, Phase2AgentID);
}

LocalPipelineRunner::~LocalPipelineRunner() = default;

std::unique_ptr<LocalPipelineRunner> NewLocalPipelineRunner(LocalRunnerDeps deps) {
  return std::make_unique<LocalPipelineRunner>(std::move(deps));
}

base::Error LocalPipelineRunner::requireSource() const {
  if (deps_.Source) return {};
  return base::New("memory runner: memory source is not configured");
}

const base::Clock& LocalPipelineRunner::clock() const {
  return deps_.Clock ? *deps_.Clock : base::RealClock();
}

base::Result<std::vector<memory::SourceSession>> LocalPipelineRunner::ListCandidates(
    const base::Context& ctx, const CandidateFilter& filter) {
  if (base::Error err = requireSource()) return std::unexpected(err);
  return deps_.Source->ListCandidates(ctx, filter);
}

std::optional<base::Result<CandidateListing>> LocalPipelineRunner::ListCandidatesWithStats(
    const base::Context& ctx, const CandidateFilter& filter) {
  if (base::Error err = requireSource()) return base::Result<CandidateListing>(std::unexpected(err));
  return deps_.Source->ListCandidatesWithStats(ctx, filter);
}

base::Result<std::string> LocalPipelineRunner::MaxMessageID(const base::Context& ctx,
                                                            const std::string& sessionID) {
  if (base::Error err = requireSource()) return std::unexpected(err);
  return deps_.Source->MaxMessageID(ctx, sessionID);
}

base::Result<std::optional<memory::SourceSession>> LocalPipelineRunner::SourceSession(
    const base::Context& ctx, const std::string& id) {
  if (base::Error err = requireSource()) return std::unexpected(err);
  return deps_.Source->SourceSession(ctx, id);
}

base::Result<bool> LocalPipelineRunner::MemoryEnabled(const base::Context& ctx) {
  if (!deps_.Status) return false;
  return deps_.Status->MemoryEnabled(ctx);
}

base::Result<std::optional<phase1::Phase1Output>> LocalPipelineRunner::SampleStage1(
    const base::Context& ctx, const memory::SourceSession& source, const std::string& watermark) {
  return SampleStage1WithConfig(ctx, source, watermark, phase1::Phase1Config{});
}

base::Result<std::optional<phase1::Phase1Output>> LocalPipelineRunner::SampleStage1WithConfig(
    const base::Context& ctx, const memory::SourceSession& given, const std::string& watermark,
    const phase1::Phase1Config& cfg) {
  if (base::Error err = requireSource()) return std::unexpected(err);
  memory::SourceSession session = given;
  // Listings carry no workspace directory; the lookup does. Its failure is no reason not to sample.
  if (auto found = deps_.Source->SourceSession(ctx, given.SessionID); found && *found) {
    const memory::SourceSession& fresh = **found;
    if (fresh.UpdatedAt != 0) session.UpdatedAt = fresh.UpdatedAt;
    if (!fresh.WorkspaceDir.empty()) session.WorkspaceDir = fresh.WorkspaceDir;
    if (!fresh.RolloutPath.empty()) session.RolloutPath = fresh.RolloutPath;
  }
  auto out = phase1::SampleStage1(ctx, *deps_.Source, *phase1_,
                                  phase1::Stage1Sample{
                                      .Watermark = watermark,
                                      .MaxMessageTokens = cfg.MaxMessageTokens,
                                      .Source = session,
                                      .Now = clock().Now(),
                                  });
  if (!out) return std::unexpected(out.error());
  return std::optional<phase1::Phase1Output>(std::move(*out));
}

}  // namespace quillo::memory::pipeline
