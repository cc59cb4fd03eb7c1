#include "velocli/commands/service.h"

#include "base/json.h"
#include "velocli/cli/envelope.h"
#include "velocli/sandboxaccess/sandboxaccess.h"

namespace velocli::commands {

using error::VeloCliError;

namespace {

error::Result<void> runGrant(const base::Context& ctx, std::string_view word, std::string_view kind,
                             const std::string& path, bool quiet) {
  if (auto granted = sandboxaccess::run_grant(ctx, word, path); !granted) return granted;
  if (quiet) return {};
  // Keys in ascending order, as every value built at run time prints.
  base::json::Writer w(cli::EnvelopeJSON);
  w.BeginObject().Key("granted").Bool(true).Key("kind").String(kind).Key("path").String(path).EndObject();
  cli::ok_json(w.str());
  return {};
}

}  // namespace

error::Result<void> run_doctor(const base::Context& ctx, bool quiet, const doctor::ReportOptions& opts) {
  const doctor::DoctorReport report = doctor::collect_report(ctx, opts);
  auto text = report.compact();
  if (!text) return std::unexpected(VeloCliError::Json(text.error()));
  if (report.passes()) {
    if (!quiet) cli::ok_json(*text);
    return {};
  }
  auto [message, suggestion] = *report.failure_copy();
  return std::unexpected(VeloCliError::Message(std::move(message), std::move(suggestion), std::move(*text)));
}

error::Result<void> run_grant_file_access(const base::Context& ctx, const std::string& path, bool quiet) {
  return runGrant(ctx, sandboxaccess::GrantFileWord, "file", path, quiet);
}

error::Result<void> run_grant_dir_access(const base::Context& ctx, const std::string& path, bool quiet) {
  return runGrant(ctx, sandboxaccess::GrantDirWord, "directory", path, quiet);
}

}  // namespace velocli::commands
