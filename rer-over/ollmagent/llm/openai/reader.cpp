#include "rer-over/ollmagent/llm/openai/reader.h"

#include "base/json.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/finish.h"
#include "rer-over/ollmagent/llm/openai/chat.h"
#include "rer-over/ollmagent/llm/openai/user_endpoint.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::openai {

namespace {

// errDone is the end the answer itself marks ("[DONE]"), told apart from a body that just ends.
const base::Error errDone = base::Errorf("%w", base::ErrEOF);

double readerSeconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// readerState is shared by the event function and the close function of one reader.
struct readerState {
  ReaderOptions opts;
  const base::Clock* clock = nullptr;
  pkg::logs::LoggerPtr log;
  std::string finalReason = std::string(FinishReasonText(FinishReason::Stop));
  base::Time lastChunk;
  std::optional<base::Time> firstToken;
  std::optional<llm::Usage> usage;  // of the usage chunk, for the metrics
  int64_t otherChoices = 0;         // choices of an index other than 0, dropped
};

base::Result<Chunk> readerEvent(readerState& st, const pkg::sse::Event& ev) {
  const std::string_view data = base::TrimSpace(ev.Data);
  if (data == "[DONE]") return std::unexpected(errDone);
  // An event without data (a keep-alive "event: ping") says nothing about the answer.
  if (data.empty()) return Chunk{.Response = {}, .Skip = true};
  auto r = base::record::Decode<ChatResponse>(data);
  // A record that is not one of the form is the same when asked again: the answer is broken.
  if (!r) return std::unexpected(userendpoint::UnreadableAnswerError("OpenAIError", r.error(), data));
  KeepChoiceZero(r->Choices, st.otherChoices);
  if (r->Error) {
    const std::string code = r->Error->CodeText();
    st.log->WithFields({"code", code, "type", r->Error->Type})
        ->WithError(base::New(r->Error->Message))
        ->Error("OpenAIStreamError");
    // A request, key or permission the endpoint refuses gets the same answer when sent again.
    return std::unexpected(
        userendpoint::RefusalError("OpenAIError", std::string(data), r->Error->Type, code, st.opts.Model));
  }
  if (r->Object == "chat.completion") {
    // A whole answer: its message is the one delta of the answer, its calls numbered in order.
    for (auto& c : r->Choices) {
      c.Delta = std::move(c.Message);
      for (size_t i = 0; i < c.Delta.ToolCalls.size(); ++i) c.Delta.ToolCalls[i].Index = int64_t(i);
    }
  }
  if (r->Object == "chat.completion.chunk" || r->Object == "chat.completion") {
    const base::Time now = st.clock->Now();
    const auto& o = st.opts;
    if (!r->Choices.empty()) {
      if (!r->Choices.front().FinishReason.empty()) st.finalReason = r->Choices.front().FinishReason;
      if (!st.firstToken) {
        o.Tracer->CollectTTFB(o.Model, MetricsProvider, o.ProductName, o.IntentionCode,
                              readerSeconds(now - o.Start), o.ResourceType, MetricsAPI);
        st.firstToken = now;
      }
      o.Tracer->CollectSSEInterval(o.Model, MetricsProvider, o.ProductName, o.IntentionCode,
                                   readerSeconds(now - st.lastChunk), o.ResourceType, MetricsAPI);
      if (r->Usage.TotalTokens > 0) st.usage = r->Usage.ToLLM();
      st.lastChunk = now;
    } else if (auto u = r->Usage.ToLLM()) {
      st.usage = std::move(u);
    }
  }
  return Chunk{.Response = std::move(*r), .Skip = false};
}

void readerClose(readerState& st, const base::Error& last) {
  const base::Error err = base::Is(last, base::ErrEOF) ? base::Error() : last;
  if (err && !base::Is(err, base::Canceled)) st.log->WithError(err)->Error("AIGCFailed");
  if (st.otherChoices > 0)
    st.log->WithFields({"count", st.otherChoices})->Debug("OpenAIStreamOtherChoicesIgnored");
  const auto& o = st.opts;
  const auto& t = *o.Tracer;
  if (st.usage) {
    const llm::Usage& u = *st.usage;
    const int64_t cached = u.CacheTokens ? u.CacheTokens->CachedTokens : 0;
    const std::pair<std::string_view, int64_t> kinds[] = {{"total_tokens", u.TotalTokens},
                                                          {"completion_tokens", u.CompletionTokens},
                                                          {"prompt_tokens", u.PromptTokens},
                                                          {"cached_tokens", cached}};
    for (const auto& [kind, n] : kinds) {
      t.CollectLLMTokenUsed(n, o.Model, MetricsProvider, o.ProductName, o.IntentionCode, kind, o.ResourceType,
                            o.SceneAgent, MetricsAPI, o.ScenePlan);
    }
    if (u.CompletionTokens > 0 && st.firstToken) {
      t.CollectTPOT(o.Model, MetricsProvider, o.ProductName, o.IntentionCode,
                    readerSeconds(st.lastChunk - *st.firstToken) / double(u.CompletionTokens), o.ResourceType,
                    MetricsAPI);
    }
  }
  t.CollectLLMRequestCount(o.Model, MetricsProvider, o.ProductName, o.IntentionCode, o.ResourceType,
                           o.SceneAgent, MetricsAPI, o.ScenePlan);
  t.CollectAIGatewayDuration(o.Model, MetricsProvider, o.ProductName, o.IntentionCode,
                             readerSeconds(st.clock->Now() - o.Start), o.ResourceType, st.finalReason, err,
                             MetricsAPI);
  t.CollectLiveSSRDecrement(o.Model, LiveStreamCategory, o.ProductName, o.IntentionCode);
}

}  // namespace

