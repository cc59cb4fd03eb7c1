// Running a claimed stage-1 job: check that the claim is still live, find the source session,
// have it sampled by the phase-1 agent and record the result in the memory store (an output row,
// a no-op, or a failure with retry). Sampling itself reads the session's events, prepares the
// prompt, runs the agent and parses its answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/memory/job_store.h"
#include "quillo/memory/jobs.h"
#include "quillo/memory/phase1/prompt.h"
#include "quillo/memory/records.h"
#include "quillo/memory/source/source.h"
#include "quillo/memory/stage1.h"

namespace quillo::memory {
class Store;
}

namespace quillo::memory::phase1 {

struct Phase1Config {
  int64_t MaxMessageTokens = 0;  // 0 or less: DefaultMaxMessageTokens
};

// AgentAnswer is what a phase agent said: its text, and an error that may come with a text (a
// phase session that failed to close after the run succeeded).
struct AgentAnswer {
  std::string Text;
  base::Error Err;
};

// Phase1Agent answers one prompt.
class Phase1Agent {
 public:
  virtual ~Phase1Agent() = default;
  virtual AgentAnswer Run(const base::Context& ctx, const std::string& prompt) = 0;
};

// Stage1Runner samples sessions and looks them up.
class Stage1Runner {
 public:
  virtual ~Stage1Runner() = default;
  // SampleStage1 distils a session up to the claimed watermark; none when it has nothing to say.
  virtual base::Result<std::optional<Phase1Output>> SampleStage1(const base::Context& ctx,
                                                                 const memory::SourceSession& source,
                                                                 const std::string& watermark) = 0;
  // SampleStage1WithConfig is SampleStage1 under a configuration; a runner that takes none samples
  // as SampleStage1 does.
  virtual base::Result<std::optional<Phase1Output>> SampleStage1WithConfig(
      const base::Context& ctx, const memory::SourceSession& source, const std::string& watermark,
      const Phase1Config& cfg) {
    (void)cfg;
    return SampleStage1(ctx, source, watermark);
  }
  virtual base::Result<std::optional<memory::SourceSession>> SourceSession(const base::Context& ctx,
                                                                           const std::string& id) = 0;
};

// Stage1JobStore records a stage-1 job's outcome (the memory database is one).
using memory::Stage1JobStore;

// StoreStage1Jobs records outcomes in the memory database.
class StoreStage1Jobs : public Stage1JobStore {
 public:
  explicit StoreStage1Jobs(Store& store) : store_(store) {}
  base::Result<Stage1Completion> CompleteStage1(const base::Context& ctx, const JobClaim& claim,
                                                Stage1Output* out, bool noop) override;
  base::Error FailJob(const base::Context& ctx, const JobClaim& claim, const base::Error& failure,
                      base::Duration retryDelay) override;

 private:
  Store& store_;
};

// The outcomes of a run.
inline constexpr std::string_view OutcomeNotExecuted = "not_executed";
inline constexpr std::string_view OutcomeSucceededWithOutput = "succeeded_with_output";
inline constexpr std::string_view OutcomeSucceededNoOutput = "succeeded_no_output";
inline constexpr std::string_view OutcomeFailed = "failed";

struct Stage1JobResult {
  std::string Outcome;
  std::string Status;  // the job's status after completion; "error" when a failure was recorded
  bool Sampled = false;
  bool ConsolidationQueued = false;
  base::Error Err;       // why the run failed
  base::Error StoreErr;  // why recording the outcome failed
  // Unreleased: the failure could not be written (a full disk), so the job still runs under the
  // claim; its holder writes it again once the store takes writes, instead of letting the lease end.
  bool Unreleased = false;
};

struct Stage1JobOptions {
  Phase1Config Config;
  const base::Clock* Clock = nullptr;  // null: the system clock
  base::Duration RetryDelay{};
};

// RunStage1JobWithConfig runs one claimed job; everything it has to say is in the result. A claim
// whose Source has no session id is looked up by its job key.
Stage1JobResult RunStage1JobWithConfig(const base::Context& ctx, Stage1JobStore& store, Stage1Runner& runner,
                                       const Stage1JobOptions& opts, const Stage1Claim& claim);

// Stage1Sample names the session SampleStage1 distils.
struct Stage1Sample {
  std::string Watermark;  // the claimed watermark
  int64_t MaxMessageTokens = 0;
  memory::SourceSession Source;
  base::Time Now{};  // dates the prompt
};

// SampleStage1 reads the session's events, prepares the prompt, runs the agent and parses its
// answer.
base::Result<Phase1Output> SampleStage1(const base::Context& ctx, source::SessionEventsFetcher& events,
                                        Phase1Agent& agent, const Stage1Sample& in);

}  // namespace quillo::memory::phase1
