#include "rer-over/ollmagent/agents/retrier.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <random>

#include "base/strings.h"
#include "base/time.h"
#include "rer-over/ollmagent/agents/agent_internal.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::agents {

namespace {

struct nopRetrier final : Retrier {
  void Reset() override {}
  RetryDecision Retry(const base::Context&, std::vector<llm::Message> messages, const base::Error&) override {
    return {std::move(messages), false};
  }
};

const std::shared_ptr<const pkg::metrics::api::CounterMetric>& retryDelaySourceTotal() {
  static const auto counter = pkg::metrics::api::RegisterCounter("llm_retry_delay_source_total", {"source"});
  return counter;
}
// Registered while the process starts, as every metric of the package is.
[[maybe_unused]] const bool retryDelaySourceRegistered = (retryDelaySourceTotal(), true);

const llm::Error* modelError(const base::Error& err) { return base::As<llm::Error>(err); }

bool matchCodePattern(std::string_view pattern, const llm::Error* me) {
  if (pattern.empty()) return false;
  if (pattern == "*") return true;
  if (!me) return false;
  const std::string_view code = me->Code;
  if (pattern.size() >= 2 && pattern.ends_with(".*")) {
    const std::string_view prefix = pattern.substr(0, pattern.size() - 2);
    return code == prefix ||
           (code.size() > prefix.size() + 1 && code.starts_with(prefix) && code[prefix.size()] == '.');
  }
  return code == pattern;
}

bool anyPatternMatches(const std::vector<std::string>& patterns, const llm::Error* me) {
  for (const auto& p : patterns) {
    if (matchCodePattern(p, me)) return true;
  }
  return false;
}

constexpr base::Duration oneDay = std::chrono::hours(24);

// serverDelayInMessage finds "try again in <amount> <unit>" (any case) in text, the amount
// a decimal number and the unit ms, millisecond(s), s or second(s).
std::optional<base::Duration> serverDelayInMessage(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view phrase = "try again in";
  for (size_t at = lower.find(phrase); at != std::string::npos; at = lower.find(phrase, at + 1)) {
    size_t i = at + phrase.size();
    auto skipSpace = [&] {
      while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    };
    skipSpace();
    const size_t numStart = i;
    while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i]))) ++i;
    if (i == numStart) continue;
    if (i + 1 < lower.size() && lower[i] == '.' && std::isdigit(static_cast<unsigned char>(lower[i + 1]))) {
      ++i;
      while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i]))) ++i;
    }
    const std::string_view amountText = std::string_view(lower).substr(numStart, i - numStart);
    skipSpace();
    const std::string_view rest = std::string_view(lower).substr(i);
    bool millis = false;
    if (rest.starts_with("ms") || rest.starts_with("millisecond")) {
      millis = true;
    } else if (!rest.starts_with("s")) {
      continue;
    }
    double amount = 0;
    auto [end, ec] = std::from_chars(amountText.data(), amountText.data() + amountText.size(), amount);
    if (ec != std::errc() || end != amountText.data() + amountText.size() || !(amount > 0))
      return std::nullopt;
    const double nanos = amount * (millis ? 1e6 : 1e9);
    if (!(nanos >= 1) || nanos > static_cast<double>(oneDay.count())) return std::nullopt;
    return base::Duration(static_cast<int64_t>(nanos));
  }
  return std::nullopt;
}

}  // namespace

RetrierPtr NopRetrier() { return std::make_shared<nopRetrier>(); }

const std::vector<std::string>& DefaultRetryableCodes() {
  static const std::vector<std::string> codes = {
      "GateWayLimitError",   "ModelLimitError",          "ModelInnerError", "RateLimited.User",
      "RateLimited.TokenId", "RateLimited.queueTimeout", "EmptyToolCalls",  "DSMLLeakClosed"};
  return codes;
}

const std::vector<std::string>& DefaultNonRetryableCodes() {
  static const std::vector<std::string> codes = {
      "InvalidArgument",           "InvalidParameter", "InvalidParameters",   "BadRequest",
      "InvalidRequestParameter.*", "ModelParamsError", "ToolInvalidArgument", "InvalidModel"};
  return codes;
}

