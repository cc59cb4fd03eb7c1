#include "nex/fulllink/internal/traceapi/traceapi.h"

#include <mutex>

#include "base/fmt.h"

namespace nex::fulllink::internal::traceapi {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <size_t N>
bool allZero(const std::array<uint8_t, N>& b) {
  for (uint8_t v : b) {
    if (v != 0) return false;
  }
  return true;
}

template <size_t N>
std::string hexOf(const std::array<uint8_t, N>& b) {
  std::string out;
  out.reserve(2 * N);
  for (uint8_t v : b) {
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0xf]);
  }
  return out;
}

int lowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int anyHexDigit(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return lowerHexDigit(c);
}

// parseLowerHex fills out from exactly 2*N lower-case hexadecimal digits.
template <size_t N>
bool parseLowerHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = lowerHexDigit(s[2 * i]), lo = lowerHexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

bool validTraceStateKey(std::string_view k) {
  if (k.empty() || k.size() > 256) return false;
  const char first = k.front();
  if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
  int ats = 0;
  for (char c : k) {
    if (c == '@') {
      ++ats;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/')) {
      return false;
    }
  }
  return ats <= 1 && k.back() != '@';
}

bool validTraceStateValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  for (char c : v) {
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

bool isTChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isBaggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) || (c >= 0x3c && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e);
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTChar(c)) return false;
  }
  return true;
}

// decodeBaggageValue checks the raw octets and decodes %XX escapes.
bool decodeBaggageValue(std::string_view raw, std::string& out) {
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (!isBaggageOctet(c)) return false;
    if (c != '%') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = anyHexDigit(raw[i + 1]), lo = anyHexDigit(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

void appendEncodedBaggageValue(std::string& out, std::string_view v) {
  for (unsigned char c : v) {
    if (isBaggageOctet(c) && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 0xf]);
    }
  }
}

const base::ContextKey<std::shared_ptr<Span>> kSpanKey("traceapi.span");

// contextOnlySpan is the current span that ContextWithSpanContext installs.
class contextOnlySpan final : public Span {
 public:
  explicit contextOnlySpan(struct SpanContext sc) : sc_(std::move(sc)) {}
  struct SpanContext SpanContext() const override { return sc_; }

 private:
  struct SpanContext sc_;
};
const base::ContextKey<Baggage> kBaggageKey("traceapi.baggage");

class composite : public TextMapPropagator {
 public:
  explicit composite(std::vector<std::shared_ptr<const TextMapPropagator>> ps) : ps_(std::move(ps)) {}
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& p : ps_) p->Inject(ctx, carrier);
  }
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    base::Context out = ctx;
    for (const auto& p : ps_) out = p->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> out;
    for (const auto& p : ps_) {
      for (auto& f : p->Fields()) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> ps_;
};

struct globalPropagator {
  std::mutex mu;
  std::shared_ptr<const TextMapPropagator> p = NewCompositeTextMapPropagator({});
};

globalPropagator& global() {
  static auto* g = new globalPropagator();
  return *g;
}

}  // namespace

bool TraceID::IsValid() const { return !allZero(bytes); }
std::string TraceID::String() const { return hexOf(bytes); }
bool SpanID::IsValid() const { return !allZero(bytes); }
std::string SpanID::String() const { return hexOf(bytes); }

base::Result<TraceState> TraceState::Parse(std::string_view text) {
  TraceState ts;
  if (trimOWS(text).empty()) return ts;
  for (std::string_view raw : splitAll(text, ',')) {
    std::string_view m = trimOWS(raw);
    if (m.empty()) continue;
    size_t eq = m.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected(base::Errorf("tracestate: invalid list-member: %q", m));
    std::string_view k = m.substr(0, eq), v = m.substr(eq + 1);
    if (!validTraceStateKey(k) || !validTraceStateValue(v)) {
      return std::unexpected(base::Errorf("tracestate: invalid list-member: %q", m));
    }
    for (const auto& [ek, ev] : ts.members_) {
      if (ek == k) return std::unexpected(base::Errorf("tracestate: duplicate list-member key: %q", k));
    }
    if (ts.members_.size() == 32) return std::unexpected(base::New("tracestate: too many list-members"));
    ts.members_.emplace_back(std::string(k), std::string(v));
  }
  return ts;
}

