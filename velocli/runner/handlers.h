// The handlers of the dispatcher outside the document families: the direct bridge run (behind run,
// view, search and browser), the schema listing and the service commands auth, list, install,
// uninstall, export-config and info.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "velocli/auth/auth.h"
#include "velocli/cli/cli.h"
#include "velocli/error/error.h"

namespace velocli::runner {

// run_direct sends one raw bridge request (args: one encoded JSON value) and prints its RunOutput;
// with dry_run it prints the dry-run answer and starts nothing. When the suite asks for
// authorization the user is asked once (on terminal) and the request is sent once more in a new suite process.
// A command that reports failure is Command with its output ("command returned failure" without).
error::Result<void> run_direct(const base::Context& ctx, std::string_view command, std::optional<std::string> input,
                               std::optional<std::string> output, std::optional<std::string> args, bool dry_run,
                               auth::AuthStreams terminal = {});
// run_run is the run command: the trailing words (convert_trailing_args) or else --args (one JSON
// value, Command "invalid --args JSON: …" when it is not) become the request's arguments.
error::Result<void> run_run(const base::Context& ctx, cli::Commands::Run run, bool dry_run,
                            auth::AuthStreams terminal = {});
// run_schema prints the listing of the described commands, or the one entry named, as indented JSON
// outside the envelope; a name no entry has is Command "Unknown command '<name>'.".
error::Result<void> run_schema(const std::optional<std::string>& command_name);
// run_service carries out auth (the status, or the user's grant), list (the fixed table of
// commands, once the suite's bridge answered), install, uninstall and export-config (through
// server::agent_config) or info (the file's metadata; nothing printed when quiet).
error::Result<void> run_service(const base::Context& ctx, const cli::Commands& command, bool quiet);

}  // namespace velocli::runner
