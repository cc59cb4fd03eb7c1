#include "rer-over/ollmagent/llm/openai/chat.h"

#include <map>

#include "base/fmt.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/catalog/catalog.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/ollmagent/llm/media.h"
#include "rer-over/ollmagent/llm/openai/image.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::openai {

namespace {

// chatBodyValue encodes one member of the request body.
template <class T>
base::Error chatBodyValue(std::map<std::string, std::string, std::less<>>& body, std::string key,
                          const T& v) {
  auto raw = base::record::Marshal(v);
  if (!raw) return raw.error();
  body.insert_or_assign(std::move(key), std::move(*raw));
  return {};
}

struct chatStreamOptions {
  bool IncludeUsage = true;
  static constexpr std::string_view kRecordName = "streamOptions";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("include_usage", s.IncludeUsage);
  }
};

struct chatThinking {
  std::string Type;
  static constexpr std::string_view kRecordName = "thinking";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
  }
};

// chatTools writes the tools in the model layer's form.
struct chatTools {
  const std::vector<FunctionTool>* Tools;
  base::Result<std::string> MarshalJSON() const {
    std::string out = "[";
    for (size_t i = 0; i < Tools->size(); ++i) {
      if (i > 0) out += ',';
      if (base::Error err = (*Tools)[i].AppendJSON(out)) return std::unexpected(err);
    }
    out += ']';
    return out;
  }
};

}  // namespace

std::string ResolveThinkingType(std::string_view model, std::string_view requested) {
  const std::string name = base::ReplaceAll(base::ToLower(model), ".", "-");
  if (base::Contains(name, "minimax-m3-1")) return std::string(ThinkingAdaptive);
  if (base::Contains(name, "minimax-m3") && requested == ThinkingEnabled)
    return std::string(ThinkingAdaptive);
  return std::string(requested);
}

// ---- the chat model

ChatCompletion::ChatCompletion(const ModelConfig& cfg, Settings s)
    : ConfiguredChatModel(cfg),
      s_(std::move(s)),
      alwaysSendReasoningContent_(cfg.AlwaysSendReasoningContent()) {
  if (!toolCallsProcessor_ || !messageProcessor_) {
    if (auto entry = catalog::GetAnyModelConfig(model_)) {
      if (!toolCallsProcessor_) toolCallsProcessor_ = entry->ToolCallsProcessor();
      if (!messageProcessor_) messageProcessor_ = entry->GetMessageProcessor();
    }
  }
  if (!s_.Tracer) s_.Tracer = std::make_shared<llm::NoopTracer>();
}

base::Result<std::string> ChatCompletion::BuildChatBody(const std::vector<Message>& messages,
                                                        const Parameters& params) const {
  std::map<std::string, std::string, std::less<>> body;
  auto put = [&body](std::string key, const auto& v) { return chatBodyValue(body, std::move(key), v); };
  base::Error err = put("model", model_);
  if (!err) err = put("stream", true);
  if (!err) err = put("messages", ConvertMessages(messages, supportMultimodal_, alwaysSendReasoningContent_));
  if (!err) err = put("stream_options", chatStreamOptions{});
  if (!err && !params.Tools.empty()) err = put("tools", chatTools{&params.Tools});
  if (auto choice = base::TrimSpace(params.ToolChoice); !err && !choice.empty())
    err = put("tool_choice", choice);
  if (!err && params.Temperature != 0) err = put("temperature", params.Temperature);
  if (!err && params.MaxTokens > 0) err = put("max_tokens", params.MaxTokens);
  if (!err && params.TopP > 0) err = put("top_p", params.TopP);
  if (!err && params.TopK > 0) err = put("top_k", params.TopK);
  if (!err && !params.Stop.empty()) err = put("stop", params.Stop);
  if (!err) err = put("thinking", chatThinking{ResolveThinkingType(model_, params.Thinking)});
  if (!err && params.Thinking == ThinkingEnabled && !params.ReasoningEffort.empty()) {
    err = put("reasoning_effort", params.ReasoningEffort);
  }
  if (!err && params.ParallelToolCalls) err = put("parallel_tool_calls", *params.ParallelToolCalls);
  if (err) return std::unexpected(err);
  // Extended arguments come last, so that they replace any member above.
  for (const auto& [key, value] : params.ExtendedArguments) {
    auto raw = base::record::Marshal(*value);
    if (!raw) return std::unexpected(raw.error());
    body.insert_or_assign(key, std::move(*raw));
  }
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [key, raw] : body) w.Key(key).RawValue(raw);
  w.EndObject();
  return w.Take();
}

