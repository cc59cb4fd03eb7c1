#include "unified-tracing/sdk/otel/otel.h"

namespace unified_tracing::sdk::otel {

base::Result<TraceID> TraceIDFromHex(std::string_view hex) {
  TraceID id;
  if (hex.size() != 32) return std::unexpected(base::New("hex encoded trace-id must have length equals to 32"));
  for (size_t i = 0; i < 16; ++i) {
    uint8_t b = 0;
    for (char c : hex.substr(2 * i, 2)) {
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (v < 0) return std::unexpected(base::New("trace-id can only contain [0-9a-f] characters, all lowercase"));
      b = static_cast<uint8_t>(b * 16 + v);
    }
    id.bytes[i] = b;
  }
  if (!id.IsValid()) return std::unexpected(base::New("trace-id can't be all zero"));
  return id;
}

namespace {

// nonRecordingSpan holds a span context and takes no operation.
class nonRecordingSpan final : public Span {
 public:
  explicit nonRecordingSpan(otel::SpanContext sc) : sc_(std::move(sc)) {}

  otel::SpanContext SpanContext() const override { return sc_; }
  void End(std::vector<SpanEndOption>) override {}
  void AddEvent(const std::string&, std::vector<EventOption>) override {}
  void AddLink(const Link&) override {}
  bool IsRecording() const override { return false; }
  void RecordError(const base::Error&, std::vector<EventOption>) override {}
  void SetStatus(StatusCode, const std::string&) override {}
  void SetName(const std::string&) override {}
  void SetAttributes(std::vector<Attribute>) override {}
  std::shared_ptr<otel::TracerProvider> TracerProvider() const override { return NewNoopTracerProvider(); }

 private:
  otel::SpanContext sc_;
};

class noopTracer final : public Tracer {
 public:
  std::pair<base::Context, SpanPtr> Start(const base::Context& ctx, const std::string&,
                                          std::vector<SpanStartOption>) override {
    // The new span stands in for its parent: children started under it stay in the parent's trace.
    SpanPtr span = NewNonRecordingSpan(SpanContextFromContext(ctx));
    return {otel::ContextWithSpan(ctx, span), span};
  }
};

class noopProvider final : public TracerProvider {
 public:
  TracerPtr Tracer(const std::string&, std::vector<TracerOption>) override { return NewNoopTracer(); }
};

}  // namespace

Attribute StringAttribute(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
Attribute Int64Attribute(std::string key, int64_t value) { return {std::move(key), value}; }
Attribute Float64Attribute(std::string key, double value) { return {std::move(key), value}; }
Attribute BoolAttribute(std::string key, bool value) { return {std::move(key), value}; }
Attribute StringSliceAttribute(std::string key, std::vector<std::string> value) {
  return {std::move(key), std::move(value)};
}
Attribute BoolSliceAttribute(std::string key, std::vector<bool> value) { return {std::move(key), std::move(value)}; }
Attribute Int64SliceAttribute(std::string key, std::vector<int64_t> value) {
  return {std::move(key), std::move(value)};
}
Attribute Float64SliceAttribute(std::string key, std::vector<double> value) {
  return {std::move(key), std::move(value)};
}

SpanStartOption WithSpanKind(SpanKind kind) {
  return [kind](SpanConfig& c) { c.Kind = kind; };
}

SpanStartOption WithAttributes(std::vector<Attribute> attrs) {
  return [attrs = std::move(attrs)](SpanConfig& c) {
    c.Attributes.insert(c.Attributes.end(), attrs.begin(), attrs.end());
  };
}

SpanStartOption WithLinks(std::vector<Link> links) {
  return [links = std::move(links)](SpanConfig& c) { c.Links.insert(c.Links.end(), links.begin(), links.end()); };
}

SpanStartOption WithStartTime(base::Time t) {
  return [t](SpanConfig& c) { c.Timestamp = t; };
}

SpanConfig NewSpanConfig(const std::vector<SpanStartOption>& opts) {
  SpanConfig c;
  for (const auto& o : opts) {
    if (o) o(c);
  }
  return c;
}

SpanEndOption WithEndTime(base::Time t) {
  return [t](SpanEndConfig& c) { c.Timestamp = t; };
}

SpanEndConfig NewSpanEndConfig(const std::vector<SpanEndOption>& opts) {
  SpanEndConfig c;
  for (const auto& o : opts) {
    if (o) o(c);
  }
  return c;
}

EventOption WithEventAttributes(std::vector<Attribute> attrs) {
  return [attrs = std::move(attrs)](EventConfig& c) {
    c.Attributes.insert(c.Attributes.end(), attrs.begin(), attrs.end());
  };
}

EventOption WithEventTime(base::Time t) {
  return [t](EventConfig& c) { c.Timestamp = t; };
}

EventOption WithStackTrace(bool on) {
  return [on](EventConfig& c) { c.StackTrace = on; };
}

EventConfig NewEventConfig(const std::vector<EventOption>& opts) {
  EventConfig c;
  for (const auto& o : opts) {
    if (o) o(c);
  }
  return c;
}

TracerOption WithInstrumentationVersion(std::string version) {
  return [version = std::move(version)](TracerConfig& c) { c.InstrumentationVersion = version; };
}

TracerConfig NewTracerConfig(const std::vector<TracerOption>& opts) {
  TracerConfig c;
  for (const auto& o : opts) {
    if (o) o(c);
  }
  return c;
}

base::Context ContextWithSpan(const base::Context& parent, SpanPtr span) {
  if (!span) return parent;
  return traceapi::ContextWithSpan(parent, std::move(span));
}

SpanPtr SpanFromContext(const base::Context& ctx) {
  std::shared_ptr<traceapi::Span> current = traceapi::SpanFromContext(ctx);
  if (auto span = std::dynamic_pointer_cast<Span>(current)) return span;
  return NewNonRecordingSpan(current ? current->SpanContext() : otel::SpanContext{});
}

base::Context ContextWithSpanContext(const base::Context& parent, SpanContext sc) {
  return otel::ContextWithSpan(parent, NewNonRecordingSpan(std::move(sc)));
}

SpanContext SpanContextFromContext(const base::Context& ctx) { return traceapi::SpanContextFromContext(ctx); }

SpanPtr NewNonRecordingSpan(SpanContext sc) { return std::make_shared<nonRecordingSpan>(std::move(sc)); }

TracerProviderPtr NewNoopTracerProvider() {
  static const auto provider = std::make_shared<noopProvider>();
  return provider;
}

TracerPtr NewNoopTracer() {
  static const auto tracer = std::make_shared<noopTracer>();
  return tracer;
}

}  // namespace unified_tracing::sdk::otel
