#include "quillo/transport/stdio.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <utility>

#include "base/fmt.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/protocol/codec.h"
#include "quillo/transport/fd_stream.h"

namespace quillo::transport {
namespace {

namespace logs = rer_over::pkg::logs;
namespace diag = internal::diagnosticlog;

logs::LoggerPtr fieldLogger(const StdioOptions& opts, const logs::KVs& kvs) {
  if (opts.Logger) return opts.Logger->WithFields(kvs);
  return logs::WithFields(kvs);
}

// brokenPipe: err says that the reading end of the output is gone.
bool brokenPipe(const base::Error& err) {
  const auto* e = base::As<base::ErrnoError>(err);
  return e && e->Code() == EPIPE;
}

std::string readErrorKind(const base::Error& err) {
  if (base::Is(err, protocol::ErrMessageTooLarge)) return "message_too_large";
  return diag::ErrorKind(err);
}

}  // namespace

const base::Error ErrOutputClosed = base::New("peer closed the output");

// ---- StdioConnection ----

std::shared_ptr<StdioConnection> NewStdioConnection(std::string id, std::shared_ptr<base::Reader> reader,
                                                    std::shared_ptr<WriteCloser> writer, StdioOptions opts) {
  std::shared_ptr<StdioConnection> c(
      new StdioConnection(std::move(id), std::move(reader), std::move(writer), std::move(opts)));
  // The task does not hold the connection: the connection's end stops and joins it.
  c->readerTask_.Go([raw = c.get()] { raw->readLoop(); });
  return c;
}

StdioConnection::StdioConnection(std::string id, std::shared_ptr<base::Reader> reader,
                                 std::shared_ptr<WriteCloser> writer, StdioOptions opts)
    : id_(std::move(id)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      opts_(std::move(opts)),
      // The connection is the process's edge: its reader ends with the input or the connection.
      readerTask_(base::Context::Background()) {}

StdioConnection::~StdioConnection() {
  // Nothing read from now on is delivered: stop the reading, wake a read that waits, and wait for
  // the task. (Should the last reference go inside a callback on the task itself, the group does
  // not wait for its own thread.)
  CloseInput();
  readerTask_.Close();
}

const base::Clock& StdioConnection::clock() const { return opts_.Clock ? *opts_.Clock : base::RealClock(); }

logs::LoggerPtr StdioConnection::withFields(const logs::KVs& kvs) const { return fieldLogger(opts_, kvs); }

base::Error StdioConnection::Err() const {
  std::shared_lock l(readErrMu_);
  return readErr_;
}

void StdioConnection::recordReadError(base::Error err) {
  std::unique_lock l(readErrMu_);
  if (!readErr_) readErr_ = std::move(err);
}

base::Error StdioConnection::Close() {
  base::Error err;
  {
    std::lock_guard l(closeMu_);
    if (closed_.load()) return {};
    closed_.store(true);
    err = writer_->Close();
  }
  // Fired outside closeMu_: Done's callbacks belong to others and may call back in.
  stopReading_.Fire();
  done_.Fire();
  // Nothing read after a close is delivered, so a read that waits for input may as well end; that
  // lets the reader task finish and be joined.
  if (auto* interrupter = dynamic_cast<ReadInterrupter*>(reader_.get())) interrupter->InterruptRead();
  return err;
}

void StdioConnection::CloseInput() {
  stopReading_.Fire();
  if (auto* interrupter = dynamic_cast<ReadInterrupter*>(reader_.get())) interrupter->InterruptRead();
}

base::Error StdioConnection::Send(const protocol::JSONRPCMessage& msg) {
  if (outputClosed_.load()) return base::Errorf("connection %s: %w", id_, ErrOutputClosed);
  if (closed_.load()) return base::Errorf("connection %s is closed", id_);
  auto line = protocol::Marshal(msg);
  if (!line) return base::Errorf("marshal message: %w", line.error());
  if (base::Error err = protocol::CheckMessageSize(static_cast<int64_t>(line->size()))) return err;
  line->push_back('\n');
  base::Error err;
  {
    std::lock_guard l(writeMu_);
    err = writer_->Write(*line);
  }
  if (!err || !brokenPipe(err)) return err;
  peerClosedOutput();
  return base::Errorf("connection %s: %w: %w", id_, ErrOutputClosed, err);
}

void StdioConnection::peerClosedOutput() {
  if (outputClosed_.exchange(true)) return;
  withFields(
      {"component", "transport", "operation", "connection.write", "stage", "epipe", "connection_id", id_})
      ->Info("stdio peer closed output");
  // Nobody reads what is answered: the connection ends as at the end of its input.
  CloseInput();
}

void StdioConnection::readLoop() {
  auto scanner = protocol::NewMessageScanner(*reader_);
  bool scanEnded = true;
  while (scanner.Scan()) {
    if (stopReading_.Fired()) {
      scanEnded = false;
      break;
    }
    const std::string_view line = scanner.Bytes();
    if (line.empty()) continue;
    auto parsed = protocol::ParseMessage(line);
    if (!parsed) {
      rejectLine(line.size(), parsed.error());
      continue;
    }
    if (!enqueue(std::move(parsed->Message))) {
      scanEnded = false;
      break;
    }
  }
  if (scanEnded) endScan(scanner.Err());

  if (!opts_.AnswerAfterEndOfInput) {
    if (base::Error err = Close()) {
      withFields({"component", "transport", "operation", "connection.close", "stage", "close_writer",
                  "connection_id", id_, "error_kind", diag::ErrorKind(err), "err", diag::SafeError(err)})
          ->Warn("stdio connection close failed");
    }
  }
  incoming_.Close();
  inputDone_.Fire();
}

void StdioConnection::rejectLine(size_t inputBytes, const base::Error& err) {
  withFields({"component", "transport", "operation", "message.receive", "stage", "parse_jsonrpc",
              "connection_id", id_, "input_bytes", static_cast<int64_t>(inputBytes), "error_kind",
              diag::ErrorKind(err), "err", diag::SafeError(err)})
      ->Warn("stdio message rejected");
  if (base::Error sendErr = Send(protocol::NewMessageErrorResponse(err));
      sendErr && !base::Is(sendErr, ErrOutputClosed)) {
    withFields({"component", "transport", "operation", "message.send", "stage", "write_parse_error",
                "connection_id", id_, "error_kind", diag::ErrorKind(sendErr), "err",
                diag::SafeError(sendErr)})
        ->Error("stdio parse error response delivery failed");
  }
}

void StdioConnection::endScan(const base::Error& scanErr) {
  // After a close, whatever stopped the scan is the close's doing.
  if (stopReading_.Fired()) return;
  if (scanErr) {
    recordReadError(scanErr);
    withFields({"component", "transport", "operation", "connection.read", "stage", "scan", "connection_id",
                id_, "error_kind", readErrorKind(scanErr), "err", diag::SafeError(scanErr)})
        ->Warn("stdio connection read stopped");
    return;
  }
  withFields({"component", "transport", "operation", "connection.read", "stage", "eof", "connection_id", id_})
      ->Info("stdio peer disconnected");
}

bool StdioConnection::enqueue(protocol::JSONRPCMessage msg) {
  // This task is the queue's only sender and only closer, so room seen here is still there.
  if (incoming_.Len() < incoming_.Cap()) return incoming_.TrySend(std::move(msg));
  if (stopReading_.Fired()) return false;

  // A wait counts as slow once SlowEnqueueAfter has passed, counted then by the clock's timer
  // task, whether or not room comes later. The timer holds the connection only weakly.
  const base::Time started = clock().Now();
  base::Timer timer = clock().AfterFunc(opts_.SlowEnqueueAfter, [weak = weak_from_this(), started] {
    if (auto self = weak.lock()) self->recordSlowEnqueue(started);
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Subscription onDone = stopReading_.OnFire(cancel);
  const base::Error err = incoming_.Send(ctx, std::move(msg));
  timer.Stop();
  return !err;
}

void StdioConnection::recordSlowEnqueue(base::Time started) {
  const uint64_t count = pressure_.fetch_add(1) + 1;
  // Powers of two only, so a consumer that stays slow does not flood the log.
  if (!std::has_single_bit(count)) return;
  const int64_t blockedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock().Now() - started).count();
  withFields({"event", "transport.incoming_backpressure", "component", "transport", "operation",
              "message.receive", "stage", "backpressure", "connection_id", id_, "queue_capacity",
              static_cast<int64_t>(incoming_.Cap()), "blocked_ms", blockedMs, "slow_enqueue_count", count})
      ->Warn("transport incoming queue backpressure active");
}

// ---- StdioTransport ----

StdioTransport::StdioTransport(std::shared_ptr<base::Reader> reader, std::shared_ptr<WriteCloser> writer,
                               StdioOptions opts)
    : reader_(std::move(reader)), writer_(std::move(writer)), opts_(std::move(opts)) {}

StdioTransport::~StdioTransport() {
  (void)Shutdown(base::Context::Background());
  connDone_.Cancel();
  std::shared_ptr<StdioConnection> conn;
  {
    std::lock_guard l(mu_);
    conn = conn_;
  }
  // A connection left open for answers goes with its transport.
  if (conn) (void)conn->Close();
}

logs::LoggerPtr StdioTransport::withFields(const logs::KVs& kvs) const { return fieldLogger(opts_, kvs); }

base::Error StdioTransport::Start(const base::Context&) {
  std::lock_guard l(mu_);
  if (started_) return base::New("transport already started");
  if (shutdown_) return base::New("transport already shut down");
  started_ = true;
  auto conn = NewStdioConnection(std::string(StdioConnectionID), reader_, writer_, opts_);
  (void)acceptCh_.TrySend(conn);  // one slot, never used before
  connCreated_ = true;
  conn_ = conn;
  const base::Signal& ends = opts_.AnswerAfterEndOfInput ? conn->InputDone() : conn->Done();
  connDone_ = ends.OnFire([done = done_] { done.Fire(); });
  return {};
}

base::Error StdioTransport::Shutdown(const base::Context&) {
  std::shared_ptr<StdioConnection> conn;
  {
    std::lock_guard l(mu_);
    if (shutdown_) return {};
    shutdown_ = true;
    conn = conn_;
    acceptCh_.Close();
  }
  if (conn && opts_.AnswerAfterEndOfInput) {
    conn->CloseInput();
  } else if (conn) {
    if (base::Error err = conn->Close()) {
      withFields({"component", "transport", "operation", "transport.shutdown", "stage", "close_connection",
                  "connection_id", conn->ID(), "error_kind", internal::diagnosticlog::ErrorKind(err), "err",
                  internal::diagnosticlog::SafeError(err)})
          ->Warn("stdio shutdown close failed");
    }
  }
  done_.Fire();
  return {};
}

std::shared_ptr<StdioTransport> NewStdioTransport(StdioOptions opts) {
  return std::make_shared<StdioTransport>(std::make_shared<FdReader>(STDIN_FILENO, "/dev/stdin"),
                                          std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout"),
                                          std::move(opts));
}

}  // namespace quillo::transport
