#include "rer-over/ollmagent/tracing/tracing.h"

#include <sys/random.h>

#include <atomic>
#include <mutex>

#include "rer-over/ollmagent/tracing/shared_attributes.h"

namespace rer_over::ollmagent::tracing {

namespace {

const base::ContextKey<SpanPtr> currentSpanKey("tracing.span");

// attrLayer is a context's attribute map kept as layers: the pairs injected at one point over the
// layers of the context they were injected into. Contexts and the spans started in them share the
// layers below; the flat map (a later layer overrides) is only built where it is read: when a span
// ends and in AttributesFromContext.
struct attrLayer {
  std::shared_ptr<const attrLayer> below;
  // In the order injected, a later pair overriding an earlier one of its key: a vector, not a map,
  // as a layer is read only whole.
  std::vector<std::pair<std::string, AttrValue>> own;
};
const base::ContextKey<std::shared_ptr<const attrLayer>> attributesKey("tracing.attributes");

const attrLayer* layersOf(const base::Context& ctx) {
  const auto* l = ctx.Value(attributesKey);
  return l ? l->get() : nullptr;
}

// flatten adds to m every pair of the layers that m does not have yet, the upper layers first: so m's
// own pairs override the layers', and an upper layer's a lower one's.
void flatten(Attributes& m, const attrLayer* l) {
  for (; l; l = l->below.get())
    for (auto it = l->own.rbegin(); it != l->own.rend(); ++it) m.try_emplace(it->first, it->second);
}

// generateID reads n random bytes (a short read leaves zeros; ids need not be secret) and writes
// them as lowercase hex.
std::string generateID(size_t n) {
  unsigned char buf[16] = {};
  (void)::getrandom(buf, n, 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[buf[i] >> 4];
    out += kHex[buf[i] & 0xf];
  }
  return out;
}

std::string generateSpanID() { return generateID(8); }

// endHandler gets the span's start context (its values; cancellation dropped, so that a span that
// ends after its caller gave up is still collected) and the ended span.
using endHandler = std::function<void(const base::Context&, const SpanData&)>;

class spanImpl final : public Span {
 public:
  // data's attributes are the span's own (its start options'); those of ctx join them at End.
  spanImpl(const base::Context& ctx, SpanData data, endHandler onEnd, const base::Clock& clock)
      : ctx_(base::WithoutCancel(ctx)), data_(std::move(data)), onEnd_(std::move(onEnd)), clock_(clock) {}

  void End(std::initializer_list<EndOption> opts) override {
    SpanData snapshot;
    {
      std::lock_guard l(mu_);
      if (ended_) return;
      ended_ = true;
      data_.EndTime = clock_.Now();
      // A live span holds only its own attributes; the context's, which every span below it shares,
      // are copied in only for the snapshot.
      flatten(data_.Attributes, layersOf(ctx_));
      for (const auto& opt : opts)
        if (opt) opt(data_);
      // Nothing reads an ended span's data again but its ids.
      snapshot = std::move(data_);
      data_ = SpanData{};
      data_.SpanContext = snapshot.SpanContext;
      data_.Parent = snapshot.Parent;
    }
    // The handler (and so the collectors) runs outside the lock, on the ending thread.
    if (onEnd_) onEnd_(ctx_, snapshot);
  }
  tracing::SpanContext Parent() const override {
    std::lock_guard l(mu_);
    return data_.Parent;
  }
  void RecordError(const base::Error& err) override {
    std::lock_guard l(mu_);
    data_.Error = err;
  }
  void SetAttribute(const std::string& key, AttrValue value) override {
    std::lock_guard l(mu_);
    data_.Attributes.insert_or_assign(key, std::move(value));
  }
  tracing::SpanContext SpanContext() const override {
    std::lock_guard l(mu_);
    return data_.SpanContext;
  }

 private:
  const base::Context ctx_;
  mutable std::mutex mu_;
  SpanData data_;
  bool ended_ = false;  // the run-once guard of End, under mu_
  endHandler onEnd_;
  const base::Clock& clock_;
};

class tracerImpl final : public Tracer {
 public:
  tracerImpl(endHandler onEnd, const base::Clock& clock) : onEnd_(std::move(onEnd)), clock_(clock) {}

  std::pair<base::Context, SpanPtr> StartSpan(const base::Context& ctx, std::string name, SpanKind kind,
                                              std::initializer_list<StartOption> opts) const override {
    tracing::SpanContext parent;
    if (auto current = SpanFromContext(ctx)) parent = current->SpanContext();
    spanOptions so;
    for (const auto& opt : opts)
      if (opt) opt(so);
    SpanData data;
    if (so.attrs) data.Attributes = std::move(*so.attrs);
    data.SpanContext = {.TraceID = parent.TraceID.empty() ? GenerateTraceID() : parent.TraceID,
                        .SpanID = generateSpanID()};
    data.Parent = std::move(parent);
    data.Kind = std::move(kind);
    data.Name = std::move(name);
    data.StartTime = clock_.Now();
    SpanPtr span = std::make_shared<spanImpl>(ctx, std::move(data), onEnd_, clock_);
    return {base::WithValue(ctx, currentSpanKey, span), span};
  }

