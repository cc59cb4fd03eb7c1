// The thinking budget keeps a reasoning model from spending a run on hidden reasoning. Before each
// model call the Interceptor measures the reasoning of the assistant messages; when the largest
// block or the total passes its limit it reports the decision and, in enforce mode, compacts the
// context once per run and steers, or only steers: it appends a system message that tells the
// model to stop reasoning and answer.
//
//   auto tb = thinkingbudget::NewInterceptor(pipeline, model->MaxContextTokens(), {.Mode = "enforce"});
//   if (!tb) return tb.error();
//   if (*tb) interceptors.push_back(*tb);
//
// It does not limit the reasoning tokens a model is asked for; that is the call parameters' work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/compaction/compaction.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/interceptor.h"

namespace adk::extagent::thinkingbudget {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;

using Mode = std::string;  // "off", "observe", "enforce"
inline constexpr std::string_view ModeOff = "off";
inline constexpr std::string_view ModeObserve = "observe";
inline constexpr std::string_view ModeEnforce = "enforce";
using OnBudgetHit = std::string;  // "compact", "steer"
inline constexpr std::string_view OnBudgetHitCompact = "compact";
inline constexpr std::string_view OnBudgetHitSteer = "steer";
using Reason = std::string;
inline constexpr std::string_view ReasonBlockLimitExceeded = "thinking_block_limit_exceeded";
inline constexpr std::string_view ReasonContextRatioExceeded = "thinking_context_ratio_exceeded";

// The built-in steering texts.
inline constexpr std::string_view DefaultGuideMessage =
    "当前内部推理已达到预算，请停止继续展开推理，压缩已有结论并直接输出结果；如仍需操作，只保留必要的下一步。";
inline constexpr std::string_view DefaultCompactionGuideMessage =
    "当前内部推理已达到预算，已压缩上下文。请停止继续展开推理，压缩已有结论并直接输出结果；如仍需操作，只保留必要的"
    "下一步。";

// Trigger is one measurement, with the reason that fired (empty when none did).
struct Trigger {
  thinkingbudget::Reason Reason;
  int64_t ContextWindowTokens = 0;
  int64_t ThinkingBudgetTokens = 0;  // window × ratio, toward zero; 0 without a window
  int64_t ThinkingChars = 0;         // code points of all reasoning
  double ThinkingRatio = 0;          // ThinkingChars / window; 0 without a window
  int64_t LargestBlockChars = 0;
  int64_t MaxThinkingBlockChars = 0;  // the block limit in force
};

struct Config {
  thinkingbudget::Mode Mode;               // empty: "enforce"
  double ContextRatio = 0;                 // in [0, 1]; 0 or less measures with 0.4
  int64_t MaxTokens = 0;                   // reasoning tokens; the block limit is 4 × this
  int64_t MaxThinkingBlockChars = 0;       // wins over MaxTokens when above 0
  thinkingbudget::OnBudgetHit OnBudgetHit; // empty: "compact"
  std::string GuideMessage;                // empty: the built-in steering text
  std::string CompactionGuideMessage;      // empty: the built-in text after a compaction
  std::function<void(const Trigger&)> OnDecision;

  // normalized fills the defaults and checks the values.
  base::Result<Config> normalized() const;
};

// Guard measures and remembers which reasons fired since it was made or re-armed.
class Guard {
 public:
  Guard(Config cfg, int64_t contextWindowTokens) : cfg_(std::move(cfg)), window_(contextWindowTokens) {}
  // Observe measures the messages; fired when a reason fires for the first time.
  std::pair<Trigger, bool> Observe(const std::vector<llm::Message>& messages);
  void Rearm() { fired_.clear(); }

 private:
  Config cfg_;
  std::set<thinkingbudget::Reason> fired_;
  int64_t window_;
};

class Interceptor final : public agents::BaseInterceptor {
 public:
  Interceptor(Config cfg, std::shared_ptr<compaction::Pipeline> pipeline, int64_t contextWindowTokens);
  // BeforeAgentStart gives the run a fresh guard over the running model's window.
  base::Error BeforeAgentStart(const base::Context& ctx, agents::RunningAgent& ra) override;
  agents::MessagesResult BeforeChatModel(const base::Context& ctx, agents::RunningAgent& ra,
                                         std::vector<llm::Message> messages) override;

 private:
  std::optional<std::vector<llm::Message>> compact(const base::Context& ctx, agents::RunningAgent& ra,
                                                   const std::vector<llm::Message>& messages);
  void notify(const base::Context& ctx, const Trigger& t);

  Config cfg_;
  std::shared_ptr<compaction::Pipeline> pipeline_;
  std::unique_ptr<Guard> guard_;
  bool compactionUsedInRun_ = false;
};

// NewInterceptor: none for the mode "off"; an invalid configuration fails.
base::Result<agents::InterceptorPtr> NewInterceptor(std::shared_ptr<compaction::Pipeline> pipeline,
                                                    int64_t contextWindowTokens, const Config& cfg);

}  // namespace adk::extagent::thinkingbudget
