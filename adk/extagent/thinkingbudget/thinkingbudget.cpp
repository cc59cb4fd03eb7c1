#include "adk/extagent/thinkingbudget/thinkingbudget.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/utf8.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::thinkingbudget {

namespace {

namespace logs = rer_over::pkg::logs;

constexpr double defaultContextRatio = 0.4;
constexpr int64_t defaultBlockChars = 4 * 16384;

llm::Message systemMessage(std::string text) {
  llm::Message m;
  m.Role = llm::Role::System;
  m.Content = llm::MakeContent<llm::TextContent>(std::move(text));
  return m;
}

int64_t contextWindowOf(agents::RunningAgent& ra) {
  if (!ra.Agent()) return 0;
  auto model = ra.Model();
  if (!model) return 0;
  const int64_t w = model->MaxContextTokens();
  return w > 0 ? w : 0;
}

}  // namespace

base::Result<Config> Config::normalized() const {
  Config c = *this;
  if (c.Mode.empty()) c.Mode = ModeEnforce;
  if (c.Mode != ModeOff && c.Mode != ModeObserve && c.Mode != ModeEnforce) {
    return std::unexpected(base::Errorf("thinkingbudget: invalid mode %q", c.Mode));
  }
  if (c.ContextRatio < 0 || c.ContextRatio > 1) {
    return std::unexpected(base::Errorf("thinkingbudget: invalid contextRatio %v: expected in [0, 1]", c.ContextRatio));
  }
  if (c.MaxThinkingBlockChars < 0 || c.MaxTokens < 0) return std::unexpected(base::New("thinkingbudget: negative threshold"));
  if (c.OnBudgetHit.empty()) c.OnBudgetHit = OnBudgetHitCompact;
  if (c.OnBudgetHit != OnBudgetHitSteer && c.OnBudgetHit != OnBudgetHitCompact) {
    return std::unexpected(base::Errorf("thinkingbudget: invalid onBudgetHit %q", c.OnBudgetHit));
  }
  return c;
}

std::pair<Trigger, bool> Guard::Observe(const std::vector<llm::Message>& messages) {
  Trigger t;
  for (const auto& m : messages) {
    if (m.Role != llm::Role::Assistant || m.ReasoningContent.empty()) continue;
    const auto n = static_cast<int64_t>(base::utf8::RuneCount(m.ReasoningContent));
    t.ThinkingChars += n;
    t.LargestBlockChars = std::max(t.LargestBlockChars, n);
  }
  t.MaxThinkingBlockChars = cfg_.MaxThinkingBlockChars > 0 ? cfg_.MaxThinkingBlockChars
                            : cfg_.MaxTokens > 0          ? 4 * cfg_.MaxTokens
                                                          : defaultBlockChars;
  t.ContextWindowTokens = window_;
  if (window_ > 0) {
    const double ratio = cfg_.ContextRatio > 0 && cfg_.ContextRatio <= 1 ? cfg_.ContextRatio : defaultContextRatio;
    t.ThinkingBudgetTokens = static_cast<int64_t>(static_cast<double>(window_) * ratio);
    t.ThinkingRatio = static_cast<double>(t.ThinkingChars) / static_cast<double>(window_);
  }
  const std::string block(ReasonBlockLimitExceeded), ratio(ReasonContextRatioExceeded);
  if (t.LargestBlockChars > t.MaxThinkingBlockChars && !fired_.contains(block)) {
    fired_.insert(block);
    t.Reason = block;
    return {t, true};
  }
  // Characters are weighed against tokens as they are: a deliberately rough, early signal.
  if (window_ > 0 && t.ThinkingBudgetTokens > 0 && t.ThinkingChars > t.ThinkingBudgetTokens &&
      !fired_.contains(ratio)) {
    fired_.insert(ratio);
    t.Reason = ratio;
    return {t, true};
  }
  return {t, false};
}

