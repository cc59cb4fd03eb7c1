// The model kit's span interface: the agent loop and every model client describe what they do as
// spans (an agent run, a turn, a tool call, a model call). An ended span's snapshot goes to a
// Collector. Until a tracer is installed with SetGlobalTracer every span is a no-op.
//
//   auto [ctx2, span] = tracing::GlobalTracer()->StartSpan(ctx, "LLMGenerate", tracing::SpanKindLLMGenerate,
//                                                         {tracing::WithAttributes("llm.model", model)});
//   ...
//   span->End();
//
// Attributes injected into a context (InjectAttributes) are carried by every span started below it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace rer_over::ollmagent::tracing {

// SpanContext identifies a span: lowercase hex ids, 32 characters of trace id and 16 of span id.
// The empty value means "no span".
struct SpanContext {
  std::string TraceID;
  std::string SpanID;
  bool Empty() const { return TraceID.empty() && SpanID.empty(); }
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

using SpanKind = std::string;
inline constexpr std::string_view SpanKindAgentRun = "agent_run";
inline constexpr std::string_view SpanKindAgentTurn = "agent_turn";
inline constexpr std::string_view SpanKindToolCall = "tool_call";
inline constexpr std::string_view SpanKindLLMGenerate = "llm_generate";

// AttrValue is one attribute's value, of the kinds the collectors read: a bool, an integer, a float,
// a text, or a list of one of them. Every integer is an int64_t and every float a double (see
// WithAttributes).
using AttrValue = std::variant<bool, int64_t, double, std::string, std::vector<bool>, std::vector<int64_t>,
                               std::vector<double>, std::vector<std::string>>;

// Attributes maps a key to its value.
using Attributes = std::map<std::string, AttrValue>;

// SpanData is the snapshot handed to collectors.
struct SpanData {
  tracing::SpanContext SpanContext;
  tracing::SpanContext Parent;  // empty for a root span
  SpanKind Kind;
  std::string Name;
  base::Time StartTime;
  base::Time EndTime;
  base::Error Error;  // the last one recorded
  tracing::Attributes Attributes;
};

// EndOption changes the ending span's data before its snapshot is taken.
using EndOption = std::function<void(SpanData&)>;

struct spanOptions {
  std::optional<Attributes> attrs;
};
using StartOption = std::function<void(spanOptions&)>;

class Span {
 public:
  virtual ~Span() = default;
  // End ends the span once; later calls, and their options, do nothing.
  virtual void End(std::initializer_list<EndOption> opts = {}) = 0;
  virtual tracing::SpanContext Parent() const = 0;
  virtual void RecordError(const base::Error& err) = 0;
  virtual void SetAttribute(const std::string& key, AttrValue value) = 0;
  virtual tracing::SpanContext SpanContext() const = 0;
};
using SpanPtr = std::shared_ptr<Span>;

class Tracer {
 public:
  virtual ~Tracer() = default;
  // StartSpan returns the context carrying the new span, and the span.
  virtual std::pair<base::Context, SpanPtr> StartSpan(const base::Context& ctx, std::string name, SpanKind kind,
                                                      std::initializer_list<StartOption> opts = {}) const = 0;
};
using TracerPtr = std::shared_ptr<const Tracer>;

class Collector {
 public:
  virtual ~Collector() = default;
  virtual base::Error Collect(const base::Context& ctx, const SpanData& span) = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};
using CollectorPtr = std::shared_ptr<Collector>;

struct NoopSpan final : Span {
  void End(std::initializer_list<EndOption>) override {}
  tracing::SpanContext Parent() const override { return {}; }
  void RecordError(const base::Error&) override {}
  void SetAttribute(const std::string&, AttrValue) override {}
  tracing::SpanContext SpanContext() const override { return {}; }
};

// NoopTracer returns the context unchanged and a NoopSpan.
struct NoopTracer final : Tracer {
  std::pair<base::Context, SpanPtr> StartSpan(const base::Context& ctx, std::string, SpanKind,
                                              std::initializer_list<StartOption>) const override;
};

// NewTracer returns a tracer that hands each ended span's snapshot to collector (a collector's
// error is dropped). clock gives the spans' times; the real clock when null.
TracerPtr NewTracer(CollectorPtr collector, const base::Clock* clock = nullptr);

// GlobalTracer is the tracer last stored by SetGlobalTracer, else a NoopTracer.
TracerPtr GlobalTracer();
// SetGlobalTracer stores the process-wide tracer; null stores the no-op one.
void SetGlobalTracer(TracerPtr tracer);

// SpanFromContext is the span ctx carries, if any.
SpanPtr SpanFromContext(const base::Context& ctx);
// ContextWithRemoteParent makes a span of another process (known by its span context alone) the
// current span: spans started below join its trace as its children.
base::Context ContextWithRemoteParent(const base::Context& ctx, SpanContext parent);

std::string GenerateTraceID();

// MultiCollector calls every collector in order and returns the first error (later ones are still
// called).
class MultiCollector final : public Collector {
 public:
  explicit MultiCollector(std::vector<CollectorPtr> collectors) : collectors_(std::move(collectors)) {}
  base::Error Collect(const base::Context& ctx, const SpanData& span) override;
  base::Error Shutdown(const base::Context& ctx) override;

 private:
  std::vector<CollectorPtr> collectors_;
};
std::shared_ptr<MultiCollector> NewMultiCollector(std::vector<CollectorPtr> collectors);

namespace internal {

// attrValue stores literals in the forms the Get functions read: integers as int64_t, floats as
// double, texts as std::string; lists and values already typed are kept.
template <class T>
AttrValue attrValue(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<T, std::string_view> && !std::is_same_v<D, AttrValue>) {
    return std::string(std::string_view(v));
  } else {
    return AttrValue(std::forward<T>(v));
  }
}

// addPairs takes kv two by two from the front into m: a trailing key is ignored, a pair whose key
// is not text is skipped, a later pair overrides.
void addPairs(Attributes& m, const std::vector<AttrValue>& kv);
StartOption withAttributes(std::vector<AttrValue> kv);
base::Context injectAttributes(const base::Context& ctx, const std::vector<AttrValue>& kv);
base::Context injectAttributes(const base::Context& ctx, std::vector<AttrValue>&& kv);

}  // namespace internal

// WithAttributes adds key/value pairs to the span's start attributes; they override the context's.
template <class... A>
StartOption WithAttributes(A&&... kv) {
  return internal::withAttributes({internal::attrValue(std::forward<A>(kv))...});
}

// InjectAttributes returns a context whose attribute map is ctx's plus the pairs (a new map, even
// with no pairs; the old one is never changed).
template <class... A>
base::Context InjectAttributes(const base::Context& ctx, A&&... kv) {
  return internal::injectAttributes(ctx, {internal::attrValue(std::forward<A>(kv))...});
}

// AttributesFromContext is ctx's attribute map (read only), or an empty one. The contexts keep the
// injected pairs as layers, so the map is built at each call: read it once, not in a loop.
std::shared_ptr<const Attributes> AttributesFromContext(const base::Context& ctx);

// The Get functions return the value when present with exactly that type, else the zero value.
std::string GetString(const Attributes* m, const std::string& key);
int64_t GetInt(const Attributes* m, const std::string& key);
double GetFloat64(const Attributes* m, const std::string& key);
std::vector<std::string> GetStringSlice(const Attributes* m, const std::string& key);

}  // namespace rer_over::ollmagent::tracing
