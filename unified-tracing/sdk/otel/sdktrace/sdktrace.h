// The recording side of the tracing API: a tracer provider whose spans record, with span
// processors that see every span start and end, a resource describing the process, read-only
// snapshots of ended spans, and a span recorder that keeps them.
//
//   auto rec = std::make_shared<sdktrace::SpanRecorder>();
//   auto provider = sdktrace::NewTracerProvider({.Processors = {rec}, .Resource = sdktrace::NewResource({...})});
//   auto [ctx, span] = provider->Tracer("scope")->Start(base::Context::Background(), "work");
//   span->End();
//   rec->Ended();  // one ReadOnlySpan named "work"
//
// A new span continues the trace of the context's current span (also one that holds only a trace
// id: the span then has no parent) and gets a fresh span id. It records unless its parent is a
// valid span context that is not sampled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "unified-tracing/sdk/otel/otel.h"

namespace unified_tracing::sdk::otel::sdktrace {

// Resource holds the attributes that describe the process emitting the spans, each key once, in
// ascending key order.
class Resource {
 public:
  Resource() = default;
  // For a key given twice the later value wins.
  explicit Resource(std::vector<Attribute> attrs);
  const std::vector<Attribute>& Attributes() const { return attrs_; }
  // Find returns the value of a key, or none.
  const AttributeValue* Find(std::string_view key) const;
  friend bool operator==(const Resource&, const Resource&) = default;

 private:
  std::vector<Attribute> attrs_;
};
std::shared_ptr<const Resource> NewResource(std::vector<Attribute> attrs);

struct InstrumentationScope {
  std::string Name;
  std::string Version;
  friend bool operator==(const InstrumentationScope&, const InstrumentationScope&) = default;
};

// ReadOnlySpan is a span as it stood when it ended (or, for a span still open, when the snapshot
// was taken).
struct ReadOnlySpan {
  std::string Name;
  otel::SpanContext SpanContext;
  otel::SpanContext Parent;  // the span context it started under; span id zero for a root
  SpanKind Kind = SpanKind::Unspecified;
  base::Time StartTime{};
  base::Time EndTime{};  // zero while open
  std::vector<Attribute> Attributes;
  std::vector<Link> Links;
  std::vector<Event> Events;
  otel::Status Status;
  InstrumentationScope Scope;
  std::shared_ptr<const sdktrace::Resource> Resource;

  // Find returns the value of an attribute, or none.
  const AttributeValue* Find(std::string_view key) const;
};

// ReadWriteSpan is a recording span as span processors see it when it starts.
class ReadWriteSpan : public Span {
 public:
  virtual std::string Name() const = 0;
  virtual ReadOnlySpan Snapshot() const = 0;
};

// SpanProcessor sees every recording span of its provider start and end. OnStart and OnEnd run on
// the thread that starts or ends the span, outside every lock of the span.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnStart(const base::Context& parent, const std::shared_ptr<ReadWriteSpan>& span) = 0;
  virtual void OnEnd(const ReadOnlySpan& span) = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
  virtual base::Error ForceFlush(const base::Context& ctx) = 0;
};
using SpanProcessorPtr = std::shared_ptr<SpanProcessor>;

// IDGenerator makes trace and span ids; both must be safe from any thread.
class IDGenerator {
 public:
  virtual ~IDGenerator() = default;
  virtual std::pair<TraceID, SpanID> NewIDs() = 0;
  virtual SpanID NewSpanID(const TraceID& trace) = 0;
};
// NewRandomIDGenerator draws ids from a generator seeded once from the system's random source;
// never an all-zero id.
std::shared_ptr<IDGenerator> NewRandomIDGenerator();

struct TracerProviderOptions {
  std::vector<SpanProcessorPtr> Processors;
  std::shared_ptr<const sdktrace::Resource> Resource;  // empty resource when null
  std::shared_ptr<IDGenerator> IDs;                    // random ids when null
  const base::Clock* Clock = nullptr;                  // start, end and event times; the real clock when null
};

class TracerProvider final : public otel::TracerProvider, public std::enable_shared_from_this<TracerProvider> {
 public:
  struct state;
  explicit TracerProvider(TracerProviderOptions opts);
  ~TracerProvider() override;

  // Tracer returns a tracer of the scope; after Shutdown, one whose spans record nothing.
  TracerPtr Tracer(const std::string& name, std::vector<TracerOption> opts = {}) override;
  const std::shared_ptr<const sdktrace::Resource>& Resource() const;
  // ForceFlush asks every processor to flush; the errors joined.
  base::Error ForceFlush(const base::Context& ctx);
  // Shutdown shuts every processor down once; spans that end later reach no processor.
  base::Error Shutdown(const base::Context& ctx);

 private:
  std::shared_ptr<state> s_;
};
std::shared_ptr<TracerProvider> NewTracerProvider(TracerProviderOptions opts = {});

// SpanRecorder is a span processor that keeps what it sees, for tests and diagnostics. Safe from
// any thread.
class SpanRecorder final : public SpanProcessor {
 public:
  void OnStart(const base::Context& parent, const std::shared_ptr<ReadWriteSpan>& span) override;
  void OnEnd(const ReadOnlySpan& span) override;
  base::Error Shutdown(const base::Context&) override { return {}; }
  base::Error ForceFlush(const base::Context&) override { return {}; }

  // Started lists the spans that started and are still held somewhere, in start order (the
  // recorder does not keep a span alive: a span holds its provider, which holds the recorder);
  // Ended the snapshots of those that ended, in end order.
  std::vector<std::shared_ptr<ReadWriteSpan>> Started() const;
  std::vector<ReadOnlySpan> Ended() const;
  // WaitForEnded waits until at least n spans have ended, at most for bound; true when they have.
  bool WaitForEnded(size_t n, base::Duration bound) const;
  void Reset();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::weak_ptr<ReadWriteSpan>> started_;
  std::vector<ReadOnlySpan> ended_;
};

}  // namespace unified_tracing::sdk::otel::sdktrace
