#include "adk/quillo-harness/agents/quilloperch/subagents.h"

#include "adk/extagent/common/image_policy.h"

namespace adk::quillo_harness::agents::quilloperch::internal {

llm::ChatModelPtr subAgentChatModel(const PerchAgentDeps& deps,
                                    const std::optional<rer_over::ollmagent::modelkit::CustomModel>& custom,
                                    const llm::ModelConfig& cfg) {
  if (deps.NewChatModel) return deps.NewChatModel(custom, cfg);
  return extagent::common::ChatModelWithImagePolicy(custom, cfg, "quillo_custom_", extagent::common::Fetcher{});
}

}  // namespace adk::quillo_harness::agents::quilloperch::internal
