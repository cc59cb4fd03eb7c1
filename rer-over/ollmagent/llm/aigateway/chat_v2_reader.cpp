#include "rer-over/ollmagent/llm/aigateway/chat_v2_reader.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway {

namespace {

using json = nlohmann::json;

const NoopTracer& noopChatTracer() {
  static const NoopTracer t;
  return t;
}

// fieldError is the decoder's complaint about a member of the wrong kind.
base::Error fieldError(const json& v, std::string_view field, std::string_view want) {
  return base::Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", base::json::KindName(v), field,
                      want);
}

// The readers below accept null for every member, as a decoder of the record does.
base::Error readText(const json& obj, std::string_view key, std::string_view field, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fieldError(*it, field, "string");
  out = it->get_ref<const std::string&>();
  return {};
}

base::Error readInt(const json& obj, std::string_view key, std::string_view field, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return fieldError(*it, field, "int64");
}

base::Error readFloat(const json& obj, std::string_view key, std::string_view field, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number()) return fieldError(*it, field, "float64");
  out = it->get<double>();
  return {};
}

// member returns the object member key, null when absent or null; an error when it is not an object.
base::Result<const json*> objectMember(const json& obj, std::string_view key, std::string_view field) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return std::unexpected(fieldError(*it, field, "object"));
  return &*it;
}

base::Result<const json*> arrayMember(const json& obj, std::string_view key, std::string_view field) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return std::unexpected(fieldError(*it, field, "array"));
  return &*it;
}

base::Error decodeUsage(const json& u, ChatUsage& out) {
  if (auto e = readInt(u, "completion_tokens", "Usage.completion_tokens", out.CompletionTokens)) return e;
  if (auto e = readInt(u, "prompt_tokens", "Usage.prompt_tokens", out.PromptTokens)) return e;
  if (auto e = readInt(u, "total_tokens", "Usage.total_tokens", out.TotalTokens)) return e;
  if (auto e = readFloat(u, "credits", "Usage.credits", out.Credits)) return e;
  if (auto e = readText(u, "task_id", "Usage.task_id", out.TaskID)) return e;
  if (auto e = readInt(u, "create_cache_tokens", "Usage.create_cache_tokens", out.CreateCacheTokens)) return e;
  return readInt(u, "cached_tokens", "Usage.cached_tokens", out.CachedTokens);
}

base::Error decodeToolCall(const json& v, ToolCall& out) {
  if (!v.is_object()) return fieldError(v, "Choice.tool_calls", "llm.ToolCall");
  if (auto e = readText(v, "type", "ToolCall.type", out.Type)) return e;
  if (auto e = readText(v, "id", "ToolCall.id", out.ID)) return e;
  int64_t index = 0;
  if (auto e = readInt(v, "index", "ToolCall.index", index)) return e;
  out.Index = static_cast<int>(index);
  auto fn = objectMember(v, "function", "ToolCall.function");
  if (!fn) return fn.error();
  if (*fn) {
    if (auto e = readText(**fn, "name", "ToolCall.function.name", out.Function.Name)) return e;
    if (auto e = readText(**fn, "arguments", "ToolCall.function.arguments", out.Function.Arguments)) return e;
  }
  return readText(v, "thought_signature", "ToolCall.thought_signature", out.ThoughtSignature);
}

base::Error decodeReference(const json& v, SearchReference& out) {
  if (!v.is_object()) return fieldError(v, "Choice.references", "llm.SearchReference");
  const std::pair<const char*, std::string*> fields[] = {
      {"id", &out.ID},       {"source_type", &out.SourceType},    {"site_name", &out.SiteName}, {"title", &out.Title},
      {"summary", &out.Summary}, {"publish_time", &out.PublishTime}, {"url", &out.URL}};
  for (const auto& [key, dst] : fields) {
    if (auto e = readText(v, key, std::string("SearchReference.") + key, *dst)) return e;
  }
  return {};
}

