// Retries of failed model calls with a notice to the user. BackoffChannelRetrier classifies the
// error, waits an exponentially growing delay (or the one the model service asked for), shows a
// "c_retry" component on the run's channel while it waits, and counts attempts up to the limit.
// NewUnifiedRetrier builds one from the unified settings, FromCenterConfig converts the
// configuration centre's retry record into them:
//
//   auto r = retry::NewUnifiedRetrier(retry::FromCenterConfig(llm->RetryConfig), nullptr, nullptr);
//   loop->WithRetrier(r);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/ollmagent/agents/retrier.h"

namespace adk::extagent::retry {

namespace agents = rer_over::ollmagent::agents;

// DefaultNotifyText is the text of a retry notice.
inline constexpr std::string_view DefaultNotifyText = "请求模型失败，正在为您重试，请稍后";
// RetryComponentType is the type of a retry notice.
inline constexpr std::string_view RetryComponentType = "c_retry";

// RetryClassifier is an extra say on whether an error is worth retrying.
class RetryClassifier {
 public:
  virtual ~RetryClassifier() = default;
  virtual bool IsRetryable(const base::Error& err) const = 0;
};
using RetryClassifierPtr = std::shared_ptr<const RetryClassifier>;

// WhitelistClassifier: retryable when a code pattern of codes matches.
class WhitelistClassifier final : public RetryClassifier {
 public:
  explicit WhitelistClassifier(std::vector<std::string> codes) : codes_(std::move(codes)) {}
  bool IsRetryable(const base::Error& err) const override;

 private:
  std::vector<std::string> codes_;
};

// TransportClassifier: retryable when the error's text names a transport failure, except a model
// error "RateLimited.queueTimeout" (a queue time-out of the gateway, not of the connection).
class TransportClassifier final : public RetryClassifier {
 public:
  bool IsRetryable(const base::Error& err) const override;
};

// CompositeClassifier: retryable when any member says so.
class CompositeClassifier final : public RetryClassifier {
 public:
  explicit CompositeClassifier(std::vector<RetryClassifierPtr> members) : members_(std::move(members)) {}
  bool IsRetryable(const base::Error& err) const override;

 private:
  std::vector<RetryClassifierPtr> members_;
};

// ErrorCodeClassifier: never for cancellation; no when nonRetryable matches; else retryable's say.
class ErrorCodeClassifier final : public RetryClassifier {
 public:
  ErrorCodeClassifier(std::vector<std::string> retryable, std::vector<std::string> nonRetryable)
      : retryable_(std::move(retryable)), nonRetryable_(std::move(nonRetryable)) {}
  bool IsRetryable(const base::Error& err) const override;
  const std::vector<std::string>& Retryable() const { return retryable_; }
  const std::vector<std::string>& NonRetryable() const { return nonRetryable_; }

