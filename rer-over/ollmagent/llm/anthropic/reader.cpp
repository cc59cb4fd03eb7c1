#include "rer-over/ollmagent/llm/anthropic/reader.h"

#include <map>

#include "base/strings.h"
#include "rer-over/ollmagent/llm/finish.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::anthropic {

namespace {

double anthropicSeconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

struct anthropicReaderState {
  ReaderOptions opts;
  const base::Clock* clock = nullptr;
  pkg::logs::LoggerPtr log;
  bool firstToken = true;
  int nextOrdinal = 0;
  std::map<int64_t, int> ordinals;  // content-block index to tool ordinal
  std::string lastStopReason = "end_turn";
  UsageBlock usage;  // for the metrics
  std::optional<base::Time> firstTokenAt;
  base::Time lastEvent;
};

void anthropicTick(anthropicReaderState& st) {
  const auto& o = st.opts;
  const base::Time now = st.clock->Now();
  if (st.firstToken) {
    o.Tracer->CollectTTFB(o.Model, MetricsProvider, o.ProductName, o.IntentionCode,
                          anthropicSeconds(now - o.Start), o.ResourceType, MetricsAPI);
    st.firstTokenAt = now;
    st.firstToken = false;
  }
  o.Tracer->CollectSSEInterval(o.Model, MetricsProvider, o.ProductName, o.IntentionCode,
                               anthropicSeconds(now - st.lastEvent), o.ResourceType, MetricsAPI);
  st.lastEvent = now;
}

StreamEvent anthropicTypeOnly(std::string type) {
  StreamEvent e;
  e.Type = std::move(type);
  return e;
}

base::Result<StreamEvent> anthropicEvent(anthropicReaderState& st, const pkg::sse::Event& raw) {
  const std::string_view data = base::TrimSpace(raw.Data);
  if (data.empty()) return anthropicTypeOnly("ping");
  StreamEvent ev;
  if (base::Error err = base::record::Unmarshal(data, ev)) return std::unexpected(err);
  if (ev.Error) {
    st.log->WithFields({"type", ev.Error->Type})
        ->WithError(base::New(ev.Error->Message))
        ->Error("AnthropicStreamError");
    llm::Error e;
    e.Code = "AnthropicError";
    e.Message = std::string(data);
    return std::unexpected(NewError(std::move(e)));
  }
  if (ev.Type == "message_start") {
    if (ev.Message && ev.Message->Usage) {
      st.usage.InputTokens = ev.Message->Usage->InputTokens;
      st.usage.CacheCreationInputTokens = ev.Message->Usage->CacheCreationInputTokens;
      st.usage.CacheReadInputTokens = ev.Message->Usage->CacheReadInputTokens;
    }
    return ev;
  }
  if (ev.Type == "message_delta") {
    if (ev.Delta && !ev.Delta->StopReason.empty()) st.lastStopReason = ev.Delta->StopReason;
    if (ev.Usage) st.usage.OutputTokens = ev.Usage->OutputTokens;
    anthropicTick(st);
    return ev;
  }
  if (ev.Type == "content_block_start") {
    if (ev.Block && ev.Block->Type == "tool_use") {
      const int ordinal = st.nextOrdinal++;
      st.ordinals[ev.Index] = ordinal;
      llm::ToolCall call;
      call.Type = "function";
      call.ID = ev.Block->ID;
      call.Index = ordinal;
      call.Function.Name = ev.Block->Name;
      if (ev.Block->Input != "{}") call.Function.Arguments = ev.Block->Input;
      ev.ToolCall = std::move(call);
    } else if (ev.Block && ev.Block->Type == "redacted_thinking") {
      ev.RedactedData = ev.Block->Data;
    }
    anthropicTick(st);
    return ev;
  }
  if (ev.Type == "content_block_delta") {
    if (ev.Delta && ev.Delta->Type == "input_json_delta") {
      if (auto it = st.ordinals.find(ev.Index); it != st.ordinals.end()) ev.ToolOrdinal = it->second;
    }
    anthropicTick(st);
    return ev;
  }
  if (ev.Type == "message_stop" || ev.Type == "content_block_stop") return anthropicTypeOnly(ev.Type);
  return anthropicTypeOnly("ping");
}

void anthropicClose(anthropicReaderState& st, const base::Error& last) {
  const base::Error err = base::Is(last, base::ErrEOF) ? base::Error() : last;
  if (err && !base::Is(err, base::Canceled)) st.log->WithError(err)->Error("AIGCFailed");
  const auto& o = st.opts;
  const auto& t = *o.Tracer;
  const int64_t prompt =
      st.usage.InputTokens + st.usage.CacheCreationInputTokens + st.usage.CacheReadInputTokens;
  const int64_t completion = st.usage.OutputTokens;
  if (prompt > 0 || completion > 0) {
    const std::pair<std::string_view, int64_t> kinds[] = {{"total_tokens", prompt + completion},
                                                          {"completion_tokens", completion},
                                                          {"prompt_tokens", prompt},
                                                          {"cached_tokens", st.usage.CacheReadInputTokens}};
    for (const auto& [kind, n] : kinds) {
      t.CollectLLMTokenUsed(n, o.Model, MetricsProvider, o.ProductName, o.IntentionCode, kind, o.ResourceType,
                            o.SceneAgent, MetricsAPI, o.ScenePlan);
    }
    if (completion > 0 && st.firstTokenAt) {
      t.CollectTPOT(o.Model, MetricsProvider, o.ProductName, o.IntentionCode,
                    anthropicSeconds(st.lastEvent - *st.firstTokenAt) / double(completion), o.ResourceType,
                    MetricsAPI);
    }
  }
  t.CollectLLMRequestCount(o.Model, MetricsProvider, o.ProductName, o.IntentionCode, o.ResourceType,
                           o.SceneAgent, MetricsAPI, o.ScenePlan);
  t.CollectAIGatewayDuration(o.Model, MetricsProvider, o.ProductName, o.IntentionCode,
                             anthropicSeconds(st.clock->Now() - o.Start), o.ResourceType, st.lastStopReason,
                             err, MetricsAPI);
  t.CollectLiveSSRDecrement(o.Model, LiveStreamCategory, o.ProductName, o.IntentionCode);
}

Message anthropicMessage() {
  Message m;
  m.Role = Role::Assistant;
  return m;
}

}  // namespace

