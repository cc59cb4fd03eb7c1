#include "testsupport/ws_peer.h"

#include <gtest/gtest.h>

namespace testsupport {

std::unique_ptr<WebSocketPeer> WebSocketPeer::Start(const std::string& script) {
  std::unique_ptr<WebSocketPeer> p(new WebSocketPeer());
  if (!p->proc_.Start(
          {"/usr/bin/python3", std::string(QUILLO_SOURCE_DIR) + "/testsupport/ws_peer.py", script})) {
    ADD_FAILURE() << "starting the WebSocket peer failed";
    return nullptr;
  }
  std::string line;
  if (!p->proc_.ReadLine(&line) || line.rfind("port ", 0) != 0) {
    ADD_FAILURE() << "the WebSocket peer did not come up (is python3-websockets installed?): " << line;
    return nullptr;
  }
  p->port_ = std::stoi(line.substr(5));
  return p;
}

WebSocketPeer::~WebSocketPeer() = default;

std::string WebSocketPeer::URL(const std::string& path, bool tls) const {
  return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string WebSocketPeer::NextReport() {
  std::string line;
  while (proc_.ReadLine(&line)) {
    if (line.rfind("report ", 0) == 0) return line.substr(7);
  }
  ADD_FAILURE() << "no report from the WebSocket peer";
  return "";
}

}  // namespace testsupport