 private:
  std::vector<std::string> retryable_;
  std::vector<std::string> nonRetryable_;
};

// RetryPayload is the start payload of a retry notice: the wait in milliseconds and the text.
struct RetryPayload {
  int64_t Delay = 0;
  std::string Text;
};
std::string MarshalRetryPayload(const RetryPayload& p);

using IDGenerator = std::function<std::string()>;

// BackoffChannelOptions: the optional parts of a retrier. Clock and JitterRand serve tests.
struct BackoffChannelOptions {
  RetryClassifierPtr Classifier;
  IDGenerator IDGen;
  std::string NotifyText;  // empty: DefaultNotifyText
  bool JitterEnabled = false;
  double JitterFactor = 0.25;  // clamped to [0, 1]
  const base::Clock* Clock = nullptr;
  std::function<double()> JitterRand;  // in [0, 1)
};

// BackoffChannelRetrier belongs to one agent loop and is used from its task only; it has no lock.
class BackoffChannelRetrier final : public agents::Retrier,
                                    public agents::ChannelSetter,
                                    public agents::BeforeRetrySetter {
 public:
  BackoffChannelRetrier(agents::BackoffRetryConfig cfg, BackoffChannelOptions opts);

  void SetChannel(agents::Channel& ch) override { channel_ = &ch; }
  void SetBeforeRetry(std::function<void(const base::Error&)> fn) override { beforeRetry_ = std::move(fn); }
  agents::ChannelSetter* ChannelTaker() override { return this; }
  agents::BeforeRetrySetter* BeforeRetryHook() override { return this; }
  agents::RetryDecision Retry(const base::Context& ctx,
                              std::vector<rer_over::ollmagent::llm::Message> messages,
                              const base::Error& err) override;
  void Reset() override;
  bool IsRetryable(const base::Error& err) const;

  const agents::BackoffRetryConfig& Config() const { return cfg_; }
  const RetryClassifierPtr& Classifier() const { return classifier_; }
  bool Notifies() const { return static_cast<bool>(idGen_); }
  const std::string& NotifyText() const { return notifyText_; }

 private:
  // delay is the wait of the next attempt; refused when a server or table delay is above the
  // longest one a run waits (agents::MaxHonouredRetryDelay).
  struct delayChoice {
    base::Duration Delay{};
    bool Refused = false;
  };
  delayChoice delay(const base::Error& err);

  agents::BackoffRetryConfig cfg_;
  RetryClassifierPtr classifier_;
  int attempts_ = 0;
  agents::Channel* channel_ = nullptr;
  IDGenerator idGen_;
  std::string notifyText_;
  bool jitterEnabled_ = false;
  double jitterFactor_ = 0.25;
  std::function<void(const base::Error&)> beforeRetry_;
  base::Duration lastServerDelay_{};
  const base::Clock& clock_;
  std::function<double()> rand_;
};

std::shared_ptr<BackoffChannelRetrier> NewBackoffChannelRetrier(agents::BackoffRetryConfig cfg,
                                                                BackoffChannelOptions opts = {});

// UnifiedRetryConfig is the one form of retry settings; its defaults are the constructor's.
struct UnifiedRetryConfig {
  int MaxRetries = 3;
  base::Duration RetryDelay = std::chrono::seconds(1);
  base::Duration MaxRetryDelay = std::chrono::seconds(10);
  std::optional<std::vector<std::string>> RetryableCodes = std::vector<std::string>{
      "GateWayLimitError",   "ModelLimitError",          "ModelInnerError", "RateLimited.User",
      "RateLimited.TokenId", "RateLimited.queueTimeout", "EmptyToolCalls"};
  std::optional<std::vector<std::string>> NonRetryableCodes;
  std::string ClassifierMode = "whitelist";
  bool JitterEnabled = false;
  double JitterFactor = 0.25;
  bool FailoverEnabled = false;
  bool OverflowRetryEnabled = true;
  bool ChannelNotifyEnabled = false;
  std::string ChannelNotifyText = std::string(DefaultNotifyText);
  bool MetricsEnabled = true;

  // ToBackoffRetryConfig: the limits and code lists, normalised; no server or per-code delays.
  agents::BackoffRetryConfig ToBackoffRetryConfig() const;
};

// FromCenterConfig converts the configuration centre's retry record (delays in milliseconds).
UnifiedRetryConfig FromCenterConfig(const rer_over::configcenter::configs::LLMRetryConfig& c);

// UnifiedRetrierOptions: the test seams of NewUnifiedRetrier.
struct UnifiedRetrierOptions {
  const base::Clock* Clock = nullptr;
  std::function<double()> JitterRand;
};

// NewUnifiedRetrier builds a retrier from cfg (null: the defaults); ch may be null, idGen empty.
std::shared_ptr<BackoffChannelRetrier> NewUnifiedRetrier(const UnifiedRetryConfig* cfg, agents::Channel* ch,
                                                         IDGenerator idGen, UnifiedRetrierOptions opts = {});

}  // namespace adk::extagent::retry
