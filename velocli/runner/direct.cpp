#include "base/json.h"
#include "velocli/auth/auth.h"
#include "velocli/bridge/bridge.h"
#include "velocli/cli/envelope.h"
#include "velocli/cli/resolve.h"
#include "velocli/discovery/discovery.h"
#include "velocli/runner/handlers.h"
#include "velocli/suitecmd/suitecmd.h"

namespace velocli::runner {

using error::BridgeError;
using error::VeloCliError;

namespace {

// sendOnce is one request on a bridge of its own, released before it returns, so that no suite
// process outlives it.
error::Result<void> sendOnce(const base::Context& ctx, const std::string& exe, std::string_view command,
                             const std::optional<std::string>& input, const std::optional<std::string>& output,
                             const std::optional<std::string>& args) {
  auto b = bridge::Bridge::with_client_id(exe, std::string(suitecmd::ClientID));
  auto reply = b.send_command(ctx, command, input ? std::string_view(*input) : std::string_view(),
                              output ? std::optional<std::string_view>(*output) : std::nullopt,
                              args ? std::optional<std::string_view>(*args) : std::nullopt);
  b.disconnect();
  if (!reply) return std::unexpected(VeloCliError::Bridge(std::move(reply.error())));
  if (!reply->success) {
    return std::unexpected(VeloCliError::Command(reply->output ? std::move(*reply->output)
                                                               : std::string("command returned failure")));
  }
  cli::ok_json(cli::RunOutput{.exit_code = 0, .stdout_text = std::move(reply->output), .logs = std::move(reply->logs)});
  return {};
}

}  // namespace

error::Result<void> run_direct(const base::Context& ctx, std::string_view command, std::optional<std::string> input,
                               std::optional<std::string> output, std::optional<std::string> args, bool dry_run,
                               auth::AuthStreams terminal) {
  if (dry_run) {
    cli::ok_result(cli::dry_run_envelope(command, args ? std::optional<std::string_view>(*args) : std::nullopt));
    return {};
  }
  auto found = discovery::find_velocli_exe();
  if (!found) return std::unexpected(VeloCliError::VeloNotFound());
  auto first = sendOnce(ctx, found->path, command, input, output, args);
  if (first || !first.error().IsBridge(BridgeError::Kind::AuthorizationRequired)) return first;
  // The suite asks for the user's consent: ask once, then send the request once more on a new
  // bridge (the first one's process has ended). A second refusal is the bridge's error.
  auto again = discovery::find_velocli_exe();
  if (!again) return std::unexpected(VeloCliError::VeloNotFound());
  const auth::AuthManager manager{.client_id = std::string(suitecmd::ClientID), .exe_path = again->path};
  auto granted = manager.request_authorization(ctx, terminal);
  if (!granted) return std::unexpected(VeloCliError::FromAuthRequest(std::move(granted.error())));
  if (!*granted) return std::unexpected(VeloCliError::AuthorizationDenied());
  return sendOnce(ctx, again->path, command, input, output, args);
}

error::Result<void> run_run(const base::Context& ctx, cli::Commands::Run run, bool dry_run,
                            auth::AuthStreams terminal) {
  std::optional<std::string> args;
  if (!run.extra.empty()) {
    args = cli::convert_trailing_args(run.command, std::move(run.extra));
  } else if (run.args) {
    // Objects are sent with their members in key order, as every JSON value of the program is.
    args = cli::GenericJSON(*run.args);
    if (!args) {
      auto err = base::json::Valid(*run.args);
      return std::unexpected(
          VeloCliError::Command("invalid --args JSON: " + (err ? err.Text() : std::string("nested too deeply"))));
    }
  }
  return run_direct(ctx, run.command, std::move(run.input), std::move(run.output), std::move(args), dry_run, terminal);
}

}  // namespace velocli::runner
