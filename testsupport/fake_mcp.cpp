#include "testsupport/fake_mcp.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/fs.h"
#include "testsupport/node_peers.h"
#include "testsupport/server_process.h"

namespace testsupport {

namespace {

// shellQuote quotes one argument for bash.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::string> scriptArgs(const FakeMCPOptions& o) {
  std::vector<std::string> args = {"--mode", o.Mode};
  if (!o.CountFile.empty()) args.insert(args.end(), {"--count-file", o.CountFile});
  if (!o.RecordFile.empty()) args.insert(args.end(), {"--record-file", o.RecordFile});
  if (o.Delay > 0) args.insert(args.end(), {"--delay", std::to_string(o.Delay)});
  if (o.StderrBytes > 0) args.insert(args.end(), {"--stderr-bytes", std::to_string(o.StderrBytes)});
  if (!o.HoldFile.empty()) args.insert(args.end(), {"--hold-file", o.HoldFile});
  return args;
}

// startHTTP runs a server that prints "port N" once it listens; 0 (with the failure added to the
// test) when it does not.
int startHTTP(internal::ScriptProcess& proc, std::vector<std::string> args, const std::string& what) {
  if (!proc.Start(std::move(args))) {
    ADD_FAILURE() << "starting " << what << " failed";
    return 0;
  }
  std::string line;
  if (!proc.ReadLine(&line) || line.rfind("port ", 0) != 0) {
    ADD_FAILURE() << what << " did not come up: " << line;
    return 0;
  }
  return std::stoi(line.substr(5));
}

std::string sdkScript() { return SourcePath("tests/node/mcp_sdk_server.mjs"); }

std::string nodeProgram() { return internal::FindProgram("node"); }

std::vector<std::string> sdkArgs(const SDKMCPOptions& o) {
  std::vector<std::string> args;
  if (!o.CountFile.empty()) args.insert(args.end(), {"--count-file", o.CountFile});
  return args;
}

}  // namespace

std::string FakeMCPScript() { return std::string(QUILLO_SOURCE_DIR) + "/testsupport/fake_mcp_server.py"; }

std::string FakeMCPCommand(const FakeMCPOptions& opts) {
  std::string cmd = "exec /usr/bin/python3 -u " + shellQuote(FakeMCPScript());
  for (const auto& a : scriptArgs(opts)) cmd += " " + shellQuote(a);
  return cmd;
}

std::unique_ptr<FakeMCPHTTPServer> FakeMCPHTTPServer::Start(const FakeMCPOptions& opts) {
  std::vector<std::string> args = {"/usr/bin/python3", "-u", FakeMCPScript(), "--http"};
  for (auto& a : scriptArgs(opts)) args.push_back(a);
  std::unique_ptr<FakeMCPHTTPServer> s(new FakeMCPHTTPServer());
  s->port_ = startHTTP(s->proc_, std::move(args), "the fake MCP server");
  return s->port_ ? std::move(s) : nullptr;
}

FakeMCPHTTPServer::~FakeMCPHTTPServer() = default;

std::string FakeMCPHTTPServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string SourcePath(std::string_view rel) { return std::string(QUILLO_SOURCE_DIR) + "/" + std::string(rel); }

bool NodePackagesAvailable() {
  return !nodeProgram().empty() &&
         base::fs::Stat(SourcePath("tests/node/node_modules/@modelcontextprotocol/sdk")).has_value() &&
         base::fs::Stat(SourcePath("tests/node/node_modules/@opentelemetry/otlp-transformer")).has_value();
}

std::string NodeSkipReason() {
  return "node or the packages of tests/node are missing (scripts/bootstrap installs them)";
}

std::string SDKMCPCommand(const SDKMCPOptions& opts) {
  std::string cmd = "exec " + shellQuote(nodeProgram()) + " " + shellQuote(sdkScript());
  for (const auto& a : sdkArgs(opts)) cmd += " " + shellQuote(a);
  return cmd;
}

std::unique_ptr<SDKMCPHTTPServer> SDKMCPHTTPServer::Start(const SDKMCPOptions& opts) {
  std::vector<std::string> args = {nodeProgram(), sdkScript(), "--http"};
  if (opts.JSONAnswers) args.push_back("--json");
  for (auto& a : sdkArgs(opts)) args.push_back(a);
  std::unique_ptr<SDKMCPHTTPServer> s(new SDKMCPHTTPServer());
  s->port_ = startHTTP(s->proc_, std::move(args), "the MCP SDK's server");
  return s->port_ ? std::move(s) : nullptr;
}

SDKMCPHTTPServer::~SDKMCPHTTPServer() = default;

std::string SDKMCPHTTPServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testsupport
