// Where compaction enters the agent loop: before every model call (threshold), and after a call
// the model refused as too long (overflow).
#include "adk/extagent/compaction/compaction.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::compaction {

namespace {

namespace ilogs = rer_over::pkg::logs;

constexpr int overflowAttempts = 3;
constexpr int64_t overflowShrinkStep = 8192;

}  // namespace

std::optional<Request> BuildRequest(agents::RunningAgent* ra, std::vector<llm::Message> messages,
                                    std::string_view reason) {
  if (!ra || !ra->Agent()) return std::nullopt;
  llm::ChatModelPtr model = ra->Model();
  if (!model) return std::nullopt;
  Request req;
  req.Messages = std::move(messages);
  req.Channel = ra->Channel();
  req.Reason = std::string(reason);
  req.Tools = ra->Tools();
  req.Model = std::move(model);
  req.ModelParameters = ra->ModelParameters().value_or(llm::Parameters{});
  req.Agent = ra;
  return req;
}

// ---- the interceptor

base::Error CompactionInterceptor::BeforeAgentStart(const base::Context&, agents::RunningAgent& ra) {
  if (overflow_) overflow_->SetRunningAgent(&ra);
  return {};
}

void CompactionInterceptor::OnAgentEnd(const base::Context&, agents::RunningAgent& ra, const base::Error&) {
  if (overflow_) overflow_->ForgetRunningAgent(&ra);
}

agents::MessagesResult CompactionInterceptor::BeforeChatModel(const base::Context& ctx, agents::RunningAgent& ra,
                                                              std::vector<llm::Message> messages) {
  if (!pipeline_) return {std::move(messages), {}};
  auto log = ilogs::WithContext(ctx);
  if (!ra.Agent() || !ra.Model()) {
    log->Debug("compaction: threshold skip, BuildRequest not ready (nil model/ra)");
    return {std::move(messages), {}};
  }
  auto req = BuildRequest(&ra, std::move(messages), ReasonThreshold);
  auto out = pipeline_->Compact(ctx, *req);
  if (!out) {
    if (internal::isPromptTokenExceed(out.error())) return {{}, out.error()};
    log->WithError(out.error())->Warnf("compaction: threshold Compact fail-soft, keep original msgs=%d",
                                       req->Messages.size());
    return {std::move(req->Messages), {}};
  }
  if (out->Entry) {
    log->Infof("compaction: threshold Compact applied, msgs=%d->%d", req->Messages.size(), out->Messages.size());
  }
  return {std::move(out->Messages), {}};
}

// ---- the retrier

void OverflowRetrier::Reset() {
  if (inner_) inner_->Reset();
}

void OverflowRetrier::ForgetRunningAgent(agents::RunningAgent* ra) {
  agents::RunningAgent* expected = ra;
  running_.compare_exchange_strong(expected, nullptr);
}

void OverflowRetrier::SetChannel(agents::Channel& ch) {
  if (auto* cs = inner_ ? inner_->ChannelTaker() : nullptr) cs->SetChannel(ch);
}

void OverflowRetrier::SetBeforeRetry(std::function<void(const base::Error&)> fn) {
  if (auto* bs = inner_ ? inner_->BeforeRetryHook() : nullptr) {
    bs->SetBeforeRetry(std::move(fn));
    beforeRetry_ = nullptr;
  } else {
    beforeRetry_ = std::move(fn);
  }
}

agents::RetryDecision OverflowRetrier::Retry(const base::Context& ctx, std::vector<llm::Message> messages,
                                             const base::Error& err) {
  if (!pipeline_ || !internal::isPromptTokenExceed(err)) {
    if (!inner_) return {std::move(messages), false};
    agents::RetryDecision d = inner_->Retry(ctx, std::move(messages), err);
    if (d.Retry && beforeRetry_) beforeRetry_(err);
    return d;
  }
  auto log = ilogs::WithContext(ctx)->WithError(err);
  auto req = BuildRequest(running_.load(), messages, ReasonOverflow);
  if (!req) {
    log->Warn("compaction: overflow skip, BuildRequest not ready (nil model/ra)");
    return {std::move(messages), false};
  }
  log->Infof("compaction: overflow Retry enter msgs=%d max_attempts=%d", messages.size(), overflowAttempts);
  for (int attempt = 1; attempt <= overflowAttempts; ++attempt) {
    log->Infof("compaction: overflow Compact attempt=%d/%d msgs=%d", attempt, overflowAttempts, req->Messages.size());
    auto out = pipeline_->Compact(ctx, *req);
    if (out) {
      if (out->Entry || out->Trimmed) {
        log->Infof("compaction: overflow compact ok after %d attempt(s), msgs=%d->%d, retry once", attempt,
                   messages.size(), out->Messages.size());
        return {std::move(out->Messages), true};
      }
      log->Warn("compaction: overflow compact no-op, skip retry");
      return {std::move(messages), false};
    }
    if (!internal::isPromptTokenExceed(out.error())) {
      log->WithError(out.error())->Warn("compaction: overflow compact failed, skip retry");
      return {std::move(messages), false};
    }
    const int64_t budget = pipeline_->Settings().TriggerTokens - attempt * overflowShrinkStep;
    auto shrunk = pipeline_->Shrink(req->Messages, budget);
    if (!shrunk || shrunk->size() >= req->Messages.size()) {
      log->Warnf("compaction: overflow shrink produced no smaller window, attempt=%d budget=%d msgs=%d, skip retry",
                 attempt, budget, req->Messages.size());
      return {std::move(messages), false};
    }
    log->Infof("compaction: overflow shrink attempt=%d msgs=%d->%d budget=%d, retry summarize", attempt,
               req->Messages.size(), shrunk->size(), budget);
    req->Messages = std::move(*shrunk);
  }
  log->Warnf("compaction: overflow compact still overflows after %d attempt(s), give up", overflowAttempts);
  return {std::move(messages), false};
}

}  // namespace adk::extagent::compaction