std::string APIError::CodeText() const {
  if (Code.starts_with('"')) {
    if (auto s = base::json::Unquote(Code)) return *s;
  }
  return Code;
}

std::optional<llm::Usage> APIUsage::ToLLM() const {
  if (TotalTokens == 0 && PromptTokens == 0 && CompletionTokens == 0 && Credits == 0 && TaskID.empty()) {
    return std::nullopt;
  }
  llm::Usage u;
  u.CompletionTokens = CompletionTokens;
  u.PromptTokens = PromptTokens;
  u.TotalTokens = TotalTokens;
  u.ReasoningTokens = CompletionDetails.ReasoningTokens;
  u.Credits = Credits;
  u.TaskID = TaskID;
  u.CacheTokens = llm::CacheTokens{
      .CreateCacheTokens =
          PromptDetails.CreateCacheTokens != 0 ? PromptDetails.CreateCacheTokens : CreateCacheTokens,
      .CachedTokens = PromptDetails.CachedTokens != 0 ? PromptDetails.CachedTokens : CachedTokens};
  return u;
}

std::unique_ptr<ChunkReader> NewReader(std::unique_ptr<base::Reader> body, ReaderOptions opts) {
  auto st = std::make_shared<readerState>();
  if (!opts.Tracer) opts.Tracer = std::make_shared<llm::NoopTracer>();
  st->clock = opts.Clock ? opts.Clock : &base::RealClock();
  st->log = pkg::logs::WithContext(opts.Ctx)->WithFields({"model", opts.Model});
  st->lastChunk = opts.Start;
  st->opts = std::move(opts);
  return pkg::sse::NewGenericReader<Chunk>(
      std::move(body), [st](const pkg::sse::Event& ev) { return readerEvent(*st, ev); },
      [st](const base::Error& last) { readerClose(*st, last); });
}

// ---- the stream

bool IsAnswerRecord(const ChatResponse& r) {
  return r.Object == "chat.completion.chunk" || r.Object == "chat.completion" || !r.Choices.empty() ||
         r.Usage.ToLLM().has_value();
}

std::unique_ptr<ChatStream> ChatStream::Failed(base::Error err) {
  std::unique_ptr<ChatStream> s(new ChatStream());
  s->err_ = std::move(err);
  return s;
}

ChatStream::ChatStream(std::shared_ptr<const ChatCompletion> model, base::Context ctx,
                       std::vector<Message> messages, Parameters params, int attempt,
                       std::unique_ptr<ChunkReader> parser, std::shared_ptr<tracing::StreamInterceptor> span,
                       std::shared_ptr<const std::string> head, bool whole)
    : model_(std::move(model)),
      ctx_(std::move(ctx)),
      messages_(std::move(messages)),
      params_(std::move(params)),
      attempt_(attempt),
      parser_(std::move(parser)),
      span_(std::move(span)),
      head_(std::move(head)),
      whole_(whole) {}

base::Error ChatStream::closeRequest() {
  base::Error err;
  if (parser_) {
    err = parser_->Close();
    parser_.reset();
  }
  if (span_) span_->OnClose();
  return err;
}

base::Error ChatStream::Close() { return closeRequest(); }

base::Error ChatStream::afterFinish(std::string_view reasonText) {
  llm::FinishError f;
  f.SetReason(reasonText);
  const FinishReason reason = f.Reason;
  const AfterFinishFunc& hook = model_ ? model_->afterFinishHook() : AfterFinishFunc();
  if (!emitted_ && attempt_ == 0 && hook) {
    // Nothing was handed out, so there is no text, reasoning or tool call to show the hook.
    AfterFinish in{.Messages = messages_,
                   .Params = params_,
                   .Text = {},
                   .Reasoning = {},
                   .ToolCalls = {},
                   .Finish = reason};
    auto retry = hook(ctx_, in);
    if (!retry) return retry.error();
    if (*retry) {
      auto next = model_->newStream(ctx_, (*retry)->Messages, 1, (*retry)->Params);
      // The first answer is over: its metrics, live count and span end now.
      (void)closeRequest();  // the first body was read to its end; how it closes changes nothing
      if (next->err_) return next->err_;
      ctx_ = std::move(next->ctx_);
      messages_ = std::move((*retry)->Messages);
      params_ = std::move((*retry)->Params);
      attempt_ = 1;
      parser_ = std::move(next->parser_);
      span_ = std::move(next->span_);
      head_ = std::move(next->head_);
      whole_ = next->whole_;
      formSeen_ = false;
      responseID_.clear();
      responseModel_.clear();
      usage_ = {};
      pendingReason_.clear();
      callsStarted_.clear();
      said_ = 0;
      return {};
    }
  }
  // An answer that says nothing is no answer, unless it was cut before it could say anything.
  if (!emitted_ && !IsCutFinishReason(reason))
    return userendpoint::EmptyAnswerError("OpenAIError", head_ ? *head_ : std::string(), formSeen_);
  f.ResponseModel = responseModel_;
  f.Usage = usage_;
  f.ExternalID = responseID_;
  if (reason == FinishReason::Stop) f.Cause = ErrNormalStop;
  return NewFinishError(std::move(f));
}