base::Error decodeCard(const json& v, Card& out) {
  if (!v.is_object()) return fieldError(v, "Choice.cards", "llm.Card");
  if (auto e = readText(v, "card_type", "Card.card_type", out.CardType)) return e;
  auto ic = objectMember(v, "image_card", "Card.image_card");
  if (!ic) return ic.error();
  if (!*ic) return {};
  const json& c = **ic;
  if (auto e = readText(c, "id", "ImageCard.id", out.ImageCard.ID)) return e;
  if (auto e = readText(c, "title", "ImageCard.title", out.ImageCard.Title)) return e;
  if (auto e = readText(c, "image_url", "ImageCard.image_url", out.ImageCard.ImageURL)) return e;
  if (auto e = readInt(c, "height", "ImageCard.height", out.ImageCard.Height)) return e;
  return readInt(c, "width", "ImageCard.width", out.ImageCard.Width);
}

template <class T, class F>
base::Error decodeList(const json& obj, std::string_view key, std::string_view field, std::vector<T>& out, F decode) {
  auto arr = arrayMember(obj, key, field);
  if (!arr) return arr.error();
  if (!*arr) return {};
  out.reserve((*arr)->size());
  for (const auto& item : **arr) {
    T v;
    if (!item.is_null()) {
      if (auto e = decode(item, v)) return e;
    }
    out.push_back(std::move(v));
  }
  return {};
}

base::Error decodeChoice(const json& v, ChatChoice& out) {
  if (!v.is_object()) return fieldError(v, "ChatResponse.choices", "aigateway.ChatChoice");
  if (auto e = readInt(v, "index", "Choice.index", out.Index)) return e;
  if (auto e = readText(v, "finish_reason", "Choice.finish_reason", out.FinishReason)) return e;
  if (auto e = readText(v, "text", "Choice.text", out.Text)) return e;
  if (auto e = readText(v, "reasoning_content", "Choice.reasoning_content", out.ReasoningContent)) return e;
  if (auto e = decodeList(v, "tool_calls", "Choice.tool_calls", out.ToolCalls, decodeToolCall)) return e;
  if (auto e = decodeList(v, "references", "Choice.references", out.References, decodeReference)) return e;
  return decodeList(v, "cards", "Choice.cards", out.Cards, decodeCard);
}

}  // namespace

base::Result<ChatResponse> DecodeChatResponse(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  const json& v = *doc;
  if (v.is_null()) return ChatResponse{};
  if (!v.is_object()) return std::unexpected(fieldError(v, "", "aigateway.ChatResponse"));
  ChatResponse r;
  if (auto e = readText(v, "code", "ChatResponse.code", r.Code)) return std::unexpected(e);
  if (auto e = readText(v, "message", "ChatResponse.message", r.Message)) return std::unexpected(e);
  auto usage = objectMember(v, "usage", "ChatResponse.usage");
  if (!usage) return std::unexpected(usage.error());
  if (*usage) {
    if (auto e = decodeUsage(**usage, r.Usage)) return std::unexpected(e);
  }
  auto ext = objectMember(v, "extended_resp_fields", "ChatResponse.extended_resp_fields");
  if (!ext) return std::unexpected(ext.error());
  if (*ext) {
    if (auto e = readText(**ext, "type", "ExtendedRespFields.type", r.ExtendedRespFields.Type))
      return std::unexpected(e);
  }
  if (auto e = decodeList(v, "choices", "ChatResponse.choices", r.Choices, decodeChoice)) return std::unexpected(e);
  if (auto e = readText(v, "external_id", "ChatResponse.external_id", r.ExternalID)) return std::unexpected(e);
  if (auto it = v.find("retry_after_ms"); it != v.end() && !it->is_null()) {
    int64_t ms = 0;
    if (auto e = readInt(v, "retry_after_ms", "ChatResponse.retry_after_ms", ms)) return std::unexpected(e);
    r.RetryAfterMs = ms;
  }
  return r;
}

void SetRetryAfterFromHeader(Error* e, const http::Header& header, const base::Clock& clock) {
  if (!e || e->RetryAfterMs != 0) return;
  e->RetryAfterMs = RetryAfterMsFromHeader(&header, clock);
}

