// Layers a chat client puts around its provider stream. Each passes pieces through unchanged unless
// it has a reason to intervene:
//   - LLMAgentRepeatDetector ends a stream whose text has degenerated into repeating itself;
//   - AnomalyStream logs endings that are not normal ("AIGCNotNormal");
//   - StreamLogger logs the whole answer once, redacted, at Close ("AIGC").
// And the redaction operations the stream logger and the agent loop use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/suffix_automaton/suffix_automaton.h"

namespace rer_over::ollmagent::llm {

// Redactor rewrites a text before it is logged or enters the conversation.
class Redactor {
 public:
  virtual ~Redactor() = default;
  virtual std::string Redact(const base::Context& ctx, std::string_view text) const = 0;
};
using RedactorPtr = std::shared_ptr<const Redactor>;

base::Context WithRedactor(const base::Context& ctx, RedactorPtr r);
RedactorPtr RedactorFromContext(const base::Context& ctx);

// RedactString applies the context's redactor; without one the text is returned as it is.
std::string RedactString(const base::Context& ctx, std::string_view text);
// RedactToolCalls redacts the arguments of each call; without a redactor the list itself.
std::vector<ToolCall> RedactToolCalls(const base::Context& ctx, const std::vector<ToolCall>& calls);
// RedactContent redacts the texts of a content and keeps its images.
ContentPtr RedactContent(const base::Context& ctx, const RedactorPtr& r, const ContentPtr& content);

class LLMAgentRepeatDetector final : public ChatStream {
 public:
  LLMAgentRepeatDetector(ChatStreamPtr stream, int32_t repeatLength, double repeatThreshold);
  Piece Delta() override;
  base::Error Close() override;

  ChatStreamPtr Stream;
  pkg::suffix_automaton::RepeatDetector Detector;
  int32_t RepeatLength = 0;
  double RepeatThreshold = 0;
};

std::unique_ptr<LLMAgentRepeatDetector> NewLLMAgentRepeatDetector(ChatStreamPtr stream, int32_t repeatLength,
                                                                  double repeatThreshold);

class AnomalyStream final : public ChatStream {
 public:
  Piece Delta() override;
  base::Error Close() override;

  ChatStreamPtr Stream;
  pkg::logs::LoggerPtr Logger;
  std::string Model;
  llm::FinishReason LastFinishReason = llm::FinishReason::None;
  base::Error LastErr;
  bool HasText = false;
  bool HasToolCalls = false;
};

// NewAnomalyStream fills the anomaly stream with the logger of the call's context.
std::unique_ptr<AnomalyStream> NewAnomalyStream(const base::Context& ctx, ChatStreamPtr inner,
                                                std::string model);

namespace internal {
// anomalyClass is the class of an abnormal ending ("not_output", "not_stop"), empty for a normal one.
std::string anomalyClass(FinishReason finishReason, const base::Error& err, bool hasText, bool hasToolCalls);
}  // namespace internal

class StreamLogger final : public ChatStream, public ToolCallsProcessorStream {
 public:
  Piece Delta() override;
  base::Error Close() override;
  // WithToolCallsProcessor makes Close log joined calls instead of raw fragments.
  ToolCallsProcessorStream* ToolCallsJoining() override { return this; }
  ChatStream* WithToolCallsProcessor(ToolCallsProcessorPtr p) override {
    ToolCallsProcessor = std::move(p);
    return this;
  }

  base::Context Ctx;
  pkg::logs::LoggerPtr Logger;
  ChatStreamPtr Origin;
  base::Time Start;
  std::vector<ToolCall> ToolCalls;
  std::string FullText;
  std::string FullReasoning;
  ToolCallsProcessorPtr ToolCallsProcessor;
  // Clock measures the call's cost; the real clock when null.
  const base::Clock* Clock = nullptr;
};

// NewStreamLogger fills the stream logger from the call's context and start time.
std::unique_ptr<StreamLogger> NewStreamLogger(const base::Context& ctx, ChatStreamPtr inner, base::Time start,
                                              const base::Clock* clock = nullptr);

}  // namespace rer_over::ollmagent::llm
