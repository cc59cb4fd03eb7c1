#include "rer-over/ollmagent/llm/anthropic/chat.h"

#include <array>

#include "base/io.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/catalog/catalog.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/ollmagent/llm/media.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::anthropic {

std::string MessagesURL(std::string_view endpoint) {
  const std::string base(base::TrimRight(endpoint, "/"));
  if (base.ends_with("/messages")) return base;
  if (base.ends_with("/v1")) return base + "/messages";
  return base + "/v1/messages";
}

bool IsLegacyBudgetModel(std::string_view model) {
  const std::string name = base::ToLower(model);
  if (!base::Contains(name, "claude")) return false;
  static constexpr std::array<std::string_view, 6> excluded = {"4-6",    "4.6",     "sonnet-5",
                                                               "opus-5", "haiku-5", "claude-5"};
  for (std::string_view e : excluded) {
    if (base::Contains(name, e)) return false;
  }
  static constexpr std::array<std::string_view, 8> legacy = {
      "claude-3",       "claude-opus-4", "claude-sonnet-4-5", "claude-sonnet-4-",
      "claude-haiku-4", "claude-4-5",    "claude-4-1",        "claude-4-0"};
  for (std::string_view l : legacy) {
    if (base::Contains(name, l)) return true;
  }
  return false;
}

ChatCompletion::ChatCompletion(std::string endpoint, const ModelConfig& cfg, std::string token,
                               std::string vendor, modelkit::TracerPtr tracer, Options opts)
    : ConfiguredChatModel(cfg),
      endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      vendor_(std::move(vendor)),
      tracer_(tracer ? std::move(tracer) : std::make_shared<llm::NoopTracer>()),
      opts_(std::move(opts)) {
  if (!toolCallsProcessor_ || !messageProcessor_) {
    if (auto entry = catalog::GetAnyModelConfig(model_)) {
      if (!toolCallsProcessor_) toolCallsProcessor_ = entry->ToolCallsProcessor();
      if (!messageProcessor_) messageProcessor_ = entry->GetMessageProcessor();
    }
  }
}

base::Result<ChatBody> ChatCompletion::BuildChatBody(const base::Context& ctx,
                                                     const std::vector<Message>& messages,
                                                     const Parameters& params) const {
  ChatBody body;
  body.Model = model_;
  body.MaxTokens = params.MaxTokens > 0 ? params.MaxTokens : int(maxNewTokens_);
  if (params.Thinking == ThinkingEnabled && supportReasoningInHistory_) {
    if (IsLegacyBudgetModel(model_)) {
      int budget = std::max(body.MaxTokens / 2, ThinkingMinBudget);
      if (budget >= body.MaxTokens) budget = body.MaxTokens - 1;
      if (budget < ThinkingMinBudget) {
        pkg::logs::WithContext(ctx)->Warnf(
            "anthropic thinking disabled: legacy model requires budget_tokens >= 1024 but max_tokens is %d",
            body.MaxTokens);
      } else {
        body.Thinking = ThinkingParam{.Type = "enabled", .BudgetTokens = budget};
      }
    } else {
      body.Thinking = ThinkingParam{.Type = "adaptive", .BudgetTokens = 0};
    }
  }
  const bool thinking = body.Thinking.has_value();
  auto conv = ConvertMessages(messages, thinking, SuppressRedactedThinking(model_, endpoint_));
  if (!conv) return std::unexpected(conv.error());
  body.Messages = std::move(conv->Messages);
  body.System = std::move(conv->System);
  const ToolChoice choice = MapToolChoice(params.ToolChoice);
  if (!params.Tools.empty() && !choice.ToolsOff) {
    body.Tools = ConvertTools(params.Tools);
    body.ToolChoice = choice.Param;
  }
  if (thinking && !params.ReasoningEffort.empty())
    body.OutputConfig = OutputConfigParam{.Effort = params.ReasoningEffort};
  if (!thinking) {
    if (params.Temperature != 0) body.Temperature = params.Temperature;
    if (params.TopP > 0) body.TopP = params.TopP;
    if (params.TopK > 0) body.TopK = params.TopK;
  }
  body.StopSequences = params.Stop;
  return body;
}

