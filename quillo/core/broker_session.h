// The velocli broker as a session runtime reaches it: the registrar the configuration carries while
// the broker runs, the grant of one session, and the limits the broker keeps to for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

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

// BrokerSessionLimits are the parts of a session's sandbox profile the broker keeps to: its
// requests never read nor write ProtectedFiles (the credential file, the configuration file) and
// the Hidden parts, never write the ReadOnly ones, and nothing it starts is looked for in the
// Writable ones.
struct BrokerSessionLimits {
  std::vector<std::string> ProtectedFiles;
  std::vector<std::string> Hidden;
  std::vector<std::string> ReadOnly;
  std::vector<std::string> Writable;
  std::vector<std::string> Shown;  // what of a hidden part the sandbox shows, read-only
};

// BrokerRootRegistrar opens sessions on the velocli broker.
class BrokerRootRegistrar {
 public:
  virtual ~BrokerRootRegistrar() = default;
  virtual base::Result<std::shared_ptr<BrokerSessionGrant>> OpenSession(const BrokerSessionLimits& limits) = 0;
  // ReadOnlyPaths are files and folders every sandbox only reads: what the broker runs on the host.
  virtual std::vector<std::string> ReadOnlyPaths() const { return {}; }
};

}  // namespace quillo::core