Piece ChatStream::Delta() {
  for (;;) {
    if (err_) return Piece{.Message = {}, .Err = err_};
    if (!parser_) {
      err_ = base::ErrEOF;
      continue;
    }
    auto chunk = parser_->Read();
    if (!chunk) {
      if (base::Is(chunk.error(), pkg::sse::ErrTooLong)) {
        // An event over the bound is the endpoint's answer broken: asking again gets it again.
        err_ = userendpoint::UnreadableAnswerError("OpenAIError", chunk.error(), "");
        continue;
      }
      if (!base::Is(chunk.error(), base::ErrEOF)) {
        err_ = chunk.error();
        continue;
      }
      if (base::Is(chunk.error(), errDone) && !whole_) formSeen_ = true;
      // A body that ends after part of an answer, with neither a finish reason nor "[DONE]",
      // was cut off: that part is no answer.
      if ((emitted_ || formSeen_) && pendingReason_.empty() && !base::Is(chunk.error(), errDone)) {
        err_ = NewStreamCutError();
        continue;
      }
      err_ = afterFinish(pendingReason_.empty() ? FinishReasonText(FinishReason::Stop)
                                                : std::string_view(pendingReason_));
      continue;
    }
    if (chunk->Skip) continue;
    ChatResponse& r = chunk->Response;
    if (IsAnswerRecord(r)) formSeen_ = true;
    if (!r.ID.empty()) responseID_ = r.ID;
    if (auto model = base::TrimSpace(r.Model); !model.empty()) responseModel_ = std::string(model);
    if (auto u = r.Usage.ToLLM()) usage_ = std::move(*u);
    if (r.Choices.empty()) continue;

    ChunkChoice& c = r.Choices.front();
    Message m;
    m.Role = Role::Assistant;
    // A refusal is the model's answer in its own words: the user and the history see it as text.
    m.Content = MakeContent<TextContent>(std::move(c.Delta.Content) + c.Delta.Refusal);
    m.ReasoningContent = std::move(c.Delta.ReasoningContent);
    m.EncryptedContent = std::move(c.Delta.EncryptedContent);
    // The deprecated form's one call is the answer's call at index 0.
    if (auto& f = c.Delta.FunctionCall; f && (!f->Name.empty() || !f->Arguments.empty()))
      c.Delta.ToolCalls.push_back(ChunkToolCall{.Type = {}, .ID = {}, .Index = 0, .Function = std::move(*f), .ThoughtSignature = {}});
    m.ToolCalls.reserve(c.Delta.ToolCalls.size());
    for (auto& t : c.Delta.ToolCalls) {
      // A chunk's call needs only its index; the call goes back as the request form wants it, as
      // a function with an id that its result names.
      if (callsStarted_.insert(t.Index).second) {
        if (t.Type.empty()) t.Type = "function";
        if (t.ID.empty()) t.ID = userendpoint::NewCallID();
      }
      m.ToolCalls.push_back(ToolCall{
          .Type = std::move(t.Type),
          .ID = std::move(t.ID),
          .Index = static_cast<int>(t.Index),
          .Function = {.Name = std::move(t.Function.Name), .Arguments = std::move(t.Function.Arguments)},
          .ThoughtSignature = std::move(t.ThoughtSignature)});
    }
    // The deprecated form's reason for its call is the reason of a call.
    if (c.FinishReason == "function_call") c.FinishReason = FinishReasonText(FinishReason::ToolCalls);
    m.SetFinishReason(c.FinishReason);
    said_ += m.Content->Text().size() + m.ReasoningContent.size();
    for (const auto& tc : m.ToolCalls) said_ += tc.Function.Arguments.size();
    if (said_ > userendpoint::MaxAnswerBytes) {
      err_ = userendpoint::AnswerTooLongError("OpenAIError");
      continue;
    }
    if (!m.ToolCalls.empty() || !m.Content->Text().empty() || !m.ReasoningContent.empty() ||
        !m.EncryptedContent.empty()) {
      emitted_ = true;
    }
    if (!c.FinishReason.empty()) pendingReason_ = c.FinishReason;
    return Piece{.Message = std::move(m), .Err = {}};
  }
}

}  // namespace rer_over::ollmagent::llm::openai
