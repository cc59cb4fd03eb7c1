#include "nex/fulllink/internal/ctxkeys/ctxkeys.h"

#include <unordered_map>
#include <vector>

#include "base/strings.h"

namespace nex::fulllink::internal::ctxkeys {
namespace {

struct registry {
  std::unordered_map<std::string, CtxKeyInfo> exact;
  std::vector<ContextPrefixKey> prefixes;

  registry() {
    struct row {
      const char* key;
      TransportMode mode;
      bool tracing;
    };
    const row rows[] = {
        {"x-request-id", 0, false},
        {"x-b3-traceid", 0, true},
        {"x-b3-spanid", 0, true},
        {"x-b3-parentspanid", 0, true},
        {"x-b3-sampled", 0, true},
        {"x-b3-flags", 0, true},
        {"traceparent", 0, true},
        {"tracestate", 0, true},
        {"baggage", 0, false},
        {"dye", 1, false},
        {"u", 1, false},
    };
    for (const row& r : rows) exact[r.key] = CtxKeyInfo{r.key, 0, 0, r.mode, r.tracing};
  }
};

registry& reg() {
  static auto* r = new registry();
  return *r;
}

bool hasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

void RegistryCtxKey(std::string_view key, ContextLevel level, ContextLifeCycle life,
                    TransportMode transportMode, bool isTracingKey) {
  std::string k = base::ToLower(key);
  reg().exact[k] = CtxKeyInfo{k, level, life, transportMode, isTracingKey};
}

void RegistryPrefixKey(std::string_view prefix, ContextLevel level, ContextLifeCycle life,
                       TransportMode transportMode) {
  reg().prefixes.push_back(ContextPrefixKey{std::string(prefix), prefix.size(), level, life, transportMode});
}

CtxKeyInfo FindCtxKeyLevel(std::string_view key) {
  // Keys arrive lower-cased on the hot path; only lower-case when needed.
  std::string lowered;
  if (hasUpper(key)) {
    lowered = base::ToLower(key);
    key = lowered;
  }
  const registry& r = reg();
  if (auto it = r.exact.find(std::string(key)); it != r.exact.end()) return it->second;
  for (const ContextPrefixKey& p : r.prefixes) {
    if (key.size() >= p.length && key.substr(0, p.length) == std::string_view(p.prefix).substr(0, p.length)) {
      return CtxKeyInfo{std::string(key), p.Level, p.Life, p.TransportMode, false};
    }
  }
  return CtxKeyInfo{std::string(key), 2, 0, 1, false};
}

}  // namespace nex::fulllink::internal::ctxkeys
