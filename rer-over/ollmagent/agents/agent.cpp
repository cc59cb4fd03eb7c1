#include "rer-over/ollmagent/agents/agent.h"

#include <exception>
#include <typeinfo>

#include "base/json.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agents/agent_internal.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/ollmagent/sdktracer/sdktracer.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::agents {

namespace {

const base::ContextKey<std::string> toolCallIDKey("agents.tool_call_id");
const base::ContextKey<ResumeBox> resumeBoxKey("agents.resume_box");
const base::ContextKey<std::string> nestedCursorKey("agents.nested_cursor");

struct nopCacheController final : CacheController {
  DecoratedRequest DecorateMessagesAndParameters(const base::Context&, std::vector<llm::Message> messages,
                                                 llm::Parameters params) override {
    return {std::move(messages), std::move(params)};
  }
  llm::ChatStreamPtr DecorateResponse(const base::Context&, llm::ChatStreamPtr stream) override {
    return stream;
  }
  bool Match(const std::string&, const std::string&) override { return true; }
};

struct nopFaultInjector final : FaultInjector {
  base::Error Inject(const base::Context&) override { return {}; }
  void Prepare() override {}
};

// defaultFaultInjector's count is touched by the run's task only (Prepare and Inject).
class defaultFaultInjector final : public FaultInjector {
 public:
  defaultFaultInjector(std::string code, int limit)
      : code_(base::TrimSpace(code)), limit_(limit), active_(!code_.empty() && limit > 0) {}
  void Prepare() override { injected_ = 0; }
  base::Error Inject(const base::Context& ctx) override {
    if (!active_ || injected_ >= limit_) return {};
    ++injected_;
    pkg::logs::WithContext(ctx)
        ->WithFields({"error_code", code_, "intercept_count", injected_, "intercept_limit", limit_})
        ->Warn("fault injection: intercept LLM generate");
    llm::Error e;
    e.Code = code_;
    e.Message = "fault injection";
    return llm::NewError(std::move(e));
  }

 private:
  std::string code_;
  int limit_;
  int injected_ = 0;
  bool active_;
};

llm::FunctionTool declarationOf(llm::Function signature) {
  llm::FunctionTool decl;
  decl.Type = "function";
  decl.Function = std::move(signature);
  return decl;
}

llm::FunctionTool declarationOf(const ToolPtr& tool) { return declarationOf(tool->Signature()); }

}  // namespace

namespace internal {

std::string modelErrorCode(const base::Error& err) {
  const auto* me = base::As<llm::Error>(err);
  return me ? me->Code : std::string();
}

base::Error toolModelError(std::string code, std::string message, base::Error inner) {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  e.InnerErr = std::move(inner);
  return llm::NewError(std::move(e));
}

base::Context withToolCallID(const base::Context& ctx, std::string id) {
  return base::WithValue(ctx, toolCallIDKey, std::move(id));
}

base::Context withResume(const base::Context& ctx, ResumeBox box, std::string nestedCursor) {
  base::Context out = base::WithValue(ctx, resumeBoxKey, std::move(box));
  if (!nestedCursor.empty()) out = base::WithValue(out, nestedCursorKey, std::move(nestedCursor));
  return out;
}

std::string thrownValue(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

std::string thrownTypeName(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return base::DemangleTypeName(typeid(e).name());
  } catch (const std::string&) {
    return "std::string";
  } catch (const char*) {
    return "const char*";
  } catch (...) {
    return "unknown";
  }
}

std::string marshalToolDefinitions(const std::vector<llm::FunctionTool>& tools) {
  std::string out;
  bool any = false;
  for (const auto& t : tools) {
    if (t.Function.Name.empty()) continue;
    out += any ? ',' : '[';
    any = true;
    out += "{\"type\":";
    base::json::AppendString(out, t.Type.empty() ? std::string("function") : t.Type);
    out += ",\"name\":";
    base::json::AppendString(out, t.Function.Name);
    out += '}';
  }
  if (!any) return {};
  out += ']';
  return out;
}

}  // namespace internal

