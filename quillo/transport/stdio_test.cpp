#include "quillo/transport/stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "quillo/protocol/codec.h"
#include "quillo/transport/fd_stream.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace quillo::transport {
namespace {

namespace logs = rer_over::pkg::logs;
using namespace std::chrono_literals;
using protocol::JSONRPCMessage;
using protocol::MaxMessageBytes;


// The answers to refused lines, exactly as the client reads them.
constexpr std::string_view kSyntaxAnswer =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"服务异常","data":{"v7code":500433002,)"
    R"("result":"JsonSyntaxError","msg":"JsonSyntaxError（50004）","hint":"服务异常"}}})";
constexpr std::string_view kInvalidAnswer =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"请求参数异常，请稍后重试","data":)"
    R"({"v7code":400000007,"result":"InvalidArgument","msg":"InvalidArgument（40001）",)"
    R"("hint":"请求参数异常，请稍后重试"}}})";

constexpr std::string_view kTooLarge = "JSON-RPC message exceeds byte limit (limit 100000000 bytes)";

// ---- log capture ----

using FieldTexts = std::map<std::string, std::string>;

struct LogRecord {
  logs::EntryLevel level;
  std::string message;
  FieldTexts fields;
};

class LogSink {
 public:
  void Add(LogRecord r) {
    std::lock_guard l(mu_);
    records_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::vector<LogRecord> Records() const {
    std::lock_guard l(mu_);
    return records_;
  }
  std::vector<LogRecord> WithMessage(std::string_view message) const {
    std::vector<LogRecord> out;
    for (auto& r : Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& r : Records()) out.push_back(r.message);
    return out;
  }
  bool WaitFor(std::string_view message) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, testsupport::kWaitBound, [&] {
      return std::any_of(records_.begin(), records_.end(),
                         [&](const LogRecord& r) { return r.message == message; });
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogRecord> records_;
};

// RecordingLogger keeps every record with its fields rendered as text.
class RecordingLogger : public logs::Logger {
 public:
  RecordingLogger(std::shared_ptr<LogSink> sink, FieldTexts fields = {})
      : sink_(std::move(sink)), fields_(std::move(fields)) {}

  bool Enabled(logs::EntryLevel) const override { return true; }
  void Print(logs::EntryLevel level, std::span<const logs::Value> values,
             const std::source_location&) override {
    std::string message;
    for (const auto& v : values) message += v.Text();
    sink_->Add({level, std::move(message), fields_});
  }
  void Printf(logs::EntryLevel level, std::string_view format, std::span<const logs::Value> values,
              const std::source_location&) override {
    std::vector<base::FmtArg> args;
    for (const auto& v : values) args.push_back(v.Arg());
    sink_->Add({level, base::SprintfArgs(format, args), fields_});
  }
  logs::LoggerPtr WithContext(const base::Context&) override { return shared_from_this(); }
  logs::LoggerPtr WithFields(const logs::KVs& kvs) override {
    FieldTexts fields = fields_;
    logs::ForEachPair(kvs, [&](const std::string& k, const logs::Value& v) { fields[k] = v.Text(); });
    return std::make_shared<RecordingLogger>(sink_, std::move(fields));
  }
  logs::LoggerPtr WithDetails(const logs::KVs& kvs) override { return WithFields(kvs); }
  logs::LoggerPtr WithError(const base::Error& err) override { return WithFields({"err", err.Text()}); }
  void SetLevel(std::string_view) override {}
  logs::Level GetLevel() const override { return logs::Level(logs::DebugLevel); }

 private:
  std::shared_ptr<LogSink> sink_;
  FieldTexts fields_;
};

// ---- streams ----

template <class T>
base::Result<T> RecvBounded(const base::Chan<T>& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
  auto got = ch.Recv(ctx);
  cancel();
  return got;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd r, w;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r = Fd(p[0]);
    w = Fd(p[1]);
  }
};

// MemoryWriter keeps what is written; a set error makes Write or Close fail.
class MemoryWriter : public WriteCloser {
 public:
  base::Error Write(std::string_view data) override {
    std::lock_guard l(mu_);
    if (writeErr_) return writeErr_;
    writes_.emplace_back(data);
    return {};
  }
  base::Error Close() override {
    std::lock_guard l(mu_);
    ++closes_;
    return closeErr_;
  }
  void FailWrites(base::Error err) { writeErr_ = std::move(err); }
  void FailClose(base::Error err) { closeErr_ = std::move(err); }
  std::vector<std::string> Writes() const {
    std::lock_guard l(mu_);
    return writes_;
  }
  int Closes() const {
    std::lock_guard l(mu_);
    return closes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  int closes_ = 0;
  base::Error writeErr_, closeErr_;
};

// SizeWriter keeps only the size and the last bytes of each write, for messages of 100 MB.
class SizeWriter : public WriteCloser {
 public:
  struct Seen {
    size_t size;
    std::string tail;
  };
  base::Error Write(std::string_view data) override {
    std::lock_guard l(mu_);
    seen_.push_back({data.size(), std::string(data.substr(data.size() - std::min<size_t>(data.size(), 16)))});
    return {};
  }
  base::Error Close() override { return {}; }
  std::vector<Seen> Writes() const {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// GeneratedReader yields head, fill bytes of 'a' and tail without holding the filler, then ends,
// or fails with err when one is given.
class GeneratedReader : public base::Reader {
 public:
  GeneratedReader(std::string head, size_t fill, std::string tail, base::Error err = {})
      : head_(std::move(head)), fill_(fill), tail_(std::move(tail)), err_(std::move(err)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (pos_ < head_.size()) return copy(buf, head_, pos_);
    if (pos_ < head_.size() + fill_) {
      const size_t n = std::min(buf.size(), head_.size() + fill_ - pos_);
      std::memset(buf.data(), 'a', n);
      pos_ += n;
      return n;
    }
    const size_t at = pos_ - head_.size() - fill_;
    if (at < tail_.size()) return copy(buf, tail_, at);
    if (err_) return std::unexpected(err_);
    return std::unexpected(base::ErrEOF);
  }

 private:
  size_t copy(std::span<char> buf, const std::string& s, size_t at) {
    const size_t n = std::min(buf.size(), s.size() - at);
    std::memcpy(buf.data(), s.data() + at, n);
    pos_ += n;
    return n;
  }
  std::string head_;
  size_t fill_;
  std::string tail_;
  base::Error err_;
  size_t pos_ = 0;
};

std::string Notification(int i) {
  return base::Sprintf(R"({"jsonrpc":"2.0","method":"note","params":{"i":%d}})", i);
}

std::string Encode(const JSONRPCMessage& m) {
  auto s = protocol::Marshal(m);
  EXPECT_OK(s);
  return s.value_or("");
}

FieldTexts Fields(std::initializer_list<std::pair<const std::string, std::string>> kvs) {
  return FieldTexts(kvs);
}

// ---- the transport over pipes ----

// The test sits on the far side of two pipes: it writes the server's input and reads its output.
class StdioPipes : public ::testing::Test {
 protected:
  void SetUp() override { opts_.Logger = std::make_shared<RecordingLogger>(sink_); }

  void TearDown() override {
    if (transport_) (void)transport_->Shutdown(base::Context::Background());
    if (conn_) {
      // Drain until the reader task has let go of the input, so the pipes can be closed.
      while (RecvBounded(conn_->Receive()).has_value()) {
      }
    }
    conn_.reset();
    transport_.reset();
  }

  void MakeTransport() {
    transport_ = std::make_shared<StdioTransport>(std::make_shared<FdReader>(in_.r.get(), "in"),
                                                  std::make_shared<FdWriter>(out_.w.release(), "out"), opts_);
  }

  void Start() {
    MakeTransport();
    ASSERT_OK(transport_->Start(base::Context::Background()));
    auto c = RecvBounded(transport_->Accept());
    ASSERT_OK(c);
    conn_ = std::dynamic_pointer_cast<StdioConnection>(*c);
    ASSERT_TRUE(conn_);
  }

  void Input(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(in_.w.get(), s.data(), s.size());
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void EndInput() { in_.w.reset(); }

  // OutputLine reads the next line the server wrote, without its "\n"; "<none>" when none comes.
  std::string OutputLine() {
    for (;;) {
      if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      if (!readOutput()) return "<none>";
    }
  }
  // OutputToEnd reads until the server closes its output.
  std::string OutputToEnd() {
    while (readOutput()) {
    }
    return std::exchange(out_buf_, "");
  }

  base::Result<JSONRPCMessage> Next() { return RecvBounded(conn_->Receive()); }

  std::shared_ptr<LogSink> sink_ = std::make_shared<LogSink>();
  StdioOptions opts_;
  Pipe in_, out_;
  std::shared_ptr<StdioTransport> transport_;
  std::shared_ptr<StdioConnection> conn_;

 private:
  bool readOutput() {
    pollfd p{out_.r.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kWaitBound).count())) != 1) {
      ADD_FAILURE() << "no output within the bound";
      return false;
    }
    char buf[4096];
    const ssize_t n = ::read(out_.r.get(), buf, sizeof buf);
    if (n <= 0) return false;
    out_buf_.append(buf, static_cast<size_t>(n));
    return true;
  }
  std::string out_buf_;
};

TEST_F(StdioPipes, BlankLineGetsNoAnswerAndALineOfSpacesGetsTheSyntaxAnswer) {
  Start();
  Input("\n\r\n   \n");
  EndInput();
  EXPECT_EQ(OutputToEnd(), std::string(kSyntaxAnswer) + "\n");

  auto rejected = sink_->WithMessage("stdio message rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].level, logs::EntryLevel::Warn);
  EXPECT_EQ(rejected[0].fields, Fields({{"component", "transport"},
                                        {"operation", "message.receive"},
                                        {"stage", "parse_jsonrpc"},
                                        {"connection_id", "stdio-default"},
                                        {"input_bytes", "3"},
                                        {"error_kind", "internal"},
                                        {"err", "invalid JSON"}}));
}

TEST_F(StdioPipes, EachRefusedLineIsAnsweredWithItsCodeAndLoggedWithItsReason) {
  const std::string methodNotText = R"({"jsonrpc":"2.0","id":1,"method":5})";
  struct Case {
    std::string line;
    std::string_view answer;
    std::string reason;
  } cases[] = {
      {"{", kSyntaxAnswer, "invalid JSON"},
      {R"({"jsonrpc":"2.0","method":"x"} trailing)", kSyntaxAnswer, "invalid JSON"},
      {"[1,2]", kInvalidAnswer, "JSON-RPC message must be an object"},
      {R"("initialize")", kInvalidAnswer, "JSON-RPC message must be an object"},
      {R"({"jsonrpc":"1.0","id":1,"method":"initialize"})", kInvalidAnswer,
       R"(invalid jsonrpc version: "1.0")"},
      {R"({"id":1,"method":"initialize"})", kInvalidAnswer, R"(invalid jsonrpc version: "")"},
      {R"({"jsonrpc":"2.0","id":true,"method":"initialize"})", kInvalidAnswer, "invalid JSON-RPC id"},
      {R"({"jsonrpc":"2.0","id":[7],"method":"initialize"})", kInvalidAnswer, "invalid JSON-RPC id"},
      {R"({"jsonrpc":"2.0","id":null,"method":"initialized"})", kInvalidAnswer,
       "invalid JSON-RPC message shape"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","result":{}})", kInvalidAnswer,
       "invalid JSON-RPC message shape"},
      {R"({"jsonrpc":"2.0","id":7,"error":null})", kInvalidAnswer, "invalid JSON-RPC message shape"},
      {R"({"jsonrpc":"2.0","id":7,"result":1,"error":{"code":1,"message":"x"}})", kInvalidAnswer,
       "invalid JSON-RPC message shape"},
      {R"({"jsonrpc":"2.0"})", kInvalidAnswer, "invalid JSON-RPC message shape"},
      // The decoder's own explanation is passed through as it is.
      {methodNotText, kInvalidAnswer, protocol::ParseMessage(methodNotText).error().Text()},
  };
  Start();
  for (const auto& c : cases) Input(c.line + "\n");
  Input(R"({"jsonrpc":"2.0","id":"after","method":"ping"})"
        "\n");

  for (const auto& c : cases) EXPECT_EQ(OutputLine(), c.answer) << c.line;
  auto next = Next();
  ASSERT_OK(next);
  EXPECT_EQ(next->ID, R"("after")");

  auto rejected = sink_->WithMessage("stdio message rejected");
  ASSERT_EQ(rejected.size(), std::size(cases));
  for (size_t i = 0; i < rejected.size(); ++i) {
    EXPECT_EQ(rejected[i].fields["err"], cases[i].reason) << cases[i].line;
    EXPECT_EQ(rejected[i].fields["input_bytes"], std::to_string(cases[i].line.size())) << cases[i].line;
  }
}

TEST_F(StdioPipes, ThreeBadLinesInARowGetThreeAnswersAndTheConnectionStaysOpen) {
  Start();
  Input("{\n[]\n{\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(OutputLine(), kSyntaxAnswer);
  EXPECT_EQ(OutputLine(), kInvalidAnswer);
  EXPECT_EQ(OutputLine(), kInvalidAnswer);
  EXPECT_FALSE(conn_->IsClosed());
  EXPECT_FALSE(transport_->Done().Fired());

  Input(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
        "\n");
  auto m = Next();
  ASSERT_OK(m);
  EXPECT_EQ(m->Method, "ping");
  auto reply = protocol::NewResponseRaw(m->ID, "{}");
  ASSERT_OK(reply);
  EXPECT_OK(conn_->Send(*reply));
  EXPECT_EQ(OutputLine(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

TEST_F(StdioPipes, IdentifiersAreEchoedAsWritten) {
  const std::string_view ids[] = {"1.50", "-0", "12345678901234567890123", "1e400", R"("7")", R"("a\u0062")"};
  Start();
  for (auto id : ids)
    Input(base::Sprintf(R"({"jsonrpc":"2.0","id":%s,"method":"ping"})"
                        "\n",
                        id));
  for (auto id : ids) {
    auto m = Next();
    ASSERT_OK(m);
    EXPECT_EQ(m->ID, id);
    auto reply = protocol::NewResponseRaw(m->ID, R"({"ok":true})");
    ASSERT_OK(reply);
    EXPECT_OK(conn_->Send(*reply));
    EXPECT_EQ(OutputLine(), base::Sprintf(R"({"jsonrpc":"2.0","id":%s,"result":{"ok":true}})", id));
  }
}

TEST_F(StdioPipes, EndOfInputLeavesQueuedMessagesReadableThenClosesTheQueue) {
  Start();
  std::string input;
  for (int i = 0; i < 10; ++i) input += Notification(i) + "\n";
  // The last line has no terminator and still counts.
  input.pop_back();
  Input(input);
  EndInput();

  ASSERT_TRUE(transport_->Done().WaitFor(testsupport::kWaitBound));
  EXPECT_TRUE(conn_->IsClosed());
  for (int i = 0; i < 10; ++i) {
    auto m = Next();
    ASSERT_OK(m) << i;
    EXPECT_EQ(Encode(*m), Notification(i));
  }
  auto end = Next();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), base::ErrChanClosed);
  EXPECT_OK(conn_->Err());
  EXPECT_EQ(OutputToEnd(), "");  // the output was closed with the connection

  EXPECT_EQ(sink_->Messages(), std::vector<std::string>{"stdio peer disconnected"});
  auto records = sink_->Records();
  EXPECT_EQ(records[0].level, logs::EntryLevel::Info);
  EXPECT_EQ(records[0].fields, Fields({{"component", "transport"},
                                       {"operation", "connection.read"},
                                       {"stage", "eof"},
                                       {"connection_id", "stdio-default"}}));
}

TEST_F(StdioPipes, ASlowConsumerBlocksTheReaderAndWarningsThinOutToPowersOfTwo) {
  base::FakeClock clock;
  opts_.Clock = &clock;
  Start();
  constexpr int kSlow = 9;
  std::string input;
  for (int i = 0; i < static_cast<int>(IncomingQueueCapacity) + kSlow; ++i) input += Notification(i) + "\n";
  Input(input);

  // The 257th message finds the queue full: the reader arms its timer and waits.
  ASSERT_TRUE(clock.BlockUntilWaiters(1, testsupport::kWaitBound));
  EXPECT_EQ(conn_->Receive().Len(), IncomingQueueCapacity);
  EXPECT_EQ(conn_->SlowEnqueueCount(), 0u);

  for (int slow = 1; slow <= kSlow; ++slow) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1, testsupport::kWaitBound)) << slow;
    clock.Advance(500ms);
    // The wait is counted when its time has passed, by the timer.
    ASSERT_EQ(conn_->SlowEnqueueCount(), static_cast<uint64_t>(slow)) << slow;
    // Making room lets the waiting message in; the next one finds the queue full again.
    auto m = Next();
    ASSERT_OK(m);
    EXPECT_EQ(Encode(*m), Notification(slow - 1));
  }
  for (int i = kSlow; i < static_cast<int>(IncomingQueueCapacity) + kSlow; ++i) {
    auto m = Next();
    ASSERT_OK(m);
    ASSERT_EQ(Encode(*m), Notification(i));
  }

  std::vector<FieldTexts> warned;
  for (auto& r : sink_->WithMessage("transport incoming queue backpressure active")) {
    EXPECT_EQ(r.level, logs::EntryLevel::Warn);
    warned.push_back(r.fields);
  }
  auto warning = [](const char* count) {
    return Fields({{"event", "transport.incoming_backpressure"},
                   {"component", "transport"},
                   {"operation", "message.receive"},
                   {"stage", "backpressure"},
                   {"connection_id", "stdio-default"},
                   {"queue_capacity", "256"},
                   {"blocked_ms", "500"},
                   {"slow_enqueue_count", count}});
  };
  EXPECT_EQ(warned, (std::vector<FieldTexts>{warning("1"), warning("2"), warning("4"), warning("8")}));
}

TEST_F(StdioPipes, ClosingWhileTheReaderWaitsOnAFullQueueDropsThePendingMessage) {
  base::FakeClock clock;
  opts_.Clock = &clock;
  Start();
  std::string input;
  for (int i = 0; i < static_cast<int>(IncomingQueueCapacity) + 2; ++i) input += Notification(i) + "\n";
  Input(input);
  ASSERT_TRUE(clock.BlockUntilWaiters(1, testsupport::kWaitBound));

  EXPECT_OK(conn_->Close());
  ASSERT_TRUE(transport_->Done().WaitFor(testsupport::kWaitBound));
  // The reader has given up once it closes the queue; only then is there room again.
  ASSERT_TRUE(conn_->InputDone().WaitFor(testsupport::kWaitBound));
  ASSERT_TRUE(conn_->Receive().Closed());
  for (size_t i = 0; i < IncomingQueueCapacity; ++i) ASSERT_TRUE(Next().has_value()) << i;
  auto end = Next();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), base::ErrChanClosed);
  EXPECT_OK(conn_->Err());
  EXPECT_EQ(conn_->SlowEnqueueCount(), 0u);
  EXPECT_EQ(clock.Waiters(), 0u);  // the timer was stopped on the way out
  EXPECT_TRUE(sink_->Records().empty());
}

