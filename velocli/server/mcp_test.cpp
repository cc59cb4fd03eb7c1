#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/strings.h"
#include "testsupport/scoped_env.h"
#include "velocli/bridge/bridge.h"
#include "velocli/server/internal.h"

namespace velocli::server {
namespace {

// serveLines runs the protocol loop over two pipes, writes the lines and gives back the answers.
std::vector<std::string> serveLines(const std::vector<std::string>& lines) {
  testsupport::ScopedEnvSet env;
  env.Set("VELOCLI_PATH", "/bin/false");
  auto server = VeloCliServer::New();
  EXPECT_TRUE(server.has_value());
  if (!server) return {};
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const base::Context ctx;
  std::jthread serving([&] {
    internal::Serve(ctx, *server, in[0], out[1]);
    ::close(out[1]);
  });
  std::jthread writing([&] {
    for (const auto& l : lines) {
      std::string_view rest = l;
      while (!rest.empty()) {
        const ssize_t n = ::write(in[1], rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
    ::close(in[1]);
  });
  std::string answers;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answers.append(buf, static_cast<size_t>(n));
  writing.join();
  serving.join();
  ::close(in[0]);
  ::close(out[0]);
  std::vector<std::string> got;
  for (auto part : base::Split(answers, "\n")) {
    if (!part.empty()) got.emplace_back(part);
  }
  return got;
}

// padded is a ping of exactly size bytes (before its line feed), id before or after the params.
std::string padded(size_t size, std::string_view id, bool idFirst) {
  const std::string head = idFirst ? R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping","params":{"p":")"
                                   : R"({"jsonrpc":"2.0","method":"ping","params":{"p":")";
  const std::string tail = idFirst ? "\"}}" : R"("},"id":)" + std::string(id) + "}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(McpLines, ALineUpToTheBridgesCapIsServedALongerOneRefusedUnderItsIdAndTheSessionGoesOn) {
  constexpr size_t cap = bridge::MaxLineBytes;
  const std::string refusedText = R"(,"error":{"code":-32600,"message":"request line exceeds 33554432 bytes"}})";
  const auto got = serveLines({
      padded(cap, "1", true) + "\n",
      padded(cap + 1, "2", true) + "\n",
      padded(cap + 1, R"("a\"b")", false) + "\n",
      // An id inside the params is not the request's, and no id is answered as null.
      std::string(R"({"jsonrpc":"2.0","method":"x","params":{"id":7,"p":")") + std::string(cap, 'x') + "\"}}\n",
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
      "\n",
      // The last line may end with the input.
      padded(cap + 5, "4", false),
  });
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(got[1], R"({"jsonrpc":"2.0","id":2)" + refusedText);
  EXPECT_EQ(got[2], R"({"jsonrpc":"2.0","id":"a\"b")" + refusedText);
  EXPECT_EQ(got[3], R"({"jsonrpc":"2.0","id":null)" + refusedText);
  EXPECT_EQ(got[4], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(got[5], R"({"jsonrpc":"2.0","id":4)" + refusedText);
}

}  // namespace
}  // namespace velocli::server