base::Result<ChatResponse> ParseResponse(const http::Header& header, std::string_view body,
                                         const base::Clock& clock) {
  auto r = DecodeChatResponse(body);
  if (!r) {
    Error e;
    e.Code = "GatewayError";
    e.Message = r.error().Text();
    e.TaskID = header.Get("Aigc-Gateway-Taskid");
    e.RequestID = header.Get("X-Request-Id");
    e.InnerErr = r.error();
    e.RetryAfterMs = RetryAfterMsFromHeader(&header, clock);
    return std::unexpected(NewError(std::move(e)));
  }
  if (r->Code == "Success") {
    if (!r->Choices.empty()) return r;
    Error e;
    e.Code = "NoChoices";
    e.Message = "no choices";
    e.TaskID = header.Get("Aigc-Gateway-Taskid");
    e.RequestID = header.Get("X-Request-Id");
    e.RetryAfterMs = RetryAfterMsFromHeader(&header, clock);
    return std::unexpected(NewError(std::move(e)));
  }
  Error e;
  e.Code = r->Code;
  e.Message = r->Message;
  e.TaskID = header.Get("Aigc-Gateway-Taskid");
  e.RequestID = header.Get("X-Request-Id");
  e.RetryAfterMs = r->RetryAfterMs.value_or(0);
  if (e.RetryAfterMs == 0) e.RetryAfterMs = RetryAfterMsFromHeader(&header, clock);
  return std::unexpected(NewError(std::move(e)));
}

namespace internal {

base::Error newPrematureEOFErr(const http::Header& header) {
  Error e;
  e.Code = "GatewayError";
  e.Message = "stream closed before finish_reason";
  e.TaskID = header.Get("Aigc-Gateway-Taskid");
  e.RequestID = header.Get("X-Request-Id");
  return NewError(std::move(e));
}

base::Error normalizeStreamEndErr(const base::Error& last, std::string_view finishReason,
                                  const PrematureEOFFunc& prematureEOF) {
  if (last && base::Is(last, base::Canceled)) return last;
  if (!finishReason.empty()) {
    if (last && base::Is(last, base::ErrEOF)) return {};
    return last;
  }
  if (last && !base::Is(last, base::ErrEOF)) return last;
  return prematureEOF();
}

std::string extractMetricProvider(const http::Header& header) {
  std::string p = header.Get("Aigc-Gateway-Api-Provider");
  return p.empty() ? "default" : p;
}

}  // namespace internal

namespace {

constexpr std::string_view kChatAPI = "chat_api";

double secondsBetween(base::Time from, base::Time to) { return std::chrono::duration<double>(to - from).count(); }

// readerState is the per-answer state the event and finish callbacks share; one consumer task
// drives both, so it needs no lock.
struct readerState {
  ReaderOptions opts;
  http::Header header;
  std::string provider;
  const Tracer* tracer = nullptr;
  const base::Clock* clock = nullptr;
  std::string debugText;
  bool first = true;
  std::optional<base::Time> firstAt;
  base::Time lastAt;
  ChatUsage usage;
  std::shared_ptr<std::string> finishReason = std::make_shared<std::string>();

  pkg::logs::LoggerPtr logger() const { return pkg::logs::WithContext(opts.Ctx); }

