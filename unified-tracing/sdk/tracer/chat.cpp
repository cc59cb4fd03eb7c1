#include <chrono>

#include "unified-tracing/sdk/log/log.h"
#include "unified-tracing/sdk/tracer/genai.h"

namespace unified_tracing::sdk::tracer {

namespace chatcv = ::unified_tracing::sdk::conventions;

std::pair<base::Context, ChatSpanPtr> Tracer::StartChat(const base::Context& ctx0, StartChatOpts opts,
                                                        std::vector<SpanOption> spanOpts) const {
  const pipeline::ProcessorPtr p = Pipeline();
  const pipeline::Stage stage = PipelineStage();
  const SpanContext merged = mergeSpanContext(SpanContextFromContext(ctx0), {.Model = opts.Model,
                                                                             .Provider = opts.Provider,
                                                                             .UserID = opts.UserID,
                                                                             .AgentName = opts.AgentName,
                                                                             .ConversationID = opts.ConversationID});
  const std::string operation = opts.Operation.empty() ? "chat" : opts.Operation;
  std::vector<otel::Attribute> attrs{otel::StringAttribute("gen_ai.operation.name", operation)};
  internal::addText(attrs, "gen_ai.request.model", merged.Model);
  internal::addText(attrs, "gen_ai.provider.name", merged.Provider);
  internal::addText(attrs, "metadata.user_id", merged.UserID);
  internal::addText(attrs, "gen_ai.agent.name", merged.AgentName);
  internal::addText(attrs, "gen_ai.conversation.id", merged.ConversationID);
  internal::addText(attrs, "gen_ai.request.id", opts.RequestID);
  internal::addText(attrs, "gen_ai.input.type", opts.InputType);
  internal::addText(attrs, "gen_ai.output.type", opts.OutputType);

  const bool trim = pipeline::MessageTrimEnabled(p.get());
  pipeline::SnipResult snip = pipeline::RegisterSystemPromptSnip(p ? p->snipRegistrar.get() : nullptr,
                                                                 opts.InputMessages, opts.SystemInstructions);
  if (trim) {
    snip.Messages = opts.InputMessages;
    snip.SystemInstructions = opts.SystemInstructions;
  }
  const chatcv::InputMessages& messages = snip.Messages;
  const chatcv::SystemInstructions& instructions = snip.SystemInstructions;

  const std::optional<int64_t> compaction = pendingCompactionFromContext(ctx0);
  auto trimCtx = std::make_shared<pipeline::TrimContext>(pipeline::TrimContext{
      .Operation = operation,
      .Compacted = compaction.has_value(),
      .PreserveMessagesSystemPrefix = snip.PreserveMessagesSystemPrefix,
      .ConversationID = merged.ConversationID,
      .SystemInstructions = instructions,
      .SnipProbe = std::make_shared<const pipeline::SnipResult>(snip)});

  const bool registry = !messages.empty() && pipeline::RegistryChatEncode(p.get(), trimCtx.get());
  if (registry) {
    if (base::Error err = pipeline::ValidateRegistryChatInput(p.get(), messages, *trimCtx)) {
      log::Warnf("StartChat: registry encode failed (B11a), span not started: %v", err);
      return {ctx0, nullptr};
    }
  }

  const bool bypassed = !pipeline::SdkProcessorEnabled();
  const pipeline::AsyncQueuePtr queue = AsyncQueue();
  const auto sanitizeOnly = static_cast<pipeline::Stage>(stage & pipeline::StageSanitize);
  std::optional<std::string> pendingInstructions;
  if (trim) {
    if (!opts.SystemInstructions.empty() && snip.Hash.empty()) {
      if (auto json = chatcv::Marshal(opts.SystemInstructions)) {
        attrs.push_back(bypassed ? otel::StringAttribute("gen_ai.system_instructions", *json)
                                 : pipeline::Encode(p.get(), "gen_ai.system_instructions", *json, merged.UserID, sanitizeOnly));
      }
    }
  } else {
    if (!instructions.empty() && !snip.OmitSystemTag) {
      auto json = chatcv::Marshal(instructions);
      if (!json) {
        log::Warnf("StartChat: failed to marshal SystemInstructions: %v", json.error());
      } else if (!bypassed && queue) {
        pendingInstructions = std::move(*json);
      } else if (bypassed) {
        attrs.push_back(otel::StringAttribute("gen_ai.system_instructions", *json));
      } else {
        attrs.push_back(pipeline::Encode(p.get(), "gen_ai.system_instructions", *json, merged.UserID, sanitizeOnly));
      }
    }
    for (auto& a : pipeline::snipExtrasFromResult(snip)) attrs.push_back(std::move(a));
  }
  if (!opts.ToolDefinitions.empty()) {
    auto json = chatcv::Marshal(opts.ToolDefinitions);
    if (!json) {
      log::Warnf("StartChat: failed to marshal ToolDefinitions: %v", json.error());
    } else {
      attrs.push_back(bypassed ? otel::StringAttribute("gen_ai.tool.definitions", *json)
                               : pipeline::Encode(p.get(), "gen_ai.tool.definitions", *json, "", sanitizeOnly));
    }
  }
  base::Context ctx = ctx0;
  if (compaction) {
    attrs.push_back(otel::BoolAttribute("gen_ai.conversation.compacted", true));
    attrs.push_back(otel::Int64Attribute("gen_ai.conversation.rounds_before_compact", *compaction));
    ctx = clearPendingCompaction(ctx);
  }
  ctx = ContextWithSpanContext(ctx, merged);

  auto [spanCtx, started] = startTyped(ctx, chatcv::ChatSpanName(merged.Model),
                                    internal::typedSpanOptions(std::move(attrs), std::move(spanOpts)),
                                    [](otel::SpanPtr raw, const tracer::Tracer& t) {
                                      return std::make_shared<ChatSpan>(std::move(raw), t);
                                    });
  auto span = std::static_pointer_cast<ChatSpan>(started);
  trimCtx->TraceID = span->otelTraceID();

  bool pendingMessages = false;
  if (!messages.empty()) {
    if (queue) {
      pendingMessages = true;
    } else if (bypassed) {
      auto json = chatcv::Marshal(messages);
      if (!json) {
        log::Warnf("StartChat: failed to marshal InputMessages: %v", json.error());
      } else {
        span->SetAttributes({otel::StringAttribute("gen_ai.input.messages", std::move(*json))});
      }
    } else {
      auto encoded = pipeline::EncodeInputMessages(p.get(), messages, merged.UserID, stage, trimCtx.get());
      if (!encoded) {
        if (registry) {
          log::Warnf("StartChat: registry encode failed (B11a), ending span: %v", encoded.error());
          span->Span::End();
          return {spanCtx, nullptr};
        }
        log::Warnf("StartChat: EncodeInputMessages failed: %v", encoded.error());
      } else if (!encoded->empty()) {
        span->SetAttributes(std::move(*encoded));
      }
    }
  }

  span->pipeline_ = p;
  span->stage_ = stage;
  span->userID_ = merged.UserID;
  span->recorder_ = Recorder();
  span->labels_ = RecorderLabels().Merge({.Model = merged.Model, .Agent = merged.AgentName});
  span->metricCtx_ = ctx;
  span->chatRoundTracker_ = ChatRoundTracker();
  if (pendingInstructions) span->AddPendingEncode("gen_ai.system_instructions", std::move(*pendingInstructions), merged.UserID, sanitizeOnly);
  if (pendingMessages) span->AddPendingInputMessages(messages, merged.UserID, stage, trimCtx);
  if (span->recorder_) span->recorder_->IncActiveRequests(span->metricCtx_, span->metricLabels());
  return {spanCtx, span};
}

meter::Labels ChatSpan::metricLabels() const { return meter::MergeContextExtra(metricCtx_, labels_); }

void ChatSpan::decActiveRequests() {
  std::call_once(activeDecOnce_, [&] {
    if (recorder_) recorder_->DecActiveRequests(metricCtx_, metricLabels());
  });
}

void ChatSpan::End(std::vector<otel::SpanEndOption> opts) {
  decActiveRequests();
  Span::End(std::move(opts));
}

void ChatSpan::SetTTFT(double seconds) {
  if (!(seconds > 0)) return;
  ttft_.store(seconds);
  SetAttributes({otel::Float64Attribute("gen_ai.client.time_to_first_token", seconds)});
  if (recorder_) recorder_->RecordTTFT(metricCtx_, metricLabels(), seconds);
}

void ChatSpan::SetStreamComplete(const std::string& status) {
  if (status.empty()) return;
  SetAttributes({otel::StringAttribute("gen_ai.stream.status", status)});
  if (recorder_) recorder_->RecordStreamingCompletion(metricCtx_, metricLabels(), status, 1);
}

void ChatSpan::SetStreamInfo(const std::string& status, double seconds) {
  std::vector<otel::Attribute> attrs;
  if (!status.empty()) attrs.push_back(otel::StringAttribute("gen_ai.stream.status", status));
  if (seconds > 0) attrs.push_back(otel::Float64Attribute("gen_ai.client.time_to_first_token", seconds));
  if (!attrs.empty()) SetAttributes(std::move(attrs));
  if (!recorder_) return;
  if (seconds > 0) recorder_->RecordTTFT(metricCtx_, metricLabels(), seconds);
  if (!status.empty()) recorder_->RecordStreamingCompletion(metricCtx_, metricLabels(), status, 1);
}

void ChatSpan::Complete(const ChatResult& r, std::vector<EndOption> opts) {
  if (!Raw()) return;
  decActiveRequests();
  std::vector<otel::Attribute> attrs;
  internal::addText(attrs, "gen_ai.response.model", r.ResponseModel);
  internal::addText(attrs, "gen_ai.response.id", r.ResponseID);
  auto count = [&](const char* key, int64_t v) {
    if (v > 0) attrs.push_back(otel::Int64Attribute(key, v));
  };
  count("gen_ai.usage.input_tokens", r.InputTokens);
  count("gen_ai.usage.output_tokens", r.OutputTokens);
  count("gen_ai.usage.output_images", r.OutputImages);
  count("gen_ai.usage.cache_creation.input_tokens", r.CacheCreationInputTokens);
  count("gen_ai.usage.cache_read.input_tokens", r.CacheReadInputTokens);
  if (r.Cost > 0) {
    attrs.push_back(otel::Float64Attribute("gen_ai.usage.cost", r.Cost));
    internal::addText(attrs, "gen_ai.usage.cost_currency", r.CostCurrency);
  }
  if (!r.FinishReasons.empty()) attrs.push_back(otel::StringSliceAttribute("gen_ai.response.finish_reasons", r.FinishReasons));

  bool handled = false;
  if (!r.OutputMessages.empty()) {
    if (Tracer().AsyncQueue()) {
      auto json = pipeline::MarshalOutputMessagesForWire(pipeline_.get(), r.OutputMessages);
      if (!json) {
        log::Warnf("ChatSpan.Complete: failed to marshal OutputMessages: %v", json.error());
      } else {
        AddPendingEncode("gen_ai.output.messages", std::move(*json), userID_, pipeline::MaskSanitize(stage_));
        handled = true;
      }
    } else if (!pipeline::SdkProcessorEnabled()) {
      auto json = chatcv::Marshal(r.OutputMessages);
      if (!json) {
        log::Warnf("ChatSpan.Complete: failed to marshal OutputMessages: %v", json.error());
      } else {
        attrs.push_back(otel::StringAttribute("gen_ai.output.messages", std::move(*json)));
        handled = true;
      }
    } else {
      auto encoded = pipeline::EncodeOutputMessages(pipeline_.get(), r.OutputMessages, userID_, stage_);
      if (!encoded) {
        log::Warnf("ChatSpan.Complete: failed to encode OutputMessages: %v", encoded.error());
      } else {
        for (auto& a : *encoded) attrs.push_back(std::move(a));
        handled = true;
      }
    }
  }
  if (!attrs.empty()) SetAttributes(std::move(attrs));

  const endConfig cfg = applyEndOptions(opts);
  recordChatMetrics(cfg.err, r);
  if (chatRoundTracker_) chatRoundTracker_->AddChatRound();
  if (handled && pipeline::MessageTrimEnabled(pipeline_.get())) {
    const tracer::SpanContext sc = SpanContextFromContext(metricCtx_);
    if (!sc.ConversationID.empty()) {
      pipeline::NoteChatOutput(pipeline_.get(), sc.ConversationID, r.OutputMessages);
      if (auto ids = pipeline::AssistantIDsFromOutput(r.OutputMessages); !ids.empty()) {
        pipeline::NoteRegistrySatisfiedIDs(pipeline_.get(), sc.ConversationID, otelTraceID(), ids);
      }
    }
  }

  std::vector<otel::SpanEndOption> endOpts = applyEndConfig(opts);
  if (HasPendingAsync()) {
    const base::Time at = cfg.timestamp != base::Time{} ? cfg.timestamp : base::RealClock().Now();
    std::vector<otel::SpanEndOption> deferred{otel::WithEndTime(at)};
    deferred.insert(deferred.end(), cfg.rawOpts.begin(), cfg.rawOpts.end());
    EndOrEnqueuePending(Tracer().AsyncQueue(), at, std::move(deferred));
    return;
  }
  Span::End(std::move(endOpts));
}

void ChatSpan::recordChatMetrics(const base::Error& err, const ChatResult& r) {
  if (!recorder_) return;
  const base::Context& ctx = metricCtx_;
  meter::Labels l = metricLabels();
  if (!r.ResponseModel.empty()) l = l.WithModel(r.ResponseModel);
  const meter::Recorder& m = *recorder_;
  auto tokens = [&](const char* type, int64_t v) {
    if (v > 0) m.RecordTokenUsage(ctx, l, type, static_cast<double>(v));
  };
  tokens("input", r.InputTokens);
  tokens("output", r.OutputTokens);
  tokens("cache_creation_input", r.CacheCreationInputTokens);
  tokens("cache_read_input", r.CacheReadInputTokens);
  if (r.Cost > 0) m.RecordCost(ctx, l, r.Cost);
  if (r.DurationSeconds > 0) m.RecordOperation(ctx, l, "chat", "", r.DurationSeconds, err);
  for (const auto& reason : r.FinishReasons) m.RecordFinishReason(ctx, l, reason);
  if (r.InputTokens > 0) m.RecordContextTokens(ctx, l, "input", static_cast<double>(r.InputTokens));
  if (r.OutputTokens > 0) m.RecordContextTokens(ctx, l, "output", static_cast<double>(r.OutputTokens));
  const double ttft = ttft_.load();
  if (r.StreamDurationSeconds > 0) {
    if (r.OutputTokens > 1) m.RecordTPOT(ctx, l, r.StreamDurationSeconds, r.OutputTokens);
  } else if (r.StreamDurationSeconds == 0 && r.DurationSeconds > 0 && ttft > 0 && r.OutputTokens > 1 &&
             r.DurationSeconds - ttft > 0) {
    m.RecordTPOT(ctx, l, r.DurationSeconds - ttft, r.OutputTokens);
  }
}

}  // namespace unified_tracing::sdk::tracer
