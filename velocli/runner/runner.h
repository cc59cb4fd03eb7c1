// The top-level dispatcher of velocli: run prints the version record, starts the MCP server mode
// (no command), or hands the one command to its handler with the global switches the handler
// takes. The version gate runs first for the server mode and every command that sends work to the
// suite. run prints no failure: every error goes back to the program's entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "velocli/cli/cli.h"
#include "velocli/error/error.h"

namespace velocli::runner {

inline constexpr std::string_view ProgramName = "velocli";
inline constexpr std::string_view ProgramVersion = "0.1.0";
// SearchCommand is the bridge command of the file search.
inline constexpr std::string_view SearchCommand = "everythingsearchcli";

// gated: the command (none: the server mode) needs a suite of the minimum version.
bool gated(const std::optional<cli::Commands>& command);

error::Result<void> run(const base::Context& ctx, cli::Cli cli);

// run_search runs the file search with {"--query", query, "--max", max} as its arguments.
error::Result<void> run_search(const base::Context& ctx, const std::string& query, uint32_t max, bool dry_run);
// run_image reads the text of an image (OCR) on the runner with the suite's window.
error::Result<void> run_image(const base::Context& ctx, const cli::ImageAction& action, bool quiet, bool dry_run);

}  // namespace velocli::runner