std::string ToolCallIDFromContext(const base::Context& ctx) {
  const auto* id = ctx.Value(toolCallIDKey);
  return id ? *id : std::string();
}

const ResumeBox* ResumeBoxFromContext(const base::Context& ctx) { return ctx.Value(resumeBoxKey); }

std::string NestedCursorFromContext(const base::Context& ctx) {
  const auto* c = ctx.Value(nestedCursorKey);
  return c ? *c : std::string();
}

CacheControllerPtr NopCacheController() { return std::make_shared<nopCacheController>(); }

bool internal::decoratesRequests(const CacheController& c) { return typeid(c) != typeid(nopCacheController); }
FaultInjectorPtr NopFaultInjector() { return std::make_shared<nopFaultInjector>(); }
FaultInjectorPtr NewFaultInjector(std::string code, int limit) {
  return std::make_shared<defaultFaultInjector>(std::move(code), limit);
}

namespace {
// defaultAgentTracer is the tracer of the gateway client in the model kit's table, else none.
std::shared_ptr<const llm::Tracer> defaultAgentTracer() {
  if (auto c = modelkit::GetClient("aigateway"); c && *c) {
    if (auto t = (*c)->GetTracer()) return t;
  }
  return std::make_shared<llm::NoopTracer>();
}
}  // namespace

FunctionCallAgent::FunctionCallAgent()
    : model_(llm::NewInvalidChatModel("unknown")),
      toolCallsProcessor_(llm::IndexBasedToolCallsProcessor()),
      reasoningProcessor_(llm::NewReasoningContentProcessor(llm::ReasoningContentModeDiscardAll)),
      tracer_(defaultAgentTracer()),
      callback_(std::make_shared<NopCallback>()),
      offloader_(NewLimitOffloader(DefaultLimitations, llm::NewTokenizer(""))),
      cacheController_(NopCacheController()),
      retrier_(NopRetrier()),
      observer_(std::make_shared<observability::NoopObserver>()),
      faultInjector_(NewFaultInjector("", 0)),
      clock_(&base::RealClock()) {}

FunctionCallAgentPtr NewFunctionCallAgent() { return std::make_shared<FunctionCallAgent>(); }

FunctionCallAgent& FunctionCallAgent::WithModelName(std::string_view name) {
  return WithModel(modelkit::ChatModel(name));
}