llm::ChatStreamPtr ChatCompletion::Generate(const base::Context& ctx, const std::vector<Message>& messages,
                                            const Parameters& params) {
  auto body = BuildChatBody(ctx, messages, params);
  if (!body) return NewErrorMessageStream(body.error());
  auto encoded = base::record::Marshal(*body);
  if (!encoded) return NewErrorMessageStream(encoded.error());
  const std::string url = MessagesURL(endpoint_);
  const base::Clock& clock = opts_.Clock ? *opts_.Clock : base::RealClock();
  const base::Time start = clock.Now();

  auto [spanCtx, span] = tracing::GlobalTracer()->StartSpan(
      ctx, "LLMGenerate", std::string(tracing::SpanKindLLMGenerate),
      {tracing::WithAttributes("llm.model", model_, "llm.provider", std::string(LiveStreamCategory))});
  auto si = tracing::NewStreamInterceptor(span, start, &clock);

  auto req = userendpoint::http::NewRequest(spanCtx, "POST", url, std::move(*encoded));
  if (!req) {
    si->OnError(req.error());
    return NewErrorMessageStream(req.error());
  }
  req->Headers.Set("x-api-key", token_);
  req->Headers.Set("anthropic-version", "2023-06-01");
  req->Headers.Set("Content-Type", "application/json");

  tracer_->CollectLiveSSRIncrement(model_, LiveStreamCategory, params.ProductName, params.IntentionCode);
  auto decrement = [&] {
    tracer_->CollectLiveSSRDecrement(model_, LiveStreamCategory, params.ProductName, params.IntentionCode);
  };
  auto resp = userendpoint::Send(opts_, std::move(*req));
  auto log = pkg::logs::WithContext(spanCtx);
  log->Debugf("request to custom model, endpoint: %s, model_name: %s", endpoint_, model_);
  if (!resp) {
    si->OnError(resp.error());
    decrement();
    log->Errorf("call custom model failed: %s", userendpoint::MaskSecret(resp.error().Text(), token_));
    return NewErrorMessageStream(userendpoint::SendFailureError("AnthropicError", resp.error()));
  }
  // Every byte of the answer keeps the call's idle bound off, keep-alive comments too.
  if (resp->Body) resp->Body = userendpoint::NewActivityReader(spanCtx, std::move(resp->Body));
  if (resp->StatusCode != 200 || !userendpoint::IsEventStream(resp->Headers.Get("Content-Type"))) {
    std::string answer;
    if (resp->Body) {
      answer = base::ReadAll(*resp->Body).value_or(std::string());
      (void)resp->Body->Close();  // read to its end already
    }
    decrement();
    log->Errorf("call custom model failed, status_code: %d, response: %s", resp->StatusCode,
                userendpoint::MaskSecret(answer, token_));
    llm::Error e;
    e.Code = "AnthropicError";
    e.Message = std::move(answer);
    e.RetryAfterMs = RetryAfterMsFromHeader(&resp->Headers, clock);
    base::Error err = NewError(std::move(e));
    si->OnError(err);
    return NewErrorMessageStream(std::move(err));
  }
  auto reader = NewReader(std::move(resp->Body), ReaderOptions{.Ctx = spanCtx,
                                                               .Model = model_,
                                                               .ProductName = params.ProductName,
                                                               .IntentionCode = params.IntentionCode,
                                                               .ResourceType = params.GetResourceType(),
                                                               .Start = start,
                                                               .Tracer = tracer_,
                                                               .SceneAgent = params.Agent,
                                                               .ScenePlan = params.Plan,
                                                               .Clock = &clock});
  llm::ChatStreamPtr stream = std::make_unique<ChatStream>(std::move(reader), std::move(si));
  return NewStreamLogger(spanCtx, std::move(stream), start, opts_.Clock);
}

std::shared_ptr<ChatCompletion> NewChatCompletion(const std::string& endpoint, const ModelConfig& cfg,
                                                  const std::string& token, const std::string& vendor,
                                                  modelkit::TracerPtr tracer, Options opts) {
  return std::make_shared<ChatCompletion>(endpoint, cfg, token, vendor, std::move(tracer), std::move(opts));
}

// ---- the client

Client::Client(std::string vendor, std::string endpoint, std::string token, Options opts)
    : vendor_(std::move(vendor)),
      endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      opts_(std::move(opts)) {}

llm::ChatModelPtr Client::ChatModel(const ModelConfig& cfg) {
  if (cfg.Kind() != KindChat) return NewInvalidChatModel(cfg.Name());
  return anthropic::NewChatCompletion(endpoint_, cfg, token_, vendor_, GetTracer(), opts_);
}

std::shared_ptr<Client> NewClient(std::string vendor, std::string endpoint, std::string token, Options opts) {
  return std::make_shared<Client>(std::move(vendor), std::move(endpoint), std::move(token), std::move(opts));
}

}  // namespace rer_over::ollmagent::llm::anthropic
