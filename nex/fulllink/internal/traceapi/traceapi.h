// The slice of a tracing API that the metadata library reads: the span context carried by a request
// context, W3C trace-context and baggage texts, and the process-wide text-map propagator.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nex::fulllink::internal::traceapi {

struct TraceID {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;
  std::string String() const;  // 32 lower-case hexadecimal digits
  friend bool operator==(const TraceID&, const TraceID&) = default;
};

struct SpanID {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;
  std::string String() const;  // 16 lower-case hexadecimal digits
  friend bool operator==(const SpanID&, const SpanID&) = default;
};

inline constexpr uint8_t FlagsSampled = 0x01;

// TraceState is the W3C tracestate list, in order (the most recent vendor first).
class TraceState {
 public:
  TraceState() = default;
  // Parse reads a tracestate header value (up to 32 list-members).
  static base::Result<TraceState> Parse(std::string_view text);
  // Insert puts a member at the front, replacing an earlier one of the same key.
  base::Result<TraceState> Insert(std::string_view key, std::string_view value) const;
  std::string Get(std::string_view key) const;
  size_t Len() const { return members_.size(); }
  // String is the W3C text form: key=value members joined by ",".
  std::string String() const;
  friend bool operator==(const TraceState&, const TraceState&) = default;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

struct SpanContext {
  TraceID traceID;
  SpanID spanID;
  uint8_t traceFlags = 0;
  TraceState traceState;
  bool remote = false;

  bool IsValid() const { return traceID.IsValid() && spanID.IsValid(); }
  bool IsSampled() const { return (traceFlags & FlagsSampled) != 0; }
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// Span is the current span of a context as far as this API reads it: its span context. A tracer's
// spans implement it, so that a span made current by a tracer answers SpanContextFromContext.
class Span {
 public:
  virtual ~Span() = default;
  virtual struct SpanContext SpanContext() const = 0;
};

// ContextWithSpan makes span the context's current span; SpanFromContext returns it, or null.
base::Context ContextWithSpan(const base::Context& parent, std::shared_ptr<Span> span);
std::shared_ptr<Span> SpanFromContext(const base::Context& ctx);

// ContextWithSpanContext makes a span that only holds sc the current span (SpanFromContext answers
// it); SpanContextFromContext returns the current span's context, or an empty one.
base::Context ContextWithSpanContext(const base::Context& parent, SpanContext sc);
base::Context ContextWithRemoteSpanContext(const base::Context& parent, SpanContext sc);
SpanContext SpanContextFromContext(const base::Context& ctx);

// Baggage is a parsed W3C Baggage value.
class Baggage {
 public:
  struct Property {
    std::string key;
    std::string value;
    bool hasValue = false;
  };
  struct Member {
    std::string key;
    std::string value;  // percent-decoded
    std::vector<Property> properties;
  };

  // Parse reads a baggage header value: comma-separated key=value members with optional
  // ";"-separated properties; at most 64 members and 8192 bytes. An empty text is an empty baggage.
  static base::Result<Baggage> Parse(std::string_view text);
  // Member returns the member with the key, or none.
  const Member* Find(std::string_view key) const;
  size_t Len() const { return members_.size(); }
  const std::vector<Member>& Members() const { return members_; }
  // String is the header form, values percent-encoded where needed.
  std::string String() const;

 private:
  std::vector<Member> members_;
};

base::Context ContextWithBaggage(const base::Context& parent, Baggage b);
Baggage BaggageFromContext(const base::Context& ctx);

// TextMapCarrier maps header names (lower case) to values.
using TextMapCarrier = std::map<std::string, std::string>;

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const base::Context& ctx, TextMapCarrier& carrier) const = 0;
  virtual base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const = 0;
  virtual std::vector<std::string> Fields() const = 0;
};

// TraceContext propagates "traceparent" and "tracestate".
class TraceContext : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override;
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override;
  std::vector<std::string> Fields() const override { return {"traceparent", "tracestate"}; }
};

// BaggagePropagator propagates "baggage".
class BaggagePropagator : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override;
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override;
  std::vector<std::string> Fields() const override { return {"baggage"}; }
};

// NewCompositeTextMapPropagator runs the given propagators in order; with none it does nothing.
std::shared_ptr<const TextMapPropagator> NewCompositeTextMapPropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> propagators);

// The process-wide propagator: a composite of nothing until one is installed.
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> p);
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();

}  // namespace nex::fulllink::internal::traceapi