 private:
  endHandler onEnd_;
  const base::Clock& clock_;
};

std::atomic<std::shared_ptr<const Tracer>>& globalSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const Tracer>>();
  return *slot;
}

template <class T>
const T* attr(const Attributes* m, const std::string& key) {
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

std::pair<base::Context, SpanPtr> NoopTracer::StartSpan(const base::Context& ctx, std::string, SpanKind,
                                                        std::initializer_list<StartOption>) const {
  return {ctx, std::make_shared<NoopSpan>()};
}

TracerPtr NewTracer(CollectorPtr collector, const base::Clock* clock) {
  endHandler onEnd;
  if (collector) {
    onEnd = [collector](const base::Context& ctx, const SpanData& d) { (void)collector->Collect(ctx, d); };
  }
  return std::make_shared<tracerImpl>(std::move(onEnd), clock ? *clock : base::RealClock());
}

TracerPtr GlobalTracer() {
  if (auto t = globalSlot().load()) return t;
  static const TracerPtr noop = std::make_shared<NoopTracer>();
  return noop;
}

void SetGlobalTracer(TracerPtr tracer) { globalSlot().store(std::move(tracer)); }

SpanPtr SpanFromContext(const base::Context& ctx) {
  const SpanPtr* s = ctx.Value(currentSpanKey);
  return s ? *s : nullptr;
}

namespace {

// remoteSpan stands for a parent span of another process: it only holds its span context.
struct remoteSpan final : Span {
  explicit remoteSpan(tracing::SpanContext sc) : sc_(std::move(sc)) {}
  void End(std::initializer_list<EndOption>) override {}
  tracing::SpanContext Parent() const override { return {}; }
  void RecordError(const base::Error&) override {}
  void SetAttribute(const std::string&, AttrValue) override {}
  tracing::SpanContext SpanContext() const override { return sc_; }
  const tracing::SpanContext sc_;
};

}  // namespace

base::Context ContextWithRemoteParent(const base::Context& ctx, SpanContext parent) {
  return base::WithValue(ctx, currentSpanKey, SpanPtr(std::make_shared<remoteSpan>(std::move(parent))));
}

std::string GenerateTraceID() { return generateID(16); }

base::Error MultiCollector::Collect(const base::Context& ctx, const SpanData& span) {
  base::Error first;
  for (const auto& c : collectors_) {
    base::Error err = c->Collect(ctx, span);
    if (err && !first) first = std::move(err);
  }
  return first;
}

base::Error MultiCollector::Shutdown(const base::Context& ctx) {
  base::Error first;
  for (const auto& c : collectors_) {
    base::Error err = c->Shutdown(ctx);
    if (err && !first) first = std::move(err);
  }
  return first;
}

std::shared_ptr<MultiCollector> NewMultiCollector(std::vector<CollectorPtr> collectors) {
  return std::make_shared<MultiCollector>(std::move(collectors));
}

namespace internal {

void addPairs(Attributes& m, const std::vector<AttrValue>& kv) {
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    const auto* key = std::get_if<std::string>(&kv[i]);
    if (!key) continue;
    m.insert_or_assign(*key, kv[i + 1]);
  }
}

StartOption withAttributes(std::vector<AttrValue> kv) {
  return [kv = std::move(kv)](spanOptions& o) {
    if (kv.size() < 2) return;
    if (!o.attrs) o.attrs.emplace();
    addPairs(*o.attrs, kv);
  };
}

namespace {

std::shared_ptr<const attrLayer> newLayer(const base::Context& ctx, std::vector<AttrValue>&& kv) {
  auto l = std::make_shared<attrLayer>();
  if (const auto* below = ctx.Value(attributesKey)) l->below = *below;
  l->own.reserve(kv.size() / 2);
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    auto* key = std::get_if<std::string>(&kv[i]);
    if (key) l->own.emplace_back(std::move(*key), std::move(kv[i + 1]));
  }
  return l;
}

// samePairs: l holds the text-keyed pairs of kv, in their order.
bool samePairs(const attrLayer& l, const std::vector<AttrValue>& kv) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    const auto* key = std::get_if<std::string>(&kv[i]);
    if (!key) continue;
    if (n == l.own.size() || l.own[n].first != *key || l.own[n].second != kv[i + 1]) return false;
    ++n;
  }
  return n == l.own.size();
}

}  // namespace

base::Context injectAttributes(const base::Context& ctx, std::vector<AttrValue>&& kv) {
  return base::WithValue(ctx, attributesKey, newLayer(ctx, std::move(kv)));
}

base::Context injectAttributesSharing(const base::Context& ctx, std::vector<AttrValue>&& kv,
                                      AttributeLayer& last) {
  const auto* below = ctx.Value(attributesKey);
  if (auto l = std::static_pointer_cast<const attrLayer>(last);
      l && l->below == (below ? *below : nullptr) && samePairs(*l, kv)) {
    return base::WithValue(ctx, attributesKey, std::move(l));
  }
  auto l = newLayer(ctx, std::move(kv));
  last = l;
  return base::WithValue(ctx, attributesKey, std::move(l));
}

base::Context injectAttributes(const base::Context& ctx, const std::vector<AttrValue>& kv) {
  return injectAttributes(ctx, std::vector<AttrValue>(kv));
}

}  // namespace internal

std::shared_ptr<const Attributes> AttributesFromContext(const base::Context& ctx) {
  auto m = std::make_shared<Attributes>();
  flatten(*m, layersOf(ctx));
  return m;
}

std::string GetString(const Attributes* m, const std::string& key) {
  const auto* v = attr<std::string>(m, key);
  return v ? *v : std::string();
}
int64_t GetInt(const Attributes* m, const std::string& key) {
  const auto* v = attr<int64_t>(m, key);
  return v ? *v : 0;
}
double GetFloat64(const Attributes* m, const std::string& key) {
  const auto* v = attr<double>(m, key);
  return v ? *v : 0;
}
std::vector<std::string> GetStringSlice(const Attributes* m, const std::string& key) {
  const auto* v = attr<std::vector<std::string>>(m, key);
  return v ? *v : std::vector<std::string>();
}

}  // namespace rer_over::ollmagent::tracing
