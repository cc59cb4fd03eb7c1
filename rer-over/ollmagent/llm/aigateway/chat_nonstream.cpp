// The chat v2 call without streaming: one JSON answer replayed as a stream. The same call writes the
// gateway's prefix cache, whose id comes back as the ExternalID of the stream's FinishError.
#include "base/io.h"
#include "rer-over/ollmagent/llm/aigateway/chat_completion.h"
#include "rer-over/ollmagent/llm/aigateway/chat_v2_reader.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

constexpr std::string_view kNonStreamAPIFormat = "chat_api";

// onceChatStream replays a whole answer: the message, then its FinishError, then the end of input.
class onceChatStream final : public llm::ChatStream {
 public:
  onceChatStream(llm::Message msg, base::Error finish) : msg_(std::move(msg)), finish_(std::move(finish)) {}
  llm::Piece Delta() override {
    switch (step_) {
      case 0:
        step_ = 1;
        return llm::Piece{.Message = msg_, .Err = {}};
      case 1:
        step_ = 2;
        return llm::Piece{.Message = {}, .Err = finish_};
      default:
        return llm::Piece{.Message = {}, .Err = base::ErrEOF};
    }
  }
  base::Error Close() override { return {}; }

 private:
  llm::Message msg_;
  base::Error finish_;
  int step_ = 0;
};

// nonStreamLiveGauge lowers the live-stream gauge once, on every way out of the call.
class nonStreamLiveGauge {
 public:
  nonStreamLiveGauge(const llm::Tracer& tracer, std::string model, std::string product, std::string intention)
      : tracer_(tracer),
        model_(std::move(model)),
        product_(std::move(product)),
        intention_(std::move(intention)) {
    tracer_.CollectLiveSSRIncrement(model_, "ai_gateway", product_, intention_);
  }
  ~nonStreamLiveGauge() { tracer_.CollectLiveSSRDecrement(model_, "ai_gateway", product_, intention_); }
  nonStreamLiveGauge(const nonStreamLiveGauge&) = delete;
  nonStreamLiveGauge& operator=(const nonStreamLiveGauge&) = delete;

 private:
  const llm::Tracer& tracer_;
  std::string model_, product_, intention_;
};

llm::Error nonStreamHeaderError(const Response& resp, std::string provider) {
  llm::Error e;
  e.Code = "GatewayError";
  e.TaskID = resp.Headers.Get("Aigc-Gateway-Taskid");
  e.RequestID = resp.Headers.Get("X-Request-Id");
  e.HTTPCode = resp.StatusCode;
  e.Provider = std::move(provider);
  return e;
}

}  // namespace