std::string FinishReasonOf(std::string_view stopReason) {
  auto text = [](FinishReason r) { return std::string(FinishReasonText(r)); };
  if (stopReason == "tool_use") return text(FinishReason::ToolCalls);
  if (stopReason == "max_tokens") return text(FinishReason::Length);
  if (stopReason == "stop_sequence") return "stop_sequence";
  if (stopReason == "refusal") return text(FinishReason::ContentFilter);
  if (stopReason == "model_context_window_exceeded") return text(FinishReason::Context);
  return text(FinishReason::Stop);
}

std::unique_ptr<EventReader> NewReader(std::unique_ptr<base::Reader> body, ReaderOptions opts) {
  auto st = std::make_shared<anthropicReaderState>();
  if (!opts.Tracer) opts.Tracer = std::make_shared<llm::NoopTracer>();
  st->clock = opts.Clock ? opts.Clock : &base::RealClock();
  st->log = pkg::logs::WithContext(opts.Ctx)->WithFields({"model", opts.Model});
  st->lastEvent = opts.Start;
  st->opts = std::move(opts);
  return pkg::sse::NewGenericReader<StreamEvent>(
      std::move(body), [st](const pkg::sse::Event& ev) { return anthropicEvent(*st, ev); },
      [st](const base::Error& last) { anthropicClose(*st, last); });
}