  base::Result<ChatResponse> onEvent(const pkg::sse::Event& ev) {
    if (debugText.size() < MaxDebugEventData) {
      debugText += '\n';
      debugText += ev.Data;
    }
    auto r = ParseResponse(header, ev.Data);
    if (!r) {
      logger()
          ->WithError(r.error())
          ->WithFields({"model", opts.Model, "task_id", header.Get("Aigc-Gateway-Taskid")})
          ->Error("AIGCFailed");
      return r;
    }
    ChatChoice& c = r->Choices.front();
    if (!c.FinishReason.empty() && !r->ExtendedRespFields.Type.empty()) c.FinishReason = r->ExtendedRespFields.Type;
    if (c.FinishReason == FinishReasonLength) logger()->WithFields({"model", opts.Model})->Info("FinishReasonLength");
    const base::Time now = clock->Now();
    if (first) {
      tracer->CollectTTFB(opts.Model, provider, opts.ProductName, opts.IntentionCode, secondsBetween(opts.Start, now),
                          opts.ResourceType, kChatAPI);
      firstAt = now;
      first = false;
    }
    tracer->CollectSSEInterval(opts.Model, provider, opts.ProductName, opts.IntentionCode, secondsBetween(lastAt, now),
                               opts.ResourceType, kChatAPI);
    *finishReason = c.FinishReason;
    if (!finishReason->empty()) {
      usage.CompletionTokens += r->Usage.CompletionTokens;
      usage.PromptTokens += r->Usage.PromptTokens;
      usage.TotalTokens += r->Usage.TotalTokens;
      usage.Credits += r->Usage.Credits;
      usage.CreateCacheTokens += r->Usage.CreateCacheTokens;
      usage.CachedTokens += r->Usage.CachedTokens;
      if (!r->Usage.TaskID.empty()) usage.TaskID = r->Usage.TaskID;
    }
    lastAt = now;
    return r;
  }

  // debugEventData is the raw text for the debug log, redacted as the answer log is.
  std::string debugEventData() const {
    std::string text = RedactorFromContext(opts.Ctx) ? RedactString(opts.Ctx, debugText)
                                                     : pkg::diagnosticlog::RedactSecrets(debugText);
    if (debugText.size() >= MaxDebugEventData) text += "\n...(truncated)";
    return text;
  }

  void onFinish(const base::Error& last) {
    auto log = logger()->WithFields({"model", opts.Model});
    if (log->Enabled(pkg::logs::EntryLevel::Debug)) log->Debugf("AIGatewayEventData: %v", debugEventData());
    const base::Error outcome = internal::normalizeStreamEndErr(
        last, *finishReason, [this] { return internal::newPrematureEOFErr(header); });
    if (outcome && !base::Is(outcome, base::Canceled)) {
      logger()
          ->WithError(outcome)
          ->WithFields({"model", opts.Model, "code", outcome, "task_id", header.Get("Aigc-Gateway-Taskid")})
          ->Error("AIGCFailed");
    }
    log->Debugf("AIGatewayTokenUsage: model=%s total=%d completion=%d prompt=%d cached_tokens=%d create_cache_tokens=%d",
                opts.Model, usage.TotalTokens, usage.CompletionTokens, usage.PromptTokens, usage.CachedTokens,
                usage.CreateCacheTokens);
    const std::pair<std::string_view, int64_t> kinds[] = {{"total_tokens", usage.TotalTokens},
                                                          {"completion_tokens", usage.CompletionTokens},
                                                          {"prompt_tokens", usage.PromptTokens},
                                                          {"create_cache_tokens", usage.CreateCacheTokens},
                                                          {"cached_tokens", usage.CachedTokens}};
    for (const auto& [kind, count] : kinds) {
      tracer->CollectLLMTokenUsed(count, opts.Model, provider, opts.ProductName, opts.IntentionCode, kind,
                                  opts.ResourceType, opts.SceneAgent, kChatAPI, opts.ScenePlan);
    }
    tracer->CollectLLMRequestCount(opts.Model, provider, opts.ProductName, opts.IntentionCode, opts.ResourceType,
                                   opts.SceneAgent, kChatAPI, opts.ScenePlan);
    if (usage.CompletionTokens > 0 && firstAt) {
      tracer->CollectTPOT(opts.Model, provider, opts.ProductName, opts.IntentionCode,
                          secondsBetween(*firstAt, lastAt) / static_cast<double>(usage.CompletionTokens),
                          opts.ResourceType, kChatAPI);
    }
    const base::Time now = clock->Now();
    tracer->CollectAIGatewayDuration(opts.Model, provider, opts.ProductName, opts.IntentionCode,
                                     secondsBetween(opts.Start, now), opts.ResourceType, *finishReason, outcome,
                                     kChatAPI);
    tracer->CollectAIGatewayErrorMapping(opts.Model, provider, opts.ProductName, opts.IntentionCode, outcome);
    tracer->CollectLiveSSRDecrement(opts.Model, "ai_gateway", opts.ProductName, opts.IntentionCode);
  }
};

}  // namespace

