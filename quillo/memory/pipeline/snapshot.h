// SnapshotPipelineRunner is the pipeline runner the job manager holds: the local runner's answers,
// the workspace's initialisation through the store's gate, and the consolidation with its
// publication. The consolidation belongs to the memory workspace's snapshot pipeline, which this
// build does not have: the Consolidator it is given answers "unavailable" until one is built, so a
// claimed consolidation fails and is retried after the retry delay.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillo/memory/manager/manager.h"
#include "quillo/memory/pipeline/runner.h"

namespace quillo::memory::pipeline {

// Consolidator consolidates the stage-1 outputs into the workspace and publishes the snapshot.
class Consolidator {
 public:
  virtual ~Consolidator() = default;
  virtual Phase2Result RunConsolidateAndPublish(const base::Context& ctx, const manager::Phase2Options& opts,
                                                const manager::CommitFunc& commit) = 0;
  // ConfirmConsolidationBaseline makes a published snapshot the workspace's local baseline.
  virtual base::Error ConfirmConsolidationBaseline(const base::Context& ctx, const Phase2Result& result) = 0;
};

// ErrConsolidationUnavailable: "memory consolidation: unavailable".
extern const base::Error ErrConsolidationUnavailable;

// UnavailableConsolidator answers every consolidation with ErrConsolidationUnavailable.
std::unique_ptr<Consolidator> NewUnavailableConsolidator();

// ConsolidatorFactory makes the consolidator of one account's pipeline over its local runner; the
// server's options carry it (none: the unavailable one).
using ConsolidatorFactory = std::function<std::unique_ptr<Consolidator>(LocalPipelineRunner& local)>;

class SnapshotPipelineRunner : public manager::PipelineRunner {
 public:
  // local must outlive the runner; a null consolidator is the unavailable one.
  SnapshotPipelineRunner(LocalPipelineRunner& local, std::unique_ptr<Consolidator> consolidator);

  base::Result<std::vector<memory::SourceSession>> ListCandidates(const base::Context& ctx,
                                                                  const CandidateFilter& filter) override;
  std::optional<base::Result<CandidateListing>> ListCandidatesWithStats(
      const base::Context& ctx, const CandidateFilter& filter) override;
  base::Result<std::string> MaxMessageID(const base::Context& ctx, const std::string& sessionID) override;
  base::Result<std::optional<memory::SourceSession>> SourceSession(const base::Context& ctx,
                                                                   const std::string& id) override;
  base::Result<std::optional<phase1::Phase1Output>> SampleStage1(const base::Context& ctx,
                                                                 const memory::SourceSession& source,
                                                                 const std::string& watermark) override;
  base::Result<std::optional<phase1::Phase1Output>> SampleStage1WithConfig(
      const base::Context& ctx, const memory::SourceSession& source, const std::string& watermark,
      const phase1::Phase1Config& cfg) override;
  base::Result<bool> MemoryEnabled(const base::Context& ctx) override;
  base::Error ConfirmConsolidationBaseline(const base::Context& ctx, const Phase2Result& result) override;
  Phase2Result RunConsolidateAndPublish(const base::Context& ctx, const manager::Phase2Options& opts,
                                        const manager::CommitFunc& commit) override;
  // InitializeWorkspace makes the workspace's layout while no consolidation runs; false without
  // doing anything while another initialisation of this runner is in progress.
  std::optional<base::Result<bool>> InitializeWorkspace(const base::Context& ctx, bool enabled) override;

 private:
  LocalPipelineRunner& local_;
  std::unique_ptr<Consolidator> consolidator_;
  std::mutex initMu_;
};

// EnsureWorkspaceLayout makes the workspace root (0755, with its parents), refuses a root that is a
// symbolic link, and removes the symbolic links inside it.
base::Error EnsureWorkspaceLayout(const base::Context& ctx, const std::string& root);

}  // namespace quillo::memory::pipeline
