#include "quillo/core/telemetry/span_metrics.h"

#include <optional>
#include <utility>

#include "base/strings.h"
#include "quillo/core/telemetry/outbound.h"
#include "quillo/core/telemetry/schema.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"

namespace quillo::core::telemetry {

namespace tracing = ::rer_over::ollmagent::tracing;

namespace {

// spanOutcome: ("failure", the error's kind) for a span with an error, else ("success", "none").
std::pair<std::string, std::string> spanOutcome(const tracing::SpanData& span) {
  if (!span.Error) return {"success", "none"};
  return {"failure", rer_over::pkg::diagnosticlog::ErrorKind(span.Error)};
}

// spanDurationSeconds: none without a start time or with an end before the start.
std::optional<double> spanDurationSeconds(const tracing::SpanData& span) {
  if (span.StartTime == base::Time{} || span.EndTime < span.StartTime) return std::nullopt;
  return Seconds(span.EndTime - span.StartTime);
}

void recordLLM(Recorder& r, const tracing::SpanData& span) {
  const std::string model = internal::spanModelName(span.Attributes);
  const std::string outcome = spanOutcome(span).first;
  const std::vector<std::string> labels = {model, outcome};
  r.AddCounter(MetricLLMRequestsTotal, 1, labels);
  if (auto d = spanDurationSeconds(span)) r.ObserveHistogram(MetricLLMDurationSeconds, *d, labels);
  if (double ttft = tracing::GetFloat64(&span.Attributes, "llm.ttft_seconds"); ttft > 0)
    r.ObserveHistogram(MetricLLMTTFTSeconds, ttft, labels);
  static const std::pair<const char*, const char*> directions[] = {{"input", "llm.input_tokens"},
                                                                   {"output", "llm.output_tokens"},
                                                                   {"cache_read", "llm.cached_tokens"},
                                                                   {"cache_write", "llm.create_cache_tokens"}};
  for (const auto& [direction, key] : directions) {
    // An attribute of another type than an integer counts as absent.
    if (int64_t n = tracing::GetInt(&span.Attributes, key); n > 0)
      r.AddCounter(MetricLLMTokensTotal, static_cast<double>(n), {model, direction});
  }
}

void recordTool(Recorder& r, const tracing::SpanData& span) {
  auto [outcome, kind] = spanOutcome(span);
  const std::vector<std::string> labels = {internal::spanToolType(span), std::move(outcome), std::move(kind)};
  r.AddCounter(MetricToolCallsTotal, 1, labels);
  if (auto d = spanDurationSeconds(span)) r.ObserveHistogram(MetricToolDurationSeconds, *d, labels);
}

}  // namespace

namespace internal {

std::string spanModelName(const tracing::Attributes& attrs) {
  const std::string provider(base::TrimSpace(tracing::GetString(&attrs, "llm.provider")));
  std::string model(base::TrimSpace(tracing::GetString(&attrs, "llm.model")));
  if (provider.empty() || model.empty()) return "none";
  if (provider == "quillo_backend") return model;
  // User endpoints and other vendors are not told apart.
  return "custom";
}

std::string spanToolType(const tracing::SpanData& span) {
  const std::string category = tracing::GetString(&span.Attributes, "tool.category");
  if (category == "mcp.mail" || category == "mcp.wind" || category == "mcp.ifind") return category;
  for (const std::string& candidate : {tracing::GetString(&span.Attributes, "tool.name"), span.Name}) {
    std::string_view name = base::TrimSpace(candidate);
    if (name.empty()) continue;
    if (auto type = ToolTypeByName(base::ToLower(name))) return std::string(*type);
    return "other";  // a later candidate is not tried once one is not blank
  }
  return "other";
}

}  // namespace internal

base::Error SpanMetricsCollector::Collect(const base::Context&, const tracing::SpanData& span) {
  if (!recorder_) return {};
  if (span.Kind == tracing::SpanKindToolCall) {
    recordTool(*recorder_, span);
  } else if (span.Kind == tracing::SpanKindLLMGenerate) {
    recordLLM(*recorder_, span);
  }
  return {};
}

}  // namespace quillo::core::telemetry
