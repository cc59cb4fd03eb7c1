#include "quillo/memory/phase1/job.h"

#include <chrono>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "quillo/memory/phase1/evidence.h"
#include "quillo/memory/store.h"

namespace quillo::memory::phase1 {

namespace {

// Outcomes are recorded even for a cancelled run, within this bound.
constexpr base::Duration kRecordTimeout = std::chrono::seconds(5);

const base::Clock& clockOf(const base::Clock* c) { return c ? *c : base::RealClock(); }

// detached runs fn under the caller's values without its cancellation, bounded.
template <class F>
base::Error detached(const base::Context& ctx, const base::Clock& clock, F&& fn) {
  auto [recordCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kRecordTimeout, clock);
  base::Error err = fn(recordCtx);
  cancel();
  return err;
}

Stage1JobResult failStage1Job(const base::Context& ctx, Stage1JobStore& store, const base::Clock& clock,
                              base::Error runErr, bool sampled, base::Duration retryDelay,
                              const JobClaim& claim) {
  Stage1JobResult res{.Outcome = std::string(OutcomeFailed), .Sampled = sampled, .Err = runErr};
  base::Error failErr = detached(
      ctx, clock, [&](const base::Context& c) { return store.FailJob(c, claim, runErr, retryDelay); });
  if (failErr) {
    res.StoreErr = base::Errorf("fail_stage1: %w", failErr);
    res.Unreleased = !base::Is(failErr, ErrOwnershipLost);
  } else {
    res.Status = std::string(JobStatusError);
  }
  return res;
}

}  // namespace

base::Result<Stage1Completion> StoreStage1Jobs::CompleteStage1(const base::Context& ctx,
                                                               const JobClaim& claim, Stage1Output* out,
                                                               bool noop) {
  return store_.CompleteStage1(ctx, claim, out, noop);
}

base::Error StoreStage1Jobs::FailJob(const base::Context& ctx, const JobClaim& claim,
                                     const base::Error& failure, base::Duration retryDelay) {
  return store_.FailJob(ctx, claim, failure, retryDelay);
}

Stage1JobResult RunStage1JobWithConfig(const base::Context& ctx, Stage1JobStore& store, Stage1Runner& runner,
                                       const Stage1JobOptions& opts, const Stage1Claim& claim) {
  const base::Clock& clock = clockOf(opts.Clock);
  if (ctx.Err()) return Stage1JobResult{.Outcome = std::string(OutcomeNotExecuted)};
  if (claim.LeaseUntil <= clock.Now()) return Stage1JobResult{.Outcome = std::string(OutcomeNotExecuted)};
  const JobClaim& job = claim;

  memory::SourceSession source = claim.Source;
  if (source.SessionID.empty()) {
    auto found = runner.SourceSession(ctx, claim.JobKey);
    if (!found) return failStage1Job(ctx, store, clock, found.error(), false, opts.RetryDelay, job);
    if (!*found) {
      return failStage1Job(ctx, store, clock,
                           base::Errorf("memory stage1: claimed source %s is unavailable", claim.JobKey),
                           false, opts.RetryDelay, job);
    }
    source = std::move(**found);
  }

  auto sampled = runner.SampleStage1WithConfig(ctx, source, claim.InputWatermark, opts.Config);
  if (sampled && !*sampled) sampled = std::unexpected(base::New("memory stage1: sampler returned no result"));
  if (!sampled) return failStage1Job(ctx, store, clock, sampled.error(), true, opts.RetryDelay, job);
  const Phase1Output& sample = **sampled;

  std::optional<Stage1Output> out;
  if (!sample.Noop) {
    out = Stage1Output{
        .SourceSessionID = claim.JobKey,
        .WatermarkMessageID = claim.InputWatermark,
        .RolloutSummary = sample.RolloutSummary,
        .RolloutSlug = sample.RolloutSlug,
        .SourceUpdatedAt = sample.SourceUpdatedAt,
        .RolloutPath = sample.RolloutPath,
        .WorkspaceDir = sample.WorkspaceDir,
        .GeneratedAt = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count(),
        .SelectedForPhase2 = false,
    };
  }
  auto done = store.CompleteStage1(ctx, job, out ? &*out : nullptr, sample.Noop);
  if (done) {
    return Stage1JobResult{
        .Outcome = std::string(sample.Noop ? OutcomeSucceededNoOutput : OutcomeSucceededWithOutput),
        .Status = done->Status,
        .Sampled = true,
        .ConsolidationQueued = done->ConsolidationArmed,
    };
  }
  const base::Error completeErr = base::Errorf("complete stage1: %w", done.error());
  base::Error failErr = detached(ctx, clock, [&](const base::Context& c) {
    return store.FailJob(c, job, completeErr, opts.RetryDelay);
  });
  Stage1JobResult res{.Outcome = std::string(OutcomeFailed), .Sampled = true, .Err = completeErr};
  if (!failErr) res.Status = std::string(JobStatusError);
  res.Unreleased = failErr && !base::Is(failErr, ErrOwnershipLost);
  res.StoreErr = base::Join(base::Errorf("complete_stage1: %w", done.error()), failErr);
  return res;
}

base::Result<Phase1Output> SampleStage1(const base::Context& ctx, source::SessionEventsFetcher& events,
                                        Phase1Agent& agent, const Stage1Sample& in) {
  const std::string watermark(base::TrimSpace(in.Watermark));
  if (watermark.empty()) return std::unexpected(base::New("memory stage1: empty claimed watermark"));
  auto fetched = events.FetchEvents(ctx, in.Source.SessionID);
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->empty()) return std::unexpected(base::New("memory stage1: empty source transcript"));

  auto prep = PrepareStage1Input(*fetched, Stage1Input{
                                               .Watermark = watermark,
                                               .MaxMessageTokens = in.MaxMessageTokens,
                                               .SessionID = in.Source.SessionID,
                                               .SessionType = in.Source.SessionType,
                                               .UpdatedAt = in.Source.UpdatedAt,
                                               .WorkspaceDir = in.Source.WorkspaceDir,
                                               .RolloutPath = in.Source.RolloutPath,
                                               .Now = in.Now,
                                           });
  if (!prep) return std::unexpected(prep.error());
  fetched->clear();  // the events are not needed past the preparation

  AgentAnswer answer = agent.Run(ctx, prep->Prompt);
  if (answer.Err) return std::unexpected(answer.Err);
  auto parsed = ParsePhase1Output(answer.Text);
  if (!parsed) {
    const std::string& a = answer.Text;
    return std::unexpected(base::Errorf(
        "memory stage1: parse output: %w (output_bytes=%d valid_utf8=%t has_noop=%t has_rollout_summary=%t "
        "has_rollout_slug=%t)",
        parsed.error(), static_cast<int64_t>(a.size()), base::utf8::Valid(a), base::Contains(a, "<noop>"),
        base::Contains(a, "<rollout_summary>"), base::Contains(a, "<rollout_slug>")));
  }
  parsed->SourceUpdatedAt = in.Source.UpdatedAt;
  parsed->WorkspaceDir = in.Source.WorkspaceDir;
  parsed->RolloutPath = in.Source.RolloutPath;
  return parsed;
}

}  // namespace quillo::memory::phase1
