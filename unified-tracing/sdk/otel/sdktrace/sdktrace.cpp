#include "unified-tracing/sdk/otel/sdktrace/sdktrace.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "rer-over/pkg/encrypt/crypto.h"

namespace unified_tracing::sdk::otel::sdktrace {

struct TracerProvider::state {
  std::shared_ptr<const sdktrace::Resource> resource;
  std::shared_ptr<IDGenerator> ids;
  const base::Clock* clock = nullptr;
  // The processors spans report to; emptied by Shutdown, so spans ending later reach none.
  std::atomic<std::shared_ptr<const std::vector<SpanProcessorPtr>>> processors;
  std::mutex shutdownMu;
  bool shutDown = false;
  std::vector<SpanProcessorPtr> owned;  // every processor given, for the one Shutdown
};

namespace {

class randomIDs final : public IDGenerator {
 public:
  randomIDs() {
    uint64_t seed = std::random_device{}();
    if (auto b = rer_over::pkg::encrypt::RandomBytes(sizeof seed)) std::memcpy(&seed, b->data(), sizeof seed);
    rng_.seed(seed);
  }
  std::pair<TraceID, SpanID> NewIDs() override {
    std::lock_guard l(mu_);
    TraceID t;
    do {
      fill(t.bytes.data(), t.bytes.size());
    } while (!t.IsValid());
    return {t, newSpan()};
  }
  SpanID NewSpanID(const TraceID&) override {
    std::lock_guard l(mu_);
    return newSpan();
  }

 private:
  SpanID newSpan() {
    SpanID s;
    do {
      fill(s.bytes.data(), s.bytes.size());
    } while (!s.IsValid());
    return s;
  }
  void fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t v = rng_();
      std::memcpy(out + i, &v, std::min<size_t>(8, n - i));
    }
  }
  std::mutex mu_;
  std::mt19937_64 rng_;
};

std::string stackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (names) {
      out += names[i];
    } else {
      out += "?";
    }
    out.push_back('\n');
  }
  std::free(names);
  return out;
}

// setAttribute puts a into attrs: a key already there keeps its place and takes the new value; an
// empty key is dropped.
void setAttribute(std::vector<Attribute>& attrs, std::map<std::string, size_t, std::less<>>& index, Attribute a) {
  if (a.Key.empty()) return;
  if (auto it = index.find(a.Key); it != index.end()) {
    attrs[it->second].Value = std::move(a.Value);
    return;
  }
  index.emplace(a.Key, attrs.size());
  attrs.push_back(std::move(a));
}

class recordingSpan final : public ReadWriteSpan {
 public:
  recordingSpan(std::shared_ptr<sdktrace::TracerProvider> provider, std::shared_ptr<sdktrace::TracerProvider::state> st,
                InstrumentationScope scope, std::string name, otel::SpanContext sc, otel::SpanContext parent,
                const SpanConfig& cfg)
      : provider_(std::move(provider)), st_(std::move(st)) {
    rec_.Name = std::move(name);
    rec_.SpanContext = std::move(sc);
    rec_.Parent = std::move(parent);
    rec_.Kind = cfg.Kind == SpanKind::Unspecified ? SpanKind::Internal : cfg.Kind;
    rec_.StartTime = cfg.Timestamp == base::Time{} ? st_->clock->Now() : cfg.Timestamp;
    rec_.Links = cfg.Links;
    rec_.Scope = std::move(scope);
    rec_.Resource = st_->resource;
    for (const auto& a : cfg.Attributes) setAttribute(rec_.Attributes, index_, a);
  }

  otel::SpanContext SpanContext() const override { return rec_.SpanContext; }
  std::string Name() const override {
    std::lock_guard l(mu_);
    return rec_.Name;
  }
  ReadOnlySpan Snapshot() const override {
    std::lock_guard l(mu_);
    return rec_;
  }
  bool IsRecording() const override {
    std::lock_guard l(mu_);
    return !ended_;
  }

  void End(std::vector<SpanEndOption> opts) override {
    const SpanEndConfig cfg = NewSpanEndConfig(opts);
    ReadOnlySpan done;
    {
      std::lock_guard l(mu_);
      if (ended_) return;
      ended_ = true;
      rec_.EndTime = cfg.Timestamp == base::Time{} ? st_->clock->Now() : cfg.Timestamp;
      done = rec_;
    }
    auto processors = st_->processors.load();
    for (const auto& p : *processors) p->OnEnd(done);
  }

