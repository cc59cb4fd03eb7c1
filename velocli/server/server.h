// The MCP server mode of velocli, which a bare `velocli` starts: VeloCliServer, the state its tools
// share (one bridge to the suite for the raw commands, and the authorization manager), the helpers
// of the tool bodies, and run_mcp_server, which serves the Model Context Protocol on standard input
// and output until the client closes standard input.
//
// Every tool ends in a ToolOutcome: a text, sent as the one text item of the call's result, with
// isError set for an error text. Only an unknown tool, arguments that do not decode and a
// task-based call are protocol errors.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "velocli/auth/auth.h"
#include "velocli/bridge/bridge.h"
#include "velocli/commands/common.h"
#include "velocli/error/error.h"

namespace velocli::server {

inline constexpr std::string_view ServerName = "velocli";
inline constexpr std::string_view ServerVersion = "0.1.0";
inline constexpr std::string_view ProtocolVersion = "2025-11-25";

struct ToolOutcome {
  std::string text;
  bool is_error = false;

  static ToolOutcome Ok(std::string t) { return {std::move(t), false}; }
  static ToolOutcome Fail(std::string t) { return {std::move(t), true}; }
};

struct ServerOptions {
  bridge::Options Bridge;  // the waits of every bridge the server makes
  // Terminal is where the suite's authorization dialogue goes: never standard input or output,
  // which are the protocol's (null: no answer can be typed, standard error shows the dialogue).
  auth::AuthStreams Terminal;
};

class VeloCliServer {
 public:
  // New finds the suite (VeloNotFound without one) and makes the shared bridge and the
  // authorization manager for it; nothing is started.
  static error::Result<VeloCliServer> New(ServerOptions opts = {});

  // execute_bridge sends one raw command on the shared bridge: the suite's run as the pretty
  // ToolResult ({"success", "output", "logs" when there are any}), a run that failed included. When
  // the suite asks for authorization the user is asked and the command sent again, at most four
  // sends in all.
  ToolOutcome execute_bridge(const base::Context& ctx, std::string_view command, std::string_view input,
                             std::optional<std::string_view> output,
                             std::optional<std::string_view> extra) const;

  // make_ctx is a fresh command context (its own bridge, no suite process yet), or the error text.
  std::expected<commands::CommandContext, std::string> make_ctx() const;

  // run_doc runs one document operation in a fresh context: its answer text, or the error's text.
  using DocOperation = std::function<error::Result<std::string>(commands::CommandContext&)>;
  ToolOutcome run_doc(const DocOperation& op) const;

  // resolve_script is the script file's text when one is named, else the inline script (taken, not
  // copied), else the error text that asks for one of them.
  static std::expected<std::string, std::string> resolve_script(std::optional<std::string> script,
                                                                const std::optional<std::string>& script_file);

  const std::string& exe_path() const { return auth_.exe_path; }
  const ServerOptions& options() const { return opts_; }

 private:
  VeloCliServer(bridge::Bridge b, auth::AuthManager a, ServerOptions o)
      : bridge_(std::move(b)), auth_(std::move(a)), opts_(o) {}
  bridge::Bridge bridge_;  // a shared handle: the copies of the server use one suite child
  auth::AuthManager auth_;
  ServerOptions opts_;
};

// run_mcp_server serves MCP on standard input and output until the client closes standard input;
// success then. Without a suite it fails with VeloNotFound before anything is read.
error::Result<void> run_mcp_server(const base::Context& ctx);

}  // namespace velocli::server
