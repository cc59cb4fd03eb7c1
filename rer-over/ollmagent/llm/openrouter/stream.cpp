#include "rer-over/ollmagent/llm/openrouter/stream.h"

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/finish.h"
#include "rer-over/ollmagent/llm/openai/reader.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::openrouter {

namespace {

double streamSeconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

struct streamState {
  ReaderOptions opts;
  const base::Clock* clock = nullptr;
  pkg::logs::LoggerPtr log;
  std::string finalReason = std::string(FinishReasonText(FinishReason::Stop));
  base::Time lastChunk;
  std::optional<base::Time> firstToken;
  openrouter::Usage usage;  // of the last chunk with choices
  int64_t otherChoices = 0;  // choices of an index other than 0, dropped
};

base::Result<Chunk> streamEvent(streamState& st, const pkg::sse::Event& ev) {
  const std::string_view data = base::TrimSpace(ev.Data);
  if (data == "[DONE]") return std::unexpected(base::ErrEOF);
  // An event without data (a keep-alive "event: ping") says nothing about the answer.
  if (data.empty()) return Chunk{.Response = {}, .Skip = true};
  auto r = base::record::Decode<ResponseChunk>(data);
  if (!r) return std::unexpected(r.error());
  if (r->Error && r->Error->Code != 0) {
    st.log->WithFields({"response_text", std::string(data)})->Error("OpenRouterError");
    return std::unexpected(r->Err());
  }
  // A chunk of other choices only says nothing about the answer.
  const bool hadChoices = !r->Choices.empty();
  openai::KeepChoiceZero(r->Choices, st.otherChoices);
  if (hadChoices && r->Choices.empty()) return Chunk{.Response = {}, .Skip = true};
  if (!r->Choices.empty()) {
    const auto& o = st.opts;
    const ChunkChoice& c = r->Choices.front();
    auto text = c.FinishText();
    if (!(text && text->empty())) st.finalReason = text.value_or(std::string());
    const base::Time now = st.clock->Now();
    if (!st.firstToken) {
      o.Tracer->CollectTTFB(o.Model, MetricsProvider, o.ProductName, o.IntentionCode,
                            streamSeconds(now - o.Start), o.ResourceType, MetricsAPI);
      st.firstToken = now;
    }
    o.Tracer->CollectSSEInterval(o.Model, MetricsProvider, o.ProductName, o.IntentionCode,
                                 streamSeconds(now - st.lastChunk), o.ResourceType, MetricsAPI);
    st.usage = r->Usage;
    st.lastChunk = now;
  } else if (r->Usage.TotalTokens < 1) {
    return std::unexpected(base::New("empty choices"));
  }
  return Chunk{.Response = std::move(*r), .Skip = false};
}

void streamClose(streamState& st, const base::Error& last) {
  const base::Error err = base::Is(last, base::ErrEOF) ? base::Error() : last;
  const auto& o = st.opts;
  if (err && !base::Is(err, base::Canceled)) {
    st.log->WithError(err)
        ->WithFields({"model", o.Model, "code", err.Text(), "task_id", o.Headers.Get("Aigc-Gateway-Taskid")})
        ->Error("AIGCFailed");
  }
  if (st.otherChoices > 0)
    st.log->WithFields({"count", st.otherChoices})->Debug("OpenRouterStreamOtherChoicesIgnored");
  const auto& t = *o.Tracer;
  const std::pair<std::string_view, int64_t> kinds[] = {{"total_tokens", st.usage.TotalTokens},
                                                        {"completion_tokens", st.usage.CompletionTokens},
                                                        {"prompt_tokens", st.usage.PromptTokens}};
  for (const auto& [kind, n] : kinds) {
    t.CollectLLMTokenUsed(n, o.Model, MetricsProvider, o.ProductName, o.IntentionCode, kind, o.ResourceType,
                          "", MetricsAPI, "");
  }
  t.CollectLLMRequestCount(o.Model, MetricsProvider, o.ProductName, o.IntentionCode, o.ResourceType, "",
                           MetricsAPI, "");
  if (st.usage.CompletionTokens > 0 && st.firstToken) {
    t.CollectTPOT(o.Model, MetricsProvider, o.ProductName, o.IntentionCode,
                  streamSeconds(st.lastChunk - *st.firstToken) / double(st.usage.CompletionTokens),
                  o.ResourceType, MetricsAPI);
  }
  t.CollectAIGatewayDuration(o.Model, MetricsProvider, o.ProductName, o.IntentionCode,
                             streamSeconds(st.clock->Now() - o.Start), o.ResourceType, st.finalReason, err,
                             MetricsAPI);
  t.CollectLiveSSRDecrement(o.Model, LiveStreamCategory, o.ProductName, o.IntentionCode);
}

base::Error streamFinish(FinishReason reason, const openrouter::Usage& u) {
  llm::FinishError f;
  f.Reason = reason;
  f.Usage.CompletionTokens = u.CompletionTokens;
  f.Usage.PromptTokens = u.PromptTokens;
  f.Usage.TotalTokens = u.TotalTokens;
  return NewFinishError(std::move(f));
}

}  // namespace

