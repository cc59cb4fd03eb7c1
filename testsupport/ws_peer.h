// WebSocketPeer runs testsupport/ws_peer.py (python3-websockets): a WebSocket server on a free
// loopback port that follows a script for each connection and reports what it saw. The peer is
// independent of the client under test, so a fault in our framing cannot hide behind a matching
// fault in a fake. It ends when the object is destroyed (or the test process goes). Test code only.
//
//   auto peer = testsupport::WebSocketPeer::Start(R"({"steps":[{"recv":1},{"close":1000}]})");
//   ... dial peer->URL("/path") ...
//   std::string report = peer->NextReport();   // {"path":...,"headers":{...},"received":[...],"close":1000}
#pragma once

#include <memory>
#include <string>

#include "testsupport/script_process.h"

namespace testsupport {

class WebSocketPeer {
 public:
  // Start launches the peer with a script (JSON, see ws_peer.py) and waits until it listens;
  // null (with the failure added to the test) when it does not come up.
  static std::unique_ptr<WebSocketPeer> Start(const std::string& script);
  ~WebSocketPeer();
  WebSocketPeer(const WebSocketPeer&) = delete;
  WebSocketPeer& operator=(const WebSocketPeer&) = delete;

  int Port() const { return port_; }
  // URL is "ws://127.0.0.1:PORT" (or wss) followed by path.
  std::string URL(const std::string& path, bool tls = false) const;
  // NextReport waits (up to kWaitBound) for the report of the next finished connection: its JSON,
  // or "" (with the failure added to the test).
  std::string NextReport();

 private:
  WebSocketPeer() = default;
  internal::ScriptProcess proc_;
  int port_ = 0;
};

}  // namespace testsupport
