#include "adk/extagent/extension_interceptor.h"

#include "adk/extagent/common/hidden_context.h"
#include "rer-over/ollmagent/agents/errors.h"

namespace adk::extagent {

namespace {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace em = extensionmanager;

constexpr std::string_view kAssistantRole = "assistant";

class extensionInterceptor final : public agents::Interceptor {
 public:
  extensionInterceptor(const em::ExtensionManager* manager, const em::AgentContext* agent)
      : em_(manager), agCtx_(agent) {}

  base::Error BeforeAgentStart(const base::Context& ctx, agents::RunningAgent& agent) override {
    // The event holds copies of the messages and the prompt: they are made only for a handler.
    if (em_->Has(em::HookBeforeAgentStart)) {
      auto model = agent.Model();
      em::BeforeAgentStartEvent ev{.ModelSupportsMultimodal = model && model->SupportMultimodal(),
                                   .Messages = agent.Messages(),
                                   .SystemPrompt = agent.SystemPrompt()};
      if (auto err = em_->Dispatch(ctx, em::HookBeforeAgentStart, *agCtx_, ev).Err) return err;
      agent.SetMessages(std::move(ev.Messages));
      agent.SetSystemPrompt(std::move(ev.SystemPrompt));
    }
    em::AgentStartEvent started;
    observe(ctx, em::HookAgentStart, started);
    return {};
  }

  void OnAgentEnd(const base::Context& ctx, agents::RunningAgent&, const base::Error& err) override {
    if (!em_->Has(em::HookAgentEnd)) return;
    em::AgentEndEvent ev{.Err = err};
    observe(ctx, em::HookAgentEnd, ev);
  }

  void OnAgentSettled(const base::Context& ctx, agents::RunningAgent&) override {
    em::AgentSettledEvent ev;
    observe(ctx, em::HookAgentSettled, ev);
  }

  void OnTurnStart(const base::Context& ctx, agents::RunningAgent&, int turn) override {
    em::TurnEvent ev{.TurnIndex = turn, .Err = {}};
    observe(ctx, em::HookTurnStart, ev);
  }

  void OnTurnEnd(const base::Context& ctx, agents::RunningAgent&, int turn, const base::Error& err) override {
    if (!em_->Has(em::HookTurnEnd)) return;
    em::TurnEvent ev{.TurnIndex = turn, .Err = err};
    observe(ctx, em::HookTurnEnd, ev);
  }

  agents::MessagesResult BeforeProviderRequest(const base::Context& ctx, agents::RunningAgent&,
                                               std::vector<llm::Message> messages) override {
    if (!em_->Has(em::HookBeforeProviderRequest))
      return {common::NormalizeToolResults(std::move(messages)), {}};
    em::BeforeProviderRequestEvent ev{.Stage = std::string(em::ProviderStageAgent), .Messages = messages};
    if (auto err = em_->Dispatch(ctx, em::HookBeforeProviderRequest, *agCtx_, ev).Err) {
      return {std::move(messages), err};
    }
    return {common::NormalizeToolResults(std::move(ev.Messages)), {}};
  }

  agents::BodyResult BeforeProviderRequestHTTP(const base::Context& ctx, agents::RunningAgent&,
                                               std::string body) override {
    if (!em_->Has(em::HookBeforeProviderRequest)) return {std::move(body), {}};
    em::BeforeProviderRequestEvent ev{.Stage = std::string(em::ProviderStageHTTP), .Payload = body};
    if (auto err = em_->Dispatch(ctx, em::HookBeforeProviderRequest, *agCtx_, ev).Err)
      return {std::move(body), err};
    if (ev.Payload.empty()) return {std::move(body), {}};
    return {std::move(ev.Payload), {}};
  }

  base::Error BeforeProviderHeaders(const base::Context& ctx, agents::RunningAgent&,
                                    llm::Header& headers) override {
    em::BeforeProviderHeadersEvent ev{.Headers = headers};
    if (auto err = em_->Dispatch(ctx, em::HookBeforeProviderHeaders, *agCtx_, ev).Err) return err;
    headers = std::move(ev.Headers);
    return {};
  }