Interceptor::Interceptor(Config cfg, std::shared_ptr<compaction::Pipeline> pipeline, int64_t contextWindowTokens)
    : cfg_(std::move(cfg)),
      pipeline_(std::move(pipeline)),
      guard_(std::make_unique<Guard>(cfg_, contextWindowTokens)) {}

base::Error Interceptor::BeforeAgentStart(const base::Context&, agents::RunningAgent& ra) {
  guard_ = std::make_unique<Guard>(cfg_, contextWindowOf(ra));
  compactionUsedInRun_ = false;
  return {};
}

agents::MessagesResult Interceptor::BeforeChatModel(const base::Context& ctx, agents::RunningAgent& ra,
                                                    std::vector<llm::Message> messages) {
  if (!guard_) return {std::move(messages), {}};
  auto [t, fired] = guard_->Observe(messages);
  if (!fired) {
    logs::WithContext(ctx)->Infof(
        "thinkingbudget: under budget thinking_chars=%d largest_block=%d budget=%d max_block=%d window=%d",
        t.ThinkingChars, t.LargestBlockChars, t.ThinkingBudgetTokens, t.MaxThinkingBlockChars,
        t.ContextWindowTokens);
    return {std::move(messages), {}};
  }
  notify(ctx, t);
  if (cfg_.Mode != ModeEnforce) return {std::move(messages), {}};
  if (cfg_.OnBudgetHit == OnBudgetHitCompact && pipeline_ && !compactionUsedInRun_) {
    if (auto compacted = compact(ctx, ra, messages)) {
      compactionUsedInRun_ = true;
      guard_->Rearm();
      compacted->push_back(systemMessage(cfg_.CompactionGuideMessage.empty()
                                             ? std::string(DefaultCompactionGuideMessage)
                                             : cfg_.CompactionGuideMessage));
      return {std::move(*compacted), {}};
    }
    logs::WithContext(ctx)->Warn("thinkingbudget: compaction unavailable, fall back to steer guide");
  }
  messages.push_back(
      systemMessage(cfg_.GuideMessage.empty() ? std::string(DefaultGuideMessage) : cfg_.GuideMessage));
  return {std::move(messages), {}};
}

std::optional<std::vector<llm::Message>> Interceptor::compact(const base::Context& ctx, agents::RunningAgent& ra,
                                                              const std::vector<llm::Message>& messages) {
  auto req = compaction::BuildRequest(&ra, messages, compaction::ReasonThinkingBudget);
  if (!req) return std::nullopt;
  auto out = pipeline_->Compact(ctx, *req);
  if (out && out->Entry && !out->Messages.empty()) return std::move(out->Messages);
  auto log = logs::WithContext(ctx);
  if (!out) log = log->WithError(out.error());
  log->Warn("thinkingbudget: Compact failed (fail-soft)");
  return std::nullopt;
}

void Interceptor::notify(const base::Context& ctx, const Trigger& t) {
  if (cfg_.OnDecision) cfg_.OnDecision(t);
  logs::WithContext(ctx)
      ->WithFields({"reason", t.Reason, "thinking_chars", t.ThinkingChars, "largest_block", t.LargestBlockChars,
                    "max_block", t.MaxThinkingBlockChars, "budget", t.ThinkingBudgetTokens, "ratio",
                    t.ThinkingRatio})
      ->Info("thinkingbudget: budget hit");
}

base::Result<agents::InterceptorPtr> NewInterceptor(std::shared_ptr<compaction::Pipeline> pipeline,
                                                    int64_t contextWindowTokens, const Config& cfg) {
  auto c = cfg.normalized();
  if (!c) return std::unexpected(c.error());
  if (c->Mode == ModeOff) return agents::InterceptorPtr();
  return std::make_shared<Interceptor>(std::move(*c), std::move(pipeline), contextWindowTokens);
}

}  // namespace adk::extagent::thinkingbudget