const std::map<std::string, int64_t>& DefaultCodeDelays() {
  static const std::map<std::string, int64_t> delays = {
      {"GateWayLimitError", 10},        {"ModelLimitError", 10},
      {"RateLimited.User", 10},         {"RateLimited.TokenId", 10},
      {"RateLimited.queueTimeout", 10}, {"ModelInnerError", 5},
      {"ModelUnknownError", 5},         {"ASRModelError", 5},
      {"SseDataProcessError", 3},       {"DataProcessError", 3},
      {"NetworkError.External", 2},     {"NetworkTimeout.External", 2}};
  return delays;
}

BackoffRetryConfig NormalizeBackoffRetryConfig(BackoffRetryConfig cfg) {
  if (cfg.MaxRetries < 0) cfg.MaxRetries = 3;
  if (cfg.RetryDelay <= base::Duration::zero()) cfg.RetryDelay = std::chrono::seconds(1);
  if (cfg.MaxRetryDelay <= base::Duration::zero()) cfg.MaxRetryDelay = std::chrono::seconds(10);
  if (cfg.MaxRetryDelay < cfg.RetryDelay) cfg.MaxRetryDelay = cfg.RetryDelay;
  if (!cfg.RetryableCodes) cfg.RetryableCodes = DefaultRetryableCodes();
  if (!cfg.NonRetryableCodes) cfg.NonRetryableCodes = DefaultNonRetryableCodes();
  if (cfg.JitterFactor < 0) cfg.JitterFactor = 0;
  return cfg;
}

bool IsRetryableError(const base::Error& err, const std::vector<std::string>& retryable,
                      const std::vector<std::string>& nonRetryable) {
  if (!err) return false;
  if (base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded)) return false;
  const llm::Error* me = modelError(err);
  if (me && (me->Code == "ContextCanceled" || me->Code == "ContextDeadlineExceeded")) return false;
  if (anyPatternMatches(nonRetryable, me)) return false;
  return anyPatternMatches(retryable, me);
}

std::optional<base::Duration> ExtractServerRetryDelay(const base::Error& err) {
  const llm::Error* me = modelError(err);
  if (!me) return std::nullopt;
  if (me->RetryAfterMs > 0) {
    if (me->RetryAfterMs > oneDay / std::chrono::milliseconds(1)) return std::nullopt;
    return std::chrono::milliseconds(me->RetryAfterMs);
  }
  return serverDelayInMessage(me->Message);
}

std::optional<base::Duration> LookupCodeRetryDelay(
    std::string_view code, const std::optional<std::map<std::string, int64_t>>& delays) {
  if (code.empty()) return std::nullopt;
  const auto& table = delays ? *delays : DefaultCodeDelays();
  if (auto it = table.find(std::string(code)); it != table.end() && it->second > 0) {
    return std::chrono::seconds(it->second);
  }
  llm::Error probe;
  probe.Code = std::string(code);
  for (const auto& [key, seconds] : table) {
    if (seconds > 0 && key.ends_with(".*") && matchCodePattern(key, &probe))
      return std::chrono::seconds(seconds);
  }
  return std::nullopt;
}

BackoffRetrier::BackoffRetrier(BackoffRetryConfig cfg, BackoffRetrierOptions opts)
    : cfg_(NormalizeBackoffRetryConfig(std::move(cfg))),
      jitterRand_(std::move(opts.JitterRand)),
      clock_(opts.Clock ? *opts.Clock : base::RealClock()),
      delaySource_(opts.DelaySourceCounter ? std::move(opts.DelaySourceCounter) : retryDelaySourceTotal()) {
  if (!jitterRand_) {
    jitterRand_ = [gen = std::make_shared<std::mt19937_64>(std::random_device{}())] {
      return std::uniform_real_distribution<double>(0, 1)(*gen);
    };
  }
}

