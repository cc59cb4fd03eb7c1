// Run metadata in results: the request's trace id, so that a client can tie an answer to the
// server's trace.
#include "quillo/core/processor/processor.h"
#include "quillo/core/tracing/tracing.h"

namespace quillo::core::processor {

std::string attachRunMetadata(const base::Context& ctx, std::string encodedResult) {
  std::string traceID = tracing::TraceIDFromContext(ctx);
  if (traceID.empty() || encodedResult.empty() || encodedResult.front() != '{' ||
      encodedResult.back() != '}') {
    return encodedResult;
  }
  auto meta = protocol::Marshal(protocol::RunMetadata{traceID});
  if (!meta) return encodedResult;
  encodedResult.pop_back();
  if (encodedResult != "{") encodedResult.push_back(',');
  encodedResult += "\"metadata\":";
  encodedResult += *meta;
  encodedResult.push_back('}');
  return encodedResult;
}

std::string withRunMetadata(const base::Context& ctx, std::string encodedResult) {
  if (!tracing::Tracer()) return encodedResult;
  return attachRunMetadata(ctx, std::move(encodedResult));
}

}  // namespace quillo::core::processor
