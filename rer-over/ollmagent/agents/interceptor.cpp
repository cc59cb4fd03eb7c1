#include "rer-over/ollmagent/agents/interceptor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <typeinfo>

#include "base/fmt.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agents/agent_internal.h"
#include "rer-over/pkg/aerror/aerror.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::agents {

namespace {

base::Error agentRunError(std::string message) {
  return pkg::aerror::AsError(pkg::aerror::New("AgentRunError", std::move(message)));
}

// stopsResultChain: a result hook that sets or replaces the error ends the chain; one that passes
// the incoming error on (the default) lets the next interceptor see it too.
bool stopsResultChain(const base::Error& in, const base::Error& out) { return out && out != in; }

llm::Header copyHeader(const llm::Header* h) {
  llm::Header out;
  if (!h) return out;
  for (const auto& [name, values] : h->map()) {
    if (values.empty()) continue;
    out.map()[name] = values;
  }
  return out;
}

class interceptorProviderHooks final : public llm::ProviderHook {
 public:
  interceptorProviderHooks(internal::Interceptors list, RunningAgent& view)
      : list_(std::move(list)), view_(view) {}

  base::Error BeforeProviderRequestHTTP(const base::Context& ctx, llm::HTTPRequestHookEvent& ev) override {
    auto r = internal::applyBeforeProviderRequestHTTP(ctx, list_, view_, ev.Body);
    if (r.Err) return r.Err;
    ev.Body = std::move(r.Body);
    return {};
  }
  base::Error BeforeProviderHeaders(const base::Context& ctx, llm::Header& headers) override {
    return internal::applyBeforeProviderHeaders(ctx, list_, view_, &headers);
  }
  base::Error AfterProviderResponseHTTP(const base::Context& ctx, llm::HTTPResponseHookEvent& ev) override {
    internal::applyAfterProviderResponseHTTP(ctx, list_, view_, ev.Status, ev.Headers, ev.RequestID);
    return {};
  }

 private:
  internal::Interceptors list_;
  RunningAgent& view_;
};

}  // namespace

// ---- RunningAgent ----

agents::CurrentTurnInfo RunningAgent::CurrentTurnInfo() const {
  std::lock_guard l(turnMu_);
  return turn_;
}

void RunningAgent::resetTurn() {
  std::lock_guard l(turnMu_);
  turn_ = {};
}

void RunningAgent::updateTurn(const std::function<void(agents::CurrentTurnInfo&)>& fn) {
  std::lock_guard l(turnMu_);
  fn(turn_);
}

std::vector<llm::Message> RunningAgent::Messages() const {
  if (!agent_) return {};
  std::lock_guard l(agent_->stateMu_);
  return agent_->messages_;
}

void RunningAgent::SetMessages(std::vector<llm::Message> messages) {
  if (!agent_) return;
  std::lock_guard l(agent_->stateMu_);
  agent_->messages_ = std::move(messages);
}

void RunningAgent::AppendMessages(const std::vector<llm::Message>& messages) {
  if (!agent_) return;
  std::lock_guard l(agent_->stateMu_);
  agent_->messages_.insert(agent_->messages_.end(), messages.begin(), messages.end());
}

std::string RunningAgent::SystemPrompt() const {
  if (!agent_) return {};
  std::lock_guard l(agent_->stateMu_);
  return agent_->systemPrompt_ ? agent_->systemPrompt_->Text() : std::string();
}

void RunningAgent::SetSystemPrompt(std::string prompt) {
  if (!agent_) return;
  llm::ContentPtr content = prompt.empty() ? nullptr : llm::MakeContent<llm::TextContent>(std::move(prompt));
  std::lock_guard l(agent_->stateMu_);
  agent_->systemPrompt_ = std::move(content);
}

int RunningAgent::GenerateTimes() const { return agent_ ? agent_->generateTimes_.load() : 0; }

void RunningAgent::SetGenerateTimes(int n) {
  if (agent_) agent_->generateTimes_.store(n);
}

std::vector<llm::FunctionTool> RunningAgent::Tools() const {
  if (!agent_) return {};
  return agent_->Tools();
}

std::vector<ToolPtr> RunningAgent::GetTools() const {
  if (!agent_) return {};
  std::lock_guard l(agent_->stateMu_);
  std::vector<ToolPtr> out;
  out.reserve(agent_->tools_.size());
  for (const auto& decl : agent_->tools_) {
    if (auto it = agent_->toolsMap_.find(decl.Function.Name); it != agent_->toolsMap_.end())
      out.push_back(it->second);
  }
  return out;
}

