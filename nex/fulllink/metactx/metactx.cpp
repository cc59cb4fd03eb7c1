#include "nex/fulllink/metactx/metactx.h"

#include "base/strings.h"
#include "nex/fulllink/internal/ctxkeys/ctxkeys.h"
#include "nex/fulllink/internal/trace/trace.h"

namespace nex::fulllink::metactx {

// The store of a context's metadata. Outside the anonymous namespace: lambdas in the access
// controller capture pointers to it, and such a capture draws -Wsubobject-linkage in a unity batch.
struct metaCtxStore {
  internal::kvstore::KvStorePtr kvs;
  std::shared_ptr<LocalCache> cache;
};

namespace {

// The private key type keeps other components from colliding with the store.
struct metaCtxKeyType {};
const base::ContextKey<metaCtxStore> kMetaCtxKey("metactx.store");

const metaCtxStore* getMetaCtxStore(const base::Context* ctx) {
  if (!ctx) return nullptr;
  return ctx->Value(kMetaCtxKey);
}

std::pair<std::string, bool> storeValue(const metaCtxStore* s, std::string_view key) {
  if (!s || !s->kvs) return {{}, false};
  auto [v, ok] = s->kvs->GetValue(key);
  return {std::string(v), ok};
}

}  // namespace

class ctxAccessController {
 public:
  std::pair<std::string, bool> GetValue(const base::Context* ctx, std::string_view key) const {
    if (key.empty() || !ctx) return {{}, false};
    internal::ctxkeys::CtxKeyInfo info = internal::ctxkeys::FindCtxKeyLevel(key);
    if (info.IsTracingKey) return internal::trace::Reader().GetValue(ctx, info.Key);
    return storeValue(getMetaCtxStore(ctx), info.Key);
  }

  std::pair<std::string, bool> tryGetTraceID(const base::Context* ctx) const {
    if (!ctx) return {{}, false};
    if (auto r = internal::trace::Reader().GetTraceID(ctx); r.second) return r;
    const metaCtxStore* s = getMetaCtxStore(ctx);
    if (auto r = storeValue(s, "x-b3-traceid"); r.second) return r;
    if (auto [tp, ok] = storeValue(s, "traceparent"); ok) {
      std::vector<std::string> parts = base::Split(tp, "-");
      if (parts.size() >= 2) return {parts[1], true};
    }
    return {{}, false};
  }

  std::pair<std::string, bool> tryGetSpanID(const base::Context* ctx) const {
    if (!ctx) return {{}, false};
    if (auto r = internal::trace::Reader().GetSpanID(ctx); r.second) return r;
    const metaCtxStore* s = getMetaCtxStore(ctx);
    if (auto r = storeValue(s, "x-b3-spanid"); r.second) return r;
    if (auto [tp, ok] = storeValue(s, "traceparent"); ok) {
      std::vector<std::string> parts = base::Split(tp, "-");
      if (parts.size() >= 3) return {parts[2], true};
    }
    return {{}, false};
  }

  std::shared_ptr<LocalCache> GetLocalCache(const base::Context* ctx) const {
    const metaCtxStore* s = getMetaCtxStore(ctx);
    if (!s || !s->cache) return nullptr;
    LocalCache& c = *s->cache;
    std::call_once(c.oncePubCtx_, [&] {
      auto [u, ok] = storeValue(s, "u");
      if (ok && !u.empty()) {
        if (auto pc = pkg::bagctx::NewPublicContextBuilder().Decode(u)) {
          c.pubCtx_ = std::make_shared<const pkg::bagctx::PublicContext>(std::move(*pc));
          return;
        }
      }
      c.pubCtx_ = std::make_shared<const pkg::bagctx::PublicContext>();
    });
    std::call_once(c.onceDyes_, [&] {
      auto [dye, ok] = storeValue(s, "dye");
      if (!ok || dye.empty()) return;
      auto parsed = pkg::bagctx::ParseDyes(dye);
      if (!parsed || !*parsed) {
        c.dyeValues_ = std::make_shared<const pkg::bagctx::DyeingContext>();
      } else {
        c.dyeValues_ = *parsed;
      }
    });
    return s->cache;
  }
};

namespace {
const ctxAccessController& controller() {
  static const ctxAccessController c;
  return c;
}
}  // namespace

bool LocalCache::IsObsDyeLogEnabled() const {
  if (!dyeValues_) return false;
  for (const auto& d : dyeValues_->Dyes) {
    if (!d.ObsDye) continue;
    const auto& o = *d.ObsDye;
    bool everyScope = o.Scope == "*";
    for (const auto& s : o.Scopes) everyScope = everyScope || s == "*";
    if (everyScope && (o.Type == "*" || o.Type == "L")) return true;
  }
  return false;
}

base::Context WithKvStore(const base::Context& parent, internal::kvstore::KvStorePtr kvs) {
  return base::WithValue(parent, kMetaCtxKey, metaCtxStore{std::move(kvs), std::make_shared<LocalCache>()});
}

std::string GetTraceID(const base::Context* ctx) {
  if (auto r = controller().tryGetTraceID(ctx); r.second) return r.first;
  if (auto r = controller().GetValue(ctx, "x-request-id"); r.second) return r.first;
  return {};
}

std::string GetSpanID(const base::Context* ctx) {
  if (auto r = controller().tryGetSpanID(ctx); r.second) return r.first;
  return {};
}

std::pair<std::string, bool> GetValue(const base::Context* ctx, std::string_view key) {
  return controller().GetValue(ctx, key);
}

bool HasObsLogDye(const base::Context* ctx) {
  auto cache = controller().GetLocalCache(ctx);
  return cache && cache->IsObsDyeLogEnabled();
}

std::shared_ptr<LocalCache> GetLocalCache(const base::Context* ctx) {
  return controller().GetLocalCache(ctx);
}

}  // namespace nex::fulllink::metactx
