// The commands the dispatcher routes to before they are built: the direct bridge run (behind run,
// view, search and browser), the service commands auth, list, install, uninstall, export-config and
// info, and the schema listing. Each is refused with a Command error naming it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "velocli/cli/cli.h"
#include "velocli/error/error.h"

namespace velocli::runner {

// run_direct sends one raw bridge request; args is one encoded JSON value.
error::Result<void> run_direct(const base::Context& ctx, std::string_view command, std::optional<std::string> input,
                               std::optional<std::string> output, std::optional<std::string> args, bool dry_run);
// run_schema prints the schema listing of one command, or of all.
error::Result<void> run_schema(const std::optional<std::string>& command_name);
// run_service carries out auth, list, install, uninstall, export-config or info.
error::Result<void> run_service(const base::Context& ctx, const cli::Commands& command, bool quiet);

}  // namespace velocli::runner