void RunningAgent::SetTools(const std::vector<ToolPtr>& tools) {
  if (!agent_) return;
  std::lock_guard l(agent_->stateMu_);
  agent_->setToolsLocked(tools);
}

void RunningAgent::AppendTools(const std::vector<ToolPtr>& tools) {
  if (agent_) agent_->injectTools(tools);
}

std::string RunningAgent::ModelName() const {
  auto m = Model();
  return m ? m->Name() : std::string();
}

llm::ChatModelPtr RunningAgent::Model() const { return agent_ ? agent_->Model() : nullptr; }

std::optional<llm::Parameters> RunningAgent::ModelParameters() const {
  if (!agent_) return std::nullopt;
  return agent_->Parameters();
}

ParameterSnapshot RunningAgent::Parameters() const {
  if (!agent_) return {};
  std::lock_guard l(agent_->stateMu_);  // read in place: a copy would copy every tool declaration
  const llm::Parameters& p = agent_->params_;
  ParameterSnapshot s;
  s.MaxTokens = p.MaxTokens;
  s.MaxTokensSet = p.MaxTokens > 0;
  s.Temperature = p.Temperature;
  s.TemperatureSet = p.Temperature != 0;  // NaN counts as set
  s.TopP = p.TopP;
  s.TopPSet = p.TopP != 0;
  s.TopK = p.TopK;
  s.TopKSet = p.TopK != 0;
  s.Thinking = p.Thinking;
  s.ReasoningEffort = p.ReasoningEffort;
  s.ParallelToolCalls = p.ParallelToolCalls.value_or(false);
  s.ParallelToolCallsSet = p.ParallelToolCalls.has_value();
  s.DoSample = p.DoSample;
  return s;
}

base::Error RunningAgent::SetParameters(const ParameterPatch& patch) {
  if (base::Error err = internal::validateParameterPatch(patch)) return err;
  if (!agent_) return {};
  std::lock_guard l(agent_->stateMu_);
  llm::Parameters& p = agent_->params_;
  if (patch.MaxTokens) p.MaxTokens = *patch.MaxTokens;
  if (patch.Temperature) p.Temperature = *patch.Temperature;
  if (patch.TopP) p.TopP = *patch.TopP;
  if (patch.TopK) p.TopK = *patch.TopK;
  if (!patch.Thinking.empty()) p.Thinking = patch.Thinking;
  if (!patch.ReasoningEffort.empty()) p.ReasoningEffort = patch.ReasoningEffort;
  if (patch.ParallelToolCalls) p.ParallelToolCalls = *patch.ParallelToolCalls;
  if (patch.DoSample) p.DoSample = *patch.DoSample;
  return {};
}

// ---- chains ----