TEST_F(StdioPipes, ConcurrentSendsWriteWholeLines) {
  Start();
  constexpr int kTasks = 4, kEach = 100;
  std::set<std::string> want;
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kEach; ++i) want.insert(Notification(t * kEach + i));
  }
  std::vector<std::jthread> senders;
  for (int t = 0; t < kTasks; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto m = protocol::ParseMessage(Notification(t * kEach + i));
        EXPECT_OK(conn_->Send(m->Message));
      }
    });
  }
  std::set<std::string> got;
  for (int i = 0; i < kTasks * kEach; ++i) got.insert(OutputLine());
  senders.clear();
  EXPECT_EQ(got, want);
}

// ---- lifecycle ----

TEST_F(StdioPipes, StartTwiceFails) {
  Start();
  EXPECT_EQ(transport_->Start(base::Context::Background()).Text(), "transport already started");
  EXPECT_FALSE(conn_->IsClosed());
}

TEST_F(StdioPipes, ShutdownBeforeStartRefusesALaterStart) {
  MakeTransport();
  EXPECT_OK(transport_->Shutdown(base::Context::Background()));
  EXPECT_TRUE(transport_->Done().Fired());
  EXPECT_EQ(transport_->Start(base::Context::Background()).Text(), "transport already shut down");
  auto accepted = RecvBounded(transport_->Accept());
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error(), base::ErrChanClosed);
}

