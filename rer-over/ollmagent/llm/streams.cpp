#include "rer-over/ollmagent/llm/streams.h"

#include "base/overloaded.h"
#include "base/utf8.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"

namespace rer_over::ollmagent::llm {

namespace {

const base::ContextKey<RedactorPtr> kRedactorKey("llm.redactor");

}  // namespace

base::Context WithRedactor(const base::Context& ctx, RedactorPtr r) {
  return base::WithValue(ctx, kRedactorKey, std::move(r));
}

RedactorPtr RedactorFromContext(const base::Context& ctx) {
  const auto* r = ctx.Value(kRedactorKey);
  return r ? *r : nullptr;
}

std::string RedactString(const base::Context& ctx, std::string_view text) {
  auto r = RedactorFromContext(ctx);
  if (!r || text.empty()) return std::string(text);
  return r->Redact(ctx, text);
}

std::vector<ToolCall> RedactToolCalls(const base::Context& ctx, const std::vector<ToolCall>& calls) {
  auto r = RedactorFromContext(ctx);
  if (!r || calls.empty()) return calls;
  auto out = calls;
  for (auto& c : out) c.Function.Arguments = r->Redact(ctx, c.Function.Arguments);
  return out;
}

ContentPtr RedactContent(const base::Context& ctx, const RedactorPtr& r, const ContentPtr& content) {
  if (!r || !content) return content;
  return std::visit(
      base::Overloaded{
          [&](const TextContent& t) { return MakeContent<TextContent>(r->Redact(ctx, t.Value)); },
          [&](const DocumentContent& d) { return MakeContent<DocumentContent>(d.Source, r->Redact(ctx, d.Content)); },
          [&](const ImageContent&) { return content; },
          [&](const ImageDetailContent&) { return content; },
          [&](const ImageRefContent&) { return content; },
          [&](const MultimodalContent& m) {
            std::vector<ContentPtr> parts;
            parts.reserve(m.Parts.size());
            for (const auto& p : m.Parts) parts.push_back(RedactContent(ctx, r, p));
            return MakeContent<MultimodalContent>(std::move(parts));
          },
          // A failure keeps its mark: its text and its reason are redacted alike.
          [&](const ToolFailureContent& f) {
            return MakeContent<ToolFailureContent>(r->Redact(ctx, f.Value),
                                                   f.Reason.empty() ? std::string() : r->Redact(ctx, f.Reason));
          },
      },
      static_cast<const ContentKinds&>(*content));
}

// Repetition detector.

LLMAgentRepeatDetector::LLMAgentRepeatDetector(ChatStreamPtr stream, int32_t repeatLength,
                                               double repeatThreshold)
    : Stream(std::move(stream)), RepeatLength(repeatLength), RepeatThreshold(repeatThreshold) {
  Detector.Automaton = pkg::suffix_automaton::NewSuffixAutomaton();
}

std::unique_ptr<LLMAgentRepeatDetector> NewLLMAgentRepeatDetector(ChatStreamPtr stream, int32_t repeatLength,
                                                                  double repeatThreshold) {
  return std::make_unique<LLMAgentRepeatDetector>(std::move(stream), repeatLength, repeatThreshold);
}

Piece LLMAgentRepeatDetector::Delta() {
  Piece p = Stream->Delta();
  if (p.Err) return Piece{.Message = {}, .Err = std::move(p.Err)};
  if (RepeatLength <= 0 || RepeatThreshold <= 0) return p;
  auto& sam = *Detector.Automaton;
  if (p.Message.Content) {
    const auto* t = std::get_if<TextContent>(p.Message.Content.get());
    if (t) {
      sam.AddString(t->Value);
    } else {
      sam.AddString(p.Message.Content->Text());
    }
  }
  const int64_t n = sam.Length();
  if (n <= RepeatLength) return p;
  const double all = static_cast<double>(n * (n + 1) / 2);
  const double repeatness = static_cast<double>(sam.CountSubString()) / all;
  if (RepeatThreshold > repeatness) {
    pkg::logs::Errorf("LLMAgentRepeatDetector break Detector Length And GetRepeatness: %v,%v", n, repeatness);
    sam.Clear();
    FinishError fe;
    fe.Reason = FinishReason::Stop;
    return Piece{.Message = {}, .Err = NewFinishError(std::move(fe))};
  }
  return p;
}

base::Error LLMAgentRepeatDetector::Close() { return Stream->Close(); }

// Anomaly stream.

std::unique_ptr<AnomalyStream> NewAnomalyStream(const base::Context& ctx, ChatStreamPtr inner,
                                                std::string model) {
  auto s = std::make_unique<AnomalyStream>();
  s->Stream = std::move(inner);
  s->Logger = pkg::logs::WithContext(ctx);
  s->Model = std::move(model);
  return s;
}

Piece AnomalyStream::Delta() {
  Piece p = Stream->Delta();
  if (p.Message.FinishReason != FinishReason::None) LastFinishReason = p.Message.FinishReason;
  if (p.Err) {
    if (const auto* f = base::As<FinishError>(p.Err)) LastFinishReason = f->Reason;
    LastErr = p.Err;
  }
  if (p.Message.Content && !p.Message.Content->Text().empty()) HasText = true;
  if (!p.Message.ToolCalls.empty()) HasToolCalls = true;
  return p;
}

namespace internal {

std::string anomalyClass(FinishReason finishReason, const base::Error& err, bool hasText, bool hasToolCalls) {
  if (err && base::Is(err, base::Canceled)) return "";
  if (finishReason == FinishReason::Stop) return hasText || hasToolCalls ? "" : "not_output";
  if (finishReason == FinishReason::Length || finishReason == FinishReason::Context ||
      finishReason == FinishReason::Sensitive || finishReason == FinishReason::ToolCalls ||
      finishReason == FinishReason::ContentFilter) {
    return "";
  }
  return "not_stop";
}

}  // namespace internal

base::Error AnomalyStream::Close() {
  const std::string cls = internal::anomalyClass(LastFinishReason, LastErr, HasText, HasToolCalls);
  if (!cls.empty()) {
    auto logger = Logger ? Logger : pkg::logs::WithFields({});
    logger->WithFields({"reason", cls, "model", Model})->Error("AIGCNotNormal");
  }
  return Stream->Close();
}

// Stream logger.

std::unique_ptr<StreamLogger> NewStreamLogger(const base::Context& ctx, ChatStreamPtr inner, base::Time start,
                                              const base::Clock* clock) {
  auto s = std::make_unique<StreamLogger>();
  s->Ctx = ctx;
  s->Logger = pkg::logs::WithContext(ctx);
  s->Origin = std::move(inner);
  s->Start = start;
  s->Clock = clock;
  return s;
}

Piece StreamLogger::Delta() {
  Piece p = Origin->Delta();
  if (p.Err) return p;
  FullReasoning += p.Message.ReasoningContent;
  if (p.Message.Content) {
    if (const auto* t = std::get_if<TextContent>(p.Message.Content.get())) {
      FullText += t->Value;
    } else {
      FullText += p.Message.Content->Text();
    }
  }
  ToolCalls.insert(ToolCalls.end(), p.Message.ToolCalls.begin(), p.Message.ToolCalls.end());
  return p;
}

namespace {

pkg::logs::Value toolCallsValue(const std::vector<ToolCall>& calls) {
  pkg::logs::Value::List list;
  list.reserve(calls.size());
  for (const auto& c : calls) {
    pkg::logs::Value::Map m{
        {"type", c.Type},
        {"id", c.ID},
        {"index", c.Index},
        {"function", pkg::logs::Value::Map{{"name", c.Function.Name}, {"arguments", c.Function.Arguments}}}};
    if (!c.ThoughtSignature.empty()) m.emplace("thought_signature", c.ThoughtSignature);
    list.emplace_back(std::move(m));
  }
  return list;
}

}  // namespace

base::Error StreamLogger::Close() {
  if (ToolCallsProcessor) ToolCalls = ToolCallsProcessor->Process(Ctx, ToolCalls);
  const base::Clock& clock = Clock ? *Clock : base::RealClock();
  const int64_t costMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - Start).count();
  std::string text;
  std::string reasoning;
  std::vector<ToolCall> tools;
  if (RedactorFromContext(Ctx)) {
    text = RedactString(Ctx, FullText);
    reasoning = RedactString(Ctx, FullReasoning);
    tools = RedactToolCalls(Ctx, ToolCalls);
  } else {
    // Whole answers reach the log at info level: without a redactor of the caller's, secrets are
    // still kept out of it.
    text = pkg::diagnosticlog::RedactSecrets(FullText);
    reasoning = pkg::diagnosticlog::RedactSecrets(FullReasoning);
    tools = ToolCalls;
    for (auto& c : tools) c.Function.Arguments = pkg::diagnosticlog::RedactSecrets(c.Function.Arguments);
  }
  auto logger = Logger ? Logger : pkg::logs::WithContext(Ctx);
  logger
      ->WithFields(
          {"cost_ms", costMs, "text", text, "reasoning_content", reasoning, "tools", toolCallsValue(tools)})
      ->Info("AIGC");
  return Origin->Close();
}

}  // namespace rer_over::ollmagent::llm
