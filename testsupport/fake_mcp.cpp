#include "testsupport/fake_mcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <vector>

#include "testsupport/wait.h"

extern char** environ;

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
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::vector<std::string> args = {"/usr/bin/python3", "-u", FakeMCPScript(), "--http"};
  for (auto& a : scriptArgs(opts)) args.push_back(a);
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::unique_ptr<FakeMCPHTTPServer> s(new FakeMCPHTTPServer());
  const int rc = ::posix_spawn(&s->pid_, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  s->in_ = in[1];
  s->out_ = out[0];
  if (rc != 0) {
    s->pid_ = -1;
    ADD_FAILURE() << "starting the fake MCP server failed";
    return nullptr;
  }
  // The first line is "port N".
  std::string line;
  const auto until = std::chrono::steady_clock::now() + kWaitBound;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd fd{s->out_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(s->out_, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.rfind("port ", 0) != 0) {
    ADD_FAILURE() << "the fake MCP server did not come up: " << line;
    return nullptr;
  }
  s->port_ = std::stoi(line.substr(5));
  return s;
}

FakeMCPHTTPServer::~FakeMCPHTTPServer() {
  if (in_ >= 0) ::close(in_);  // the server ends at the end of its input
  if (pid_ > 0) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + kWaitBound;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 10);
    }
  }
  if (out_ >= 0) ::close(out_);
}

std::string FakeMCPHTTPServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testsupport
