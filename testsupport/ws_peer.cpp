#include "testsupport/ws_peer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "testsupport/wait.h"

extern char** environ;

namespace testsupport {

std::unique_ptr<WebSocketPeer> WebSocketPeer::Start(const std::string& script) {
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
  const std::string path = std::string(QUILLO_SOURCE_DIR) + "/testsupport/ws_peer.py";
  std::vector<std::string> args = {"/usr/bin/python3", path, script};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::unique_ptr<WebSocketPeer> p(new WebSocketPeer());
  const int rc = ::posix_spawn(&p->pid_, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  p->in_ = in[1];
  p->out_ = out[0];
  if (rc != 0) {
    p->pid_ = -1;
    ADD_FAILURE() << "starting the WebSocket peer failed";
    return nullptr;
  }
  std::string line;
  if (!p->readLine(&line) || line.rfind("port ", 0) != 0) {
    ADD_FAILURE() << "the WebSocket peer did not come up (is python3-websockets installed?): " << line;
    return nullptr;
  }
  p->port_ = std::stoi(line.substr(5));
  return p;
}

WebSocketPeer::~WebSocketPeer() {
  if (in_ >= 0) ::close(in_);  // the peer ends at the end of its input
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

std::string WebSocketPeer::URL(const std::string& path, bool tls) const {
  return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

bool WebSocketPeer::readLine(std::string* line) {
  const auto until = std::chrono::steady_clock::now() + kWaitBound;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::string WebSocketPeer::NextReport() {
  std::string line;
  while (readLine(&line)) {
    if (line.rfind("report ", 0) == 0) return line.substr(7);
  }
  ADD_FAILURE() << "no report from the WebSocket peer";
  return "";
}

}  // namespace testsupport
