// The outgoing queue as the processor's own work uses it.
#include "base/fmt.h"
#include "quillo/core/processor/processor.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace logs = rer_over::pkg::logs;

void MessageProcessor::deliver(protocol::JSONRPCMessage msg, bool blocking) {
  if (blocking) {
    // The outgoing queue is never closed; this waits until the host's dispatcher takes the message.
    (void)outgoing_.Send(base::Context::Background(), std::move(msg));
    return;
  }
  trySendOutgoing(std::move(msg));
}

bool MessageProcessor::trySendOutgoing(protocol::JSONRPCMessage msg) {
  std::string id = msg.ID;
  if (outgoing_.TrySend(std::move(msg))) return true;
  logs::WithFields({"id", protocol::StringID(id)})->Warn("drop response: outgoing channel unconsumed");
  return false;
}

}  // namespace quillo::core::processor
