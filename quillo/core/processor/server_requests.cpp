// Server-to-client requests, as the host's dispatcher and connection readers see them. The pending
// table and its typed requests arrive with the run engine; until then no request is pending, so a
// response from a client completes nothing.
#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

bool MessageProcessor::CompleteServerRequestFromConnection(const std::string&,
                                                           const protocol::JSONRPCMessage&) {
  return false;
}

MessageProcessor::DeliveryAcquisition MessageProcessor::AcquireServerRequestDelivery(std::string_view) {
  return DeliveryAcquisition{};
}

void MessageProcessor::BindServerRequestRunOrigin(std::string_view, const std::string&) {}

void MessageProcessor::FailServerRequestsForConnection(const std::string&, const base::Error&) {}

}  // namespace quillo::core::processor