  void AddEvent(const std::string& name, std::vector<EventOption> opts) override {
    addEvent(name, NewEventConfig(opts));
  }

  void AddLink(const Link& link) override {
    std::lock_guard l(mu_);
    if (!ended_) rec_.Links.push_back(link);
  }

  void RecordError(const base::Error& err, std::vector<EventOption> opts) override {
    if (!err) return;
    EventConfig cfg = NewEventConfig(opts);
    cfg.Attributes.push_back(StringAttribute("exception.type", err.TypeName()));
    cfg.Attributes.push_back(StringAttribute("exception.message", err.Text()));
    if (cfg.StackTrace) cfg.Attributes.push_back(StringAttribute("exception.stacktrace", stackTrace()));
    addEvent("exception", std::move(cfg));
  }

  void SetStatus(StatusCode code, const std::string& description) override {
    std::lock_guard l(mu_);
    if (ended_ || rec_.Status.Code > code) return;
    rec_.Status = {code, code == StatusCode::Error ? description : std::string()};
  }

  void SetName(const std::string& name) override {
    std::lock_guard l(mu_);
    if (!ended_) rec_.Name = name;
  }

  void SetAttributes(std::vector<Attribute> attrs) override {
    std::lock_guard l(mu_);
    if (ended_) return;
    for (auto& a : attrs) setAttribute(rec_.Attributes, index_, std::move(a));
  }

  std::shared_ptr<otel::TracerProvider> TracerProvider() const override { return provider_; }

 private:
  void addEvent(const std::string& name, EventConfig cfg) {
    std::lock_guard l(mu_);
    if (ended_) return;
    rec_.Events.push_back(
        {name, cfg.Timestamp == base::Time{} ? st_->clock->Now() : cfg.Timestamp, std::move(cfg.Attributes)});
  }

  const std::shared_ptr<sdktrace::TracerProvider> provider_;
  const std::shared_ptr<sdktrace::TracerProvider::state> st_;
  mutable std::mutex mu_;
  ReadOnlySpan rec_;
  std::map<std::string, size_t, std::less<>> index_;
  bool ended_ = false;
};

class sdkTracer final : public Tracer {
 public:
  sdkTracer(std::shared_ptr<sdktrace::TracerProvider> provider, std::shared_ptr<TracerProvider::state> st,
            InstrumentationScope scope)
      : provider_(std::move(provider)), st_(std::move(st)), scope_(std::move(scope)) {}

  std::pair<base::Context, SpanPtr> Start(const base::Context& ctx, const std::string& name,
                                          std::vector<SpanStartOption> opts) override {
    const SpanConfig cfg = NewSpanConfig(opts);
    const otel::SpanContext parent = SpanContextFromContext(ctx);
    otel::SpanContext sc;
    // A parent that holds a trace id continues that trace, even without a span id of its own.
    if (parent.traceID.IsValid()) {
      sc.traceID = parent.traceID;
      sc.spanID = st_->ids->NewSpanID(sc.traceID);
    } else {
      std::tie(sc.traceID, sc.spanID) = st_->ids->NewIDs();
    }
    // The parent decides when it is a valid span context; a root is always sampled.
    const bool sampled = !parent.IsValid() || parent.IsSampled();
    sc.traceState = parent.traceState;
    sc.traceFlags = sampled ? (parent.traceFlags | FlagsSampled) : (parent.traceFlags & ~FlagsSampled);
    if (!sampled) {
      SpanPtr span = NewNonRecordingSpan(std::move(sc));
      return {otel::ContextWithSpan(ctx, span), span};
    }
    auto span = std::make_shared<recordingSpan>(provider_, st_, scope_, name, std::move(sc), parent, cfg);
    auto processors = st_->processors.load();
    for (const auto& p : *processors) p->OnStart(ctx, span);
    return {otel::ContextWithSpan(ctx, span), span};
  }

 private:
  const std::shared_ptr<sdktrace::TracerProvider> provider_;
  const std::shared_ptr<TracerProvider::state> st_;
  const InstrumentationScope scope_;
};

}  // namespace

