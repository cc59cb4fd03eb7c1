#include "rer-over/ollmagent/llm/openrouter/chat.h"

#include "base/io.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/catalog/catalog.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/ollmagent/llm/media.h"
#include "rer-over/ollmagent/llm/schema.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "rer-over/ollmagent/tracing/stream.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::openrouter {

ChatCompletion::ChatCompletion(std::string endpoint, std::string token, const ModelConfig& cfg,
                               modelkit::TracerPtr tracer, Options opts)
    : ConfiguredChatModel(cfg),
      endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      tracer_(tracer ? std::move(tracer) : std::make_shared<llm::NoopTracer>()),
      opts_(std::move(opts)) {
  if (!toolCallsProcessor_) {
    if (auto entry = catalog::GetOpenRouterModelConfig(model_); entry && entry->ToolCallsProcessor()) {
      toolCallsProcessor_ = entry->ToolCallsProcessor();
    } else if (auto any = catalog::GetAnyModelConfig(model_)) {
      toolCallsProcessor_ = any->ToolCallsProcessor();
    }
  }
  if (!messageProcessor_) {
    if (auto any = catalog::GetAnyModelConfig(model_)) messageProcessor_ = any->GetMessageProcessor();
  }
}

Request ChatCompletion::BuildRequest(const std::vector<Message>& messages, const Parameters& params) const {
  Request r;
  r.Model = model_;
  r.Messages = ConvertMessages(messages, supportMultimodal_);
  r.Stream = true;
  for (const auto& t : params.Tools) {
    // A schema that cannot be written is sent as an object without properties.
    auto schema = MarshalFunctionParameters(t.Function.Parameters);
    r.Tools.push_back(
        Tool{.Type = "function",
             .Function = {.Description = t.Function.Description,
                          .Name = t.Function.Name,
                          .Parameters = schema ? std::move(*schema) : std::string(R"({"type":"object"})")}});
  }
  r.Temperature = params.Temperature;
  r.MaxTokens = params.MaxTokens;
  r.TopP = params.TopP;
  r.TopK = params.TopK;
  r.Stop.assign(params.Stop.begin(), params.Stop.end());
  r.Stop.Present = !params.Stop.empty();
  r.Reasoning = openrouter::Reasoning{.Effort = ReasoningEffort(params.Thinking, params.ReasoningEffort),
                                      .Summary = {}};
  return r;
}

llm::ChatStreamPtr ChatCompletion::Generate(const base::Context& ctx, const std::vector<Message>& messages,
                                            const Parameters& params) {
  const base::Clock& clock = opts_.Clock ? *opts_.Clock : base::RealClock();
  const base::Time start = clock.Now();
  auto body = base::record::Marshal(BuildRequest(messages, params));
  if (!body) return NewErrorMessageStream(body.error());
  const std::string url = std::string(base::TrimRight(endpoint_, "/")) + "/api/v1/chat/completions";

  auto [spanCtx, span] =
      tracing::GlobalTracer()->StartSpan(ctx, "LLMGenerate", std::string(tracing::SpanKindLLMGenerate),
                                         {tracing::WithAttributes("llm.model", model_, "llm.provider",
                                                                  std::string(modelkit::OpenRouterVendor))});
  auto si = tracing::NewStreamInterceptor(span, start, &clock);

  auto req = userendpoint::http::NewRequest(spanCtx, "POST", url, std::move(*body));
  if (!req) {
    si->OnError(req.error());
    return NewErrorMessageStream(req.error());
  }
  req->Headers.Set("Authorization", "Bearer " + token_);
  req->Headers.Set("Content-Type", "application/json");

  tracer_->CollectLiveSSRIncrement(model_, LiveStreamCategory, params.ProductName, params.IntentionCode);
  auto decrement = [&] {
    tracer_->CollectLiveSSRDecrement(model_, LiveStreamCategory, params.ProductName, params.IntentionCode);
  };
  auto resp = userendpoint::Send(opts_, std::move(*req));
  auto log = pkg::logs::WithContext(ctx);
  log->Debugf("request to custom model, endpoint: %s, model_name: %s", endpoint_, model_);
  if (!resp) {
    si->OnError(resp.error());
    decrement();
    base::Error err = userendpoint::SendFailureError("OpenRouterError", resp.error(), false);
    if (err == resp.error()) {
      log->Errorf("call custom model failed: %s", userendpoint::MaskSecret(resp.error().Text(), token_));
    }
    return NewErrorMessageStream(std::move(err));
  }
  if (resp->StatusCode != 200 || !base::Contains(resp->Headers.Get("Content-Type"), "text/event-stream")) {
    std::string answer;
    if (resp->Body) {
      answer = base::ReadAll(*resp->Body).value_or(std::string());
      (void)resp->Body->Close();  // read to its end already
    }
    decrement();
    log->WithFields({"response_text", userendpoint::MaskSecret(answer, token_)})->Error("OpenRouterError");
    base::Error err;
    if (auto chunk = base::record::Decode<ResponseChunk>(answer); chunk && chunk->Err()) err = chunk->Err();
    llm::Error e;
    if (const auto* coded = base::As<llm::Error>(err)) {
      e = *coded;
    } else {
      e.Code = "OpenRouterError";
      e.Message = answer;
    }
    e.RetryAfterMs = RetryAfterMsFromHeader(&resp->Headers, clock);
    err = NewError(std::move(e));
    si->OnError(err);
    return NewErrorMessageStream(std::move(err));
  }

  auto reader = NewReader(std::move(resp->Body), ReaderOptions{.Ctx = spanCtx,
                                                               .Headers = resp->Headers,
                                                               .Model = model_,
                                                               .ProductName = params.ProductName,
                                                               .IntentionCode = params.IntentionCode,
                                                               .ResourceType = params.GetResourceType(),
                                                               .Start = start,
                                                               .Tracer = tracer_,
                                                               .Clock = &clock});
  llm::ChatStreamPtr stream = std::make_unique<Stream>(std::move(reader));
  stream = tracing::NewTracingStream(ctx, std::move(stream), si, IndexBasedToolCallsProcessor());
  return NewStreamLogger(spanCtx, std::move(stream), start, opts_.Clock);
}

std::shared_ptr<ChatCompletion> NewChatCompletion(const std::string& endpoint, const std::string& token,
                                                  const ModelConfig& cfg, modelkit::TracerPtr tracer,
                                                  Options opts) {
  return std::make_shared<ChatCompletion>(endpoint, token, cfg, std::move(tracer), std::move(opts));
}

// ---- the client

Client::Client(std::string endpoint, std::string token, Options opts)
    : endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      opts_(std::move(opts)) {}

llm::ChatModelPtr Client::ChatModel(const ModelConfig& cfg) {
  if (cfg.Kind() != KindChat) return NewInvalidChatModel(cfg.Name());
  return openrouter::NewChatCompletion(endpoint_, token_, cfg, GetTracer(), opts_);
}

std::shared_ptr<Client> NewClient(std::string endpoint, std::string token, Options opts) {
  return std::make_shared<Client>(std::move(endpoint), std::move(token), std::move(opts));
}

}  // namespace rer_over::ollmagent::llm::openrouter
