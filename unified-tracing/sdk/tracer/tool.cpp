#include "unified-tracing/sdk/log/log.h"
#include "unified-tracing/sdk/tokestimate/tokestimate.h"
#include "unified-tracing/sdk/tracer/genai.h"

namespace unified_tracing::sdk::tracer {

std::pair<base::Context, ExecuteToolSpanPtr> Tracer::StartExecuteTool(const base::Context& ctx0,
                                                                      StartExecuteToolOpts opts,
                                                                      std::vector<SpanOption> spanOpts) const {
  const pipeline::ProcessorPtr p = Pipeline();
  const pipeline::Stage stage = PipelineStage();
  const SpanContext merged = mergeSpanContext(
      SpanContextFromContext(ctx0),
      {.Model = opts.Model, .UserID = opts.UserID, .AgentName = opts.AgentName, .ConversationID = opts.ConversationID});
  std::vector<otel::Attribute> attrs{otel::StringAttribute("gen_ai.operation.name", "execute_tool")};
  internal::addText(attrs, "gen_ai.tool.name", opts.Name);
  internal::addText(attrs, "gen_ai.tool.call.id", opts.CallID);
  internal::addText(attrs, "gen_ai.tool.type", opts.Type);
  internal::addText(attrs, "gen_ai.tool.description", opts.Description);
  internal::addText(attrs, "metadata.user_id", merged.UserID);
  internal::addText(attrs, "gen_ai.agent.name", merged.AgentName);
  internal::addText(attrs, "gen_ai.conversation.id", merged.ConversationID);

  const pipeline::Stage inputStage = opts.InputNonPII ? pipeline::MaskSanitize(stage) : stage;
  const pipeline::AsyncQueuePtr queue = AsyncQueue();
  bool pendingInput = false;
  if (!opts.InputJSON.empty()) {
    if (queue) {
      pendingInput = true;
    } else if (!pipeline::SdkProcessorEnabled()) {
      attrs.push_back(otel::StringAttribute("gen_ai.tool.input", opts.InputJSON));
    } else {
      attrs.push_back(pipeline::Encode(p.get(), "gen_ai.tool.input", opts.InputJSON, merged.UserID, inputStage));
    }
  }
  const base::Context ctx = ContextWithSpanContext(ctx0, merged);
  auto [spanCtx, started] = startTyped(ctx, conventions::ExecuteToolSpanName(opts.Name),
                                       internal::typedSpanOptions(std::move(attrs), std::move(spanOpts)),
                                       [](otel::SpanPtr raw, const tracer::Tracer& t) {
                                         return std::make_shared<ExecuteToolSpan>(std::move(raw), t);
                                       });
  auto span = std::static_pointer_cast<ExecuteToolSpan>(started);
  span->pipeline_ = p;
  span->stage_ = stage;
  span->userID_ = merged.UserID;
  span->toolName_ = opts.Name;
  span->recorder_ = Recorder();
  span->metricCtx_ = ctx;
  span->labels_ = RecorderLabels().Merge({.Model = merged.Model, .Agent = merged.AgentName});
  if (pendingInput) span->AddPendingEncode("gen_ai.tool.input", std::move(opts.InputJSON), merged.UserID, inputStage);
  return {spanCtx, span};
}

meter::Labels ExecuteToolSpan::metricLabels() const { return meter::MergeContextExtra(metricCtx_, labels_); }

void ExecuteToolSpan::Complete(const ExecuteToolResult& r, std::vector<EndOption> opts) {
  if (!Raw()) return;
  int64_t estimate = 0;
  if (r.OutputEstimateTokensSet) {
    estimate = r.OutputEstimateTokens;
  } else if (!r.OutputJSON.empty() && (IsRecording() || recorder_)) {
    // Nobody would see an estimate of a span that records nothing and has no metrics.
    estimate = tokestimate::EstimateTokens(r.Model.empty() ? labels_.Model : r.Model, r.OutputJSON);
  }
  SetAttributes({otel::Int64Attribute("gen_ai.tool.output_estimate_tokens", estimate)});

  if (!r.OutputJSON.empty()) {
    const bool unmasked = r.OutputNonPII || pipeline::IsExemptPiiTool(pipeline_.get(), toolName_);
    const pipeline::Stage outStage = unmasked ? pipeline::MaskSanitize(stage_) : stage_;
    if (Tracer().AsyncQueue()) {
      AddPendingEncode("gen_ai.tool.output", r.OutputJSON, userID_, outStage);
    } else if (!pipeline::SdkProcessorEnabled()) {
      SetAttributes({otel::StringAttribute("gen_ai.tool.output", r.OutputJSON)});
    } else {
      SetAttributes({pipeline::Encode(pipeline_.get(), "gen_ai.tool.output", r.OutputJSON, userID_, outStage)});
    }
  }

  if (!r.ResultMessage.Role.empty()) {
    auto encoded = pipeline::EncodeToolResultMessage(pipeline_.get(), userID_, stage_, r.ResultMessage);
    if (!encoded) {
      log::Warnf("ExecuteToolSpan.Complete: EncodeToolResultMessage failed: %v", encoded.error());
    } else if (!encoded->empty()) {
      std::string id;
      for (const auto& a : *encoded) {
        if (a.Key != "gen_ai.tool.result_message_id") continue;
        if (const auto* s = std::get_if<std::string>(&a.Value)) id = *s;
        break;
      }
      SetAttributes(std::move(*encoded));
      if (pipeline::MessageTrimEnabled(pipeline_.get()) && !id.empty()) {
        const tracer::SpanContext sc = SpanContextFromContext(metricCtx_);
        if (!sc.ConversationID.empty()) {
          pipeline::NoteRegistrySatisfiedToolResultIDs(pipeline_.get(), sc.ConversationID, otelTraceID(), {id});
        }
      }
    }
  }

  const endConfig cfg = applyEndOptions(opts);
  recordToolMetrics(estimate, cfg.err, r);
  std::vector<otel::SpanEndOption> endOpts = applyEndConfig(opts);
  if (HasPendingAsync()) {
    const base::Time at = cfg.timestamp != base::Time{} ? cfg.timestamp : base::RealClock().Now();
    std::vector<otel::SpanEndOption> deferred{otel::WithEndTime(at)};
    deferred.insert(deferred.end(), cfg.rawOpts.begin(), cfg.rawOpts.end());
    EndOrEnqueuePending(Tracer().AsyncQueue(), at, std::move(deferred));
    return;
  }
  End(std::move(endOpts));
}

void ExecuteToolSpan::recordToolMetrics(int64_t estimate, const base::Error& err, const ExecuteToolResult& r) {
  if (!recorder_) return;
  const meter::Labels l = metricLabels();
  if (r.DurationSeconds > 0) {
    recorder_->RecordOperation(metricCtx_, l, "execute_tool", toolName_, r.DurationSeconds, err);
    recorder_->RecordToolDuration(metricCtx_, l, toolName_, r.DurationSeconds, err);
  }
  recorder_->RecordToolOutputEstimateTokens(metricCtx_, l, toolName_, estimate, err);
  recorder_->RecordToolResult(metricCtx_, l, toolName_, err);
}

}  // namespace unified_tracing::sdk::tracer
