#include "velocli/runner/runner.h"

#include <unistd.h>

#include "base/json.h"
#include "base/overloaded.h"
#include "velocli/cli/envelope.h"
#include "velocli/commands/common.h"
#include "velocli/commands/doc.h"
#include "velocli/commands/pdf.h"
#include "velocli/commands/ppt.h"
#include "velocli/commands/service.h"
#include "velocli/commands/sheet.h"
#include "velocli/doctor/report.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/runner/handlers.h"
#include "velocli/runner/tracing.h"
#include "velocli/server/server.h"

namespace velocli::runner {

using cli::Commands;

namespace {

// serverMode is a bare velocli: the MCP server on standard input and output, announced on the
// terminal when there is one.
error::Result<void> serverMode(const base::Context& ctx) {
  if (::isatty(0) == 1) {
    std::fprintf(stderr, "%s v%.*s — MCP server mode (waiting for JSON-RPC on stdin)\n", ProgramName.data(),
                 static_cast<int>(ProgramVersion.size()), ProgramVersion.data());
    std::fputs("Hint: use 'velocli --help' for CLI usage.\n", stderr);
    std::fflush(stderr);
  }
  init_tracing();
  return server::run_mcp_server(ctx);
}

}  // namespace

bool gated(const std::optional<Commands>& command) {
  if (!command) return true;
  return std::visit(base::Overloaded{
                        [](const Commands::Schema&) { return false; },
                        [](const Commands::Doctor&) { return false; },
                        [](const Commands::Auth&) { return false; },
                        [](const Commands::Install&) { return false; },
                        [](const Commands::Uninstall&) { return false; },
                        [](const Commands::ExportConfig&) { return false; },
                        [](const Commands::Info&) { return false; },
                        [](const Commands::GrantFileAccess&) { return false; },
                        [](const Commands::GrantDirAccess&) { return false; },
                        [](const auto&) { return true; },
                    },
                    command->command);
}

error::Result<void> run_search(const base::Context& ctx, const std::string& query, uint32_t max, bool dry_run) {
  base::json::Writer args(cli::EnvelopeJSON);
  args.BeginArray().String("--query").String(query).String("--max").String(std::to_string(max)).EndArray();
  return run_direct(ctx, SearchCommand, std::nullopt, std::nullopt, args.Take(), dry_run);
}

error::Result<void> run_image(const base::Context& ctx, const cli::ImageAction& action, bool quiet, bool dry_run) {
  const auto& extract = std::get<cli::ImageAction::Extract>(action.action);
  return commands::internal::RunHandler(quiet, dry_run, [&](commands::CommandContext& c) {
    return commands::execute_with_retry(ctx, c, jsapi::RunnerUI, extract.file, jsapi::image_extract_script(extract.file),
                                        std::nullopt);
  });
}

error::Result<void> run(const base::Context& ctx, cli::Cli cli) {
  if (cli.version) {
    cli::ok_json(cli::VersionOutput{.name = std::string(ProgramName), .version = std::string(ProgramVersion)});
    return {};
  }
  if (gated(cli.command)) {
    if (auto passed = doctor::enforce_version_gate(ctx); !passed) return passed;
  }
  if (!cli.command) return serverMode(ctx);
  const bool quiet = cli.quiet, dry = cli.dry_run;
  return std::visit(
      base::Overloaded{
          [&](Commands::Doc& c) { return commands::run_doc(ctx, std::move(c.action), quiet, dry); },
          [&](Commands::Sheet& c) { return commands::run_sheet(ctx, std::move(c.action), quiet, dry); },
          [&](Commands::Ppt& c) { return commands::run_ppt(ctx, std::move(c.action), quiet, dry); },
          [&](Commands::Pdf& c) { return commands::run_pdf(ctx, std::move(c.action), quiet, dry); },
          [&](Commands::View& c) { return run_direct(ctx, jsapi::RunnerUI, c.file, std::nullopt, "{}", dry); },
          [&](Commands::Schema& c) { return run_schema(c.command_name); },
          [&](Commands::Doctor&) { return commands::run_doctor(ctx, quiet); },
          [&](Commands::Run& c) { return run_run(ctx, std::move(c), dry); },
          [&](Commands::Search& c) { return run_search(ctx, c.query, c.max, dry); },
          [&](Commands::Browser& c) { return run_direct(ctx, c.command, c.input, c.output, std::nullopt, dry); },
          [&](Commands::Image& c) { return run_image(ctx, c.action, quiet, dry); },
          [&](Commands::GrantFileAccess& c) { return commands::run_grant_file_access(ctx, c.path, quiet); },
          [&](Commands::GrantDirAccess& c) { return commands::run_grant_dir_access(ctx, c.path, quiet); },
          [&](auto& other) { return run_service(ctx, Commands{other}, quiet); },
      },
      cli.command->command);
}

}  // namespace velocli::runner
