#include "quillo/core/connectors/maclocal/maclocal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace quillo::core::connectors::maclocal {
namespace {

constexpr char kUnsupported[] =
    "{\"version\":1,\"error\":{\"code\":\"unsupported_platform\",\"message\":\"mac local connectors are not "
    "available on this platform\"}}\n";

// Pipe is a pipe whose ends close with the object.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fd[0] >= 0) close(fd[0]);
    fd[0] = -1;
  }
  void CloseWrite() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// inputFile returns a read descriptor over content (a deleted temporary file).
int inputFile(const std::string& content) {
  char path[] = "/tmp/maclocal-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  unlink(path);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    EXPECT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

struct Served {
  int code;
  std::string out;
};

Served serve(const std::string& input) {
  int in = inputFile(input);
  Pipe out;
  int code = ServeAuthorization(base::Context::Background(), in, out.fd[1]);
  close(in);
  out.CloseWrite();
  return {code, out.ReadAll()};
}

TEST(ServeAuthorization, AnswersThatTheConnectorsAreUnavailable) {
  Served s = serve(R"({"version":1,"action":"authorize","scopes":["calendar"]})");
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.out, kUnsupported);
}

TEST(ServeAuthorization, RefusesBadRequestsWithOneAnswerLine) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"", "empty request"},
      {"  \n", "empty request"},
      {"[1,2]", "invalid request: request must be a JSON object"},
      {"{\"a\":", "invalid request: unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid request: invalid character '1' after object key"},
      {"{\"a\":\"" + std::string(MaxAuthorizationRequestBytes, 'x') + "\"}", "request exceeds 1 MiB"},
  };
  for (const auto& c : cases) {
    Served s = serve(c.input);
    EXPECT_EQ(s.code, 1);
    EXPECT_EQ(s.out,
              "{\"version\":1,\"error\":{\"code\":\"invalid_request\",\"message\":\"" + c.message + "\"}}\n")
        << c.input.substr(0, 40);
  }
}

TEST(ServeAuthorization, AcceptsARequestOfExactlyTheLimit) {
  std::string prefix = "{\"a\":\"";
  std::string request = prefix + std::string(MaxAuthorizationRequestBytes - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(request.size(), MaxAuthorizationRequestBytes);
  EXPECT_EQ(serve(request).out, kUnsupported);
}

TEST(ServeAuthorization, AnswersWithoutWaitingForTheEndOfInput) {
  Pipe in, out;
  ASSERT_EQ(write(in.fd[1], "{\"x\":1}\n", 8), 8);
  // The client's end stays open: the answer must come anyway.
  int code = ServeAuthorization(base::Context::Background(), in.fd[0], out.fd[1]);
  out.CloseWrite();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.ReadAll(), kUnsupported);
}

TEST(ServeAuthorization, StopsWhenTheContextEnds) {
  Pipe in, out;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([cancel = cancel] { cancel(); });
  int code = ServeAuthorization(ctx, in.fd[0], out.fd[1]);
  canceller.join();
  out.CloseWrite();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.ReadAll(), "");
}

}  // namespace
}  // namespace quillo::core::connectors::maclocal
