// The road every document command ends on: a CommandContext for the command, and
// execute_with_retry, which runs one wrapped script on a suite runner in a fresh suite process
// and, when the suite refuses the client as not authorized, asks the user once and runs it again.
// Also the small argument readers the command families share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "velocli/auth/auth.h"
#include "velocli/bridge/bridge.h"
#include "velocli/error/error.h"
#include "velocli/suitecmd/suitecmd.h"

namespace velocli::commands {

using suitecmd::ClientID;

// ContextOptions are what a caller may change of a context: the bridge's clock and time-outs, and
// the terminal of the authorization dialogue (the MCP server keeps it off its protocol stream).
struct ContextOptions {
  bridge::Options Bridge;
  auth::AuthStreams Terminal;
};

// CommandContext is the state of one command: where the suite is, the bridge to it (no suite
// process exists before the first run) and the two global switches.
class CommandContext {
 public:
  // New finds the suite (VeloNotFound without one) and makes the bridge for ClientID.
  static error::Result<CommandContext> New(bool dry_run, bool quiet, ContextOptions opts = {});

  std::string client_id;
  std::string exe_path;
  bridge::Bridge bridge;
  bool dry_run = false;  // scripts are measured, not run
  bool quiet = false;    // the handlers print no success envelope
  auth::AuthStreams terminal;

  // auth_manager is the context's AuthManager: its client id and executable.
  auth::AuthManager auth_manager() const { return {.client_id = client_id, .exe_path = exe_path}; }

 private:
  CommandContext(std::string exe, bridge::Bridge b, bool dry, bool q, auth::AuthStreams t)
      : client_id(ClientID),
        exe_path(std::move(exe)),
        bridge(std::move(b)),
        dry_run(dry),
        quiet(q),
        terminal(t) {}
};

// execute_with_retry runs the script on runner with the document input (and the produced file's
// output path, when the command has one). The answer text comes back unchanged; a run whose exit
// code is not 0 fails with Command. A refusal as not authorized asks the user once (the context's
// terminal) and gives the outcome of one more run in a new process.
error::Result<std::string> execute_with_retry(const base::Context& ctx, CommandContext& c,
                                              std::string_view runner, std::string_view input,
                                              std::string_view script,
                                              std::optional<std::string_view> output);

// execute_jsapi is one run: the dry-run answer, or connect, send, turn the outcome into the answer
// and always disconnect. Callers use execute_with_retry.
error::Result<std::string> execute_jsapi(const base::Context& ctx, CommandContext& c, std::string_view runner,
                                         std::string_view input, std::string_view script,
                                         std::optional<std::string_view> output);

// DryRunAnswer is {"ok":true,"dry_run":true,"backend":<runner>,"script_len":<bytes>}.
std::string DryRunAnswer(std::string_view runner, std::string_view script);

// DataArg is a data option's JSON text: the option's own text, or the content of the file it names.
struct DataArg {
  std::string json;
};

// csv_path_arg is the trimmed path of an existing file, else Command with the --from-csv message
// quoting the path as given.
error::Result<std::string> csv_path_arg(std::string path);
// data_arg_from reads the file the text names when something is there (Io when it cannot be read as
// UTF-8 text), else takes the text itself.
error::Result<DataArg> data_arg_from(std::string text);
// inline_data_arg is the DataArg's JSON text; the option's name is for messages.
std::string inline_data_arg(std::string_view option, const DataArg& arg);
// ensure_output_dir makes the folder for page or slide images (with its parents; a failure to make
// it is not reported); Command when a regular file is there.
error::Result<void> ensure_output_dir(const std::string& dir);
// resolve_local_path is the path as given.
std::string resolve_local_path(std::string_view path);

// PathParts is what a path's last part gives: the folder above it (none for "/" and the empty path;
// "" for a bare name) and the file name's stem, the name without its last extension (none without a
// file name).
struct PathParts {
  std::optional<std::string> parent;
  std::optional<std::string> stem;
};
PathParts path_parts(std::string_view path);
// stem_folder is the folder beside a file named after its stem (d/r.docx gives d/r, r.docx gives
// r): the parent ("." without one) joined with the stem ("output" without one, or when it is not
// valid UTF-8), as text with invalid UTF-8 replaced.
std::string stem_folder(std::string_view path);
// extension_of is the part of the path's last name after its last dot (a leading dot does not
// count); none without one, or when it is not valid UTF-8.
std::optional<std::string> extension_of(std::string_view path);
// join_path joins a folder and a name with one "/" ("" joins nothing).
std::string join_path(std::string_view dir, std::string_view name);

namespace internal {
// RunHandler is the frame of a command handler: it builds the command's context (its failure comes
// first, before any parameter is looked at), carries out act with it and prints the answer in the
// success envelope unless quiet.
error::Result<void> RunHandler(bool quiet, bool dry_run,
                               const std::function<error::Result<std::string>(CommandContext&)>& act);
// Release lets a value go with the memory it holds, leaving it moved from (a text empty): a caller's
// text of many megabytes once the body of its script holds it, and the body once the script does.
template <class T>
void Release(T& v) {
  T gone(std::move(v));
}

// Wrapper is one of jsapi's headless wrappers: the whole script of a body for the document at path.
using Wrapper = std::string (*)(std::string_view path, std::string_view body, bool save);

// RunBody runs the body wrapped for the document at file on runner, saving the document first when
// save is set, through execute_with_retry; the body goes once the script holds it.
error::Result<std::string> RunBody(const base::Context& ctx, CommandContext& c, std::string_view runner,
                                   Wrapper wrap, std::string_view file, std::string body, bool save,
                                   std::optional<std::string_view> output);

// Refuse is the Command error of a parameter check.
inline std::unexpected<error::VeloCliError> Refuse(std::string message) {
  return std::unexpected(error::VeloCliError::Command(std::move(message)));
}
}  // namespace internal

}  // namespace velocli::commands
