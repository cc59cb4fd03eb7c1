// The private velocli broker: when the configuration names a velocli program, sandboxed commands
// reach it only through the bundled proxy program beside this executable and a broker socket.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/broker_session.h"
#include "quillo/core/config_fwd.h"

namespace quillo::cmd::quillo {

// Sink receives text for a person to read (a log writer); an empty sink discards.
using Sink = std::function<void(std::string_view)>;

// BrokerHost is a running broker, on which each session runtime opens its own session.
class BrokerHost : public ::quillo::core::BrokerRootRegistrar {
 public:
  virtual base::Error Close() = 0;
};

using StartHostFunc = std::function<base::Result<std::shared_ptr<BrokerHost>>(
    const base::Context&, const std::string& realPath, Sink log)>;

// brokerEnv is what the broker set-up takes from the process; tests replace it.
struct brokerEnv {
  std::function<base::Result<std::string>()> executable;
  StartHostFunc startHost;
};
brokerEnv defaultBrokerEnv();

// ProxyName is the bundled proxy program's file name, beside the quillo executable.
inline constexpr std::string_view ProxyName = "quillo-velocli-proxy";

// configureEmbeddedVELOCLIBroker starts the broker for cfg's sandbox.velo_cli_path and points the
// in-memory configuration at the proxy. Whenever no broker runs, velo_cli_path stays cleared, so
// no tool ever sees the real program. On success the returned cleanup (never empty) undoes
// everything.
base::Result<std::function<void()>> configureEmbeddedVELOCLIBroker(const base::Context& ctx,
                                                                   ::quillo::core::Config* cfg, Sink log,
                                                                   const brokerEnv& env = defaultBrokerEnv());

// setEnv sets one environment variable; keys with "=" or NUL and values with NUL are refused.
// Only before the process's first thread starts (setenv can free the array another thread reads).
base::Error setEnv(const std::string& key, const std::string& value);

}  // namespace quillo::cmd::quillo
