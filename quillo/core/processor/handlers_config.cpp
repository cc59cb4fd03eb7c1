// Client configuration requests (config/read, config/write).
// Until their work lands each answers -32601 "NoImpl" through notImplemented.
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

void MessageProcessor::handleClientConfig(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

}  // namespace quillo::core::processor
