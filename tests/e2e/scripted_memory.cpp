#include "tests/e2e/scripted_memory.h"

#include <cstdlib>
#include <memory>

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

bool AnswerPhaseRun(quillo::core::sessions::RuntimeSessionRegistry& sessions, const std::string& sessionID,
                    const std::function<void(const std::string&)>& text) {
  auto session = sessions.Get(sessionID);
  if (!session) return false;
  const auto profile = (*session)->CurrentRunConfig().AgentProfile;
  if (!profile || profile->BuiltinAgentID != pipeline::Phase1AgentID) return false;
  text("<rollout_summary>\n# Task\nremembered\n</rollout_summary>\n<rollout_slug>task-remembered</rollout_slug>");
  return true;
}

}  // namespace tests::e2e