  void AfterProviderResponseHTTP(const base::Context& ctx, agents::RunningAgent&, int status,
                                 const llm::Header& headers, const std::string& requestID) override {
    if (!em_->Has(em::HookAfterProviderResponse)) return;
    em::AfterProviderResponseEvent ev{.Stage = std::string(em::ProviderStageHTTP),
                                      .Status = status,
                                      .Headers = &headers,
                                      .RequestID = requestID};
    observe(ctx, em::HookAfterProviderResponse, ev);
  }

  agents::MessagesResult AfterProviderResponse(const base::Context& ctx, agents::RunningAgent& agent,
                                               std::vector<llm::Message> messages,
                                               const base::Error& err) override {
    if (em_->Has(em::HookAfterProviderResponse)) {
      em::AfterProviderResponseEvent ev{.Stage = std::string(em::ProviderStageAgent),
                                        .Messages = messages,
                                        .RequestID = agent.CurrentTurnInfo().ResponseID,
                                        .Err = err};
      observe(ctx, em::HookAfterProviderResponse, ev);
    }
    return {std::move(messages), {}};
  }

  void OnMessageStart(const base::Context& ctx, agents::RunningAgent&) override {
    if (!em_->Has(em::HookMessageStart)) return;
    em::MessageStartEvent ev{.Role = std::string(kAssistantRole)};
    observe(ctx, em::HookMessageStart, ev);
  }

  void OnMessageEnd(const base::Context& ctx, agents::RunningAgent& agent,
                    const llm::Message& message) override {
    em::MessageEndEvent ev{.Role = std::string(llm::String(message.Role)),
                           .Message = message,
                           .Messages = agent.Messages(),
                           .Err = {}};
    if (em_->Dispatch(ctx, em::HookMessageEnd, *agCtx_, ev).Err) return;
    agent.SetMessages(std::move(ev.Messages));
  }

  agents::MessagesResult BeforeChatModel(const base::Context& ctx, agents::RunningAgent& agent,
                                         std::vector<llm::Message> messages) override {
    if (!em_->Has(em::HookContext)) return {std::move(messages), {}};
    em::ContextEvent ev{.Agent = &agent, .Messages = messages, .ModelName = agent.ModelName()};
    if (auto err = em_->Dispatch(ctx, em::HookContext, *agCtx_, ev).Err) return {std::move(messages), err};
    return {std::move(ev.Messages), {}};
  }

  agents::MessagesResult AfterChatModel(const base::Context& ctx, agents::RunningAgent& agent,
                                        std::vector<llm::Message> messages, const base::Error& err) override {
    if (!em_->Has(em::HookAfterChatModel)) return {std::move(messages), {}};
    em::AfterChatModelEvent ev{.TurnInfo = agent.CurrentTurnInfo(), .Messages = messages, .Err = err};
    if (auto dispatchErr = em_->Dispatch(ctx, em::HookAfterChatModel, *agCtx_, ev).Err) {
      return {std::move(messages), dispatchErr};
    }
    return {std::move(ev.Messages), {}};
  }

  void OnFirstToken(const base::Context& ctx, agents::RunningAgent&,
                    const agents::ChatStreamEvent& stream) override {
    if (!em_->Has(em::HookOnFirstToken)) return;
    em::FirstTokenEvent ev{.TTFTSeconds = stream.TTFTSeconds};
    observe(ctx, em::HookOnFirstToken, ev);
  }

  // OnMessageUpdate runs for every streamed delta: without handlers it builds nothing.
  void OnMessageUpdate(const base::Context& ctx, agents::RunningAgent&,
                       const agents::MessageUpdateEvent& update) override {
    if (!em_->Has(em::HookMessageUpdate)) return;
    em::MessageUpdateEvent ev{.Role = std::string(kAssistantRole),
                              .Kind = update.Kind,
                              .Delta = update.Delta,
                              .ToolCall = update.ToolCall,
                              .TTFTSeconds = update.TTFTSeconds};
    observe(ctx, em::HookMessageUpdate, ev);
  }

  void OnToolExecutionStart(const base::Context& ctx, agents::RunningAgent&,
                            const llm::ToolCall& call) override {
    if (!em_->Has(em::HookToolExecutionStart)) return;
    em::ToolExecutionEvent ev{.ToolCall = call, .Result = nullptr, .Err = {}};
    observe(ctx, em::HookToolExecutionStart, ev);
  }

