// The quillo program: command line, start-up and the exit code.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/cmd/quillo/broker.h"
#include "quillo/core/applog/applog.h"
#include "quillo/core/config.h"

namespace quillo::cmd::quillo {

// Serve is the serving operation; production passes servercmd::RunStdioWithBusiness.
using Serve = std::function<base::Error(const base::Context& ctx, ::quillo::core::Config* cfg,
                                        const std::string& configPath, const std::string& dataDir,
                                        const std::string& hostOverridesSource, const std::string& clientType,
                                        const std::string& businessType)>;

// IO names the process's standard streams as file descriptors.
struct IO {
  int in = 0;
  int out = 1;
  int err = 2;
};

// setOwnEnvironment sets the variables the server assembly and its children read back from the
// command line: QUILLO_AUTH_FILE (when given) and QUILLO_AUTH_STORAGE. Main calls it before any
// thread exists, since setenv can free the array another thread's getenv is reading. A command
// line that does not parse or serves nothing sets nothing (run reports it). On failure it has
// written the message to errOut and gives the exit code.
std::optional<int> setOwnEnvironment(const std::vector<std::string>& args, const Sink& errOut);

// run is the whole start-up after setOwnEnvironment; it returns the process exit code.
int run(const base::Context& ctx, const std::vector<std::string>& args, IO io, const Serve& serve);

// Main is the process entry around run: the stop signals, SIGPIPE and logging are set up first and
// the prompt templates kept from the start parsed (a broken one ends the program), then run serves
// with serve on the standard streams. Call it first thing in main.
int Main(int argc, char** argv, const Serve& serve);

// options is the parsed command line.
struct options {
  bool stdio = false;
  std::string config;
  std::string authFile;
  std::string authStorage;
  std::string dataDir;
  std::string hostOverridesSource;
  std::string clientType;
  std::string businessType;
  bool version = false;
  bool macLocalAuthorize = false;
  bool help = false;  // -h or --help: run prints the usage on standard output and exits 0
};

// parseOptions parses and validates the arguments (without the program name); on failure it has
// written a message to errOut and returns nothing. A request for help gives options with only help
// set, and writes nothing.
std::optional<options> parseOptions(const std::vector<std::string>& args, const Sink& errOut);

// usage is the command line's usage text: "Usage of quillo:" and one entry per flag.
std::string usage();

// addressSetting names where an address the server asked came from: the setting whose origin it
// has and the file that holds it ("runtime_api.base_url in /c/config.json"; "..., the built-in
// default: /c/config.json does not set it" when the file leaves it out); empty for another origin.
struct addressSetting {
  const ::quillo::core::Config* cfg = nullptr;
  std::string configPath;
  bool configMissing = false;  // the file is not there: every setting is the built-in default
  std::string Of(std::string_view url) const;
};

// failedRequestContext is what a failure of the server's start says beside its own text when an
// outbound request failed under it: "; tried GET <address> (<its setting>): <the transport's
// cause>" (connection refused, name not resolved, TLS), the address without its query; empty for
// any other failure.
std::string failedRequestContext(const base::Error& err, const addressSetting& settings = {});

// appLogDir is the app-server log directory: "app-server" in the resolved log directory.
std::string appLogDir(const ::quillo::core::Config& cfg);

// applyConfigLogLevel sets the logging level from the configuration when it names one.
void applyConfigLogLevel(const ::quillo::core::Config& cfg);

// startupFacts is what a start knows, once its configuration is read and its log set up, that the
// person who started it should hear of on standard error and not only in the log.
struct startupFacts {
  std::string logFile;                   // today's file of the log; empty when logs are discarded
  std::string configPath;
  bool configExplicit = false;           // named with --config
  ::quillo::core::ConfigNotes config;    // what the load noticed: a missing file, unknown keys
  std::string memoryDir;                 // the configuration file's folder, which holds the memory
  bool memoryWritable = true;
  bool sandboxEnabled = true;
  std::string sandboxProgram;            // the bubblewrap program found; empty when none is
  bool networkNamespace = false;         // sandboxed commands get a network namespace of their own
  bool networkNamespaceConfigured = false;  // ... because the configuration asks for it
};

// startupNotes are the lines ("quillo: ...\n") a start writes on standard error: where its log
// is; a --config file that is not there; each key no setting declares; and what this machine turns
// off or changes (the long-term memory without a writable folder, the sandbox's form).
std::vector<std::string> startupNotes(const startupFacts& f);

// closeLogRuntime closes the app-server log runtime and reports a failure in the log and on errOut.
void closeLogRuntime(::quillo::core::applog::Runtime& rt, const Sink& errOut);

}  // namespace quillo::cmd::quillo