void BackoffRetrier::Reset() {
  attempts_ = 0;
  lastServerDelay_ = {};
  lastDelaySource_.clear();
}

bool BackoffRetrier::IsRetryable(const base::Error& err) const {
  return IsRetryableError(err, *cfg_.RetryableCodes, *cfg_.NonRetryableCodes);
}

base::Duration BackoffRetrier::backoffDelay(const base::Error& err) {
  const int shift = attempts_ < 30 ? attempts_ : 30;
  base::Duration local = cfg_.RetryDelay;
  // Doubling by steps keeps an overflow visible instead of undefined.
  for (int i = 0; i < shift && local <= cfg_.MaxRetryDelay; ++i) local *= 2;
  if (local <= base::Duration::zero() || local > cfg_.MaxRetryDelay) local = cfg_.MaxRetryDelay;
  if (!cfg_.RespectServerDelay) {
    lastDelaySource_ = "local";
    return local;
  }
  std::optional<base::Duration> external = ExtractServerRetryDelay(err);
  std::string source = "server";
  if (!external) {
    external = LookupCodeRetryDelay(internal::modelErrorCode(err), cfg_.CodeDelays);
    source = "code";
  }
  if (external && *external > base::Duration::zero()) {
    lastServerDelay_ = *external;
    lastDelaySource_ = source;
    base::Duration d = std::max(*external, local);
    if (source == "code" && cfg_.JitterFactor > 0) {
      d += base::Duration(
          static_cast<int64_t>(cfg_.JitterFactor * (static_cast<double>(d.count()) * jitterRand_())));
    }
    return d;
  }
  if (lastServerDelay_ != base::Duration::zero()) {
    lastDelaySource_ = "sticky";
    return std::min(std::max(local, lastServerDelay_), cfg_.MaxRetryDelay);
  }
  lastDelaySource_ = "local";
  return local;
}

RetryDecision BackoffRetrier::Retry(const base::Context& ctx, std::vector<llm::Message> messages,
                                    const base::Error& err) {
  const std::string code = internal::modelErrorCode(err);
  if (!IsRetryable(err) || attempts_ >= cfg_.MaxRetries) {
    pkg::logs::WithContext(ctx)
        ->WithFields({"attempts", attempts_, "max_retries", cfg_.MaxRetries, "error_code", code})
        ->Debug("not retryable or max retries reached");
    return {std::move(messages), false};
  }
  if (ctx.Err()) return {std::move(messages), false};
  const std::string previousSource = lastDelaySource_;
  const base::Duration previousServerDelay = lastServerDelay_;
  const base::Duration delay = backoffDelay(err);
  if (delay > MaxHonouredRetryDelay) {
    // A delay this long would park the run with nothing shown; the error ends the run instead.
    lastDelaySource_ = previousSource;
    lastServerDelay_ = previousServerDelay;
    pkg::logs::WithContext(ctx)
        ->WithFields({"delay", base::FormatDuration(delay), "max_delay",
                      base::FormatDuration(MaxHonouredRetryDelay), "error_code", code})
        ->Warn("retry refused: requested delay too long");
    return {std::move(messages), false};
  }
  if (beforeRetry_) beforeRetry_(err);
  if (clock_.Sleep(ctx, delay)) return {std::move(messages), false};
  ++attempts_;
  pkg::logs::WithContext(ctx)
      ->WithFields({"delay", base::FormatDuration(delay), "delay_source", lastDelaySource_, "attempt",
                    attempts_, "max_retries", cfg_.MaxRetries, "error_code", code})
      ->Info("retry with backoff");
  delaySource_->Collect({lastDelaySource_});
  return {std::move(messages), true};
}

std::shared_ptr<BackoffRetrier> NewBackoffRetrier(BackoffRetryConfig cfg, BackoffRetrierOptions opts) {
  return std::make_shared<BackoffRetrier>(std::move(cfg), std::move(opts));
}

std::shared_ptr<BackoffRetrier> DefaultBackoffRetrier() { return NewBackoffRetrier({}); }

}  // namespace rer_over::ollmagent::agents