namespace internal {

base::Error validateParameterPatch(const ParameterPatch& patch) {
  if (patch.MaxTokens && *patch.MaxTokens <= 0) return agentRunError("max tokens must be greater than zero");
  if (patch.Temperature && (!std::isfinite(*patch.Temperature) || *patch.Temperature < 0)) {
    return agentRunError("temperature must be a finite non-negative number");
  }
  if (patch.TopP && (!std::isfinite(*patch.TopP) || *patch.TopP < 0 || *patch.TopP > 1)) {
    return agentRunError("top p must be a finite number between zero and one");
  }
  if (patch.TopK && *patch.TopK < 0) return agentRunError("top k must be non-negative");
  if (!patch.Thinking.empty() && patch.Thinking != "enabled" && patch.Thinking != "disabled") {
    return agentRunError(base::Sprintf("invalid thinking value %q", patch.Thinking));
  }
  if (!patch.ReasoningEffort.empty()) {
    static const std::vector<std::string_view> efforts = {"none", "minimal", "low", "medium",
                                                          "high", "xhigh",   "max"};
    if (std::find(efforts.begin(), efforts.end(), patch.ReasoningEffort) == efforts.end()) {
      return agentRunError(base::Sprintf("invalid reasoning effort value %q", patch.ReasoningEffort));
    }
  }
  return {};
}

MessagesResult applyBeforeChatModel(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                                    std::vector<llm::Message> messages) {
  for (const auto& i : list) {
    auto r = i->BeforeChatModel(ctx, view, std::move(messages));
    if (r.Err) return r;
    messages = std::move(r.Messages);
  }
  return {std::move(messages), {}};
}

MessagesResult applyBeforeProviderRequest(const base::Context& ctx, const Interceptors& list,
                                          RunningAgent& view, std::vector<llm::Message> messages) {
  for (const auto& i : list) {
    auto r = i->BeforeProviderRequest(ctx, view, std::move(messages));
    if (r.Err) return r;
    messages = std::move(r.Messages);
  }
  return {std::move(messages), {}};
}

MessagesResult applyAfterProviderResponse(const base::Context& ctx, const Interceptors& list,
                                          RunningAgent& view, std::vector<llm::Message> messages,
                                          base::Error err) {
  MessagesResult cur{std::move(messages), std::move(err)};
  for (const auto& i : list) {
    const base::Error in = cur.Err;
    cur = i->AfterProviderResponse(ctx, view, std::move(cur.Messages), in);
    if (stopsResultChain(in, cur.Err)) break;
  }
  return cur;
}

MessagesResult applyAfterChatModel(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                                   std::vector<llm::Message> messages, base::Error err) {
  MessagesResult cur{std::move(messages), std::move(err)};
  for (const auto& i : list) {
    const base::Error in = cur.Err;
    cur = i->AfterChatModel(ctx, view, std::move(cur.Messages), in);
    if (stopsResultChain(in, cur.Err)) break;
  }
  return cur;
}

RetryGate applyBeforeRetry(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                           const base::Error& err) {
  for (const auto& i : list) {
    auto g = i->BeforeRetry(ctx, view, err);
    if (g.Err) return {false, g.Err};
    if (!g.Allowed) return {false, {}};
  }
  return {true, {}};
}

ToolCallRewrite applyBeforeToolCall(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                                    llm::ToolCall call) {
  for (const auto& i : list) {
    auto r = i->BeforeToolCall(ctx, view, std::move(call));
    if (r.Err) return r;
    call = std::move(r.Call);
  }
  return {std::move(call), {}};
}

ToolOutput applyAfterToolCall(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                              llm::ContentPtr result, const llm::ToolCall& call, base::Error err) {
  ToolOutput cur{std::move(result), std::move(err)};
  for (const auto& i : list) {
    const base::Error in = cur.Err;
    cur = i->AfterToolCall(ctx, view, call, std::move(cur.Content), in);
    if (stopsResultChain(in, cur.Err)) break;
  }
  return cur;
}

void applyOnMessageUpdate(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                          const MessageUpdateEvent& ev) {
  // Each hook gets the event by const reference, so no hook can change what the next one sees.
  for (const auto& i : list) {
    try {
      i->OnMessageUpdate(ctx, view, ev);
    } catch (...) {
      pkg::logs::WithContext(ctx)->Errorf("OnMessageUpdate panic: %v",
                                          internal::thrownValue(std::current_exception()));
    }
  }
}

void applyOnFirstToken(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                       double ttftSeconds) {
  const ChatStreamEvent ev{ttftSeconds};
  for (const auto& i : list) {
    try {
      i->OnFirstToken(ctx, view, ev);
    } catch (...) {
      pkg::logs::WithContext(ctx)->Errorf("OnFirstToken panic: %v",
                                          internal::thrownValue(std::current_exception()));
    }
  }
}

BodyResult applyBeforeProviderRequestHTTP(const base::Context& ctx, const Interceptors& list,
                                          RunningAgent& view, std::string body) {
  for (const auto& i : list) {
    auto r = i->BeforeProviderRequestHTTP(ctx, view, std::move(body));
    if (r.Err) return r;
    body = std::move(r.Body);
  }
  return {std::move(body), {}};
}

base::Error applyBeforeProviderHeaders(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                                       llm::Header* headers) {
  llm::Header working = copyHeader(headers);
  for (const auto& i : list) {
    if (base::Error err = i->BeforeProviderHeaders(ctx, view, working)) return err;
  }
  if (headers) {
    // Names are written as the interceptors left them, without canonicalisation.
    headers->map() = working.map();
  }
  return {};
}

void applyAfterProviderResponseHTTP(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                                    int status, const llm::Header& headers, const std::string& requestID) {
  const llm::Header copy = copyHeader(&headers);
  for (const auto& i : list) i->AfterProviderResponseHTTP(ctx, view, status, copy, requestID);
}

llm::ProviderHookPtr newProviderHooks(Interceptors list, RunningAgent& view) {
  return std::make_shared<interceptorProviderHooks>(std::move(list), view);
}

}  // namespace internal

}  // namespace rer_over::ollmagent::agents
