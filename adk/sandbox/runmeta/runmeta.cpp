#include "adk/sandbox/runmeta/runmeta.h"

#include <utility>

namespace adk::sandbox::runmeta {

const base::ContextKey<Metadata> MetadataKey{"runmeta.Metadata"};

base::Context WithMetadata(const base::Context& ctx, Metadata md) {
  return base::WithValue(ctx, MetadataKey, std::move(md));
}

std::optional<Metadata> FromContext(const base::Context& ctx) {
  if (const Metadata* md = ctx.Value(MetadataKey)) return *md;
  return std::nullopt;
}

}  // namespace adk::sandbox::runmeta