std::unique_ptr<ChatReader> NewReader(ReaderOptions opts) {
  auto st = std::make_shared<readerState>();
  std::unique_ptr<base::Reader> body;
  if (opts.Response) {
    st->header = opts.Response->Headers;
    body = std::move(opts.Response->Body);
  }
  if (!body) body = std::make_unique<base::StringReader>("");
  st->provider = internal::extractMetricProvider(st->header);
  st->tracer = opts.Tracer ? opts.Tracer : &noopChatTracer();
  st->clock = opts.Clock ? opts.Clock : &base::RealClock();
  st->lastAt = opts.Start;
  opts.Response = nullptr;
  st->opts = std::move(opts);
  auto inner = pkg::sse::NewGenericReader<ChatResponse>(
      std::move(body), [st](const pkg::sse::Event& ev) { return st->onEvent(ev); },
      [st](const base::Error& last) { st->onFinish(last); });
  std::shared_ptr<const std::string> finish = st->finishReason;
  http::Header header = st->header;
  return internal::newFinishAwareReader<ChatResponse>(std::move(inner), std::move(finish),
                                                      [header] { return internal::newPrematureEOFErr(header); });
}

base::Error FinishErrorFromChatResponse(const ChatResponse& r, std::string_view finishReason) {
  FinishError f;
  f.Reason = std::string(finishReason);
  f.ExternalID = r.ExternalID;
  f.Usage.CompletionTokens = r.Usage.CompletionTokens;
  f.Usage.PromptTokens = r.Usage.PromptTokens;
  f.Usage.TotalTokens = r.Usage.TotalTokens;
  f.Usage.Credits = r.Usage.Credits;
  f.Usage.TaskID = r.Usage.TaskID;
  f.Usage.CacheTokens = CacheTokens{.CreateCacheTokens = r.Usage.CreateCacheTokens, .CachedTokens = r.Usage.CachedTokens};
  if (finishReason == FinishReasonStop || finishReason == FinishReasonToolCalls) {
  } else if (finishReason == FinishReasonLength) {
    f.Cause = ErrOutputTokenExceedLimit;
  } else if (finishReason == FinishReasonContext) {
    f.Cause = ErrPromptTokenExceedLimit;
  } else if (finishReason == FinishReasonSensitive) {
    f.Cause = ErrAuditFailed;
  } else {
    f.Cause = base::Errorf("AIGateway returns unknown finish reason: %s", finishReason);
  }
  return NewFinishError(std::move(f));
}

Piece Stream::Delta() {
  if (err_) return Piece{.Message = {}, .Err = err_};
  auto r = parser_->Read();
  if (!r) {
    err_ = r.error();
    return Piece{.Message = {}, .Err = err_};
  }
  const ChatChoice& c = r->Choices.front();
  Message m;
  m.Role = Role::Assistant;
  m.Type = r->ExtendedRespFields.Type;
  m.Content = std::make_shared<const TextContent>(c.Text);
  m.FinishReason = c.FinishReason;
  m.ReasoningContent = c.ReasoningContent;
  m.ToolCalls = c.ToolCalls;
  if (!c.FinishReason.empty()) err_ = FinishErrorFromChatResponse(*r, c.FinishReason);
  return Piece{.Message = std::move(m), .Err = {}};
}

base::Error Stream::Close() { return parser_->Close(); }

std::unique_ptr<Stream> NewStream(std::unique_ptr<ChatReader> reader) {
  return std::make_unique<Stream>(std::move(reader));
}

}  // namespace rer_over::ollmagent::llm::aigateway
