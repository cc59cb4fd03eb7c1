#include "adk/quillo-harness/agents/quilloperch/subagents.h"

#include "adk/extagent/images/image_policy.h"
#include "adk/quillo-harness/agents/quilloperch/callback/default_callback.h"
#include "adk/quillo-harness/agents/quilloperch/common/user_input.h"
#include "adk/runtime/desktop/channel_retrier.h"
#include "adk/sandbox/tokenusage/tokenusage.h"

namespace adk::quillo_harness::agents::quilloperch::internal {

namespace {

namespace ec = extagent::common;

// ownedCallback is a run's stream callback together with what it points at: the adapter that names
// its components and the run's state. The agent holds the callback through a pointer that shares
// this record, so that they live as long as it does.
struct ownedCallback {
  ownedCallback(std::shared_ptr<ec::ExecutionContextManager> mgr, std::shared_ptr<ec::SharedState> state,
                std::string workDir)
      : mgr(std::move(mgr)),
        state(std::move(state)),
        cb({.ContextManage = this->mgr ? &this->mgr->Manager() : nullptr,
            .State = this->state.get(),
            .PlanWorkDir = std::move(workDir)}) {}

  std::shared_ptr<ec::ExecutionContextManager> mgr;
  std::shared_ptr<ec::SharedState> state;
  callback::DefaultCallback cb;
};

}  // namespace

llm::ChatModelPtr subAgentChatModel(const PerchAgentDeps& deps,
                                    const std::optional<rer_over::ollmagent::modelkit::CustomModel>& custom,
                                    const llm::ModelConfig& cfg) {
  if (deps.NewChatModel) return deps.NewChatModel(custom, cfg);
  return ec::ChatModelWithImagePolicy(custom, cfg, "quillo_custom_", ec::Fetcher{});
}

std::shared_ptr<agents::Callback> newAgentCallback(const PerchAgentDeps& deps,
                                                   std::shared_ptr<ec::ExecutionContextManager> mgr,
                                                   std::shared_ptr<ec::SharedState> state, std::string workDir) {
  if (deps.NewCallback) {
    // The test's callback does not hold the state: the agent's own holder keeps it alive.
    return deps.NewCallback({.CtxMgr = mgr, .State = state.get(), .WorkDir = workDir});
  }
  auto owned = std::make_shared<ownedCallback>(std::move(mgr), std::move(state), std::move(workDir));
  return std::shared_ptr<agents::Callback>(owned, &owned->cb);
}

adk::internal::tokenusage::CollectorPtr newUsageCollector(const runtime::desktop::AgentOptions& opts) {
  if (!opts.TokenUsage) return nullptr;
  return adk::internal::tokenusage::NewCollector(
      {.InitialContext = opts.TokenUsage->InitialContext, .Accept = opts.TokenUsage->Accept});
}

base::Result<subAgentStart> startSubAgent(const base::Context& ctx, ec::ExecutionContextManager& mgr,
                                          const std::string& payload,
                                          const std::vector<runtime::desktop::AgentOption>& optList,
                                          const std::string& scene, const PerchAgentDeps& deps) {
  subAgentStart s;
  // 1, 2
  s.Options = runtime::desktop::ApplyAgentOptions(optList);
  s.Usage = newUsageCollector(s.Options);
  s.Input = common::GetUserInputEvent(ctx, payload);
  auto model = mgr.Manager().GetModelConfig(ctx, "QuilloPerch", scene);
  if (!model) return std::unexpected(model.error());
  s.Model = std::move(*model);
  s.Chat = subAgentChatModel(deps, s.Input.CustomModel, s.Model.Config);
  if (!s.Chat) return std::unexpected(base::New("harness: no chat model for the run"));
  // 5: the selected snapshot is the baseline's tokens against the model's window.
  if (s.Usage) s.Usage->SetContextSnapshot(s.Usage->ContextTokens().value_or(0), s.Chat->MaxContextTokens(), 0);
  s.Chat = adk::internal::tokenusage::WrapModel(s.Usage, s.Chat, adk::sandbox::tokenusage::RequestKindChat);
  s.Gateway = mgr.Manager().GetGatewayParams(ctx, "general", s.Input.Text, "");
  return s;
}

std::shared_ptr<agents::FunctionCallAgent> newSubAgentLoop(const subAgentStart& s, std::string systemPrompt,
                                                          llm::Parameters params,
                                                          std::shared_ptr<ec::ExecutionContextManager> mgr,
                                                          std::shared_ptr<agents::Callback> callback,
                                                          int generateTimes) {
  auto a = agents::NewFunctionCallAgent();
  a->WithSystemMessage(std::move(systemPrompt)).WithModel(s.Chat).WithParameters(std::move(params));
  a->WithMessages({llm::UserMessage(s.Input.Text)}).WithCallback(std::move(callback)).WithGenerateTimes(generateTimes);
  a->WithRetrier(
      runtime::desktop::NewChannelRetrier(mgr ? &mgr->Manager() : nullptr, [mgr] { return mgr->Manager().ID(); }));
  return a;
}

AgentPtr finishSubAgent(const subAgentStart& s, std::shared_ptr<agents::FunctionCallAgent> agent) {
  s.Options.WrapAgent(*agent);
  return adk::internal::tokenusage::WrapAgent(s.Usage, agent);
}

llm::ArgumentMap extraModelArguments(std::string_view modelName) {
  llm::ArgumentMap args;
  if (modelName == "glm-5" || modelName == "glm-5-turbo") args["tool_stream"] = true;
  return args;
}

int64_t historyTokenBudget(const ec::UserInput& in) {
  return in.CustomModel ? in.CustomModel->ToModelConfig().MaxInputTokens() : 150000;
}

}  // namespace adk::quillo_harness::agents::quilloperch::internal
