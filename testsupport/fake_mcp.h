// The MCP servers of the tests. The fake one (testsupport/fake_mcp_server.py, python3 only) makes
// the faults a real server does not: the command line that starts it as a stdio server, and
// FakeMCPHTTPServer, the same server over streamable HTTP on a free 127.0.0.1 port. The real one is
// the MCP SDK's own McpServer (tests/node/mcp_sdk_server.mjs, on node), over stdio
// (SDKMCPCommand) or over the SDK's streamable HTTP transport (SDKMCPHTTPServer). Test code only.
//
//   std::string cmd = testsupport::FakeMCPCommand({.Mode = "banner", .CountFile = dir + "/starts"});
//   auto http = testsupport::FakeMCPHTTPServer::Start({.Mode = "sse"});
//   ... connect to http->URL("/mcp") ...
//   auto sdk = testsupport::SDKMCPHTTPServer::Start({.JSONAnswers = true});
#pragma once

#include <memory>
#include <string>

#include "testsupport/script_process.h"

namespace testsupport {

struct FakeMCPOptions {
  std::string Mode = "plain";  // see the script's description
  std::string CountFile;       // a line "start <pid>" per start (stdio) or initialize (http)
  std::string RecordFile;      // (http) one JSON line per request received
  double Delay = 0;            // seconds a tools/call waits in mode "slow"
  long StderrBytes = 0;        // bytes written to standard error in mode "noisy"
  std::string HoldFile;        // the file the tool "wait" waits for by default
};

// FakeMCPScript is the script's absolute path.
std::string FakeMCPScript();
// FakeMCPCommand is a shell command line that starts the stdio server with the options.
std::string FakeMCPCommand(const FakeMCPOptions& opts = {});

class FakeMCPHTTPServer {
 public:
  // Start launches the server and waits until it listens; null (with the failure added to the
  // test) when it does not come up.
  static std::unique_ptr<FakeMCPHTTPServer> Start(const FakeMCPOptions& opts = {});
  ~FakeMCPHTTPServer();
  FakeMCPHTTPServer(const FakeMCPHTTPServer&) = delete;
  FakeMCPHTTPServer& operator=(const FakeMCPHTTPServer&) = delete;

  int Port() const { return port_; }
  std::string URL(const std::string& path) const;

 private:
  FakeMCPHTTPServer() = default;
  internal::ScriptProcess proc_;
  int port_ = 0;
};

// The SDK's server offers the tools "echo" ("echo: <text>"), "add" (a + b), "fail" (an isError
// result "refused: <why>") and "exit" (the server ends while the call is under way).
struct SDKMCPOptions {
  bool JSONAnswers = false;  // (http) JSON bodies instead of event streams
  std::string CountFile;     // a line "start <pid>" per start (stdio) or session (http)
};

// SDKMCPCommand (NodePackagesAvailable of node_peers.h says whether it can run) is a shell command line that starts the SDK's server over stdio.
std::string SDKMCPCommand(const SDKMCPOptions& opts = {});

class SDKMCPHTTPServer {
 public:
  // Start launches the server and waits until it listens; null (with the failure added to the
  // test) when it does not come up.
  static std::unique_ptr<SDKMCPHTTPServer> Start(const SDKMCPOptions& opts = {});
  ~SDKMCPHTTPServer();
  SDKMCPHTTPServer(const SDKMCPHTTPServer&) = delete;
  SDKMCPHTTPServer& operator=(const SDKMCPHTTPServer&) = delete;

  std::string URL(const std::string& path) const;

 private:
  SDKMCPHTTPServer() = default;
  internal::ScriptProcess proc_;
  int port_ = 0;
};

}  // namespace testsupport