TEST_F(StdioPipes, ShutdownEndsAReadThatWaitsForInput) {
  Start();
  EXPECT_OK(transport_->Shutdown(base::Context::Background()));
  EXPECT_TRUE(transport_->Done().Fired());
  EXPECT_TRUE(conn_->IsClosed());
  // The input stays open and silent; only the shutdown can end the reader.
  auto end = Next();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), base::ErrChanClosed);
  EXPECT_OK(conn_->Err());
  EXPECT_EQ(OutputToEnd(), "");

  JSONRPCMessage m;
  m.JSONRPC = "2.0";
  m.Method = "late";
  EXPECT_EQ(conn_->Send(m).Text(), "connection stdio-default is closed");
  EXPECT_OK(transport_->Shutdown(base::Context::Background()));
  EXPECT_OK(conn_->Close());
  // A close is the server's doing: nothing is logged for it.
  EXPECT_TRUE(sink_->Records().empty());
  auto accepted = RecvBounded(transport_->Accept());
  ASSERT_FALSE(accepted.has_value());
}

// With AnswerAfterEndOfInput the end of input, and the shutdown, end only the reading: what was
// read can still be answered, and the output closes with the connection.
TEST_F(StdioPipes, AnswerAfterEndOfInputKeepsTheOutputUntilTheConnectionCloses) {
  for (bool endOfInput : {true, false}) {
    SCOPED_TRACE(endOfInput ? "end of input" : "shutdown");
    in_ = Pipe();
    out_ = Pipe();
    opts_.AnswerAfterEndOfInput = true;
    Start();
    Input(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
          "\n");
    auto m = Next();
    ASSERT_OK(m);
    if (endOfInput) {
      EndInput();
    } else {
      EXPECT_OK(transport_->Shutdown(base::Context::Background()));
    }
    ASSERT_TRUE(transport_->Done().WaitFor(testsupport::kWaitBound));
    ASSERT_TRUE(conn_->InputDone().WaitFor(testsupport::kWaitBound));
    auto end = Next();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), base::ErrChanClosed);
    EXPECT_FALSE(conn_->IsClosed());
    EXPECT_TRUE(conn_->AnswersAfterInputEnds());

    auto reply = protocol::NewResponseRaw(m->ID, R"({"ok":true})");
    ASSERT_OK(reply);
    EXPECT_OK(conn_->Send(*reply));
    EXPECT_EQ(OutputLine(), R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
    EXPECT_OK(conn_->Close());
    EXPECT_EQ(OutputToEnd(), "");
    (void)transport_->Shutdown(base::Context::Background());
    conn_.reset();
    transport_.reset();
  }
}

