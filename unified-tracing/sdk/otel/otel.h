// The tracing API the SDK's tracer is written against: typed attributes, span status and kind, the
// span context (the full-link trace API's ids), spans, tracers and tracer providers as interfaces,
// the current span of a context, and a no-op tracer whose spans record nothing.
//
//   auto [ctx2, span] = provider->Tracer("my.scope")->Start(ctx, "work", {otel::WithSpanKind(otel::SpanKind::Client)});
//   span->SetAttributes({otel::StringAttribute("k", "v")});
//   span->End();
//
// The recording implementation (a provider with span processors and a resource) is sdktrace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "nex/fulllink/internal/traceapi/traceapi.h"

namespace unified_tracing::sdk::otel {

namespace traceapi = ::nex::fulllink::internal::traceapi;

// Ids and span contexts are the full-link trace API's, so that a span made current here answers
// traceapi::SpanContextFromContext (full-link log lines inside a span carry its ids).
using TraceID = traceapi::TraceID;
using SpanID = traceapi::SpanID;
using TraceState = traceapi::TraceState;
using SpanContext = traceapi::SpanContext;
inline constexpr uint8_t FlagsSampled = traceapi::FlagsSampled;

// AttributeValue is a typed attribute value; make attributes with the helpers below so that a
// literal text never turns into a bool.
using AttributeValue = std::variant<bool, int64_t, double, std::string, std::vector<bool>, std::vector<int64_t>,
                                    std::vector<double>, std::vector<std::string>>;

// TraceIDFromHex reads 32 lower-case hexadecimal digits, not all zero.
base::Result<TraceID> TraceIDFromHex(std::string_view hex);

struct Attribute {
  std::string Key;
  AttributeValue Value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

Attribute StringAttribute(std::string key, std::string value);
Attribute Int64Attribute(std::string key, int64_t value);
Attribute Float64Attribute(std::string key, double value);
Attribute BoolAttribute(std::string key, bool value);
Attribute StringSliceAttribute(std::string key, std::vector<std::string> value);
Attribute BoolSliceAttribute(std::string key, std::vector<bool> value);
Attribute Int64SliceAttribute(std::string key, std::vector<int64_t> value);
Attribute Float64SliceAttribute(std::string key, std::vector<double> value);

// StatusCode numbers as the export protocol's span records do: an ok status outranks an error,
// which outranks none (a later, lower status does not replace a higher one).
enum class StatusCode : uint32_t { Unset = 0, Error = 1, Ok = 2 };

struct Status {
  StatusCode Code = StatusCode::Unset;
  std::string Description;  // kept for an error status only
  friend bool operator==(const Status&, const Status&) = default;
};

enum class SpanKind : int { Unspecified = 0, Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };

struct Link {
  otel::SpanContext SpanContext;
  std::vector<Attribute> Attributes;
  friend bool operator==(const Link&, const Link&) = default;
};

struct Event {
  std::string Name;
  base::Time Time;
  std::vector<Attribute> Attributes;
  friend bool operator==(const Event&, const Event&) = default;
};

// Start options, applied in order to a fresh SpanConfig.
struct SpanConfig {
  SpanKind Kind = SpanKind::Unspecified;
  std::vector<Attribute> Attributes;
  std::vector<Link> Links;
  base::Time Timestamp{};  // zero: now
};
using SpanStartOption = std::function<void(SpanConfig&)>;
SpanStartOption WithSpanKind(SpanKind kind);
SpanStartOption WithAttributes(std::vector<Attribute> attrs);
SpanStartOption WithLinks(std::vector<Link> links);
SpanStartOption WithStartTime(base::Time t);
// NewSpanConfig applies the non-null options in order.
SpanConfig NewSpanConfig(const std::vector<SpanStartOption>& opts);

// End options.
struct SpanEndConfig {
  base::Time Timestamp{};  // zero: now
};
using SpanEndOption = std::function<void(SpanEndConfig&)>;
SpanEndOption WithEndTime(base::Time t);
SpanEndConfig NewSpanEndConfig(const std::vector<SpanEndOption>& opts);

// Event options (AddEvent, RecordError).
struct EventConfig {
  std::vector<Attribute> Attributes;
  base::Time Timestamp{};  // zero: now
  bool StackTrace = false;  // RecordError adds "exception.stacktrace"
};
using EventOption = std::function<void(EventConfig&)>;
EventOption WithEventAttributes(std::vector<Attribute> attrs);
EventOption WithEventTime(base::Time t);
EventOption WithStackTrace(bool on);
EventConfig NewEventConfig(const std::vector<EventOption>& opts);

class TracerProvider;

// Span is one started span. Every operation may be called from any thread; a span that does not
// record takes none of them.
class Span : public traceapi::Span {
 public:
  // End ends the span; a second End does nothing.
  virtual void End(std::vector<SpanEndOption> opts = {}) = 0;
  virtual void AddEvent(const std::string& name, std::vector<EventOption> opts = {}) = 0;
  virtual void AddLink(const Link& link) = 0;
  virtual bool IsRecording() const = 0;
  // RecordError adds an "exception" event for err (nothing for no error); it sets no status.
  virtual void RecordError(const base::Error& err, std::vector<EventOption> opts = {}) = 0;
  virtual void SetStatus(StatusCode code, const std::string& description) = 0;
  virtual void SetName(const std::string& name) = 0;
  // SetAttributes sets each attribute; a key set again keeps its place and takes the new value.
  virtual void SetAttributes(std::vector<Attribute> attrs) = 0;
  virtual std::shared_ptr<otel::TracerProvider> TracerProvider() const = 0;
};
using SpanPtr = std::shared_ptr<Span>;

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Start starts a span under the context's current span and returns the context carrying it.
  virtual std::pair<base::Context, SpanPtr> Start(const base::Context& ctx, const std::string& name,
                                                  std::vector<SpanStartOption> opts = {}) = 0;
};
using TracerPtr = std::shared_ptr<Tracer>;

struct TracerConfig {
  std::string InstrumentationVersion;
};
using TracerOption = std::function<void(TracerConfig&)>;
TracerOption WithInstrumentationVersion(std::string version);
TracerConfig NewTracerConfig(const std::vector<TracerOption>& opts);

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // Tracer returns the tracer of an instrumentation scope.
  virtual TracerPtr Tracer(const std::string& name, std::vector<TracerOption> opts = {}) = 0;
};
using TracerProviderPtr = std::shared_ptr<TracerProvider>;

// ContextWithSpan makes span the context's current span (a null span leaves the context as it is).
base::Context ContextWithSpan(const base::Context& parent, SpanPtr span);
// SpanFromContext is the context's current span; a context without one, or whose current span
// only holds a span context, answers a span that does not record and holds that context.
SpanPtr SpanFromContext(const base::Context& ctx);
// ContextWithSpanContext makes a span that does not record and holds sc the current span.
base::Context ContextWithSpanContext(const base::Context& parent, SpanContext sc);
SpanContext SpanContextFromContext(const base::Context& ctx);

// NewNonRecordingSpan is a span that records nothing and holds sc.
SpanPtr NewNonRecordingSpan(SpanContext sc);

// The no-op provider's tracers start spans that record nothing and keep the span context of the
// context's current span.
TracerProviderPtr NewNoopTracerProvider();
TracerPtr NewNoopTracer();

}  // namespace unified_tracing::sdk::otel