FunctionCallAgent& FunctionCallAgent::WithModel(llm::ChatModelPtr model) {
  if (!model) return *this;
  {
    std::lock_guard l(stateMu_);
    model_ = model;
    tokenizer_ = llm::NewTokenizer(model->Name());
  }
  if (auto p = model->GetToolCallsProcessor()) toolCallsProcessor_ = std::move(p);
  reasoningProcessor_ = llm::NewReasoningContentProcessor(model->ReasoningContentMode());
  updateMessageProcessor();
  if (defaultOffloader_) offloader_ = NewLimitOffloader(DefaultLimitations, tokenizer_);
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithTools(const std::vector<ToolPtr>& tools) { return WithTools(tools, {}); }

FunctionCallAgent& FunctionCallAgent::WithTools(const std::vector<ToolPtr>& tools,
                                                std::vector<llm::Function> signatures) {
  std::lock_guard l(stateMu_);
  tools_.reserve(tools_.size() + tools.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& t = tools[i];
    if (!t) continue;
    auto decl = i < signatures.size() ? declarationOf(std::move(signatures[i])) : declarationOf(t);
    toolsMap_[decl.Function.Name] = t;
    tools_.push_back(std::move(decl));
  }
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithParameters(llm::Parameters params) {
  std::lock_guard l(stateMu_);
  params_ = std::move(params);
  toolsDeclared_ = false;  // the caller's tools stand until a run declares the agent's own
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithSystemMessage(std::string prompt) {
  llm::ContentPtr content = prompt.empty() ? nullptr : llm::MakeContent<llm::TextContent>(std::move(prompt));
  std::lock_guard l(stateMu_);
  systemPrompt_ = std::move(content);
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithUserMessage(std::string text) {
  std::lock_guard l(stateMu_);
  messages_.push_back(llm::UserMessage(std::move(text)));
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithMessages(std::vector<llm::Message> messages) {
  std::lock_guard l(stateMu_);
  messages_ = std::move(messages);
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithTracer(std::shared_ptr<const llm::Tracer> tracer) {
  if (tracer) tracer_ = std::move(tracer);
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithCallback(std::shared_ptr<Callback> cb) {
  callback_ = cb ? std::move(cb) : std::make_shared<NopCallback>();
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithCallbackWrapper(
    const std::function<std::shared_ptr<Callback>(std::shared_ptr<Callback>)>& wrap) {
  if (wrap) {
    if (auto cb = wrap(callback_)) callback_ = std::move(cb);
  }
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithRetrier(RetrierPtr retrier) {
  retrier_ = std::move(retrier);
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithInitialMessageReducer(InitialMessageReducerPtr reducer) {
  initialMessageReducer_ = std::move(reducer);
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithObserver(observability::ObserverPtr observer) {
  if (observer) observer_ = std::move(observer);
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithSubAgent(bool subAgent) {
  subAgent_ = subAgent;
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithOffloader(OffloaderPtr offloader) {
  offloader_ = std::move(offloader);
  defaultOffloader_ = false;
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithGenerateTimes(int n) {
  generateTimes_.store(n);
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithParallelToolCalls(std::map<std::string, bool> tools) {
  parallelTools_.clear();
  for (auto& [name, on] : tools) parallelTools_.emplace(name, on);
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithCacheController(CacheControllerPtr controller) {
  cacheController_ = controller ? std::move(controller) : NopCacheController();
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithOnStepLimitReached(std::function<void(Channel&)> fn) {
  if (fn) onStepLimitReached_ = std::move(fn);
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithInterceptors(const std::vector<InterceptorPtr>& interceptors) {
  for (const auto& i : interceptors) {
    if (i) interceptors_.push_back(i);
  }
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithDynamicInputAppender(DynamicInputAppenderPtr appender) {
  dynamicInputAppender_ = std::move(appender);
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithSteerSealedOnNaturalFinish() {
  sealOnNaturalFinish_ = true;
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithFaultInjector(FaultInjectorPtr injector) {
  faultInjector_ = injector ? std::move(injector) : NopFaultInjector();
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithFaultInjection(std::string code, int limit) {
  faultInjector_ = NewFaultInjector(std::move(code), limit);
  return *this;
}

FunctionCallAgent& FunctionCallAgent::WithClock(const base::Clock& clock) {
  clock_ = &clock;
  return *this;
}

llm::ChatModelPtr FunctionCallAgent::Model() const {
  std::lock_guard l(stateMu_);
  return model_;
}

llm::Parameters FunctionCallAgent::Parameters() const {
  std::lock_guard l(stateMu_);
  if (!toolsDeclared_) return params_;
  llm::Parameters p = params_;
  p.Tools = tools_;
  return p;
}

FunctionCallAgent::runNames FunctionCallAgent::names() const {
  std::lock_guard l(stateMu_);
  return {.Agent = params_.Agent,
          .UserID = params_.UserID,
          .SessionID = params_.SessionID,
          .ProductName = params_.ProductName,
          .IntentionCode = params_.IntentionCode};
}

std::vector<llm::FunctionTool> FunctionCallAgent::Tools() const {
  std::lock_guard l(stateMu_);
  return tools_;
}

std::vector<llm::Message> FunctionCallAgent::AppendedMessages() const {
  std::lock_guard l(stateMu_);
  return appendedMessages_;
}

ToolPtr FunctionCallAgent::lookupTool(const std::string& name) const {
  std::lock_guard l(stateMu_);
  auto it = toolsMap_.find(name);
  return it == toolsMap_.end() ? nullptr : it->second;
}

void FunctionCallAgent::injectTools(const std::vector<ToolPtr>& tools) {
  if (tools.empty()) return;
  std::lock_guard l(stateMu_);
  for (const auto& t : tools) {
    if (!t) continue;
    auto decl = declarationOf(t);
    if (toolsMap_.contains(decl.Function.Name)) continue;
    toolsMap_[decl.Function.Name] = t;
    tools_.push_back(std::move(decl));
  }
  params_.Tools = std::vector<llm::FunctionTool>();
  toolsDeclared_ = true;
}

void FunctionCallAgent::setToolsLocked(const std::vector<ToolPtr>& tools) {
  std::vector<llm::FunctionTool> decls;
  std::map<std::string, ToolPtr, std::less<>> byName;
  decls.reserve(tools.size());
  for (const auto& t : tools) {
    if (!t) continue;
    auto decl = declarationOf(t);
    // An absent required list is sent as an empty array, never as null.
    if (!decl.Function.Parameters.Required) decl.Function.Parameters.Required.emplace();
    decl.CacheEnabled = false;
    byName[decl.Function.Name] = t;
    decls.push_back(std::move(decl));
  }
  tools_ = std::move(decls);
  toolsMap_ = std::move(byName);
  params_.Tools = std::vector<llm::FunctionTool>();
  toolsDeclared_ = true;
}

void FunctionCallAgent::updateMessageProcessor() {
  messageProcessor_.reset();
  auto model = Model();
  if (const auto* source = model->MessageProcessors()) {
    messageProcessor_ = source->GetMessageProcessor();
  }
}

llm::ProcessedMessages FunctionCallAgent::preProcess(const base::Context& ctx,
                                                     std::vector<llm::Message> messages) {
  if (!messageProcessor_) return {std::move(messages), {}};
  return messageProcessor_->PreProcess(ctx, std::move(messages));
}

llm::ProcessedMessages FunctionCallAgent::postProcess(const base::Context& ctx,
                                                      std::vector<llm::Message> messages) {
  if (!messageProcessor_) return {std::move(messages), {}};
  return messageProcessor_->PostProcess(ctx, std::move(messages));
}

bool FunctionCallAgent::observerIsNoop() const {
  // Exactly the no-op observer: an observer built on it is one of its own.
  return observer_ && typeid(*observer_) == typeid(observability::NoopObserver);
}

std::pair<base::Context, sdktracer::InvokeAgentSpanPtr> FunctionCallAgent::startAgentSpan(
    const base::Context& ctx) {
  if (!observerIsNoop()) return {ctx, nullptr};
  const runNames n = names();
  auto model = Model();
  auto [out, span] =
      sdktracer::Tracer().StartInvokeAgent(ctx, {.Name = n.Agent,
                                                 .Model = model ? model->Name() : std::string(),
                                                 .UserID = n.UserID,
                                                 .ConversationID = n.SessionID});
  if (span && span->IsRecording()) {
    if (std::string defs = internal::marshalToolDefinitions(Parameters().Tools); !defs.empty()) {
      span->SetAttributes({sdktracer::StringAttribute("gen_ai.tool.definitions", std::move(defs))});
    }
  }
  return {out, span};
}

std::pair<base::Context, sdktracer::SpanPtr> FunctionCallAgent::startTurnSpan(const base::Context& ctx,
                                                                              int turn) {
  if (!observerIsNoop()) return {ctx, nullptr};
  const runNames p = names();
  std::vector<sdktracer::Attribute> attrs = {
      sdktracer::StringAttribute("gen_ai.operation.name", "agent_turn"),
      sdktracer::Int64Attribute("gen_ai.agent.iteration", turn)};
  if (!p.Agent.empty()) attrs.push_back(sdktracer::StringAttribute("gen_ai.agent.name", p.Agent));
  if (!p.SessionID.empty())
    attrs.push_back(sdktracer::StringAttribute("gen_ai.conversation.id", p.SessionID));
  return sdktracer::Tracer().Start(ctx, "agent_turn_" + std::to_string(turn),
                                   {sdktracer::WithAttributes(std::move(attrs))});
}

void FunctionCallAgent::endTurnSpan(const sdktracer::SpanPtr& span, const base::Error& err) {
  if (!span) return;
  if (err) {
    span->SetError(err);
  } else {
    span->SetOk();
  }
  span->End();
}

}  // namespace rer_over::ollmagent::agents
