#include "velocli/commands/common.h"

#include <sys/stat.h>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "velocli/cli/envelope.h"
#include "velocli/cli/resolve.h"
#include "velocli/discovery/discovery.h"

namespace velocli::commands {

using error::BridgeError;
using error::VeloCliError;

namespace {

// failureText is the message of a run that ended with a non-zero exit code: its output when it
// holds more than white space, then its logs, one a line; "command failed" with neither.
std::string failureText(const bridge::RunResult& r) {
  std::vector<std::string> parts;
  if (r.output && !base::TrimSpace(*r.output).empty()) parts.push_back(*r.output);
  if (!r.logs.empty()) parts.push_back(base::Join(r.logs, "\n"));
  if (parts.empty()) return "command failed";
  return base::Join(parts, "\n");
}

}  // namespace

error::Result<CommandContext> CommandContext::New(bool dry_run, bool quiet, ContextOptions opts) {
  auto found = discovery::find_velocli_exe();
  if (!found) return std::unexpected(VeloCliError::VeloNotFound());
  auto b = bridge::Bridge::with_client_id(found->path, std::string(ClientID), opts.Bridge);
  return CommandContext(std::move(found->path), std::move(b), dry_run, quiet, opts.Terminal);
}

std::string DryRunAnswer(std::string_view runner, std::string_view script) {
  // The runner's name goes in as it stands: the names are plain words.
  return base::Sprintf(R"({"ok":true,"dry_run":true,"backend":"%s","script_len":%d})", runner, script.size());
}

error::Result<std::string> execute_jsapi(const base::Context& ctx, CommandContext& c, std::string_view runner,
                                         std::string_view input, std::string_view script,
                                         std::optional<std::string_view> output) {
  if (c.dry_run) return DryRunAnswer(runner, script);
  error::Result<std::string> result;
  if (auto connected = c.bridge.ensure_connected(ctx); !connected) {
    result = std::unexpected(VeloCliError::Bridge(std::move(connected.error())));
  } else {
    // The script goes out as the args {"script": …}, escaped as the peers' encoder escapes it.
    auto run = c.bridge.send_command(ctx, runner, input, output, bridge::ScriptArgs{.script = script});
    if (!run) {
      result = std::unexpected(VeloCliError::Bridge(std::move(run.error())));
    } else if (run->success) {
      result = run->output ? std::move(*run->output) : std::string("{}");
    } else {
      result = std::unexpected(VeloCliError::Command(failureText(*run)));
    }
  }
  // Every run ends its suite process, whatever it gave.
  c.bridge.disconnect();
  return result;
}

error::Result<std::string> execute_with_retry(const base::Context& ctx, CommandContext& c,
                                              std::string_view runner, std::string_view input,
                                              std::string_view script,
                                              std::optional<std::string_view> output) {
  auto first = execute_jsapi(ctx, c, runner, input, script, output);
  if (first || !first.error().IsBridge(BridgeError::Kind::AuthorizationRequired)) return first;
  auto granted = c.auth_manager().request_authorization(ctx, c.terminal);
  if (!granted) return std::unexpected(VeloCliError::Auth(std::move(granted.error())));
  if (!*granted) return std::unexpected(VeloCliError::AuthorizationDenied());
  return execute_jsapi(ctx, c, runner, input, script, output);
}

error::Result<std::string> csv_path_arg(std::string path) {
  const std::string trimmed(base::TrimSpace(path));
  struct stat st {};
  if (::stat(trimmed.c_str(), &st) != 0) {
    return std::unexpected(VeloCliError::Command(
        base::Sprintf("--from-csv got '%s', but there is no such file. Pass the path to an existing CSV file "
                      "(VELO opens it); to "
                      "build a sheet from inline data use --from-json '[[\"a\",\"b\"]]'.",
                      path)));
  }
  return trimmed;
}

error::Result<DataArg> data_arg_from(std::string text) {
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) return DataArg{std::move(text)};
  auto content = cli::read_text_file(text);
  if (!content) return std::unexpected(std::move(content.error()));
  return DataArg{std::move(*content)};
}

std::string inline_data_arg(std::string_view /*option*/, const DataArg& arg) { return arg.json; }

error::Result<void> ensure_output_dir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      return std::unexpected(
          VeloCliError::Command(base::Sprintf("png export output must be a directory: %s", dir)));
    }
    return {};
  }
  // The suite reports a folder it cannot write to; a failure here is not an error of its own.
  (void)base::fs::MkdirAll(dir, 0777);
  return {};
}

std::string resolve_local_path(std::string_view path) { return std::string(path); }

PathParts path_parts(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return {};
  const size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string_view dir;
  if (slash != std::string_view::npos) {
    dir = p.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) dir = "/";
  }
  PathParts out{.parent = std::string(dir)};
  if (name == "." || name == "..") return out;
  // ".profile" is its own stem; "a.tar.gz" has the stem "a.tar".
  const size_t dot = name.rfind('.');
  out.stem = std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
  return out;
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::optional<std::string> extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!base::utf8::Valid(ext)) return std::nullopt;
  return std::string(ext);
}

std::string stem_folder(std::string_view path) {
  const PathParts parts = path_parts(path);
  const std::string name = parts.stem && base::utf8::Valid(*parts.stem) ? *parts.stem : "output";
  return base::utf8::ToValid(join_path(parts.parent.value_or("."), name));
}

namespace internal {

error::Result<std::string> RunBody(const base::Context& ctx, CommandContext& c, std::string_view runner,
                                   Wrapper wrap, std::string_view file, std::string body, bool save,
                                   std::optional<std::string_view> output) {
  const std::string script = wrap(file, body, save);
  Release(body);
  return execute_with_retry(ctx, c, runner, file, script, output);
}

error::Result<void> RunHandler(bool quiet, bool dry_run,
                               const std::function<error::Result<std::string>(CommandContext&)>& act) {
  auto made = CommandContext::New(dry_run, quiet);
  if (!made) return std::unexpected(std::move(made.error()));
  auto answer = act(*made);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!quiet) cli::ok_result(*answer);
  return {};
}

}  // namespace internal

}  // namespace velocli::commands
