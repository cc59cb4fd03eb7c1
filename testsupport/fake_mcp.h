// The fake MCP server of the tests (testsupport/fake_mcp_server.py, python3 only): the command
// line that starts it as a stdio server, and FakeMCPHTTPServer, the same server over streamable
// HTTP on a free 127.0.0.1 port. Test code only.
//
//   std::string cmd = testsupport::FakeMCPCommand({.Mode = "banner", .CountFile = dir + "/starts"});
//   auto http = testsupport::FakeMCPHTTPServer::Start({.Mode = "sse"});
//   ... connect to http->URL("/mcp") ...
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

}  // namespace testsupport
