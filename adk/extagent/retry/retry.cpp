#include "adk/extagent/retry/retry.h"

#include <algorithm>
#include <random>
#include <regex>

#include "base/json.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::retry {

namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;

namespace {

// transportPattern is compiled at the first failed call it classifies (about a millisecond, once),
// not by every start of the program.
const std::regex& transportPattern() {
  static const std::regex re(
      R"((\btimeout\b|\btimed\s*out\b|etimedout|connection\s*(refused|reset|lost|closed|error)|econnreset|econnrefused|econnaborted|epipe|socket\s*hang\s*up|socket\s*connection\s*was\s*closed|other\s*side\s*closed|upstream\s*connect|reset\s*before\s*headers|getaddrinfo|enotfound|eai_again|network\s*error|fetch\s*failed|und_err_|terminated|ended\s*without|stream\s*ended\s*before\s*message_stop|stream\s*ended\s*before\s*a\s*terminal\s*response\s*event|http2\s*request\s*did\s*not\s*get\s*a\s*response|websocket\s*(closed|error)))",
      std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  return re;
}

std::string errorCode(const base::Error& err) {
  const llm::Error* me = base::As<llm::Error>(err);
  return me ? me->Code : std::string();
}

}  // namespace

bool WhitelistClassifier::IsRetryable(const base::Error& err) const {
  return agents::IsRetryableError(err, codes_, {});
}

bool TransportClassifier::IsRetryable(const base::Error& err) const {
  if (!err) return false;
  if (errorCode(err) == "RateLimited.queueTimeout") return false;
  return std::regex_search(err.Text(), transportPattern());
}

bool CompositeClassifier::IsRetryable(const base::Error& err) const {
  for (const auto& c : members_) {
    if (c && c->IsRetryable(err)) return true;
  }
  return false;
}

bool ErrorCodeClassifier::IsRetryable(const base::Error& err) const {
  return agents::IsRetryableError(err, retryable_, nonRetryable_);
}

std::string MarshalRetryPayload(const RetryPayload& p) {
  base::json::Writer w;
  w.BeginObject().Key("delay").Int(p.Delay).Key("text").String(p.Text).EndObject();
  return w.Take();
}

BackoffChannelRetrier::BackoffChannelRetrier(agents::BackoffRetryConfig cfg, BackoffChannelOptions opts)
    : cfg_(agents::NormalizeBackoffRetryConfig(std::move(cfg))),
      classifier_(std::move(opts.Classifier)),
      idGen_(std::move(opts.IDGen)),
      notifyText_(opts.NotifyText.empty() ? std::string(DefaultNotifyText) : std::move(opts.NotifyText)),
      jitterEnabled_(opts.JitterEnabled),
      jitterFactor_(std::clamp(opts.JitterFactor, 0.0, 1.0)),
      clock_(opts.Clock ? *opts.Clock : base::RealClock()),
      rand_(std::move(opts.JitterRand)) {
  if (!rand_) {
    // Seeded by the first draw: most runs never retry, and a seed reads the system's entropy.
    rand_ = [gen = std::shared_ptr<std::mt19937_64>()]() mutable {
      if (!gen) gen = std::make_shared<std::mt19937_64>(std::random_device{}());
      return std::uniform_real_distribution<double>(0, 1)(*gen);
    };
  }
}

void BackoffChannelRetrier::Reset() {
  attempts_ = 0;
  lastServerDelay_ = {};
}

bool BackoffChannelRetrier::IsRetryable(const base::Error& err) const {
  // A request the model's endpoint refused as it is, or an answer that broke a bound, comes back
  // the same however often it is sent.
  if (base::Is(err, llm::ErrNotWorthRepeating)) return false;
  if (!classifier_) return agents::IsRetryableError(err, *cfg_.RetryableCodes, *cfg_.NonRetryableCodes);
  if (!agents::IsRetryableError(err, {"*"}, *cfg_.NonRetryableCodes)) return false;
  return classifier_->IsRetryable(err);
}

BackoffChannelRetrier::delayChoice BackoffChannelRetrier::delay(const base::Error& err) {
  const int shift = std::min(attempts_, 30);
  base::Duration d = cfg_.RetryDelay;
  // Doubling by steps keeps an overflow visible instead of undefined.
  for (int i = 0; i < shift && d <= cfg_.MaxRetryDelay; ++i) d *= 2;
  if (d <= base::Duration::zero() || d > cfg_.MaxRetryDelay) d = cfg_.MaxRetryDelay;

  if (cfg_.RespectServerDelay) {
    std::optional<base::Duration> value = agents::ExtractServerRetryDelay(err);
    const bool fromServer = value.has_value();
    if (!value) value = agents::LookupCodeRetryDelay(errorCode(err), cfg_.CodeDelays);
    if (value && *value > base::Duration::zero()) {
      base::Duration result = std::max(*value, d);
      if (!fromServer && cfg_.JitterFactor > 0) {
        result += base::Duration(
            static_cast<int64_t>(cfg_.JitterFactor * (static_cast<double>(result.count()) * rand_())));
      }
      // The cap holds for the wait itself: jitter may take a table entry under it past it.
      if (result > agents::MaxHonouredRetryDelay) return {result, true};
      lastServerDelay_ = *value;
      return {result, false};
    }
    if (lastServerDelay_ > base::Duration::zero())
      d = std::min(cfg_.MaxRetryDelay, std::max(d, lastServerDelay_));
  }
  if (jitterEnabled_ && jitterFactor_ > 0) {
    const auto span = static_cast<int64_t>(jitterFactor_ * static_cast<double>(d.count()));
    if (span > 0) {
      const auto extra =
          std::min<int64_t>(span - 1, static_cast<int64_t>(rand_() * static_cast<double>(span)));
      d = std::min(cfg_.MaxRetryDelay, d + base::Duration(extra));
    }
  }
  return {d, false};
}

agents::RetryDecision BackoffChannelRetrier::Retry(const base::Context& ctx,
                                                   std::vector<llm::Message> messages,
                                                   const base::Error& err) {
  const std::string code = errorCode(err);
  if (ctx.Err() || !IsRetryable(err) || attempts_ >= cfg_.MaxRetries) {
    rer_over::pkg::logs::WithContext(ctx)
        ->WithFields({"attempts", attempts_, "max_retries", cfg_.MaxRetries, "error_code", code})
        ->Debug("channel retrier: not retryable or max retries reached");
    return {std::move(messages), false};
  }
  const delayChoice choice = delay(err);
  if (choice.Refused) {
    // Waiting this long would park the run with nothing shown; the error ends the run instead.
    rer_over::pkg::logs::WithContext(ctx)
        ->WithFields({"delay_ms", static_cast<int64_t>(choice.Delay / std::chrono::milliseconds(1)),
                      "max_delay_ms",
                      static_cast<int64_t>(agents::MaxHonouredRetryDelay / std::chrono::milliseconds(1)),
                      "error_code", code})
        ->Warn("channel retrier: retry refused, requested delay too long");
    return {std::move(messages), false};
  }
  if (beforeRetry_) beforeRetry_(err);
  const int64_t delayMs = choice.Delay / std::chrono::milliseconds(1);

  agents::Channel* ch = channel_;
  std::optional<v3::Component> notice;
  if (ch && idGen_) {
    notice.emplace(idGen_(), "", std::string(RetryComponentType));
    ch->Send(notice->Start(v3::RawJSON{MarshalRetryPayload({delayMs, notifyText_})}));
    rer_over::pkg::logs::WithContext(ctx)
        ->WithFields({"delay_ms", delayMs})
        ->Debug("channel retrier: sent retry start notification");
  }
  const base::Error waited = clock_.Sleep(ctx, choice.Delay);
  if (notice) {
    ch->Send(notice->End(std::monostate{}));
    rer_over::pkg::logs::WithContext(ctx)->Debug("channel retrier: sent retry end notification");
  }
  if (waited) return {std::move(messages), false};
  rer_over::pkg::logs::WithContext(ctx)
      ->WithFields({"delay_ms", delayMs, "attempt", attempts_ + 1, "max_retries", cfg_.MaxRetries,
                    "error_code", code, "error", err.Text()})
      ->Warn("channel retrier: retry with backoff");
  ++attempts_;
  return {std::move(messages), true};
}

std::shared_ptr<BackoffChannelRetrier> NewBackoffChannelRetrier(agents::BackoffRetryConfig cfg,
                                                                BackoffChannelOptions opts) {
  return std::make_shared<BackoffChannelRetrier>(std::move(cfg), std::move(opts));
}

agents::BackoffRetryConfig UnifiedRetryConfig::ToBackoffRetryConfig() const {
  agents::BackoffRetryConfig b;
  b.MaxRetries = MaxRetries;
  b.RetryDelay = RetryDelay;
  b.MaxRetryDelay = MaxRetryDelay;
  b.RetryableCodes = RetryableCodes;
  b.NonRetryableCodes = NonRetryableCodes;
  b.RespectServerDelay = false;
  b.CodeDelays.reset();
  b.JitterFactor = 0;
  return agents::NormalizeBackoffRetryConfig(std::move(b));
}

UnifiedRetryConfig FromCenterConfig(const rer_over::configcenter::configs::LLMRetryConfig& c) {
  UnifiedRetryConfig u;
  if (c.MaxRetries >= 0) u.MaxRetries = static_cast<int>(c.MaxRetries);
  if (c.RetryDelay > 0) u.RetryDelay = std::chrono::milliseconds(c.RetryDelay);
  if (c.MaxRetryDelay > 0) u.MaxRetryDelay = std::chrono::milliseconds(c.MaxRetryDelay);
  if (c.RetryableCodes) u.RetryableCodes = *c.RetryableCodes;
  if (!c.ClassifierMode.empty()) u.ClassifierMode = c.ClassifierMode;
  u.JitterEnabled = c.JitterEnabled;
  if (c.JitterFactor > 0) u.JitterFactor = c.JitterFactor;
  u.FailoverEnabled = c.FailoverEnabled;
  u.OverflowRetryEnabled = c.OverflowRetryEnabled;
  u.ChannelNotifyEnabled = c.ChannelNotifyEnabled;
  if (!c.ChannelNotifyText.empty()) u.ChannelNotifyText = c.ChannelNotifyText;
  u.MetricsEnabled = c.MetricsEnabled;
  return u;
}

std::shared_ptr<BackoffChannelRetrier> NewUnifiedRetrier(const UnifiedRetryConfig* cfg, agents::Channel* ch,
                                                         IDGenerator idGen, UnifiedRetrierOptions opts) {
  const UnifiedRetryConfig c = cfg ? *cfg : UnifiedRetryConfig{};
  BackoffChannelOptions o;
  const std::vector<std::string> codes = c.RetryableCodes.value_or(std::vector<std::string>{});
  if (c.ClassifierMode.empty() || c.ClassifierMode == "whitelist") {
  } else if (c.ClassifierMode == "transport") {
    o.Classifier = std::make_shared<TransportClassifier>();
  } else if (c.ClassifierMode == "both") {
    o.Classifier = std::make_shared<CompositeClassifier>(std::vector<RetryClassifierPtr>{
        std::make_shared<TransportClassifier>(), std::make_shared<WhitelistClassifier>(codes)});
  } else {
    o.Classifier = std::make_shared<WhitelistClassifier>(codes);
  }
  if (c.ChannelNotifyEnabled) {
    o.IDGen = std::move(idGen);
    o.NotifyText = c.ChannelNotifyText;
  }
  o.JitterEnabled = c.JitterEnabled;
  o.JitterFactor = c.JitterFactor;
  o.Clock = opts.Clock;
  o.JitterRand = std::move(opts.JitterRand);
  auto r = NewBackoffChannelRetrier(c.ToBackoffRetryConfig(), std::move(o));
  if (ch) r->SetChannel(*ch);
  return r;
}

}  // namespace adk::extagent::retry
