#include "adk/sandbox/tokenusage/tokenusage.h"

#include <cmath>

#include "base/json.h"

namespace adk::sandbox::tokenusage {

ContextSnapshot NewContextSnapshot(int64_t tokens, int64_t limit, int64_t compactionLimit) {
  ContextSnapshot s{.Tokens = tokens, .Limit = limit, .CompactionLimit = compactionLimit};
  if (compactionLimit <= 0) {
    s.UnavailableReason = "unsupported";
    return s;
  }
  s.UsagePercent = static_cast<double>(tokens) / static_cast<double>(compactionLimit) * 100;
  s.CanCompact = tokens >= (compactionLimit * 2 + 4) / 5;
  if (!s.CanCompact) s.UnavailableReason = "below_threshold";
  return s;
}

base::Result<std::string> UsageEvent::MarshalJSON() const {
  if (std::isnan(Context.UsagePercent)) return std::unexpected(base::New("json: unsupported value: NaN"));
  if (std::isinf(Context.UsagePercent)) {
    return std::unexpected(base::New(Context.UsagePercent > 0 ? "json: unsupported value: +Inf"
                                                              : "json: unsupported value: -Inf"));
  }
  base::json::Writer w;
  w.BeginObject();
  w.Key("request_kind").String(RequestKind);
  w.Key("status").String(Status);
  w.Key("usage").BeginObject();
  w.Key("input_tokens").Int(Usage.PromptTokens);
  w.Key("output_tokens").Int(Usage.CompletionTokens);
  w.Key("total_tokens").Int(Usage.TotalTokens);
  w.EndObject();
  w.Key("usage_available").Bool(UsageAvailable);
  w.Key("context").BeginObject();
  w.Key("tokens").Int(Context.Tokens);
  if (Context.Limit != 0) w.Key("limit").Int(Context.Limit);
  if (Context.CompactionLimit != 0) w.Key("compaction_limit").Int(Context.CompactionLimit);
  w.Key("usage_percent").Double(Context.UsagePercent);
  w.Key("can_compact").Bool(Context.CanCompact);
  if (!Context.UnavailableReason.empty()) w.Key("unavailable_reason").String(Context.UnavailableReason);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace adk::sandbox::tokenusage
