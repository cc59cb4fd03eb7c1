// Model requests and client operation results.
// Until their work lands each answers -32601 "NoImpl" through notImplemented.
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

void MessageProcessor::handleModelList(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleModelRead(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleModelTest(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleModelCreate(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleModelUpdate(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleModelDelete(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleClientOperationResult(const base::Context& ctx,
                                                   const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

}  // namespace quillo::core::processor
