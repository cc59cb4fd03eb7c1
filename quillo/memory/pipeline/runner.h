// LocalPipelineRunner ties the local components of one bound account's memory pipeline together: the
// account paths, the memory database, the memory workspace, the memory source, the memory status
// check and the starter of headless phase sessions. It answers the candidate, session, watermark
// and memory-enabled questions of the job manager and the import, samples stage-1 jobs through the
// phase-1 agent, and holds the two phase agents, each of which runs as a phase session of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/memory/job_store.h"
#include "quillo/memory/paths.h"
#include "quillo/memory/phase1/job.h"
#include "quillo/memory/records.h"
#include "quillo/memory/source/source.h"
#include "quillo/memory/stage1.h"
#include "quillo/memory/status.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace quillo::memory {
class Store;
}

namespace quillo::memory::pipeline {

// The agents of the two phases; each runs in a phase session of its own.
inline constexpr std::string_view Phase1AgentID = "session_memory_phase1";
inline constexpr std::string_view Phase2AgentID = "session_memory_phase2";

// PhaseEvent is one item of a phase run's event queue: an agent-UI event, or the run's error.
struct PhaseEvent {
  std::shared_ptr<const rer_over::ollmagent::agui::v3::Event> Event;
  base::Error Error;
};

// PhaseRunStart is a started phase run: its id and the queue its events arrive on, which the
// starter closes when the run's events end. On failure Err is set (the run id may be known).
struct PhaseRunStart {
  std::string RunID;
  std::optional<base::Chan<PhaseEvent>> Events;
  base::Error Err;
};

// PhaseSessionStarter runs the phase agents as headless sessions of the server.
class PhaseSessionStarter {
 public:
  virtual ~PhaseSessionStarter() = default;
  virtual base::Result<std::string> StartPhaseSession(const base::Context& ctx,
                                                      const std::string& agentID) = 0;
  virtual PhaseRunStart StartPhaseRun(const base::Context& ctx, const std::string& sessionID,
                                      const std::string& prompt) = 0;
  // ClosePhaseSession interrupts the session's run, waits for it to end and evicts the session.
  virtual base::Error ClosePhaseSession(const base::Context& ctx, const std::string& sessionID) = 0;
};

// Phase2Agent works on the memory workspace; it answers nothing but its error.
class Phase2Agent {
 public:
  virtual ~Phase2Agent() = default;
  virtual base::Error Run(const base::Context& ctx, const std::string& prompt) = 0;
};

// What the consolidation (phase 2) reads and queues through the runner: the store's by default.
using memory::ConsolidationInputSource;
using memory::ConsolidationQueue;

// A batch of workspace changes and a published snapshot belong to the consolidation.
struct WorkspaceBatch;
struct SnapshotPublication;

class WorkspaceRecovery {
 public:
  virtual ~WorkspaceRecovery() = default;
  virtual base::Error RestoreAttempt(const base::Context& ctx, const WorkspaceBatch& batch,
                                     const SnapshotPublication& publication) = 0;
};

class SourceEligibility {
 public:
  virtual ~SourceEligibility() = default;
  virtual base::Result<bool> EligibleMemorySource(const base::Context& ctx, const std::string& sessionID) = 0;
};

// Workspace is the account's memory workspace; it is also the default recovery of a consolidation.
class Workspace : public WorkspaceRecovery {
 public:
  virtual std::string Root() const = 0;
};

// WorkspaceOptions say where a workspace lives and where its file-fingerprint index is kept (none
// when empty).
struct WorkspaceOptions {
  std::string Root;
  std::string FingerprintIndex;
  friend bool operator==(const WorkspaceOptions&, const WorkspaceOptions&) = default;
};
using WorkspaceFactory = std::function<std::shared_ptr<Workspace>(const WorkspaceOptions&)>;

// FingerprintIndexFile is the workspace's fingerprint index under the account root.
inline constexpr std::string_view FingerprintIndexFile = "manifest.json";

// LocalRunnerDeps are the runner's dependencies. Pointers are not owned and must outlive the
// runner; absent ones are completed at construction where a default exists.
struct LocalRunnerDeps {
  AccountPaths Paths;
  ConsolidationInputSource* ConsolidationInputs = nullptr;     // default: the store
  pipeline::ConsolidationQueue* ConsolidationQueue = nullptr;  // default: the store
  pipeline::WorkspaceRecovery* WorkspaceRecovery = nullptr;    // default: the workspace
  memory::Store* Store = nullptr;
  // Workspace is replaced by NewWorkspace's for Paths.WorkspaceRoot when that is set.
  std::shared_ptr<pipeline::Workspace> Workspace;
  source::StoreDataSource* Source = nullptr;
  MemoryStatusChecker* Status = nullptr;
  PhaseSessionStarter* Starter = nullptr;
  SourceEligibility* Eligibility = nullptr;
  WorkspaceFactory NewWorkspace;
  const base::Clock* Clock = nullptr;  // null: the system clock
};

class LocalPipelineRunner : public phase1::Stage1Runner, public Stage1CandidateSource {
 public:
  explicit LocalPipelineRunner(LocalRunnerDeps deps);
  ~LocalPipelineRunner() override;
  LocalPipelineRunner(const LocalPipelineRunner&) = delete;
  LocalPipelineRunner& operator=(const LocalPipelineRunner&) = delete;

  // Deps are the completed dependencies.
  const LocalRunnerDeps& Deps() const { return deps_; }
  phase1::Phase1Agent& Phase1() { return *phase1_; }
  Phase2Agent& Phase2() { return *phase2_; }

  // The source's answers, unchanged.
  base::Result<std::vector<memory::SourceSession>> ListCandidates(const base::Context& ctx,
                                                                  const CandidateFilter& filter) override;
  std::optional<base::Result<CandidateListing>> ListCandidatesWithStats(
      const base::Context& ctx, const CandidateFilter& filter) override;
  base::Result<std::string> MaxMessageID(const base::Context& ctx, const std::string& sessionID) override;
  base::Result<std::optional<memory::SourceSession>> SourceSession(const base::Context& ctx,
                                                                   const std::string& id) override;

  // MemoryEnabled is the status checker's answer; false without a checker.
  base::Result<bool> MemoryEnabled(const base::Context& ctx);

  base::Result<std::optional<phase1::Phase1Output>> SampleStage1(const base::Context& ctx,
                                                                 const memory::SourceSession& source,
                                                                 const std::string& watermark) override;
  // SampleStage1WithConfig refreshes the session's time, workspace directory and rollout path from
  // the source (a failed lookup keeps the given ones) and samples it through the phase-1 agent.
  base::Result<std::optional<phase1::Phase1Output>> SampleStage1WithConfig(
      const base::Context& ctx, const memory::SourceSession& source, const std::string& watermark,
      const phase1::Phase1Config& cfg) override;

 private:
  base::Error requireSource() const;
  const base::Clock& clock() const;

  LocalRunnerDeps deps_;
  std::unique_ptr<phase1::Phase1Agent> phase1_;
  std::unique_ptr<Phase2Agent> phase2_;
};

std::unique_ptr<LocalPipelineRunner> NewLocalPipelineRunner(LocalRunnerDeps deps);

namespace internal {
// collectPhaseOutput drains a phase run's queue until "run.end" and returns the text of its
// "c_text" component ends.
base::Result<std::string> collectPhaseOutput(const base::Context& ctx, const base::Chan<PhaseEvent>& events);
}  // namespace internal

}  // namespace quillo::memory::pipeline
