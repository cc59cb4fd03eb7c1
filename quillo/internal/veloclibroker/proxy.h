// The client side of the broker, which the proxy program that stands in for velocli inside the
// sandbox runs: it sends its arguments, working directory and a fixed set of environment variables
// to the broker in one request, replays the output of the real velocli and exits with its code.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"

namespace quillo::internal::veloclibroker {

// The environment variables the app server sets for its children when its broker runs.
inline constexpr const char* BrokerPipeEnv = "QUILLO_VELO_BROKER_PIPE";
inline constexpr const char* BrokerTokenEnv = "QUILLO_VELO_BROKER_TOKEN";

// brokerPipeName is the broker socket's path from the environment, trimmed.
std::string brokerPipeName();

// forwardedEnvironment holds those of the forwarded variables (TMP_QU_UUID, CC_REGION,
// ENABLE_AUDIT, ELECTRON_RUN_AS_NODE, PAPYRA_CLI_APP_ID, SESSION_ID, GROUP_ID) that are set and
// not empty.
std::map<std::string, std::string> forwardedEnvironment();

// openExportFiles opens an export's files as the request passes them (exportPathArgs), with this
// process's rights: its input for reading, the output's folder (made when missing) and the output
// itself when it is a folder; none when the input or the folder cannot be opened. The caller
// closes them.
std::vector<int> openExportFiles(const std::vector<std::string>& args, const std::string& cwd);

// RunProxy runs one command through the broker and returns the exit status: the reply's, or 125
// after a failure of its own, told on errOut as one "VELOCLI: ..." line (nothing goes to out then).
// ctx bounds the connection attempt only (with 10 s); the reply is waited for without a limit.
int RunProxy(const base::Context& ctx, const std::vector<std::string>& args, base::Writer& out, base::Writer& errOut);

}  // namespace quillo::internal::veloclibroker
