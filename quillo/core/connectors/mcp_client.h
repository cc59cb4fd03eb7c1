// The MCP client: one session with an MCP server over a message transport (newline-delimited
// JSON-RPC on a child's standard streams, or streamable HTTP), with the handshake, the paged tool
// listing, tool calls and ping. The client declares no capabilities: it answers a server's ping and
// refuses every other request the server makes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/pty/streams.h"
#include "base/chan.h"
#include "base/sync.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json_record.h"
#include "quillo/core/connectors/connector.h"

namespace quillo::core::connectors {

// MaxMCPMessageBytes bounds one message from a server (a line of a stdio server, a body or event
// of an HTTP one): a longer one ends the session.
inline constexpr size_t MaxMCPMessageBytes = size_t(64) << 20;

// DefaultMCPProtocolVersion is the protocol version the client asks for unless told otherwise;
// SupportedMCPProtocolVersions are those it accepts in the server's answer.
inline constexpr std::string_view DefaultMCPProtocolVersion = "2025-06-18";
bool SupportedMCPProtocolVersion(std::string_view version);

// MCPTransport carries the messages of one session, each one encoded JSON-RPC message.
class MCPTransport {
 public:
  using Deliver = std::function<void(std::string_view message)>;
  using Ended = std::function<void(base::Error cause)>;
  virtual ~MCPTransport() = default;
  // Start begins handing the server's messages to deliver, one at a time; ended runs once, when
  // the server's stream has ended for good (its cause: base::ErrEOF at a plain end).
  virtual base::Error Start(Deliver deliver, Ended ended) = 0;
  // Send sends one message. What the server answers within the exchange of this message reaches
  // deliver before Send returns.
  virtual base::Error Send(const base::Context& ctx, std::string message) = 0;
  // SetProtocolVersion names the negotiated version on the messages that follow.
  virtual void SetProtocolVersion(std::string) {}
  // Close ends the transport; no message is delivered once it has returned.
  virtual base::Error Close() = 0;
};

// MCPRPCError is a JSON-RPC error the server answered; its text is the server's message.
class MCPRPCError : public base::ErrorValue {
 public:
  MCPRPCError(int64_t code, std::string message) : Code(code), Message(std::move(message)) {}
  std::string Text() const override { return Message; }
  std::string TypeName() const override { return "connectors.MCPRPCError"; }
  int64_t Code;
  std::string Message;
};

// ErrMCPSessionClosed is what a request on a closed session fails with.
extern const base::Error ErrMCPSessionClosed;

struct MCPImplementation {
  std::string Name;
  std::string Version;
};

class MCPClientSession {
 public:
  // Connect starts the transport and performs the handshake within ctx: initialize, the check of
  // the version the server chose, the initialized notification. The session outlives ctx.
  static base::Result<std::unique_ptr<MCPClientSession>> Connect(const base::Context& ctx,
                                                                 std::unique_ptr<MCPTransport> transport,
                                                                 const MCPImplementation& client,
                                                                 std::string protocolVersion = {});
  ~MCPClientSession();
  MCPClientSession(const MCPClientSession&) = delete;
  MCPClientSession& operator=(const MCPClientSession&) = delete;

  // ListTools lists every page of the server's tools, in the server's order.
  base::Result<std::vector<ToolInfo>> ListTools(const base::Context& ctx);
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                        const nlohmann::json& arguments);
  base::Error Ping(const base::Context& ctx);
  // Close ends the session and its transport; later requests fail with ErrMCPSessionClosed.
  base::Error Close();
  const std::string& ProtocolVersion() const { return protocolVersion_; }

  // Request sends one request with encoded params ("" for none) and returns the encoded result.
  base::Result<std::string> Request(const base::Context& ctx, std::string_view method,
                                    std::string_view params);

 private:
  struct reply {
    std::string Result;
    base::Error Err;
  };
  MCPClientSession(std::unique_ptr<MCPTransport> transport, base::Context life, base::CancelFunc endLife);
  base::Error notify(const base::Context& ctx, std::string_view method, std::string_view params);
  void deliver(std::string_view message);
  void ended(base::Error cause);
  void answerServer(std::string_view rawID, std::string_view method);

  const std::unique_ptr<MCPTransport> transport_;
  // answers sends the answers to the server's own requests that the process loop delivered.
  base::TaskGroup answers_;
  // life_ is the session's own context: answers to the server's requests are sent under it.
  const base::Context life_;
  const base::CancelFunc endLife_;
  std::string protocolVersion_;
  std::atomic<int64_t> nextID_{0};
  std::mutex mu_;
  std::map<int64_t, base::Chan<reply>> pending_;
  base::Error ended_;  // why the session can take no more requests
  bool closed_ = false;
};

namespace internal {
// RPCMessage is any JSON-RPC message as the client reads it: a request (method and id), a
// notification (method alone) or a response (id with result or error). The id, result and error
// stay encoded; absent members are empty, null reads "null".
struct RPCMessage {
  std::string ID;
  std::string Method;
  std::string Result;
  std::string Error;
  static constexpr std::string_view kRecordName = "jsonrpcMessage";
  static constexpr std::string_view kRecordPackage = "mcp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID, base::record::Raw);
    v("method", s.Method);
    v("result", s.Result, base::record::Raw);
    v("error", s.Error, base::record::Raw);
  }
  bool IsResponse() const { return Method.empty() && !ID.empty() && (!Result.empty() || !Error.empty()); }
};
}  // namespace internal

// ---- transports

// NewMCPStreamTransport speaks newline-delimited JSON-RPC over a reader of the server's output
// and a writer of its input. ready is in as the process loop reads it: the server's messages are
// read and delivered on the loop, as every child's output is (Start fails without it). Closing
// closes the writer, ends the loop's watch and calls stopReading.
std::unique_ptr<MCPTransport> NewMCPStreamTransport(std::unique_ptr<base::Reader> in,
                                                    std::shared_ptr<base::Writer> out,
                                                    std::function<base::Error()> closeOut,
                                                    std::function<void()> stopReading,
                                                    adk::sandbox::pty::ReadyReader* ready);

}  // namespace quillo::core::connectors
