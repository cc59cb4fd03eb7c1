// The transport layer between the server host and its clients: a Transport offers connections and
// a Connection carries JSON-RPC messages both ways, one message per line.
#pragma once

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "quillo/protocol/message.h"

namespace quillo::transport {

// ErrOutputClosed: the peer closed its end of the connection's output, so nothing written reaches
// it any more. Sends fail with it from then on; the transport has logged the closure once.
extern const base::Error ErrOutputClosed;

class Connection {
 public:
  virtual ~Connection() = default;
  // Close ends the connection and its output; a second Close does nothing.
  virtual base::Error Close() = 0;
  virtual std::string ID() const = 0;
  virtual bool IsClosed() const = 0;
  // Receive is the queue of parsed incoming messages. It is closed when the connection's reader
  // ends; messages already queued stay readable.
  virtual base::Chan<protocol::JSONRPCMessage> Receive() const = 0;
  // Send writes one message as one line.
  virtual base::Error Send(const protocol::JSONRPCMessage& msg) = 0;
  // AnswersAfterInputEnds: the output stays open when the input ends, so that the requests read
  // before the end can still be answered; the host closes the connection once they are.
  virtual bool AnswersAfterInputEnds() const { return false; }
};

using ConnectionPtr = std::shared_ptr<Connection>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Accept is the queue of new connections; closed when the transport shuts down.
  virtual base::Chan<ConnectionPtr> Accept() = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
  virtual base::Error Start(const base::Context& ctx) = 0;
};

// WriteCloser is an output stream that can be closed.
class WriteCloser : public base::Writer, public base::Closer {};

// ReadInterrupter is implemented by readers whose blocked Read can be woken from another task;
// after InterruptRead every Read fails at once.
class ReadInterrupter {
 public:
  virtual ~ReadInterrupter() = default;
  virtual void InterruptRead() = 0;
};

}  // namespace quillo::transport