Resource::Resource(std::vector<Attribute> attrs) {
  // The later value of a key wins.
  std::stable_sort(attrs.begin(), attrs.end(), [](const Attribute& a, const Attribute& b) { return a.Key < b.Key; });
  for (auto& a : attrs) {
    if (!attrs_.empty() && attrs_.back().Key == a.Key) {
      attrs_.back() = std::move(a);
    } else {
      attrs_.push_back(std::move(a));
    }
  }
}

const AttributeValue* Resource::Find(std::string_view key) const {
  for (const auto& a : attrs_) {
    if (a.Key == key) return &a.Value;
  }
  return nullptr;
}

std::shared_ptr<const Resource> NewResource(std::vector<Attribute> attrs) {
  return std::make_shared<const Resource>(std::move(attrs));
}

const AttributeValue* ReadOnlySpan::Find(std::string_view key) const {
  for (const auto& a : Attributes) {
    if (a.Key == key) return &a.Value;
  }
  return nullptr;
}

std::shared_ptr<IDGenerator> NewRandomIDGenerator() { return std::make_shared<randomIDs>(); }

TracerProvider::TracerProvider(TracerProviderOptions opts) : s_(std::make_shared<state>()) {
  s_->resource = opts.Resource ? std::move(opts.Resource) : NewResource({});
  s_->ids = opts.IDs ? std::move(opts.IDs) : NewRandomIDGenerator();
  s_->clock = opts.Clock ? opts.Clock : &base::RealClock();
  std::erase(opts.Processors, nullptr);
  s_->owned = opts.Processors;
  s_->processors.store(std::make_shared<const std::vector<SpanProcessorPtr>>(std::move(opts.Processors)));
}

TracerProvider::~TracerProvider() = default;

TracerPtr TracerProvider::Tracer(const std::string& name, std::vector<TracerOption> opts) {
  {
    std::lock_guard l(s_->shutdownMu);
    if (s_->shutDown) return NewNoopTracer();
  }
  const TracerConfig cfg = NewTracerConfig(opts);
  return std::make_shared<sdkTracer>(shared_from_this(), s_, InstrumentationScope{name, cfg.InstrumentationVersion});
}

const std::shared_ptr<const Resource>& TracerProvider::Resource() const { return s_->resource; }

base::Error TracerProvider::ForceFlush(const base::Context& ctx) {
  std::vector<base::Error> errs;
  for (const auto& p : *s_->processors.load()) errs.push_back(p->ForceFlush(ctx));
  return base::Join(std::move(errs));
}

base::Error TracerProvider::Shutdown(const base::Context& ctx) {
  std::vector<SpanProcessorPtr> processors;
  {
    std::lock_guard l(s_->shutdownMu);
    if (s_->shutDown) return {};
    s_->shutDown = true;
    processors = std::move(s_->owned);
  }
  s_->processors.store(std::make_shared<const std::vector<SpanProcessorPtr>>());
  std::vector<base::Error> errs;
  for (const auto& p : processors) errs.push_back(p->Shutdown(ctx));
  return base::Join(std::move(errs));
}

std::shared_ptr<TracerProvider> NewTracerProvider(TracerProviderOptions opts) {
  return std::make_shared<TracerProvider>(std::move(opts));
}

void SpanRecorder::OnStart(const base::Context&, const std::shared_ptr<ReadWriteSpan>& span) {
  std::lock_guard l(mu_);
  started_.push_back(span);
}

void SpanRecorder::OnEnd(const ReadOnlySpan& span) {
  {
    std::lock_guard l(mu_);
    ended_.push_back(span);
  }
  cv_.notify_all();
}

std::vector<std::shared_ptr<ReadWriteSpan>> SpanRecorder::Started() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<ReadWriteSpan>> out;
  for (const auto& w : started_) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<ReadOnlySpan> SpanRecorder::Ended() const {
  std::lock_guard l(mu_);
  return ended_;
}

bool SpanRecorder::WaitForEnded(size_t n, base::Duration bound) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return ended_.size() >= n; });
}

void SpanRecorder::Reset() {
  std::lock_guard l(mu_);
  started_.clear();
  ended_.clear();
}

}  // namespace unified_tracing::sdk::otel::sdktrace