// ---- connections over other readers and writers ----

class StdioConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<StdioConnection> Connect(std::shared_ptr<base::Reader> reader,
                                           std::shared_ptr<WriteCloser> writer) {
    StdioOptions opts;
    opts.Logger = std::make_shared<RecordingLogger>(sink_);
    return NewStdioConnection("c1", std::move(reader), std::move(writer), opts);
  }
  std::shared_ptr<LogSink> sink_ = std::make_shared<LogSink>();
};

const std::string kBigHead = R"({"jsonrpc":"2.0","method":"big","params":")";
const std::string kBigTail = R"("})";

TEST_F(StdioConnectionTest, ALineOfExactlyMaxMessageBytesIsAccepted) {
  const size_t fill = MaxMessageBytes - kBigHead.size() - kBigTail.size();
  auto writer = std::make_shared<MemoryWriter>();
  auto conn = Connect(std::make_shared<GeneratedReader>(kBigHead, fill, kBigTail + "\n"), writer);

  auto m = RecvBounded(conn->Receive());
  ASSERT_OK(m);
  EXPECT_EQ(m->Method, "big");
  EXPECT_EQ(m->Params.size(), fill + 2);
  EXPECT_EQ(m->Params.front(), '"');
  EXPECT_EQ(m->Params.back(), '"');
  m = {};
  EXPECT_FALSE(RecvBounded(conn->Receive()).has_value());
  EXPECT_OK(conn->Err());
  EXPECT_EQ(sink_->Messages(), std::vector<std::string>{"stdio peer disconnected"});
}

