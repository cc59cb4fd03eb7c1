// Run metadata: the session, run and request ids that a request's context carries, so that logs,
// outgoing calls and child processes made on its behalf can name the run they belong to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"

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

// RandomFill fills the buffer with random bytes; false when the source fails.
using RandomFill = base::RandomFill;

// NewRequestID returns, when the context carries metadata, a derived context whose request id is
// a new random version-4 UUID (an earlier one is replaced); otherwise the context itself. random
// replaces the kernel's source (tests); its failure is "generate request id: %w".
base::Result<base::Context> NewRequestID(const base::Context& ctx, const RandomFill& random = {});

// BillingEnv is what tells a child process which session and run it works for, and that it runs
// locally: QUILLO_SESSION_ID, QUILLO_GROUP_ID (the run id) and QUILLO_EXEC_ENV=local, in that
// order, when the context's metadata has both ids; nothing otherwise.
std::vector<std::string> BillingEnv(const base::Context& ctx);

// ApplyBillingEnv sets the same three variables in env, replacing earlier values, under the same
// condition; a null map is left alone.
void ApplyBillingEnv(const base::Context& ctx, std::map<std::string, std::string>* env);

}  // namespace adk::sandbox::runmeta