std::optional<std::string> ChunkChoice::FinishText() const {
  if (!FinishReason.starts_with('"')) return std::nullopt;
  auto text = base::json::Unquote(FinishReason);
  if (!text) return std::nullopt;
  return std::move(*text);
}

base::Error ResponseChunk::Err() const {
  if (!Error || Error->Code == 0) return {};
  llm::Error e;
  e.Code = Error->Code == 429 ? "ModelLimitError" : "OpenRouterError";
  e.Message = Error->Message;
  return NewError(std::move(e));
}

std::unique_ptr<ChunkReader> NewReader(std::unique_ptr<base::Reader> body, ReaderOptions opts) {
  auto st = std::make_shared<streamState>();
  if (!opts.Tracer) opts.Tracer = std::make_shared<llm::NoopTracer>();
  st->clock = opts.Clock ? opts.Clock : &base::RealClock();
  st->log = pkg::logs::WithContext(opts.Ctx)->WithFields({"model", opts.Model});
  st->lastChunk = opts.Start;
  st->opts = std::move(opts);
  return pkg::sse::NewGenericReader<Chunk>(
      std::move(body), [st](const pkg::sse::Event& ev) { return streamEvent(*st, ev); },
      [st](const base::Error& last) { streamClose(*st, last); });
}

Piece Stream::Delta() {
  for (;;) {
    if (err_) return Piece{.Message = {}, .Err = err_};
    auto chunk = parser_->Read();
    if (!chunk) {
      err_ = chunk.error();
      continue;
    }
    if (chunk->Skip) continue;
    ResponseChunk& r = chunk->Response;
    if (r.Choices.empty()) {
      if (finishReason_ == FinishReason::None) return Piece{.Message = {}, .Err = base::New("empty choices")};
      err_ = streamFinish(finishReason_, r.Usage);
      continue;
    }
    ChunkChoice& c = r.Choices.front();
    Message m;
    m.Role = Role::Assistant;
    m.Type = std::move(c.Delta.Role);
    // A refusal is the model's answer in its own words: the user and the history see it as text.
    m.Content = MakeContent<TextContent>(std::move(c.Delta.Content) + c.Delta.Refusal);
    m.ReasoningContent = std::move(c.Delta.Reasoning);
    m.ToolCalls.reserve(c.Delta.ToolCalls.size());
    for (auto& t : c.Delta.ToolCalls) {
      m.ToolCalls.push_back(ToolCall{
          .Type = std::move(t.Type),
          .ID = std::move(t.ID),
          .Index = static_cast<int>(t.Index),
          .Function = {.Name = std::move(t.Function.Name), .Arguments = std::move(t.Function.Arguments)},
          .ThoughtSignature = {}});
    }
    const std::string text = c.FinishText().value_or(std::string());
    m.SetFinishReason(text);
    const FinishReason reason = m.FinishReason;
    if (reason == FinishReason::Stop || reason == FinishReason::ToolCalls) {
      if (r.Usage.TotalTokens > 0) {
        err_ = streamFinish(reason, r.Usage);
      } else {
        finishReason_ = reason;
      }
    } else if (reason == FinishReason::Length) {
      err_ = ErrOutputTokenExceedLimit;
    } else if (reason == FinishReason::Context) {
      err_ = ErrPromptTokenExceedLimit;
    } else if (reason == FinishReason::Sensitive) {
      err_ = ErrAuditFailed;
    } else if (reason != FinishReason::None) {
      err_ = base::Errorf("AIGateway returns unknown finish reason: %s", text);
    }
    return Piece{.Message = std::move(m), .Err = {}};
  }
}

base::Error Stream::Close() {
  if (!parser_) return {};
  auto p = std::move(parser_);
  return p->Close();
}

}  // namespace rer_over::ollmagent::llm::openrouter