base::Error ChatStream::finishError() const {
  llm::FinishError f;
  f.SetReason(finishReason_.empty() ? FinishReasonText(FinishReason::Stop) : std::string_view(finishReason_));
  if (!hasUsage_) {
    if (f.Reason == FinishReason::Stop) return ErrNormalStop;
    return NewFinishError(std::move(f));
  }
  f.Usage.PromptTokens = usage_.InputTokens + usage_.CacheCreationInputTokens + usage_.CacheReadInputTokens;
  f.Usage.CompletionTokens = usage_.OutputTokens;
  f.Usage.TotalTokens = f.Usage.PromptTokens + f.Usage.CompletionTokens;
  f.Usage.CacheTokens = llm::CacheTokens{.CreateCacheTokens = usage_.CacheCreationInputTokens,
                                         .CachedTokens = usage_.CacheReadInputTokens};
  if (f.Reason == FinishReason::Stop) f.Cause = ErrNormalStop;
  return NewFinishError(std::move(f));
}

Piece ChatStream::Delta() {
  for (;;) {
    if (err_) return Piece{.Message = {}, .Err = err_};
    auto ev = parser_->Read();
    if (!ev) {
      if (!base::Is(ev.error(), base::ErrEOF)) {
        err_ = ev.error();
      } else if (emitted_ && finishReason_.empty()) {
        // The body ended after part of an answer, before its stop: that part is no answer.
        err_ = NewStreamCutError();
      } else {
        err_ = finishError();
      }
      continue;
    }
    for (const UsageBlock* u : {ev->Message && ev->Message->Usage ? &*ev->Message->Usage : nullptr,
                                ev->Usage ? &*ev->Usage : nullptr}) {
      if (!u) continue;
      hasUsage_ = true;
      if (u->InputTokens > 0) usage_.InputTokens = u->InputTokens;
      if (u->OutputTokens > 0) usage_.OutputTokens = u->OutputTokens;
      if (u->CacheCreationInputTokens > 0) usage_.CacheCreationInputTokens = u->CacheCreationInputTokens;
      if (u->CacheReadInputTokens > 0) usage_.CacheReadInputTokens = u->CacheReadInputTokens;
    }
    if (ev->Type == "message_stop") {
      err_ = finishError();
      continue;
    }
    if (ev->Type == "message_delta") {
      if (ev->Delta && !ev->Delta->StopReason.empty()) finishReason_ = FinishReasonOf(ev->Delta->StopReason);
      continue;
    }
    if (ev->Type == "content_block_delta" && ev->Delta) {
      const DeltaBlock& d = *ev->Delta;
      Message m = anthropicMessage();
      if (d.Type == "text_delta" && !d.Text.empty()) {
        m.Content = MakeContent<TextContent>(d.Text);
      } else if (d.Type == "thinking_delta" && !d.Thinking.empty()) {
        m.ReasoningContent = d.Thinking;
      } else if (d.Type == "signature_delta" && !d.Signature.empty()) {
        m.EncryptedContent = d.Signature;
      } else if (d.Type == "input_json_delta" && !d.PartialJSON.empty() && ev->ToolOrdinal >= 0) {
        ToolCall call;
        call.Index = ev->ToolOrdinal;
        call.Function.Arguments = d.PartialJSON;
        m.ToolCalls.push_back(std::move(call));
      } else {
        continue;
      }
      emitted_ = true;
      return Piece{.Message = std::move(m), .Err = {}};
    }
    if (ev->Type == "content_block_start") {
      Message m = anthropicMessage();
      if (ev->ToolCall) {
        m.ToolCalls.push_back(std::move(*ev->ToolCall));
      } else if (!ev->RedactedData.empty()) {
        m.EncryptedContent = std::move(ev->RedactedData);
      } else {
        continue;
      }
      emitted_ = true;
      return Piece{.Message = std::move(m), .Err = {}};
    }
  }
}

base::Error ChatStream::Close() {
  base::Error err;
  if (parser_) {
    err = parser_->Close();
    parser_.reset();
  }
  if (span_) span_->OnClose();
  return err;
}

}  // namespace rer_over::ollmagent::llm::anthropic