std::unique_ptr<ChatStream> ChatCompletion::newStream(const base::Context& ctx,
                                                      const std::vector<Message>& messages, int attempt,
                                                      const Parameters& params) const {
  auto body = BuildChatBody(messages, params);
  if (!body) return ChatStream::Failed(body.error());
  const std::string url = std::string(base::TrimRight(s_.Endpoint, "/")) + "/chat/completions";
  const base::Clock& clock = s_.Opts.Clock ? *s_.Opts.Clock : base::RealClock();
  const base::Time start = clock.Now();

  auto [spanCtx, span] = tracing::GlobalTracer()->StartSpan(
      ctx, "LLMGenerate", std::string(tracing::SpanKindLLMGenerate),
      {tracing::WithAttributes("llm.model", model_, "llm.provider", std::string(LiveStreamCategory))});
  auto si = tracing::NewStreamInterceptor(span, start, &clock);

  auto req = http::NewRequest(spanCtx, "POST", url, std::move(*body));
  if (!req) {
    si->OnError(req.error());
    return ChatStream::Failed(req.error());
  }
  req->Headers.Set("Content-Type", "application/json");
  if (s_.Headers) {
    for (const auto& [name, values] : *s_.Headers) req->Headers.map()[name] = values;
  }
  if (!s_.Token.empty()) req->Headers.Set("Authorization", "Bearer " + s_.Token);

  const auto& tracer = *s_.Tracer;
  tracer.CollectLiveSSRIncrement(model_, LiveStreamCategory, params.ProductName, params.IntentionCode);
  auto decrement = [&] {
    tracer.CollectLiveSSRDecrement(model_, LiveStreamCategory, params.ProductName, params.IntentionCode);
  };
  auto resp = userendpoint::Send(s_.Opts, std::move(*req));
  auto log = pkg::logs::WithContext(ctx);
  log->Debugf("request to custom model, endpoint: %s, model_name: %s", s_.Endpoint, model_);
  if (!resp) {
    si->OnError(resp.error());
    decrement();
    log->Errorf("call custom model failed: %s", userendpoint::MaskSecret(resp.error().Text(), s_.Token));
    return ChatStream::Failed(userendpoint::SendFailureError("OpenAIError", resp.error()));
  }
  // Every byte of the answer keeps the call's idle bound off, keep-alive comments too.
  if (resp->Body) resp->Body = userendpoint::NewActivityReader(spanCtx, std::move(resp->Body));
  const std::string contentType = resp->Headers.Get("Content-Type");
  // A whole JSON answer, which the endpoint may give instead of a stream, is read as one chunk.
  const bool whole = resp->StatusCode == 200 && userendpoint::IsJSON(contentType);
  if (!whole && (resp->StatusCode != 200 || !userendpoint::IsEventStream(contentType))) {
    std::string answer;
    if (resp->Body) {
      answer = base::ReadAll(*resp->Body).value_or(std::string());
      (void)resp->Body->Close();  // read to its end already
    }
    decrement();
    log->Errorf("call custom model failed, status_code: %d, response: %s", resp->StatusCode,
                userendpoint::MaskSecret(answer, s_.Token));
    // An answer that refuses the request, the key or the permission gets the same refusal when
    // asked again.
    base::Error err = userendpoint::StatusError("OpenAIError", resp->StatusCode, contentType, answer,
                                                RetryAfterMsFromHeader(&resp->Headers, clock), model_);
    si->OnError(err);
    return ChatStream::Failed(std::move(err));
  }
  auto head = std::make_shared<std::string>();
  if (resp->Body) resp->Body = userendpoint::NewHeadRecorder(std::move(resp->Body), head);
  if (whole && resp->Body) resp->Body = pkg::sse::NewWholeBodyStream(std::move(resp->Body), "data: [DONE]\n\n");

  auto reader = NewReader(std::move(resp->Body), ReaderOptions{.Ctx = spanCtx,
                                                               .Model = model_,
                                                               .ProductName = params.ProductName,
                                                               .IntentionCode = params.IntentionCode,
                                                               .ResourceType = params.GetResourceType(),
                                                               .Start = start,
                                                               .Tracer = s_.Tracer,
                                                               .SceneAgent = params.Agent,
                                                               .ScenePlan = params.Plan,
                                                               .Clock = &clock});
  return std::make_unique<ChatStream>(shared_from_this(), spanCtx, messages, params, attempt,
                                      std::move(reader), std::move(si), std::move(head), whole);
}

