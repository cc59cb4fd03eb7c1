// The parser against a real local HTTP server that streams an event stream in small chunks and
// pauses between events until the reader has taken the previous one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rer-over/pkg/sse/sse.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::sse {
namespace {

// ChunkedBody is a minimal HTTP/1.1 client body: it sends a GET, skips the response head and reads
// the chunked body, handing out at most a few bytes per Read so that message framing sees every
// kind of split.
class ChunkedBody : public base::ReadCloser {
 public:
  static std::unique_ptr<ChunkedBody> Get(int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return nullptr;
    }
    auto body = std::unique_ptr<ChunkedBody>(new ChunkedBody(fd));
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return nullptr;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd, &c, 1, 0) != 1) return nullptr;
      head += c;
    }
    body->head_ = head;
    return body;
  }

  ~ChunkedBody() override { (void)Close(); }  // closing a socket cannot fail here

  const std::string& Head() const { return head_; }
  bool Closed() const { return fd_ < 0; }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    while (left_ == 0) {
      if (done_) return std::unexpected(base::ErrEOF);
      if (!sawFirstChunk_) {
        sawFirstChunk_ = true;
      } else if (!expect("\r\n")) {
        return std::unexpected(base::ErrUnexpectedEOF);
      }
      std::string line;
      if (!readLine(line)) return std::unexpected(base::ErrUnexpectedEOF);
      left_ = std::stoul(line, nullptr, 16);
      if (left_ == 0) done_ = true;
    }
    const size_t want = std::min({buf.size(), left_, size_t{5}});
    const ssize_t n = ::recv(fd_, buf.data(), want, 0);
    if (n <= 0) return std::unexpected(base::ErrUnexpectedEOF);
    left_ -= static_cast<size_t>(n);
    return static_cast<size_t>(n);
  }

  base::Error Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return {};
  }

 private:
  explicit ChunkedBody(int fd) : fd_(fd) {}

  bool readLine(std::string& line) {
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      if (c == '\n') return true;
      if (c != '\r') line += c;
    }
    return false;
  }
  bool expect(std::string_view s) {
    for (char want : s) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1 || c != want) return false;
    }
    return true;
  }

  int fd_;
  std::string head_;
  size_t left_ = 0;
  bool sawFirstChunk_ = false;
  bool done_ = false;
};

// Gate lets the server go on to the next event once the reader has taken the previous one.
class Gate {
 public:
  void Open(int n) {
    std::lock_guard lock(mu_);
    opened_ = std::max(opened_, n);
    cv_.notify_all();
  }
  bool WaitOpen(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return opened_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int opened_ = 0;
};

TEST(SSEHTTPTest, EventsArriveOneByOneFromAChunkedStream) {
  // Each event's bytes in small chunks, split inside fields and inside separators.
  const std::vector<std::vector<std::string>> events = {
      {"da", "ta: {\"delta\":", "\"Hel\"}\r", "\n\r", "\n"},
      {": keep-alive\n\n", "event: message\n", "id: 2\nda", "ta: {\"delta\":\"lo\"}", "\n", "\n"},
      {"data: {\"delta\":\"!\"}\r", "\r", "data: [DONE]"},
  };
  Gate gate;
  httplib::Server server;
  server.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream",
                                     [&, step = 0](size_t, httplib::DataSink& sink) mutable {
                                       if (step >= static_cast<int>(events.size())) {
                                         sink.done();
                                         return true;
                                       }
                                       // Pause until the reader has the events sent so far.
                                       if (!gate.WaitOpen(step)) return false;
                                       for (const auto& chunk : events[step]) {
                                         if (!sink.write(chunk.data(), chunk.size())) return false;
                                       }
                                       ++step;
                                       return true;
                                     });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  auto body = ChunkedBody::Get(port, "/stream");
  ASSERT_NE(body, nullptr);
  EXPECT_NE(body->Head().find("200 OK"), std::string::npos) << body->Head();
  EXPECT_NE(body->Head().find("text/event-stream"), std::string::npos) << body->Head();
  ChunkedBody* raw = body.get();

  base::Error finished;
  int taken = 0;
  auto reader = NewGenericReader<Event>(
      std::move(body), [](const Event& ev) -> base::Result<Event> { return ev; },
      [&](const base::Error& err) { finished = err; });
  const std::vector<Event> want = {
      {"", "", "{\"delta\":\"Hel\"}\n", ""},
      {"2", "message", "{\"delta\":\"lo\"}\n", ""},
      {"", "", "{\"delta\":\"!\"}\n", ""},
      {"", "", "[DONE]\n", ""},
  };
  for (const auto& w : want) {
    auto ev = reader->Read();
    ASSERT_OK(ev);
    EXPECT_TRUE(ev->Equal(w)) << ev->Data;
    gate.Open(++taken);
  }
  auto end = reader->Read();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), base::ErrEOF);
  EXPECT_OK(reader->Close());
  EXPECT_EQ(finished, base::ErrEOF);
  EXPECT_TRUE(raw->Closed());

  server.stop();
  serving.join();
}

}  // namespace
}  // namespace rer_over::pkg::sse
