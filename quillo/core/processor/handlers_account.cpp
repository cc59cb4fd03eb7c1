// Account, sandbox account and project version requests.
// Until their work lands each answers -32601 "NoImpl" through notImplemented.
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

void MessageProcessor::handleAccountLoginStart(const base::Context& ctx,
                                               const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleAccountLogout(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleAccountStatus(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleSandboxAccountStatus(const base::Context& ctx,
                                                  const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleSandboxAccountInstall(const base::Context& ctx,
                                                   const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleSandboxAccountUninstall(const base::Context& ctx,
                                                     const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleProjectVersion(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

}  // namespace quillo::core::processor