TEST_F(StdioConnectionTest, ALineOneByteOverTheLimitEndsReading) {
  const size_t fill = MaxMessageBytes - kBigHead.size() - kBigTail.size() + 1;
  auto writer = std::make_shared<MemoryWriter>();
  // A valid message follows the long line; it is never read.
  auto conn = Connect(
      std::make_shared<GeneratedReader>(kBigHead, fill, kBigTail + "\n" + Notification(1) + "\n"), writer);

  auto end = RecvBounded(conn->Receive());
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), base::ErrChanClosed);
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_TRUE(base::Is(conn->Err(), protocol::ErrMessageTooLarge));
  EXPECT_EQ(conn->Err().Text(), kTooLarge);
  EXPECT_TRUE(writer->Writes().empty());
  EXPECT_EQ(writer->Closes(), 1);

  auto stopped = sink_->Records();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, logs::EntryLevel::Warn);
  EXPECT_EQ(stopped[0].message, "stdio connection read stopped");
  EXPECT_EQ(stopped[0].fields, Fields({{"component", "transport"},
                                       {"operation", "connection.read"},
                                       {"stage", "scan"},
                                       {"connection_id", "c1"},
                                       {"error_kind", "message_too_large"},
                                       {"err", std::string(kTooLarge)}}));
}

