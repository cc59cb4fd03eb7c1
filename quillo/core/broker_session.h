// The velocli broker as a session runtime reaches it: the registrar the configuration carries while
// the broker runs, and the grant of one session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace adk::sandbox::accessmap {
class Map;
}  // namespace adk::sandbox::accessmap

namespace quillo::core {

// BrokerSessionGrant is one session's own way to the velocli broker: a socket and a token of the
// session's, serving only the roots registered through it. Close (or the grant's end) ends the
// session's velocli runs and removes its socket.
class BrokerSessionGrant {
 public:
  virtual ~BrokerSessionGrant() = default;
  virtual base::Error RegisterAllowedRoot(const std::string& root) = 0;
  // SocketDir is the folder of the session's socket, which the session's sandbox may reach.
  virtual std::string SocketDir() const = 0;
  // Environment ("NAME=value": the socket and the token) is set for the session's commands.
  virtual std::vector<std::string> Environment() const = 0;
  virtual base::Error Close() = 0;
};

// BrokerRootRegistrar opens sessions on the velocli broker.
class BrokerRootRegistrar {
 public:
  virtual ~BrokerRootRegistrar() = default;
  // OpenSession opens a session's way to the broker, whose requests are judged by access, the
  // session's access map (made from its one sandbox policy): they read nothing it hides and write
  // nothing it keeps from the session's commands, and nothing the broker starts is looked for where
  // those may write. None: the roots registered for the session alone bound its requests.
  virtual base::Result<std::shared_ptr<BrokerSessionGrant>> OpenSession(
      std::shared_ptr<const adk::sandbox::accessmap::Map> access) = 0;
  // ReadOnlyPaths are files and folders every sandbox only reads: what the broker runs on the host.
  virtual std::vector<std::string> ReadOnlyPaths() const { return {}; }
};

}  // namespace quillo::core
