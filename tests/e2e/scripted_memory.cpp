#include "tests/e2e/scripted_memory.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/signal.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/sessions/session.h"
#include "quillo/memory/pipeline/snapshot.h"
#include "quillo/memory/store.h"

namespace tests::e2e {

namespace {

namespace pipeline = quillo::memory::pipeline;

// digestConsolidation selects every output the store loads for consolidation and publishes it.
class digestConsolidation : public pipeline::Consolidator {
 public:
  digestConsolidation(pipeline::LocalPipelineRunner& local, std::string digest)
      : local_(local), digest_(std::move(digest)) {}
  quillo::memory::Phase2Result RunConsolidateAndPublish(const base::Context& ctx,
                                                        const quillo::memory::manager::Phase2Options& opts,
                                                        const quillo::memory::manager::CommitFunc& commit) override {
    auto* inputs = local_.Deps().ConsolidationInputs;
    if (!inputs) return {.Error = base::New("test consolidation: no inputs")};
    auto in = inputs->LoadConsolidationInputs(ctx, static_cast<int>(opts.MaxInputs), opts.MaxUnusedDays);
    if (!in) return {.Error = in.error()};
    quillo::memory::Phase2Result r{.Consolidated = true,
                                   .SelectedOutputs = in->Rollouts,
                                   .PublishedDigest = digest_,
                                   .Publication = quillo::memory::SnapshotPublication{{{"memory_summary.md", "core"}}}};
    r.Error = commit(ctx, r);
    return r;
  }
  base::Error ConfirmConsolidationBaseline(const base::Context&, const quillo::memory::Phase2Result&) override {
    return {};
  }

 private:
  pipeline::LocalPipelineRunner& local_;
  std::string digest_;
};

}  // namespace

pipeline::ConsolidatorFactory TestConsolidation() {
  const char* digest = std::getenv(ConsolidationDigestEnv);
  if (!digest || !*digest) return nullptr;
  return [d = std::string(digest)](pipeline::LocalPipelineRunner& local) -> std::unique_ptr<pipeline::Consolidator> {
    return std::make_unique<digestConsolidation>(local, d);
  };
}

namespace {

bool isPhaseRun(quillo::core::sessions::RuntimeSessionRegistry& sessions, const std::string& sessionID) {
  auto session = sessions.Get(sessionID);
  if (!session) return false;
  const auto profile = (*session)->CurrentRunConfig().AgentProfile;
  return profile && profile->BuiltinAgentID == pipeline::Phase1AgentID;
}

// movableClock is the system clock moved forward by what the runs added; its timers are the
// system clock's, due after the same durations.
class movableClock : public base::Clock {
 public:
  base::Time Now() const override { return base::RealClock().Now() + base::Duration(offset_.load()); }
  base::Timer AfterFunc(base::Duration d, std::function<void()> fn) const override {
    return base::RealClock().AfterFunc(d, std::move(fn));
  }
  void Advance(base::Duration d) { offset_ += d.count(); }

 private:
  std::atomic<base::Duration::rep> offset_{0};
};

movableClock& theMovableClock() {
  static movableClock clock;
  return clock;
}

}  // namespace

const base::Clock* MovableClock() {
  const char* set = std::getenv(MovableClockEnv);
  return set && *set ? &theMovableClock() : nullptr;
}

bool AnswerClockRun(const std::string& input, const std::function<void(const std::string&)>& text) {
  constexpr std::string_view prefix = "clock +";
  if (!input.starts_with(prefix) || !MovableClock()) return false;
  theMovableClock().Advance(std::chrono::seconds(std::stoll(input.substr(prefix.size()))));
  text("clock moved");
  return true;
}

bool HoldsPhaseRun(quillo::core::sessions::RuntimeSessionRegistry& sessions, const std::string& sessionID) {
  const char* hold = std::getenv(PhaseHoldEnv);
  return hold && *hold && isPhaseRun(sessions, sessionID);
}

namespace {

// phaseRelease fires once a run lets the held phase-1 runs go on.
const base::Signal& phaseRelease() {
  static const base::Signal released;
  return released;
}

}  // namespace

bool HoldPhaseRun(const base::Context& ctx) {
  base::Signal either;
  auto ended = ctx.Done().OnFire([either] { either.Fire(); });
  auto released = phaseRelease().OnFire([either] { either.Fire(); });
  either.Wait();
  return !ctx.Err();
}

bool AnswerReleaseRun(const std::string& input, const std::function<void(const std::string&)>& text) {
  if (input != "release phase runs") return false;
  phaseRelease().Fire();
  text("released");
  return true;
}

bool AnswerPhaseRun(quillo::core::sessions::RuntimeSessionRegistry& sessions, const std::string& sessionID,
                    const std::function<void(const std::string&)>& text) {
  if (!isPhaseRun(sessions, sessionID)) return false;
  text("<rollout_summary>\n# Task\nremembered\n</rollout_summary>\n<rollout_slug>task-remembered</rollout_slug>");
  return true;
}

}  // namespace tests::e2e
