// The client side of the broker, which the proxy program that stands in for velocli inside the
// sandbox runs: it sends its arguments, working directory and a fixed set of environment variables
// to the broker in one request, places what an export made with its own rights, replays the
// output of the real velocli and exits with its code.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "quillo/internal/veloclibroker/frames.h"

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

// outputPlacer puts what the broker hands back after an export in place, below the output's
// folder the proxy opened (parentFd) and into the output folder itself when it opened one (dirFd),
// with this process's rights alone: folders made or opened with no link followed and no mount
// point crossed, each file written to a fresh temporary file there and renamed onto its name
// (RENAME_NOREPLACE unless the entry may replace what stands there). The caller keeps both
// descriptors.
class outputPlacer {
 public:
  outputPlacer(int parentFd, int dirFd);
  ~outputPlacer();
  outputPlacer(const outputPlacer&) = delete;
  outputPlacer& operator=(const outputPlacer&) = delete;
  // Place places one entry; a file's content is read from fd. Its failure: "place %s: %w".
  base::Error Place(const brokerHandBack& entry, int fd);

 private:
  int parentFd_, dirFd_;
  std::map<std::string, int> folders_;  // an entry's path: the folder made or opened for it
};

class UnixConn;
// exportExchange is one request with the descriptors it passes, as the proxy sends it, and what
// came back: the response, and for an export the placing of what it made (its failure).
struct exportExchange {
  brokerResponse response;
  base::Error placeErr;
};
// exchange sends req with files on conn, reads the response and, for an export (files passed),
// places what the broker hands back after it; a failure to send or read the response is returned.
base::Result<exportExchange> exchange(UnixConn& conn, const brokerRequest& req, const std::vector<int>& files);

// RunProxy runs one command through the broker and returns the exit status: the reply's, or 125
// after a failure of its own, told on errOut as one "VELOCLI: ..." line (nothing goes to out then);
// an export's output that could not be placed is told after the replayed output, and exits 125.
// ctx bounds the connection attempt only (with 10 s); the reply is waited for without a limit.
int RunProxy(const base::Context& ctx, const std::vector<std::string>& args, base::Writer& out, base::Writer& errOut);

}  // namespace quillo::internal::veloclibroker
