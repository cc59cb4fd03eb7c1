#include <sys/stat.h>

#include <cerrno>

#include "base/fmt.h"
#include "base/json.h"
#include "base/overloaded.h"
#include "velocli/auth/auth.h"
#include "velocli/bridge/bridge.h"
#include "velocli/cli/envelope.h"
#include "velocli/commands/common.h"
#include "velocli/discovery/discovery.h"
#include "velocli/runner/handlers.h"
#include "velocli/config/config.h"
#include "velocli/suitecmd/suitecmd.h"

namespace velocli::runner {

using error::VeloCliError;

namespace {

// AuthOutput is what auth prints: the status, and what this run did when it did something.
struct AuthOutput {
  std::string status;
  std::optional<std::string> action;

  static constexpr std::string_view kRecordName = "AuthOutput";
  static constexpr std::string_view kRecordPackage = "runner";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("status", s.status);
    v("action", s.action, base::record::OmitEmpty);
  }
};

// AgentAction is what install and uninstall print.
struct AgentAction {
  std::string agent;
  std::string action;

  static constexpr std::string_view kRecordName = "AgentAction";
  static constexpr std::string_view kRecordPackage = "runner";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("agent", s.agent);
    v("action", s.action);
  }
};

std::string_view statusWord(auth::AuthStatus s) {
  switch (s) {
    case auth::AuthStatus::Authorized:
      return "authorized";
    case auth::AuthStatus::NotAuthorized:
      return "not_authorized";
    case auth::AuthStatus::Unknown:
      break;
  }
  return "unknown";
}

error::Result<void> runAuth(const base::Context& ctx, bool status_only) {
  auto found = discovery::find_velocli_exe();
  if (!found) return std::unexpected(VeloCliError::VeloNotFound());
  const auth::AuthManager manager{.client_id = std::string(suitecmd::ClientID), .exe_path = found->path};
  if (status_only) {
    auto status = manager.check_status(ctx);
    if (!status) return std::unexpected(VeloCliError::Auth(std::move(status.error())));
    cli::ok_json(AuthOutput{.status = std::string(statusWord(*status))});
    return {};
  }
  auto granted = manager.request_authorization(ctx);
  if (!granted) return std::unexpected(VeloCliError::FromAuthRequest(std::move(granted.error())));
  if (!*granted) return std::unexpected(VeloCliError::AuthorizationDenied());
  cli::ok_json(AuthOutput{.status = "authorized", .action = "granted"});
  return {};
}

// The commands list names: velocli's own and the suite's runners.
constexpr std::pair<std::string_view, std::string_view> ListedCommands[] = {
    {"doc", "Document operations"},
    {"sheet", "Spreadsheet operations"},
    {"ppt", "Presentation operations"},
    {"pdf", "PDF operations"},
    {"vcalcheadlessjscli", "Spreadsheet JSAPI (headless)"},
    {"veloheadlessjscli", "Writer JSAPI (headless)"},
    {"vshowheadlessjscli", "Presentation JSAPI (headless)"},
    {"pdfheadlessjscli", "PDF JSAPI (headless)"},
    {"everythingsearchcli", "File search"},
    {"browsercli", "Browser automation"},
    {"ovelojsrunner", "JSAPI with VELO UI"},
    {"grant-file-access", "Request macOS sandbox access to a file"},
    {"grant-dir-access", "Request macOS sandbox access to a directory"},
};

error::Result<void> runList(const base::Context& ctx) {
  auto found = discovery::find_velocli_exe();
  if (!found) return std::unexpected(VeloCliError::VeloNotFound());
  auto b = bridge::Bridge::with_client_id(found->path, std::string(suitecmd::ClientID));
  if (auto connected = b.ensure_connected(ctx); !connected) {
    b.disconnect();
    return std::unexpected(VeloCliError::Bridge(std::move(connected.error())));
  }
  base::json::Writer w(cli::EnvelopeJSON);
  w.BeginObject().Key("commands").BeginArray();
  for (const auto& [name, description] : ListedCommands) {
    w.BeginObject().Key("name").String(name).Key("description").String(description).EndObject();
  }
  w.EndArray().EndObject();
  cli::ok_json(w.Take());
  b.disconnect();
  return {};
}

error::Result<void> runInfo(const std::string& file, bool quiet) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return std::unexpected(VeloCliError::Io(base::Errorf("%s: %s", file, base::Errno(errno).Text())));
  }
  if (quiet) return {};
  const auto ext = commands::extension_of(file);
  base::json::Writer w(cli::EnvelopeJSON);
  w.BeginObject().Key("extension");
  if (ext) {
    w.String(*ext);
  } else {
    w.Null();
  }
  w.Key("file").String(file).Key("readonly").Bool((st.st_mode & 0222) == 0);
  w.Key("size").Uint(static_cast<uint64_t>(st.st_size)).EndObject();
  cli::ok_json(w.Take());
  return {};
}

error::Result<void> runAgent(const std::string& agent, bool install) {
  if (auto done = install ? config::install_config(agent) : config::uninstall_config(agent); !done) return done;
  cli::ok_json(AgentAction{.agent = agent, .action = install ? "installed" : "uninstalled"});
  return {};
}

error::Result<void> runExportConfig() {
  // The agent named on the command line changes nothing: every agent takes the same entry.
  auto text = config::export_config();
  if (!text) return std::unexpected(std::move(text.error()));
  auto data = cli::GenericJSON(*text);
  if (!data) {
    auto err = base::json::Valid(*text);
    return std::unexpected(VeloCliError::Json(err ? std::move(err) : base::Errorf("configuration nested too deeply")));
  }
  cli::ok_json(*data);
  return {};
}

}  // namespace

error::Result<void> run_service(const base::Context& ctx, const cli::Commands& command, bool quiet) {
  using C = cli::Commands;
  return std::visit(base::Overloaded{
                        [&](const C::Auth& a) { return runAuth(ctx, a.status); },
                        [&](const C::List&) { return runList(ctx); },
                        [](const C::Install& a) { return runAgent(a.agent, true); },
                        [](const C::Uninstall& a) { return runAgent(a.agent, false); },
                        [](const C::ExportConfig&) { return runExportConfig(); },
                        [&](const C::Info& a) { return runInfo(a.file, quiet); },
                        [](const auto&) -> error::Result<void> {
                          return std::unexpected(VeloCliError::Command("not a service command"));
                        },
                    },
                    command.command);
}

}  // namespace velocli::runner
