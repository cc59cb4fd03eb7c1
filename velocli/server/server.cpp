#include "velocli/server/server.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "velocli/discovery/discovery.h"
#include "velocli/server/internal.h"
#include "velocli/suitecmd/suitecmd.h"

namespace velocli::server {

using error::BridgeError;
using error::VeloCliError;

namespace internal {

const nlohmann::ordered_json& ParseTarget(const JSONValue& target) {
  static const nlohmann::ordered_json none;
  return target.doc ? *target.doc : none;
}

std::string SortedText(const JSONValue& value) {
  // The generic document keeps its members in key order.
  base::json::Writer w(Minimal);
  w.Value(nlohmann::json(ParseTarget(value)));
  return w.Take();
}

std::string Pretty(std::string_view compact) {
  std::string out;
  if (base::json::Indent(out, compact, "", "  ")) return std::string(compact);
  return out;
}

}  // namespace internal

error::Result<VeloCliServer> VeloCliServer::New(ServerOptions opts) {
  auto found = discovery::find_velocli_exe();
  if (!found) return std::unexpected(VeloCliError::VeloNotFound());
  const std::string client(suitecmd::ClientID);
  auto b = bridge::Bridge::with_client_id(found->path, client, opts.Bridge);
  return VeloCliServer(std::move(b), auth::AuthManager{.client_id = client, .exe_path = found->path}, opts);
}

ToolOutcome VeloCliServer::execute_bridge(const base::Context& ctx, std::string_view command,
                                          std::string_view input, std::optional<std::string_view> output,
                                          std::optional<std::string_view> extra) const {
  auto b = bridge_;  // the same connection: the bridge lets one command through at a time
  for (int attempts = 0;;) {
    auto run = b.send_command(ctx, command, input, output, extra);
    if (run) {
      // Written indented as it goes: the output may be tens of megabytes, copied once here.
      std::string text = "{\n  \"success\": ";
      text.reserve((run->output ? run->output->size() : 0) + 64);
      text += run->success ? "true" : "false";
      text += ",\n  \"output\": ";
      if (run->output) {
        base::json::AppendString(text, *run->output, base::json::Escaping::Minimal);
      } else {
        text += "null";
      }
      if (!run->logs.empty()) {
        text += ",\n  \"logs\": [";
        for (size_t i = 0; i < run->logs.size(); ++i) {
          text += i ? ",\n    " : "\n    ";
          base::json::AppendString(text, run->logs[i], base::json::Escaping::Minimal);
        }
        text += "\n  ]";
      }
      text += "\n}";
      return ToolOutcome::Ok(std::move(text));
    }
    if (run.error().kind != BridgeError::Kind::AuthorizationRequired)
      return ToolOutcome::Fail(run.error().Text());
    if (++attempts > 3) return ToolOutcome::Fail("authorization failed after maximum retries");
    auto granted = auth_.request_authorization(ctx, opts_.Terminal);
    if (!granted) {
      if (granted.error().kind == error::AuthError::Kind::AuthorizationDenied) {
        return ToolOutcome::Fail("authorization denied");
      }
      return ToolOutcome::Fail("auth error: " + granted.error().Text());
    }
    if (!*granted) return ToolOutcome::Fail("authorization denied");
  }
}

std::expected<commands::CommandContext, std::string> VeloCliServer::make_ctx() const {
  auto c = commands::CommandContext::New(false, false, {.Bridge = opts_.Bridge, .Terminal = opts_.Terminal});
  if (!c) return std::unexpected(c.error().Text());
  return std::move(*c);
}

ToolOutcome VeloCliServer::run_doc(const DocOperation& op) const {
  auto c = make_ctx();
  if (!c) return ToolOutcome::Fail(std::move(c.error()));
  auto answer = op(*c);
  c->bridge.disconnect();
  if (!answer) {
    // The user's refusal is told as the refusal, however the command passed it up.
    if (answer.error().IsAuthorizationDenied()) return ToolOutcome::Fail("authorization denied");
    return ToolOutcome::Fail(answer.error().Text());
  }
  return ToolOutcome::Ok(std::move(*answer));
}

std::expected<std::string, std::string> VeloCliServer::resolve_script(
    std::optional<std::string> script, const std::optional<std::string>& script_file) {
  if (script_file) {
    auto text = base::fs::ReadFile(*script_file);
    if (text && !base::utf8::Valid(*text)) {
      text = std::unexpected(base::New("stream did not contain valid UTF-8"));
    }
    if (!text) {
      // The system's own words, without the path that the message already names.
      const auto* sys = base::As<base::ErrnoError>(text.error());
      return std::unexpected("failed to read script file '" + *script_file +
                             "': " + (sys ? sys->Text() : text.error().Text()));
    }
    return std::move(*text);
  }
  if (script) return std::move(*script);
  return std::unexpected("either 'script' (inline) or 'script_file' (path to .js file) must be provided");
}

error::Result<void> run_mcp_server(const base::Context& ctx) {
  auto s = VeloCliServer::New({.Terminal = internal::ServerTerminal()});
  if (!s) return std::unexpected(std::move(s.error()));
  internal::Serve(ctx, *s, 0, 1);
  return {};
}

}  // namespace velocli::server