TEST_F(StdioConnectionTest, AReadErrorEndsReadingAfterTheMessagesBeforeIt) {
  const base::Error failure = base::PathErr("read", "in", EIO);
  auto conn = Connect(std::make_shared<GeneratedReader>(Notification(1) + "\n", 0, "", failure),
                      std::make_shared<MemoryWriter>());
  auto m = RecvBounded(conn->Receive());
  ASSERT_OK(m);
  EXPECT_EQ(Encode(*m), Notification(1));
  EXPECT_FALSE(RecvBounded(conn->Receive()).has_value());
  EXPECT_EQ(conn->Err(), failure);

  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "stdio connection read stopped");
  EXPECT_EQ(records[0].fields["error_kind"], "io");
  EXPECT_EQ(records[0].fields["err"], "read in: input/output error");
}

TEST_F(StdioConnectionTest, AnOutgoingMessageOverTheLimitIsRefusedAndTheConnectionStaysUsable) {
  Pipe input;  // stays open: the connection lives until it is closed
  auto writer = std::make_shared<SizeWriter>();
  auto conn = Connect(std::make_shared<FdReader>(input.r.get(), "in"), writer);

  JSONRPCMessage m;
  m.JSONRPC = "2.0";
  m.Method = "big";
  m.Params = R"("")";
  const size_t envelope = Encode(m).size();
  m.Params.assign(MaxMessageBytes + 1 - envelope + 2, 'a');
  m.Params.front() = m.Params.back() = '"';

  base::Error err = conn->Send(m);
  EXPECT_TRUE(base::Is(err, protocol::ErrMessageTooLarge));
  EXPECT_EQ(err.Text(), kTooLarge);
  EXPECT_TRUE(writer->Writes().empty());
  EXPECT_FALSE(conn->IsClosed());

  m.Params.erase(1, 1);  // exactly at the limit
  EXPECT_OK(conn->Send(m));
  m = {};
  m.JSONRPC = "2.0";
  m.Method = "small";
  EXPECT_OK(conn->Send(m));
  auto writes = writer->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size, static_cast<size_t>(MaxMessageBytes) + 1);
  EXPECT_EQ(writes[0].tail, "aaaaaaaaaaaaa\"}\n");
  EXPECT_EQ(writes[1].size, std::string_view(R"({"jsonrpc":"2.0","method":"small"})"
                                             "\n")
                                .size());

  EXPECT_OK(conn->Close());
  EXPECT_FALSE(RecvBounded(conn->Receive()).has_value());
}

