#include "testsupport/fake_mcp.h"

#include <gtest/gtest.h>

#include <vector>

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
  if (!s->proc_.Start(std::move(args))) {
    ADD_FAILURE() << "starting the fake MCP server failed";
    return nullptr;
  }
  std::string line;
  if (!s->proc_.ReadLine(&line) || line.rfind("port ", 0) != 0) {
    ADD_FAILURE() << "the fake MCP server did not come up: " << line;
    return nullptr;
  }
  s->port_ = std::stoi(line.substr(5));
  return s;
}

FakeMCPHTTPServer::~FakeMCPHTTPServer() = default;

std::string FakeMCPHTTPServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testsupport
