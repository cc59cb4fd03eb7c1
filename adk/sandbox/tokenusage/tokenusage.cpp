#include "adk/sandbox/tokenusage/tokenusage.h"

#include <cmath>

#include "base/json.h"
#include "base/json_record.h"

namespace adk::sandbox::tokenusage {

namespace {

// storedUsage is a stored usage record as far as DecodeContext reads it: its context kept as sent.
struct storedUsage {
  std::string Context;
  static constexpr std::string_view kRecordName = "storedUsage";
  static constexpr std::string_view kRecordPackage = "tokenusage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("context", s.Context, base::record::Raw);
  }
};

struct storedTokens {
  std::optional<int64_t> Tokens;
  static constexpr std::string_view kRecordName = "storedTokens";
  static constexpr std::string_view kRecordPackage = "tokenusage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("tokens", s.Tokens);
  }
};

struct storedSnapshot {
  ContextSnapshot S;
  static constexpr std::string_view kRecordName = "ContextSnapshot";
  static constexpr std::string_view kRecordPackage = "tokenusage";
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("tokens", s.S.Tokens);
    v("limit", s.S.Limit, base::record::OmitEmpty);
    v("compaction_limit", s.S.CompactionLimit, base::record::OmitEmpty);
    v("usage_percent", s.S.UsagePercent);
    v("can_compact", s.S.CanCompact);
    v("unavailable_reason", s.S.UnavailableReason, base::record::OmitEmpty);
  }
};

// manualThreshold is 40 % of limit rounded up, worked out without overflow.
int64_t manualThreshold(int64_t limit) { return (limit / 10) * 4 + ((limit % 10) * 4 + 9) / 10; }

}  // namespace

Usage Usage::Normalize() const {
  Usage u = *this;
  if (u.TotalTokens == 0) u.TotalTokens = u.PromptTokens + u.CompletionTokens;
  return u;
}

bool ManualCompactionAllowed(int64_t tokens, int64_t compactionLimit) {
  if (compactionLimit <= 0) return false;
  return tokens >= manualThreshold(compactionLimit);
}

ContextSnapshot NormalizeContext(ContextSnapshot s) {
  s.CanCompact = ManualCompactionAllowed(s.Tokens, s.CompactionLimit);
  if (s.CompactionLimit <= 0) {
    s.UsagePercent = 0;
    if (s.UnavailableReason.empty()) s.UnavailableReason = ReasonUnsupported;
    return s;
  }
  s.UsagePercent = static_cast<double>(s.Tokens) / static_cast<double>(s.CompactionLimit) * 100;
  s.UnavailableReason = s.CanCompact ? "" : std::string(ReasonBelowThreshold);
  return s;
}

int64_t CompactionLimit(int64_t maxContextTokens) {
  if (maxContextTokens >= 500000) return 350000;
  if (maxContextTokens >= 350000) return 250000;
  return 150000;
}

base::Result<UsageEvent> Finalize(std::string_view kind, const FinalizeInput& in) {
  if (kind != RequestKindChat && kind != RequestKindCompact) {
    return std::unexpected(base::New("unsupported request_kind"));
  }
  UsageEvent ev;
  ev.RequestKind = std::string(kind);
  ev.Status = in.Status.empty() ? std::string(RequestStatusCompleted) : in.Status;
  ContextSnapshot snapshot = in.Context;
  if (in.ProviderUsage) {
    const Usage u = in.ProviderUsage->Normalize();
    ev.Usage = {u.PromptTokens, u.CompletionTokens, u.TotalTokens};
    ev.UsageAvailable = true;
    if (kind == RequestKindChat) snapshot.Tokens = u.TotalTokens;
  }
  ev.Context = NormalizeContext(std::move(snapshot));
  return ev;
}

std::optional<ContextSnapshot> DecodeContext(std::string_view record) {
  auto stored = base::record::Decode<storedUsage>(record);
  if (!stored || base::json::KindName(stored->Context) != "object") return std::nullopt;
  auto tokens = base::record::Decode<storedTokens>(stored->Context);
  if (!tokens || !tokens->Tokens || *tokens->Tokens < 0) return std::nullopt;
  auto snapshot = base::record::Decode<storedSnapshot>(stored->Context);
  if (!snapshot) return std::nullopt;
  return NormalizeContext(std::move(snapshot->S));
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