TEST_F(StdioConnectionTest, OutputFailuresAreLoggedAndReadingGoesOn) {
  auto writer = std::make_shared<MemoryWriter>();
  writer->FailWrites(base::PathErr("write", "out", EIO));
  writer->FailClose(base::PathErr("close", "out", EIO));
  auto conn = Connect(std::make_shared<base::StringReader>("{\n" + Notification(2) + "\n"), writer);

  auto m = RecvBounded(conn->Receive());
  ASSERT_OK(m);
  EXPECT_EQ(Encode(*m), Notification(2));
  EXPECT_FALSE(RecvBounded(conn->Receive()).has_value());

  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message, "stdio message rejected");
  EXPECT_EQ(records[1].level, logs::EntryLevel::Error);
  EXPECT_EQ(records[1].message, "stdio parse error response delivery failed");
  EXPECT_EQ(records[1].fields, Fields({{"component", "transport"},
                                       {"operation", "message.send"},
                                       {"stage", "write_parse_error"},
                                       {"connection_id", "c1"},
                                       {"error_kind", "io"},
                                       {"err", "write out: input/output error"}}));
  EXPECT_EQ(records[2].message, "stdio peer disconnected");
  EXPECT_EQ(records[3].level, logs::EntryLevel::Warn);
  EXPECT_EQ(records[3].message, "stdio connection close failed");
  EXPECT_EQ(records[3].fields, Fields({{"component", "transport"},
                                       {"operation", "connection.close"},
                                       {"stage", "close_writer"},
                                       {"connection_id", "c1"},
                                       {"error_kind", "io"},
                                       {"err", "close out: input/output error"}}));
}

