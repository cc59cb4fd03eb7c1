// What the server host uses of the request processor, as an interface: the host's routing, gate
// and connection handling are tested against fakes of it, and the real processor is adapted by
// NewProcessorPort.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/processor/processor.h"
#include "quillo/protocol/message.h"
#include "quillo/protocol/notifications.h"

namespace quillo::core::runs {
class RunRecorder;
}

namespace quillo::server {

class ProcessorPort {
 public:
  virtual ~ProcessorPort() = default;
  virtual base::Chan<protocol::JSONRPCMessage> Incoming() const = 0;
  virtual base::Chan<protocol::JSONRPCMessage> Outgoing() const = 0;
  virtual base::Error Run(const base::Context& ctx) = 0;
  virtual base::Error CloseContext(const base::Context& ctx) = 0;
  // The server requests, kept in one table (methods::serverrequests): an answer a connection
  // read completes its request; a server request read from the outgoing queue is written through
  // write as ServerRequests::Deliver says; a connection's end fails its requests.
  virtual bool CompleteServerRequestFromConnection(const std::string& connID,
                                                   const protocol::JSONRPCMessage& response) = 0;
  virtual void DeliverServerRequest(std::string_view rawID, const core::methods::serverrequests::Write& write) = 0;
  virtual void FailServerRequestsForConnection(const std::string& connID, const base::Error& err) = 0;
  // CancelConnectionSubscriptions ends the live session subscriptions of a connection.
  virtual void CancelConnectionSubscriptions(const std::string& connID) = 0;
  virtual std::optional<protocol::AccountUpdatedNotification> CurrentAccountUpdatedNotification() const = 0;
};

// NewProcessorPort adapts the request processor and the server requests' table and run recorder it
// was built with (a connection's subscriptions end in the recorder's hub; null: none to end).
std::shared_ptr<ProcessorPort> NewProcessorPort(std::shared_ptr<core::processor::MessageProcessor> p,
                                                std::shared_ptr<core::methods::serverrequests::ServerRequests> requests,
                                                std::shared_ptr<core::runs::RunRecorder> recorder);

}  // namespace quillo::server
