// The event stream of a Responses answer: each typed event classified into a partial message or
// skipped, the final event turned into the stream's FinishError, and the per-call accounting.
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/aigateway/chat_v2_reader.h"
#include "rer-over/ollmagent/llm/aigateway/response.h"
#include "rer-over/ollmagent/llm/aigateway/responses_event.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway {

namespace internal {

const base::Error ErrSkipEvent = base::New("skip event");

}  // namespace internal

base::Result<ResponsesEvent> DecodeResponsesEvent(std::string_view data) {
  data = base::TrimSpace(data);
  auto members = base::json::Members(data);
  if (!members) {
    if (base::Error syntax = base::json::Valid(data)) return std::unexpected(syntax);
    return std::unexpected(
        base::New("json: cannot unmarshal " + std::string(base::json::KindName(data)) + " into a response event"));
  }
  ResponsesEvent event;
  (void)base::record::UnmarshalMembers(*members, event);  // lenient: a mismatch leaves its member empty
  return event;
}

namespace internal {

namespace {

constexpr std::string_view kResponseAPIFormat = "response_api";

responseUsage responsesUsageOf(const ResponsesUsage& m) {
  responseUsage u;
  u.InputTokens = m.InputTokens;
  u.OutputTokens = m.OutputTokens;
  u.TotalTokens = m.TotalTokens;
  if (m.InputTokensDetails) u.CachedTokens = m.InputTokensDetails->CachedTokens;
  if (m.OutputTokensDetails) u.ReasoningTokens = m.OutputTokensDetails->ReasoningTokens;
  return u;
}

// responseEventState is the accounting state of one answer, shared by the event and finish callbacks.
struct responseEventState {
  ResponseReaderInput in;
  Header header;
  std::string provider;
  pkg::logs::LoggerPtr logger;
  std::string collected;
  bool firstEvent = true;
  base::Time lastEvent;
  std::optional<responseUsage> finalUsage;
  // finishReason is the finish reason seen; the finish-aware reader watches it.
  std::string finishReason;

  double since(base::Time t) const { return std::chrono::duration<double>(in.Clock->Now() - t).count(); }