// A peer that closed its end of the output is gone as much as one that ended the input: the first
// write that finds it so stops the reading (the input is still open) and says so once; every later
// send fails at once, writing nothing.
TEST_F(StdioConnectionTest, APeerThatClosedTheOutputEndsTheReading) {
  for (bool answerAfterEnd : {false, true}) {
    SCOPED_TRACE(answerAfterEnd ? "answers after the end of input" : "closes at the end of input");
    sink_ = std::make_shared<LogSink>();
    Pipe input;  // stays open and silent
    auto writer = std::make_shared<MemoryWriter>();
    writer->FailWrites(base::PathErr("write", "/dev/stdout", EPIPE));
    StdioOptions opts;
    opts.Logger = std::make_shared<RecordingLogger>(sink_);
    opts.AnswerAfterEndOfInput = answerAfterEnd;
    auto conn = NewStdioConnection("c1", std::make_shared<FdReader>(input.r.get(), "in"), writer, opts);

    JSONRPCMessage m;
    m.JSONRPC = "2.0";
    m.Method = "note";
    base::Error first = conn->Send(m);
    EXPECT_TRUE(base::Is(first, ErrOutputClosed)) << first.Text();
    EXPECT_EQ(first.Text(), "connection c1: peer closed the output: write /dev/stdout: broken pipe");
    ASSERT_TRUE(conn->InputDone().WaitFor(testsupport::kWaitBound));
    EXPECT_FALSE(RecvBounded(conn->Receive()).has_value());
    EXPECT_OK(conn->Err());
    EXPECT_EQ(conn->IsClosed(), !answerAfterEnd);
    for (int i = 0; i < 3; ++i) {
      base::Error later = conn->Send(m);
      EXPECT_TRUE(base::Is(later, ErrOutputClosed)) << later.Text();
    }
    auto records = sink_->Records();
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records[0].level, logs::EntryLevel::Info);
    EXPECT_EQ(records[0].message, "stdio peer closed output");
    EXPECT_EQ(records[0].fields, Fields({{"component", "transport"},
                                         {"operation", "connection.write"},
                                         {"stage", "epipe"},
                                         {"connection_id", "c1"}}));
    // The reading that the closure stopped logs nothing of its own.
    EXPECT_EQ(sink_->Messages(), std::vector<std::string>{"stdio peer closed output"});
    EXPECT_OK(conn->Close());
  }
}

TEST(StdioTransport, ACloseFailureAtShutdownIsLoggedNotReturned) {
  auto sink = std::make_shared<LogSink>();
  StdioOptions opts;
  opts.Logger = std::make_shared<RecordingLogger>(sink);
  Pipe input;
  auto writer = std::make_shared<MemoryWriter>();
  writer->FailClose(base::PathErr("close", "out", EIO));
  auto transport =
      std::make_shared<StdioTransport>(std::make_shared<FdReader>(input.r.get(), "in"), writer, opts);
  ASSERT_OK(transport->Start(base::Context::Background()));
  auto conn = RecvBounded(transport->Accept());
  ASSERT_OK(conn);

  EXPECT_OK(transport->Shutdown(base::Context::Background()));
  EXPECT_TRUE(transport->Done().Fired());
  EXPECT_FALSE(RecvBounded((*conn)->Receive()).has_value());
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logs::EntryLevel::Warn);
  EXPECT_EQ(records[0].message, "stdio shutdown close failed");
  EXPECT_EQ(records[0].fields, Fields({{"component", "transport"},
                                       {"operation", "transport.shutdown"},
                                       {"stage", "close_connection"},
                                       {"connection_id", "stdio-default"},
                                       {"error_kind", "io"},
                                       {"err", "close out: input/output error"}}));
}

}  // namespace
}  // namespace quillo::transport