llm::ChatStreamPtr generateNonStream(const std::shared_ptr<const Client>& cli, const ModelConfig& cfg,
                                     const TracerPtr& tracer, const base::Context& ctx,
                                     const std::vector<llm::Message>& messages,
                                     const llm::Parameters& params) {
  const llm::ModelConfig& entry = cfg;
  const bool prefix = isPrefixCacheCreateIntent(params.LLMArguments);
  auto req = buildChatRequest(cfg, messages, params, {.Stream = false, .PrefixCache = prefix});
  const base::Clock& clock = cli->Clock();
  const base::Time start = clock.Now();
  const std::string model = chatDisplayName(entry, params);
  const std::string& product = params.ProductName;
  const std::string& intention = params.IntentionCode;
  const std::string resourceType = params.GetResourceType();
  const nonStreamLiveGauge live(*tracer, model, product, intention);
  auto duration = [&](const std::string& provider, std::string_view finishReason, const base::Error& err) {
    tracer->CollectAIGatewayDuration(model, provider, product, intention,
                                     std::chrono::duration<double>(clock.Now() - start).count(), resourceType,
                                     finishReason, err, kNonStreamAPIFormat);
  };
  auto failed = [&](const base::Error& err) {
    pkg::logs::WithContext(ctx)->WithError(err)->WithFields({"model", model})->Error("AIGCFailed");
    return llm::NewErrorMessageStream(err);
  };

  PostOptions opts{.ModelName = entry.Name(),
                   .HandleFixedEndpoint = true,
                   .SetSessionHeader = true,
                   .HandleAllNon200 = true,
                   .ParseHTTPError = parseChatCompletionHTTPError};
  auto resp = cli->Post(ctx, req.URL, std::move(req.Body), &params, &opts);
  if (!resp) {
    const auto* e = base::As<llm::Error>(resp.error());
    duration(e && !e->Provider.empty() ? e->Provider : std::string("unknown"), "", resp.error());
    return failed(resp.error());
  }
  const std::string provider = extractMetricProvider(resp->Headers);
  base::Result<std::string> body = resp->Body ? base::ReadAll(*resp->Body) : std::string();
  if (resp->Body) (void)resp->Body->Close();  // read whole or failed: the read's outcome is what counts
  if (!body) {
    llm::Error e = nonStreamHeaderError(*resp, provider);
    e.Message = body.error().Text();
    e.InnerErr = body.error();
    const base::Error err = llm::NewError(std::move(e));
    duration(provider, "", err);
    return llm::NewErrorMessageStream(err);
  }
  auto parsed = ParseResponse(resp->Headers, *body);
  if (!parsed) {
    base::Error err = parsed.error();
    if (const auto* e = base::As<llm::Error>(err)) {
      llm::Error copy = *e;
      copy.Provider = provider;
      err = handleExtendErrorMessage(llm::NewError(std::move(copy)));
    }
    duration(provider, "", err);
    return failed(err);
  }
  if (prefix && parsed->ExternalID.empty()) {
    llm::Error e = nonStreamHeaderError(*resp, provider);
    e.Message = "prefix cache response missing external_id";
    return llm::NewErrorMessageStream(llm::NewError(std::move(e)));
  }

  const ChatChoice& choice = parsed->Choices.front();
  const std::string finishReason = choice.FinishReason.empty()
                                       ? std::string(llm::FinishReasonText(llm::FinishReason::Stop))
                                       : choice.FinishReason;
  const ChatUsage& u = parsed->Usage;
  const std::pair<std::string_view, int64_t> kinds[] = {{"total_tokens", u.TotalTokens},
                                                        {"completion_tokens", u.CompletionTokens},
                                                        {"prompt_tokens", u.PromptTokens},
                                                        {"create_cache_tokens", u.CreateCacheTokens},
                                                        {"cached_tokens", u.CachedTokens}};
  for (const auto& [kind, count] : kinds) {
    tracer->CollectLLMTokenUsed(count, model, provider, product, intention, kind, resourceType, params.Agent,
                                kNonStreamAPIFormat, params.Plan);
  }
  tracer->CollectLLMRequestCount(model, provider, product, intention, resourceType, params.Agent,
                                 kNonStreamAPIFormat, params.Plan);
  duration(provider, finishReason, {});

  llm::Message msg;
  msg.Role = llm::Role::Assistant;
  msg.Type = parsed->ExtendedRespFields.Type;
  msg.Content = llm::MakeContent<llm::TextContent>(choice.Text);
  msg.SetFinishReason(finishReason);
  msg.ReasoningContent = choice.ReasoningContent;
  msg.ToolCalls = choice.ToolCalls;
  llm::FinishError fin;
  fin.SetReason(finishReason);
  fin.ExternalID = parsed->ExternalID;
  fin.Usage.CompletionTokens = u.CompletionTokens;
  fin.Usage.PromptTokens = u.PromptTokens;
  fin.Usage.TotalTokens = u.TotalTokens;
  fin.Usage.CacheTokens =
      llm::CacheTokens{.CreateCacheTokens = u.CreateCacheTokens, .CachedTokens = u.CachedTokens};
  return std::make_unique<onceChatStream>(std::move(msg), llm::NewFinishError(std::move(fin)));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal
