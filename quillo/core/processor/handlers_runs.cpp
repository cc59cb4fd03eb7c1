// Run requests: start, steer, interrupt; IM-history compaction and memory import completion.
// Until their work lands each answers -32601 "NoImpl" through notImplemented.
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

void MessageProcessor::handleRunStart(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleRunSteer(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleRunInterrupt(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleIMMemoryCompact(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleMemoryImportComplete(const base::Context& ctx,
                                                  const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

}  // namespace quillo::core::processor
