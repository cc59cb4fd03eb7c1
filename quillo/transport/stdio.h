// The transport over the process's standard input and output: one connection, "stdio-default",
// whose reader task cuts the input into lines, parses each as a JSON-RPC message and queues it,
// and whose Send writes each message as one line. A line that is not a valid message is answered
// with a JSON-RPC error and reading goes on; end of input, a read failure or an over-long line ends
// the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quillo/protocol/message.h"
#include "quillo/transport/transport.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::transport {

// IncomingQueueCapacity is the number of parsed messages a connection holds for the server host
// before its reader waits.
inline constexpr size_t IncomingQueueCapacity = 256;

// StdioConnectionID names the standard-input transport's one connection.
inline constexpr std::string_view StdioConnectionID = "stdio-default";

struct StdioOptions {
  // Logger receives the transport's log lines; null logs through the process's logger.
  rer_over::pkg::logs::LoggerPtr Logger;
  // Clock times slow enqueues; null is the real clock. It must outlive the connection.
  const base::Clock* Clock = nullptr;
  // SlowEnqueueAfter is how long the reader waits for room in a full queue before it counts the
  // enqueue as slow and warns.
  base::Duration SlowEnqueueAfter = std::chrono::milliseconds(500);
  // AnswerAfterEndOfInput keeps the output open when the input ends (or the transport shuts
  // down): only the reading stops, so that the requests already read can still be answered, and
  // the connection closes when its owner closes it. The server host sets it; without it the end
  // of input closes the connection.
  bool AnswerAfterEndOfInput = false;
};

class StdioConnection;

// NewStdioConnection makes a connection over reader and writer and starts its reader task. The
// task ends at the end of input, on a read error, or once the connection is closed or goes (its
// destructor stops the reading and waits for the task). A reader that implements ReadInterrupter
// (an FdReader does) is woken by Close; any other reader must end its input for the task to end.
std::shared_ptr<StdioConnection> NewStdioConnection(std::string id, std::shared_ptr<base::Reader> reader,
                                                    std::shared_ptr<WriteCloser> writer,
                                                    StdioOptions opts = {});

class StdioConnection final : public Connection, public std::enable_shared_from_this<StdioConnection> {
 public:
  ~StdioConnection() override;
  StdioConnection(const StdioConnection&) = delete;
  StdioConnection& operator=(const StdioConnection&) = delete;

  // Close marks the connection closed, fires Done, closes the writer (its error is returned) and
  // wakes a reader that waits for input or for room in the queue. It does not close the incoming
  // queue: the reader task does that when it ends.
  base::Error Close() override;
  std::string ID() const override { return id_; }
  bool IsClosed() const override { return closed_.load(); }
  base::Chan<protocol::JSONRPCMessage> Receive() const override { return incoming_; }
  // Send serialises msg, refuses it when it is larger than MaxMessageBytes (nothing is written)
  // and writes it with its "\n" in one Write. Sends from several tasks never interleave. A write
  // that finds the peer's end closed (EPIPE) ends the connection as the end of its input does:
  // the reading stops, the closure is logged once, and every send fails with ErrOutputClosed.
  base::Error Send(const protocol::JSONRPCMessage& msg) override;

  // Done fires when the connection closes.
  const base::Signal& Done() const { return done_; }
  // InputDone fires when the reader task has queued its last message and closed the queue.
  const base::Signal& InputDone() const { return inputDone_; }
  // CloseInput stops the reading and leaves the output open; Close still closes the connection.
  void CloseInput();
  bool AnswersAfterInputEnds() const override { return opts_.AnswerAfterEndOfInput; }
  // Err is the read error that ended the reader task; none after a clean end of input or a close.
  base::Error Err() const;
  // SlowEnqueueCount is how many enqueues have waited longer than SlowEnqueueAfter.
  uint64_t SlowEnqueueCount() const { return pressure_.load(); }

 private:
  friend std::shared_ptr<StdioConnection> NewStdioConnection(std::string, std::shared_ptr<base::Reader>,
                                                             std::shared_ptr<WriteCloser>, StdioOptions);
  StdioConnection(std::string id, std::shared_ptr<base::Reader> reader, std::shared_ptr<WriteCloser> writer,
                  StdioOptions opts);

  void readLoop();
  void rejectLine(size_t inputBytes, const base::Error& err);
  void endScan(const base::Error& scanErr);
  bool enqueue(protocol::JSONRPCMessage msg);
  void recordSlowEnqueue(base::Time started);
  void recordReadError(base::Error err);
  void peerClosedOutput();
  const base::Clock& clock() const;
  rer_over::pkg::logs::LoggerPtr withFields(const rer_over::pkg::logs::KVs& kvs) const;

  mutable std::shared_mutex readErrMu_;
  base::Error readErr_;  // the first read error; guarded by readErrMu_
  const std::string id_;
  const std::shared_ptr<base::Reader> reader_;
  const std::shared_ptr<WriteCloser> writer_;
  std::mutex writeMu_;
  const base::Chan<protocol::JSONRPCMessage> incoming_{IncomingQueueCapacity};
  const base::Signal done_;
  const base::Signal inputDone_;
  const base::Signal stopReading_;  // fired by Close and CloseInput
  std::atomic<bool> closed_{false};
  std::atomic<bool> outputClosed_{false};  // the peer closed its end of the output
  std::mutex closeMu_;
  std::atomic<uint64_t> pressure_{0};  // slow enqueues; counted by the enqueue's timer
  const StdioOptions opts_;
  // Runs the reader task; the destructor stops and joins it.
  base::TaskGroup readerTask_;
};

// StdioTransport offers one StdioConnection over a reader and a writer.
class StdioTransport final : public Transport {
 public:
  StdioTransport(std::shared_ptr<base::Reader> reader, std::shared_ptr<WriteCloser> writer,
                 StdioOptions opts = {});
  // The destructor shuts the transport down.
  ~StdioTransport() override;
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  // Start makes the connection "stdio-default", offers it on the accept queue and starts its reader.
  // It fails with "transport already started" the second time and with "transport already shut
  // down" after Shutdown. The context is not consulted.
  base::Error Start(const base::Context& ctx) override;
  base::Chan<ConnectionPtr> Accept() override { return acceptCh_; }
  // Shutdown closes the accept queue and the connection and fires Done. A close failure is
  // logged, never returned; a second Shutdown does nothing. With AnswerAfterEndOfInput it stops
  // only the connection's reading: its owner closes it.
  base::Error Shutdown(const base::Context& ctx) override;
  // Done fires when the connection closes (at the end of input, for one) or the transport shuts
  // down, whichever comes first; with AnswerAfterEndOfInput, when the connection's input ends.
  const base::Signal& Done() const { return done_; }

 private:
  rer_over::pkg::logs::LoggerPtr withFields(const rer_over::pkg::logs::KVs& kvs) const;

  std::mutex mu_;
  bool started_ = false;
  bool shutdown_ = false;
  const base::Chan<ConnectionPtr> acceptCh_{1};
  bool connCreated_ = false;
  std::shared_ptr<StdioConnection> conn_;
  const std::shared_ptr<base::Reader> reader_;
  const std::shared_ptr<WriteCloser> writer_;
  const StdioOptions opts_;
  const base::Signal done_;
  base::Subscription connDone_;  // fires done_ when the connection closes
};

// NewStdioTransport makes the transport over the process's standard input and output.
std::shared_ptr<StdioTransport> NewStdioTransport(StdioOptions opts = {});

}  // namespace quillo::transport