base::Result<TraceState> TraceState::Insert(std::string_view key, std::string_view value) const {
  if (!validTraceStateKey(key) || !validTraceStateValue(value)) {
    return std::unexpected(
        base::Errorf("tracestate: invalid list-member: %q", std::string(key) + "=" + std::string(value)));
  }
  TraceState out;
  out.members_.emplace_back(std::string(key), std::string(value));
  for (const auto& m : members_) {
    if (m.first != key && out.members_.size() < 32) out.members_.push_back(m);
  }
  return out;
}

std::string TraceState::Get(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return v;
  }
  return {};
}

std::string TraceState::String() const {
  std::string out;
  for (const auto& [k, v] : members_) {
    if (!out.empty()) out.push_back(',');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

base::Context ContextWithSpan(const base::Context& parent, std::shared_ptr<Span> span) {
  return base::WithValue(parent, kSpanKey, std::move(span));
}

std::shared_ptr<Span> SpanFromContext(const base::Context& ctx) {
  if (const auto* span = ctx.Value(kSpanKey)) return *span;
  return nullptr;
}

base::Context ContextWithSpanContext(const base::Context& parent, SpanContext sc) {
  sc.remote = false;
  return ContextWithSpan(parent, std::make_shared<contextOnlySpan>(std::move(sc)));
}

base::Context ContextWithRemoteSpanContext(const base::Context& parent, SpanContext sc) {
  sc.remote = true;
  return ContextWithSpan(parent, std::make_shared<contextOnlySpan>(std::move(sc)));
}

SpanContext SpanContextFromContext(const base::Context& ctx) {
  if (auto span = SpanFromContext(ctx)) return span->SpanContext();
  return {};
}

base::Result<Baggage> Baggage::Parse(std::string_view text) {
  Baggage b;
  if (text.empty()) return b;
  if (text.size() > 8192)
    return std::unexpected(base::New("baggage: exceeds the maximum length of 8192 bytes"));
  for (std::string_view raw : splitAll(text, ',')) {
    std::vector<std::string_view> parts = splitAll(raw, ';');
    std::string_view kv = parts[0];
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected(base::Errorf("baggage: invalid list-member: %q", raw));
    Member m;
    std::string_view key = trimOWS(kv.substr(0, eq));
    std::string_view value = trimOWS(kv.substr(eq + 1));
    if (!validToken(key) || !decodeBaggageValue(value, m.value)) {
      return std::unexpected(base::Errorf("baggage: invalid list-member: %q", raw));
    }
    m.key = std::string(key);
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string_view p = trimOWS(parts[i]);
      Property prop;
      size_t peq = p.find('=');
      std::string_view pk = trimOWS(p.substr(0, peq));
      if (!validToken(pk)) return std::unexpected(base::Errorf("baggage: invalid property: %q", p));
      prop.key = std::string(pk);
      if (peq != std::string_view::npos) {
        prop.hasValue = true;
        if (!decodeBaggageValue(trimOWS(p.substr(peq + 1)), prop.value)) {
          return std::unexpected(base::Errorf("baggage: invalid property: %q", p));
        }
      }
      m.properties.push_back(std::move(prop));
    }
    bool replaced = false;
    for (auto& e : b.members_) {
      if (e.key == m.key) {
        e = m;
        replaced = true;
      }
    }
    if (!replaced) {
      if (b.members_.size() == 64)
        return std::unexpected(base::New("baggage: too many list-members (more than 64)"));
      b.members_.push_back(std::move(m));
    }
  }
  return b;
}

const Baggage::Member* Baggage::Find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

std::string Baggage::String() const {
  std::string out;
  for (const auto& m : members_) {
    if (!out.empty()) out.push_back(',');
    out += m.key;
    out.push_back('=');
    appendEncodedBaggageValue(out, m.value);
    for (const auto& p : m.properties) {
      out.push_back(';');
      out += p.key;
      if (p.hasValue) {
        out.push_back('=');
        appendEncodedBaggageValue(out, p.value);
      }
    }
  }
  return out;
}

base::Context ContextWithBaggage(const base::Context& parent, Baggage b) {
  return base::WithValue(parent, kBaggageKey, std::move(b));
}

Baggage BaggageFromContext(const base::Context& ctx) {
  if (const Baggage* b = ctx.Value(kBaggageKey)) return *b;
  return {};
}

void TraceContext::Inject(const base::Context& ctx, TextMapCarrier& carrier) const {
  SpanContext sc = SpanContextFromContext(ctx);
  if (!sc.IsValid()) return;
  if (sc.traceState.Len() > 0) carrier["tracestate"] = sc.traceState.String();
  carrier["traceparent"] = base::Sprintf("00-%s-%s-%02x", sc.traceID.String(), sc.spanID.String(),
                                         static_cast<unsigned>(sc.traceFlags & FlagsSampled));
}

base::Context TraceContext::Extract(const base::Context& ctx, const TextMapCarrier& carrier) const {
  auto it = carrier.find("traceparent");
  if (it == carrier.end()) return ctx;
  std::string_view h = trimOWS(it->second);
  // version-traceid-spanid-flags; a future version may append fields after a "-".
  if (h.size() < 55) return ctx;
  int vhi = lowerHexDigit(h[0]), vlo = lowerHexDigit(h[1]);
  if (vhi < 0 || vlo < 0 || h[2] != '-' || h[35] != '-' || h[52] != '-') return ctx;
  const int version = vhi << 4 | vlo;
  if (version == 0xff) return ctx;
  if (version == 0 && h.size() != 55) return ctx;
  if (version > 0 && h.size() > 55 && h[55] != '-') return ctx;
  SpanContext sc;
  if (!parseLowerHex(h.substr(3, 32), sc.traceID.bytes) ||
      !parseLowerHex(h.substr(36, 16), sc.spanID.bytes)) {
    return ctx;
  }
  std::array<uint8_t, 1> flags{};
  if (!parseLowerHex(h.substr(53, 2), flags)) return ctx;
  sc.traceFlags = flags[0] & FlagsSampled;
  if (!sc.IsValid()) return ctx;
  if (auto ts = carrier.find("tracestate"); ts != carrier.end()) {
    if (auto parsed = TraceState::Parse(ts->second)) sc.traceState = std::move(*parsed);
  }
  return ContextWithRemoteSpanContext(ctx, std::move(sc));
}

void BaggagePropagator::Inject(const base::Context& ctx, TextMapCarrier& carrier) const {
  std::string s = BaggageFromContext(ctx).String();
  if (!s.empty()) carrier["baggage"] = std::move(s);
}

base::Context BaggagePropagator::Extract(const base::Context& ctx, const TextMapCarrier& carrier) const {
  auto it = carrier.find("baggage");
  if (it == carrier.end()) return ctx;
  auto b = Baggage::Parse(it->second);
  if (!b || b->Len() == 0) return ctx;
  return ContextWithBaggage(ctx, std::move(*b));
}

std::shared_ptr<const TextMapPropagator> NewCompositeTextMapPropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> propagators) {
  std::erase(propagators, nullptr);
  return std::make_shared<composite>(std::move(propagators));
}

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> p) {
  if (!p) return;
  std::lock_guard lock(global().mu);
  global().p = std::move(p);
}

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  std::lock_guard lock(global().mu);
  return global().p;
}

}  // namespace nex::fulllink::internal::traceapi
