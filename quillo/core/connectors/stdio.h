// The stdio connector: a user's MCP server started from a command line as a child of the server,
// in a process group of its own, speaking MCP on its standard input and output. Only output lines
// that are JSON-RPC messages reach the client; the last 64 KiB of its standard error are kept for
// error reports. Closing kills the whole group.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adk/sandbox/pty/streams.h"
#include "base/io.h"
#include "base/signal.h"
#include "quillo/core/connectors/mcp_connector.h"

namespace adk::sandbox::pty {
class SpawnedProcess;
}

namespace quillo::core::connectors {

// StdioHandshakeTimeout bounds the start of a child and its MCP handshake.
inline constexpr std::chrono::seconds StdioHandshakeTimeout{300};

namespace internal {

// RingBuffer keeps the last Size bytes written to it.
class RingBuffer final : public base::Writer {
 public:
  static constexpr size_t Size = 65536;
  RingBuffer();
  base::Error Write(std::string_view data) override;
  // String is the held bytes in the order they were written.
  std::string String() const;
  // Total is the number of bytes ever written; WaitTotal waits (up to bound) until it reaches n.
  uint64_t Total() const;
  bool WaitTotal(uint64_t n, std::chrono::milliseconds bound) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable grew_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t total_ = 0;
};

// IsValidJSONRPC reports whether a line of a child's output is a JSON-RPC message: an object with
// "jsonrpc", or "id" with "result" or "error", or "method".
bool IsValidJSONRPC(std::string_view line);

// StdioProxyReader passes on the lines of r that IsValidJSONRPC accepts and drops the others with
// a warning. A line longer than MaxMCPMessageBytes ends the stream with an error naming the limit.
// Given ready (r as the process loop reads it), it is read by the loop too: ReadReady hands out
// what whole lines have come, without waiting.
class StdioProxyReader final : public base::Reader, public adk::sandbox::pty::ReadyReader {
 public:
  StdioProxyReader(std::unique_ptr<base::Reader> r, std::shared_ptr<Logger> logger,
                   adk::sandbox::pty::ReadyReader* ready = nullptr);
  base::Result<size_t> Read(std::span<char> out) override { return read(out, true); }
  // Fd and ReadReady serve only a reader made with ready.
  int Fd() override { return ready_ ? ready_->Fd() : -1; }
  base::Result<size_t> ReadReady(std::span<char> out) override { return read(out, false); }

 private:
  base::Result<size_t> read(std::span<char> out, bool wait);
  // readLine reads up to and including the next line feed into line_: true with a line (the last
  // one may lack its line feed), false at the end of r (err set) or, when it does not wait, with
  // no whole line there yet (err not set).
  bool readLine(base::Error& err, bool wait);

  std::unique_ptr<base::Reader> r_;
  std::shared_ptr<Logger> logger_;
  adk::sandbox::pty::ReadyReader* ready_;
  std::vector<char> in_;  // read from r_, not yet taken: [inPos_, inEnd_)
  size_t inPos_ = 0, inEnd_ = 0;
  base::Error inErr_;
  std::string line_;  // the line being read
  std::string buf_;   // the accepted line not yet handed out: from bufPos_
  size_t bufPos_ = 0;
};

}  // namespace internal

// KillProcessTree sends SIGKILL to the process group pid leads: "invalid pid %d" for 0 or less.
base::Error KillProcessTree(int pid);

class StdioConnector final : public MCPConnector {
 public:
  ~StdioConnector() override;
  bool IsStdioProcess() const override { return true; }
  int PID() const;
  // ErrorDetail is "stderr: " and the kept standard error, or "" when the child wrote none.
  std::string ErrorDetail() const;

 private:
  friend base::Result<std::shared_ptr<StdioConnector>> NewStdioConnector(
      const base::Context&, std::string, const std::string&, std::function<void()>, std::shared_ptr<Logger>,
      const std::string&, const std::vector<std::string>&);
  struct child;
  StdioConnector(std::string id, std::unique_ptr<MCPClientSession> session, std::shared_ptr<Logger> logger,
                 std::shared_ptr<child> c);
  std::shared_ptr<child> child_;
};

// NewStdioConnector runs command with bashPath ("bash" when empty) and "-c" in "/", with bashEnv
// (the server's environment when empty) as a command outside the sandbox gets it
// (adk::sandbox::manager::OutsideSandboxEnvironment) as the child's whole environment, and
// connects to it within ctx (at most
// StdioHandshakeTimeout). The child lives until the connector closes; onClose runs after it has
// been killed. Every failure is an MCPInitializeError.
base::Result<std::shared_ptr<StdioConnector>> NewStdioConnector(
    const base::Context& ctx, std::string id, const std::string& command, std::function<void()> onClose,
    std::shared_ptr<Logger> logger, const std::string& bashPath, const std::vector<std::string>& bashEnv);

}  // namespace quillo::core::connectors