llm::ChatStreamPtr ChatCompletion::Generate(const base::Context& ctx, const std::vector<Message>& messages,
                                            const Parameters& params) {
  const base::Clock* clock = s_.Opts.Clock;
  const base::Time start = (clock ? *clock : base::RealClock()).Now();
  return NewStreamLogger(ctx, newStream(ctx, messages, 0, params), start, clock);
}

std::shared_ptr<ChatCompletion> NewChatCompletion(const std::string& endpoint, const ModelConfig& cfg,
                                                  const std::string& token, const std::string& vendor,
                                                  modelkit::TracerPtr tracer, Options opts) {
  return std::make_shared<ChatCompletion>(cfg, ChatCompletion::Settings{.Endpoint = endpoint,
                                                                        .Token = token,
                                                                        .Vendor = vendor,
                                                                        .Tracer = std::move(tracer),
                                                                        .Headers = std::nullopt,
                                                                        .AfterFinish = nullptr,
                                                                        .Opts = std::move(opts)});
}

// ---- the client

Client::Client(std::string vendor, std::string endpoint, std::string token, Options opts)
    : vendor_(std::move(vendor)),
      endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      opts_(std::move(opts)) {}

Client& Client::WithHeaders(std::optional<http::Header> headers) {
  std::lock_guard g(mu_);
  headers_ = std::move(headers);
  return *this;
}

Client& Client::WithAfterFinish(AfterFinishFunc hook) {
  std::lock_guard g(mu_);
  afterFinish_ = std::move(hook);
  return *this;
}

llm::ChatModelPtr Client::ChatModel(const ModelConfig& cfg) {
  if (cfg.Kind() != KindChat) return NewInvalidChatModel(cfg.Name());
  std::lock_guard g(mu_);
  return std::make_shared<ChatCompletion>(cfg, ChatCompletion::Settings{.Endpoint = endpoint_,
                                                                        .Token = token_,
                                                                        .Vendor = vendor_,
                                                                        .Tracer = GetTracer(),
                                                                        .Headers = headers_,
                                                                        .AfterFinish = afterFinish_,
                                                                        .Opts = opts_});
}

std::shared_ptr<llm::ImageModel> Client::ImageModel(const ModelConfig& cfg) {
  if (cfg.Kind() != KindImage) return NewInvalidImageModel(cfg.Name());
  return std::make_shared<ImageGeneration>(endpoint_, token_, cfg.Name(), GetTracer(), opts_);
}

std::shared_ptr<Client> NewClient(std::string vendor, std::string endpoint, std::string token, Options opts) {
  return std::make_shared<Client>(std::move(vendor), std::move(endpoint), std::move(token), std::move(opts));
}

}  // namespace rer_over::ollmagent::llm::openai
