// Session requests: start, list, read, message pages, pin, delete, subscriptions, connector check.
// Until their work lands each answers -32601 "NoImpl" through notImplemented.
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

void MessageProcessor::handleSessionStart(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleSessionList(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleSessionRead(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleMessageList(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleSessionPin(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleSessionDelete(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleSessionSubscribe(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleSessionUnsubscribe(const base::Context& ctx,
                                                const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleConnectorCheck(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

}  // namespace quillo::core::processor
