// Retries of failed model turns: the Retrier contract the run loop asks after a failed turn, the
// do-nothing retrier (the agent's default) and BackoffRetrier, which decides by the model error's
// code and waits an exponential, server-given or per-code delay before it grants a retry.
//
//   auto r = agents::NewBackoffRetrier({.RetryDelay = std::chrono::seconds(2), .RespectServerDelay = true});
//   agent->WithRetrier(r);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/channel.h"
#include "rer-over/ollmagent/llm/message.h"
#include "rer-over/pkg/metrics/api/metrics.h"

namespace rer_over::ollmagent::agents {

// RetryDecision is a retrier's answer: the messages to go on with and whether to retry.
struct RetryDecision {
  std::vector<llm::Message> Messages;
  bool Retry = false;
};

// ChannelSetter is offered by a retrier or a dynamic-input appender that wants the run's channel
// (their ChannelTaker()).
class ChannelSetter {
 public:
  virtual ~ChannelSetter() = default;
  virtual void SetChannel(Channel& ch) = 0;
};

// BeforeRetrySetter is offered by a retrier that calls a function just before it waits (its
// BeforeRetryHook()).
class BeforeRetrySetter {
 public:
  virtual ~BeforeRetrySetter() = default;
  virtual void SetBeforeRetry(std::function<void(const base::Error&)> fn) = 0;
};

class Retrier {
 public:
  virtual ~Retrier() = default;
  // Reset forgets the retries granted so far; the run loop calls it after every good turn.
  virtual void Reset() = 0;
  // Retry decides about the failed turn's error and, before answering true, waits out the delay.
  virtual RetryDecision Retry(const base::Context& ctx, std::vector<llm::Message> messages,
                              const base::Error& err) = 0;
  // ChannelTaker is the side that takes the run's channel; null when the retrier wants none.
  virtual ChannelSetter* ChannelTaker() { return nullptr; }
  // BeforeRetryHook is the side that calls a function just before each wait; null when there is
  // none (the run then tells its callback of the retry itself).
  virtual BeforeRetrySetter* BeforeRetryHook() { return nullptr; }
};
using RetrierPtr = std::shared_ptr<Retrier>;

// NopRetrier never retries.
RetrierPtr NopRetrier();

// The built-in code lists and per-code delays (seconds).
const std::vector<std::string>& DefaultRetryableCodes();
const std::vector<std::string>& DefaultNonRetryableCodes();
const std::map<std::string, int64_t>& DefaultCodeDelays();

// MaxHonouredRetryDelay is the longest server- or code-given delay a retry waits. A longer one is
// not waited at all: the retry is refused and the error ends the run, instead of parking the run
// silently for hours.
inline constexpr base::Duration MaxHonouredRetryDelay = std::chrono::minutes(5);

struct BackoffRetryConfig {
  int MaxRetries = 3;  // 0: never retry; below 0: 3
  base::Duration RetryDelay = std::chrono::seconds(1);
  base::Duration MaxRetryDelay = std::chrono::seconds(10);
  // Code patterns: "*" matches every error, "X.*" matches X and every "X.<more>", else exact.
  // Absent: the defaults; present and empty: none.
  std::optional<std::vector<std::string>> RetryableCodes;
  std::optional<std::vector<std::string>> NonRetryableCodes;  // checked first
  bool RespectServerDelay = false;                           // use the server's delay and the per-code delays
  std::optional<std::map<std::string, int64_t>> CodeDelays;  // absent: DefaultCodeDelays
  double JitterFactor = 0;                                   // added to per-code delays
};

// NormalizeBackoffRetryConfig fills defaults and repairs out-of-range values.
BackoffRetryConfig NormalizeBackoffRetryConfig(BackoffRetryConfig cfg);

// IsRetryableError: never for no error, cancellation or a deadline (also as model error codes
// "ContextCanceled", "ContextDeadlineExceeded"); else by the patterns, non-retryable first. Errors
// without a model error match only "*".
bool IsRetryableError(const base::Error& err, const std::vector<std::string>& retryable,
                      const std::vector<std::string>& nonRetryable);
// ExtractServerRetryDelay reads the model error's RetryAfterMs, else a "try again in N ms|s" in its
// message; none above one day.
std::optional<base::Duration> ExtractServerRetryDelay(const base::Error& err);
// LookupCodeRetryDelay finds code in delays (DefaultCodeDelays when absent), exactly or by a ".*"
// key.
std::optional<base::Duration> LookupCodeRetryDelay(
    std::string_view code, const std::optional<std::map<std::string, int64_t>>& delays);

struct BackoffRetrierOptions {
  const base::Clock* Clock = nullptr;  // the waits; RealClock when null
  std::function<double()> JitterRand;  // in [0, 1); a uniform generator when empty
  // DelaySourceCounter counts granted retries by delay source; the package's
  // "llm_retry_delay_source_total" {source} when null.
  std::shared_ptr<const pkg::metrics::api::CounterMetric> DelaySourceCounter;
};

// BackoffRetrier belongs to one run at a time; it has no lock.
class BackoffRetrier final : public Retrier, public BeforeRetrySetter {
 public:
  explicit BackoffRetrier(BackoffRetryConfig cfg, BackoffRetrierOptions opts = {});

  void Reset() override;
  RetryDecision Retry(const base::Context& ctx, std::vector<llm::Message> messages,
                      const base::Error& err) override;
  void SetBeforeRetry(std::function<void(const base::Error&)> fn) override { beforeRetry_ = std::move(fn); }
  BeforeRetrySetter* BeforeRetryHook() override { return this; }
  bool IsRetryable(const base::Error& err) const;
  const BackoffRetryConfig& Config() const { return cfg_; }

 private:
  base::Duration backoffDelay(const base::Error& err);

  BackoffRetryConfig cfg_;
  int attempts_ = 0;
  std::function<void(const base::Error&)> beforeRetry_;
  base::Duration lastServerDelay_{};
  std::string lastDelaySource_;
  std::function<double()> jitterRand_;
  const base::Clock& clock_;
  std::shared_ptr<const pkg::metrics::api::CounterMetric> delaySource_;
};

std::shared_ptr<BackoffRetrier> NewBackoffRetrier(BackoffRetryConfig cfg, BackoffRetrierOptions opts = {});
// DefaultBackoffRetrier is NewBackoffRetrier with the default configuration.
std::shared_ptr<BackoffRetrier> DefaultBackoffRetrier();

}  // namespace rer_over::ollmagent::agents
