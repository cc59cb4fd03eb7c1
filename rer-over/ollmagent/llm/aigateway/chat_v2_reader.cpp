#include "rer-over/ollmagent/llm/aigateway/chat_v2_reader.h"

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway {

namespace {

const NoopTracer& noopChatTracer() {
  static const NoopTracer t;
  return t;
}

// The wire form of a chat record, declared once for the record codec; the kit's own types are
// filled from it after decoding.
struct chatFunctionWire {
  std::string Name, Arguments;
  static constexpr std::string_view kRecordName = "FunctionCall";
  static constexpr std::string_view kRecordPackage = "llm";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("arguments", s.Arguments);
  }
};
struct chatToolCallWire {
  std::string Type, ID;
  int Index = 0;
  chatFunctionWire Function;
  std::string ThoughtSignature;
  static constexpr std::string_view kRecordName = "ToolCall";
  static constexpr std::string_view kRecordPackage = "llm";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("id", s.ID);
    v("index", s.Index);
    v("function", s.Function);
    v("thought_signature", s.ThoughtSignature);
  }
};
struct chatReferenceWire {
  SearchReference R;
  static constexpr std::string_view kRecordName = "SearchReference";
  static constexpr std::string_view kRecordPackage = "llm";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.R.ID);
    v("source_type", s.R.SourceType);
    v("site_name", s.R.SiteName);
    v("title", s.R.Title);
    v("summary", s.R.Summary);
    v("publish_time", s.R.PublishTime);
    v("url", s.R.URL);
  }
};
struct chatUsageWire {
  ChatUsage U;
  static constexpr std::string_view kRecordName = "Usage";
  static constexpr std::string_view kRecordPackage = "aigateway";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("completion_tokens", s.U.CompletionTokens);
    v("prompt_tokens", s.U.PromptTokens);
    v("total_tokens", s.U.TotalTokens);
    v("credits", s.U.Credits);
    v("task_id", s.U.TaskID);
    v("create_cache_tokens", s.U.CreateCacheTokens);
    v("cached_tokens", s.U.CachedTokens);
  }
};
struct chatExtendedWire {
  std::string Type;
  static constexpr std::string_view kRecordName = "ExtendedRespFields";
  static constexpr std::string_view kRecordPackage = "aigateway";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
  }
};
struct chatImageCardWire {
  ImageCard C;
  static constexpr std::string_view kRecordName = "ImageCard";
  static constexpr std::string_view kRecordPackage = "aigateway";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.C.ID);
    v("title", s.C.Title);
    v("image_url", s.C.ImageURL);
    v("height", s.C.Height);
    v("width", s.C.Width);
  }
};
struct chatCardWire {
  std::string CardType;
  chatImageCardWire ImageCard;
  static constexpr std::string_view kRecordName = "Card";
  static constexpr std::string_view kRecordPackage = "aigateway";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("card_type", s.CardType);
    v("image_card", s.ImageCard);
  }
};
struct chatChoiceWire {
  int64_t Index = 0;
  std::string FinishReason, Text, ReasoningContent;
  std::vector<chatToolCallWire> ToolCalls;
  std::vector<chatReferenceWire> References;
  std::vector<chatCardWire> Cards;
  static constexpr std::string_view kRecordName = "Choice";
  static constexpr std::string_view kRecordPackage = "aigateway";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("index", s.Index);
    v("finish_reason", s.FinishReason);
    v("text", s.Text);
    v("reasoning_content", s.ReasoningContent);
    v("tool_calls", s.ToolCalls);
    v("references", s.References);
    v("cards", s.Cards);
  }
};
struct chatResponseWire {
  std::string Code, Message;
  chatUsageWire Usage;
  chatExtendedWire ExtendedRespFields;
  std::vector<chatChoiceWire> Choices;
  std::string ExternalID;
  std::optional<int64_t> RetryAfterMs;
  static constexpr std::string_view kRecordName = "ChatResponse";
  static constexpr std::string_view kRecordPackage = "aigateway";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
    v("usage", s.Usage);
    v("extended_resp_fields", s.ExtendedRespFields);
    v("choices", s.Choices);
    v("external_id", s.ExternalID);
    v("retry_after_ms", s.RetryAfterMs);
  }
};

ChatChoice chatChoiceFrom(chatChoiceWire& w) {
  ChatChoice c;
  c.Index = w.Index;
  c.FinishReason = std::move(w.FinishReason);
  c.Text = std::move(w.Text);
  c.ReasoningContent = std::move(w.ReasoningContent);
  c.ToolCalls.reserve(w.ToolCalls.size());
  for (auto& t : w.ToolCalls)
    c.ToolCalls.push_back(ToolCall{.Type = std::move(t.Type),
                                   .ID = std::move(t.ID),
                                   .Index = t.Index,
                                   .Function = {std::move(t.Function.Name), std::move(t.Function.Arguments)},
                                   .ThoughtSignature = std::move(t.ThoughtSignature)});
  c.References.reserve(w.References.size());
  for (auto& r : w.References) c.References.push_back(std::move(r.R));
  c.Cards.reserve(w.Cards.size());
  for (auto& card : w.Cards) c.Cards.push_back(Card{.CardType = std::move(card.CardType), .ImageCard = std::move(card.ImageCard.C)});
  return c;
}

}  // namespace

base::Result<ChatResponse> DecodeChatResponse(std::string_view body) {
  auto w = base::record::Decode<chatResponseWire>(body);
  if (!w) return std::unexpected(w.error());
  ChatResponse r;
  r.Code = std::move(w->Code);
  r.Message = std::move(w->Message);
  r.Usage = std::move(w->Usage.U);
  r.ExtendedRespFields.Type = std::move(w->ExtendedRespFields.Type);
  r.Choices.reserve(w->Choices.size());
  for (auto& c : w->Choices) r.Choices.push_back(chatChoiceFrom(c));
  r.ExternalID = std::move(w->ExternalID);
  r.RetryAfterMs = w->RetryAfterMs;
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
    if (ParseFinishReason(c.FinishReason) == FinishReason::Length)
      logger()->WithFields({"model", opts.Model})->Info("FinishReasonLength");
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
  f.SetReason(finishReason);
  f.ExternalID = r.ExternalID;
  f.Usage.CompletionTokens = r.Usage.CompletionTokens;
  f.Usage.PromptTokens = r.Usage.PromptTokens;
  f.Usage.TotalTokens = r.Usage.TotalTokens;
  f.Usage.Credits = r.Usage.Credits;
  f.Usage.TaskID = r.Usage.TaskID;
  f.Usage.CacheTokens = CacheTokens{.CreateCacheTokens = r.Usage.CreateCacheTokens, .CachedTokens = r.Usage.CachedTokens};
  if (f.Reason == FinishReason::Stop || f.Reason == FinishReason::ToolCalls) {
  } else if (f.Reason == FinishReason::Length) {
    f.Cause = ErrOutputTokenExceedLimit;
  } else if (f.Reason == FinishReason::Context) {
    f.Cause = ErrPromptTokenExceedLimit;
  } else if (f.Reason == FinishReason::Sensitive) {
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
  m.Content = MakeContent<TextContent>(c.Text);
  m.SetFinishReason(c.FinishReason);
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