  agents::ToolCallRewrite BeforeToolCall(const base::Context& ctx, agents::RunningAgent&,
                                         llm::ToolCall call) override {
    if (!em_->Has(em::HookToolCall)) return {std::move(call), {}};
    em::ToolCallEvent ev{.Call = call};
    const em::StopFunc<em::ToolCallDecision> decides = [](const std::optional<em::ToolCallDecision>& d) {
      if (!d) return false;
      const auto n = d->Normalized();
      return n.Block || n.Terminate;
    };
    auto r = em_->DispatchGate(ctx, em::HookToolCall, *agCtx_, ev, decides);
    if (r.Err) return {std::move(call), r.Err};
    if (const auto& d = r.Result) {
      const auto n = d->Normalized();
      if (n.Terminate) return {std::move(ev.Call), agents::ErrAgentTurnFinish};
      if (n.Block) {
        llm::ContentPtr result = n.BlockResult ? n.BlockResult : llm::MakeContent<llm::TextContent>(n.Reason);
        return {std::move(ev.Call), agents::NewToolBlockedError(n.Reason, std::move(result))};
      }
    }
    return {std::move(ev.Call), {}};
  }

  agents::ToolOutput AfterToolCall(const base::Context& ctx, agents::RunningAgent& agent,
                                   const llm::ToolCall& call, llm::ContentPtr result,
                                   const base::Error& err) override {
    if (!em_->Has(em::HookAfterToolCall)) return {std::move(result), err};
    em::AfterToolCallEvent ev{.ModelName = agent.ModelName(),
                              .Call = call,
                              .Result = result,
                              .Err = err,
                              .IsError = bool(err) || bool(common::ResultError(result))};
    if (auto dispatchErr = em_->Dispatch(ctx, em::HookAfterToolCall, *agCtx_, ev).Err) {
      return {std::move(result), dispatchErr};
    }
    return {std::move(ev.Result), std::move(ev.Err)};
  }

  void OnToolExecutionEnd(const base::Context& ctx, agents::RunningAgent&, const llm::ToolCall& call,
                          const llm::ContentPtr& content, const base::Error& err) override {
    if (!em_->Has(em::HookToolExecutionEnd)) return;
    em::ToolExecutionEvent ev{
        .ToolCall = call, .Result = content, .Err = err ? err : common::ResultError(content)};
    observe(ctx, em::HookToolExecutionEnd, ev);
  }

  agents::RetryGate BeforeRetry(const base::Context& ctx, agents::RunningAgent&,
                                const base::Error& err) override {
    em::RetryEvent ev{.Attempt = 0, .Err = err};
    const em::StopFunc<em::RetryDecision> handled = [](const std::optional<em::RetryDecision>& d) {
      return d && d->Handled;
    };
    auto r = em_->DispatchGate(ctx, em::HookBeforeRetry, *agCtx_, ev, handled);
    if (r.Err) return {false, r.Err};
    if (const auto& d = r.Result; d && d->Handled) return {d->Retry, {}};
    return {true, {}};
  }

  void AfterRetry(const base::Context& ctx, agents::RunningAgent&, int attempt,
                  const base::Error& err) override {
    if (!em_->Has(em::HookAfterRetry)) return;
    em::RetryEvent ev{.Attempt = attempt, .Err = err};
    observe(ctx, em::HookAfterRetry, ev);
  }

 private:
  // observe dispatches at an observe point; the outcome does not reach the loop.
  template <class E, class R>
  void observe(const base::Context& ctx, const em::HookPoint<E, R>& point, E& ev) {
    (void)em_->Dispatch(ctx, point, *agCtx_, ev);  // observe points fail softly: the manager logs
  }

  const em::ExtensionManager* em_;
  const em::AgentContext* agCtx_;
};

}  // namespace

agents::InterceptorPtr NewExtensionInterceptor(const extensionmanager::ExtensionManager* em,
                                               const extensionmanager::AgentContext* agent) {
  return std::make_shared<extensionInterceptor>(em, agent);
}

}  // namespace adk::extagent
