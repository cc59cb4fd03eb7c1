// Run metadata: the session, run and request ids that a request's context carries, so that logs
// and outgoing calls made on its behalf can name the run they belong to.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"

namespace adk::sandbox::runmeta {

struct Metadata {
  std::string SessionID;
  std::string RunID;
  std::string RequestID;
};

// MetadataKey is the one key under which contexts carry Metadata; every package that stores or
// reads run metadata uses it, so metadata stored by one is seen by all.
extern const base::ContextKey<Metadata> MetadataKey;

// WithMetadata returns a derived context that carries md; the parent is not changed.
base::Context WithMetadata(const base::Context& ctx, Metadata md);

// FromContext returns the run metadata the context carries, or nothing when it carries none.
std::optional<Metadata> FromContext(const base::Context& ctx);

}  // namespace adk::sandbox::runmeta
