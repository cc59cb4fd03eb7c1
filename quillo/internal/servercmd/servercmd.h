// The start-up package the quillo entry drives: loading the configuration and serving JSON-RPC
// over standard input and output until the input ends or the run context is cancelled.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "quillo/core/config.h"
#include "quillo/memory/pipeline/snapshot.h"
#include "quillo/server/stdio_server.h"

namespace quillo::core::processor {
class MessageProcessor;
struct ProcessorOptions;
}

namespace quillo::internal::servercmd {

// LoadConfig loads the configuration file; an empty path means the default path and a missing
// file the built-in defaults. Other errors of the configuration loader pass through unchanged.
base::Result<core::Config> LoadConfig(const std::string& path, core::ConfigNotes* notes = nullptr);

// RunStdioWithBusiness builds the standard-input transport and the server and serves until the
// input ends or ctx is cancelled, then shuts the server down.
base::Error RunStdioWithBusiness(const base::Context& ctx, core::Config* cfg, const std::string& configPath,
                                 const std::string& dataDir, const std::string& hostOverridesSource,
                                 const std::string& clientType, const std::string& businessType);

// ServerHook sees the request processor's collaborators before the processor is built and may
// replace some (a test program installs its run engine); processor gives the processor once built.
using ServerHook = std::function<base::Error(core::processor::ProcessorOptions& opts,
                                             std::function<std::shared_ptr<core::processor::MessageProcessor>()> processor)>;

// ServerHooks are what a test program puts into the server beside what it builds itself.
struct ServerHooks {
  ServerHook AmendProcessor;
  // MemoryConsolidator makes each account's memory consolidator (none: consolidation answers
  // unavailable, as in the shipped program).
  memory::pipeline::ConsolidatorFactory MemoryConsolidator;
};

// RunStdioWithServerHooks is RunStdioWithBusiness with hooks (none: the same as without).
base::Error RunStdioWithServerHooks(const base::Context& ctx, core::Config* cfg, const std::string& configPath,
                                    const std::string& dataDir, const std::string& hostOverridesSource,
                                    const std::string& clientType, const std::string& businessType,
                                    const ServerHooks& hooks);

// StdioServer is what the stdio runner needs of a server (the app server is one).
using StdioServer = server::StdioServer;

// runStdioWithServer runs Start in a task of its own and waits for the first of: transportDone
// (the end of input), the end of ctx (a signal), or Start returning. It then shuts the server
// down with a fresh context and returns the joined errors of Start (only when Start's return
// ended the wait) and of Shutdown. Start gets ctx's values without its cancellation: the runner
// ends the server through Shutdown, in its fixed order.
base::Error runStdioWithServer(const base::Context& ctx, StdioServer& server,
                               const base::Signal& transportDone);

}  // namespace quillo::internal::servercmd