  base::Result<responseStreamMsg> onEvent(const pkg::sse::Event& ev) {
    if (collected.size() < MaxDebugEventData) {
      collected += '\n';
      collected += ev.Data;
    }
    auto decoded = DecodeResponsesEvent(ev.Data);
    if (!decoded) {
      llm::Error e;
      e.Code = "GatewayError";
      e.Message = base::Sprintf("failed to parse response event: %s", decoded.error().Text());
      e.InnerErr = decoded.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    ResponsesEvent& event = *decoded;
    const auto& tracer = *in.Tracer;
    if (firstEvent) {
      tracer.CollectTTFB(in.Model, provider, in.ProductName, in.IntentionCode, since(in.Start),
                         in.ResourceType, kResponseAPIFormat);
      firstEvent = false;
    }
    tracer.CollectSSEInterval(in.Model, provider, in.ProductName, in.IntentionCode, since(lastEvent),
                              in.ResourceType, kResponseAPIFormat);
    lastEvent = in.Clock->Now();
    return classify(event);
  }

  base::Result<responseStreamMsg> classify(ResponsesEvent& event) {
    const std::string& type = event.Type;
    std::string& delta = event.Delta;
    const std::string& taskID = event.TaskID;
    responseStreamMsg msg;
    if (type == "response.output_text.delta") {
      msg.TextDelta = std::move(delta);
      return msg;
    }
    if (type == "response.reasoning_summary_text.delta") {
      msg.ReasoningDelta = std::move(delta);
      return msg;
    }
    if (type == "response.output_item.added") {
      if (!event.Item || event.Item->Type != "function_call") return std::unexpected(ErrSkipEvent);
      msg.ToolCalls.push_back(llm::ToolCall{.Type = "function",
                                            .ID = std::move(event.Item->CallID),
                                            .Index = static_cast<int>(event.OutputIndex),
                                            .Function = {std::move(event.Item->Name), ""}});
      return msg;
    }
    if (type == "response.function_call_arguments.delta") {
      if (delta.empty()) return std::unexpected(ErrSkipEvent);
      msg.ToolCalls.push_back(
          llm::ToolCall{.Index = static_cast<int>(event.OutputIndex), .Function = {"", std::move(delta)}});
      return msg;
    }
    if (type == "response.completed" || type == "response.incomplete") {
      if (type == "response.completed") {
        msg.FinishReason = "stop";
        if (event.Response)
          for (const auto& item : event.Response->Output)
            if (item.Type == "function_call") msg.FinishReason = "tool_calls";
      } else {
        std::string reason;
        if (event.Response && event.Response->IncompleteDetails) reason = event.Response->IncompleteDetails->Reason;
        if (reason == "length" || reason == "max_output_tokens") {
          msg.FinishReason = "length";
        } else {
          msg.FinishReason = reason;
          llm::Error e;
          e.Code = "Incomplete";
          e.Message = base::Sprintf("response incomplete: %s", reason);
          e.TaskID = taskID;
          msg.FinishCause = llm::NewError(std::move(e));
        }
      }
      if (event.Response) {
        if (event.Response->Usage) msg.Usage = responsesUsageOf(*event.Response->Usage);
        msg.ResponseID = std::move(event.Response->ID);
        finalUsage = msg.Usage;
      }
      finishReason = msg.FinishReason;
      return msg;
    }
    if (type == "response.failed") {
      llm::Error e;
      e.Code = "GatewayError";
      e.Message = "request failed";
      if (event.Response && event.Response->Error) {
        e.Code = std::move(event.Response->Error->Code);
        e.Message = std::move(event.Response->Error->Message);
      }
      e.TaskID = taskID;
      return std::unexpected(llm::NewError(std::move(e)));
    }
    if (type == "error") {
      llm::Error e;
      e.Code = std::move(event.Code);
      e.Message = std::move(event.Message);
      e.TaskID = taskID;
      return std::unexpected(llm::NewError(std::move(e)));
    }
    return std::unexpected(ErrSkipEvent);
  }

  void onFinish(const base::Error& last) {
    std::string text = collected;
    if (collected.size() >= MaxDebugEventData) text += "\n...(truncated)";
    logger->Debugf("ResponseAPIEventData: %v", text);
    const base::Error outcome =
        normalizeStreamEndErr(last, finishReason, [this] { return newPrematureEOFErr(header); });
    if (outcome && !base::Is(outcome, base::Canceled)) logger->WithError(outcome)->Error("AIGCFailed");
    const auto& tracer = *in.Tracer;
    if (finalUsage) {
      const auto& u = *finalUsage;
      const int64_t cached = u.CachedTokens.value_or(0);
      const int64_t reasoning = u.ReasoningTokens.value_or(0);
      logger->Debugf(
          "ResponseAPITokenUsage: model=%s total=%d completion=%d prompt=%d cached_tokens=%d "
          "reasoning_tokens=%d",
          in.Model, u.TotalTokens, u.OutputTokens, u.InputTokens, cached, reasoning);
      const std::pair<int64_t, std::string_view> kinds[] = {{u.TotalTokens, "total_tokens"},
                                                            {u.OutputTokens, "completion_tokens"},
                                                            {u.InputTokens, "prompt_tokens"},
                                                            {cached, "cached_tokens"},
                                                            {reasoning, "reasoning_tokens"}};
      for (const auto& [count, kind] : kinds)
        tracer.CollectLLMTokenUsed(count, in.Model, provider, in.ProductName, in.IntentionCode, kind,
                                   in.ResourceType, in.SceneAgent, kResponseAPIFormat, in.ScenePlan);
    }
    tracer.CollectLLMRequestCount(in.Model, provider, in.ProductName, in.IntentionCode, in.ResourceType,
                                  in.SceneAgent, kResponseAPIFormat, in.ScenePlan);
    tracer.CollectAIGatewayDuration(in.Model, provider, in.ProductName, in.IntentionCode, since(in.Start),
                                    in.ResourceType, finishReason, outcome, kResponseAPIFormat);
    tracer.CollectAIGatewayErrorMapping(in.Model, provider, in.ProductName, in.IntentionCode, outcome);
    tracer.CollectLiveSSRDecrement(in.Model, "ai_gateway", in.ProductName, in.IntentionCode);
  }
};

llm::Usage responsesModelUsage(const std::optional<responseUsage>& u) {
  llm::Usage out;
  if (!u) return out;
  out.PromptTokens = u->InputTokens;
  out.CompletionTokens = u->OutputTokens;
  out.TotalTokens = u->TotalTokens;
  if (u->CachedTokens)
    out.CacheTokens = llm::CacheTokens{.CreateCacheTokens = 0, .CachedTokens = *u->CachedTokens};
  if (u->ReasoningTokens) out.ReasoningTokens = *u->ReasoningTokens;
  return out;
}

}  // namespace

std::unique_ptr<ResponseReader> NewResponseReader(const base::Context& ctx, Response resp,
                                                  ResponseReaderInput in) {
  auto st = std::make_shared<responseEventState>();
  if (!in.Clock) in.Clock = &base::RealClock();
  if (!in.Tracer) in.Tracer = std::make_shared<const llm::NoopTracer>();
  st->lastEvent = in.Start;
  st->header = resp.Headers;
  st->provider = extractMetricProvider(resp.Headers);
  st->logger = pkg::logs::WithContext(ctx)->WithFields({"model", in.Model});
  st->in = std::move(in);
  std::unique_ptr<base::Reader> body = std::move(resp.Body);
  if (!body) body = std::make_unique<base::StringReader>("");
  auto inner = pkg::sse::NewGenericReader<responseStreamMsg>(
      std::move(body), [st](const pkg::sse::Event& ev) { return st->onEvent(ev); },
      [st](const base::Error& last) { st->onFinish(last); });
  // The finish reason lives in the shared state; the alias keeps that state alive with it.
  std::shared_ptr<const std::string> finish(st, &st->finishReason);
  Header header = st->header;
  return newFinishAwareReader<responseStreamMsg>(std::move(inner), std::move(finish),
                                                 [header] { return newPrematureEOFErr(header); });
}

llm::Piece ResponseStream::Delta() {
  if (err_) return llm::Piece{.Message = {}, .Err = err_};
  base::Result<responseStreamMsg> r;
  do {
    r = reader_->Read();
  } while (!r && r.error() == ErrSkipEvent);
  if (!r) {
    err_ = r.error();
    return llm::Piece{.Message = {}, .Err = err_};
  }
  llm::Message m;
  m.Role = llm::Role::Assistant;
  m.Content = llm::MakeContent<llm::TextContent>(r->TextDelta);
  m.ReasoningContent = r->ReasoningDelta;
  m.ToolCalls = r->ToolCalls;
  m.SetFinishReason(r->FinishReason);
  if (r->FinishReason.empty()) return llm::Piece{.Message = std::move(m), .Err = {}};
  llm::FinishError fin;
  fin.ExternalID = r->ResponseID;
  fin.SetReason(r->FinishReason);
  fin.Usage = responsesModelUsage(r->Usage);
  if (fin.Reason == llm::FinishReason::Length) {
    fin.Cause = ErrOutputTokenExceedLimit;
  } else if (r->FinishCause) {
    fin.Cause = r->FinishCause;
  } else if (fin.Reason != llm::FinishReason::Stop && fin.Reason != llm::FinishReason::ToolCalls) {
    fin.Cause = base::Errorf("response API returns unknown finish reason: %s", r->FinishReason);
  }
  err_ = llm::NewFinishError(std::move(fin));
  return llm::Piece{.Message = std::move(m), .Err = {}};
}

base::Error ResponseStream::Close() { return reader_->Close(); }

}  // namespace internal

}  // namespace rer_over::ollmagent::llm::aigateway
