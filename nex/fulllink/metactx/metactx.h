// One way to ask a request context for its metadata: trace and span ids, named metadata values and
// whether the request is dyed for observability logging. Tracing keys are answered by the span
// context; others by the metadata store attached to the context, when there is one.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "nex/fulllink/internal/kvstore/kvstore.h"
#include "nex/fulllink/pkg/bagctx/bagctx.h"

namespace nex::fulllink::metactx {

// LocalCache keeps the results parsed lazily from a store: the public context ("u") and the dye
// marks ("dye"), each computed at most once.
class LocalCache {
 public:
  std::shared_ptr<const pkg::bagctx::PublicContext> pubCtx() const { return pubCtx_; }
  // dyeValues is none when the store has no "dye" value.
  std::shared_ptr<const pkg::bagctx::DyeingContext> dyeValues() const { return dyeValues_; }
  // IsObsDyeLogEnabled: some dye is an observability dye for every scope and for logs (or "*").
  bool IsObsDyeLogEnabled() const;

 private:
  friend class ctxAccessController;
  std::shared_ptr<const pkg::bagctx::PublicContext> pubCtx_;
  std::shared_ptr<const pkg::bagctx::DyeingContext> dyeValues_;
  std::once_flag oncePubCtx_, onceDyes_;
  int32_t traceFlag_ = 0;
};

// WithKvStore attaches a metadata store (and a fresh cache) to a context.
base::Context WithKvStore(const base::Context& parent, internal::kvstore::KvStorePtr kvs);

// The public operations. A null context is the absent context.
std::string GetTraceID(const base::Context* ctx);
std::string GetSpanID(const base::Context* ctx);
std::pair<std::string, bool> GetValue(const base::Context* ctx, std::string_view key);
bool HasObsLogDye(const base::Context* ctx);
// GetLocalCache returns the cache of the context's store with both results computed, or none.
std::shared_ptr<LocalCache> GetLocalCache(const base::Context* ctx);

inline std::string GetTraceID(const base::Context& ctx) { return GetTraceID(&ctx); }
inline std::string GetSpanID(const base::Context& ctx) { return GetSpanID(&ctx); }
inline std::pair<std::string, bool> GetValue(const base::Context& ctx, std::string_view key) {
  return GetValue(&ctx, key);
}
inline bool HasObsLogDye(const base::Context& ctx) { return HasObsLogDye(&ctx); }

}  // namespace nex::fulllink::metactx
