#include "velocli/doctor/report.h"

#include <cstdlib>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "velocli/auth/auth.h"
#include "velocli/discovery/discovery.h"
#include "velocli/doctor/version.h"
#include "velocli/suitecmd/suitecmd.h"
#include "velocli/textcase/textcase.h"

namespace velocli::doctor {

namespace {

std::string authorizationText(const base::Context& ctx, const std::string& exe) {
  const auth::AuthManager m{.client_id = std::string(suitecmd::ClientID), .exe_path = exe};
  auto status = m.check_status(ctx);
  if (!status) return "error: " + status.error().Text();
  switch (*status) {
    case auth::AuthStatus::Authorized:
      return "authorized";
    case auth::AuthStatus::NotAuthorized:
      return "not_authorized";
    case auth::AuthStatus::Unknown:
      break;
  }
  return "unknown";
}

std::string bridgeText(const base::Context& ctx, const std::string& exe, const ReportOptions& opts) {
  auto b = bridge::Bridge::with_client_id(exe, std::string(suitecmd::ClientID), opts.Bridge);
  auto connected = b.ensure_connected(ctx);
  b.disconnect();  // the handshake was the test; its child goes either way
  if (!connected) return "error: " + connected.error().Text();
  return "ok";
}

}  // namespace

DoctorCheck check(std::string_view name, bool ok, std::string message) {
  return {.name = std::string(name), .ok = ok, .message = std::move(message)};
}

bool DoctorReport::passes() const {
  for (const auto& c : checks) {
    if (c.name != "auth" && !c.ok) return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> DoctorReport::failure_copy() const {
  if (passes()) return std::nullopt;
  for (const auto& c : checks) {
    if (c.ok || c.name == "auth") continue;
    if (c.name == "install") {
      return std::pair{std::string("Velo Office 未找到"),
                       std::string("Install Velo Office or set VELOCLI_PATH environment variable.")};
    }
    if (c.name == "version") {
      if (velo_version) {
        return std::pair{std::string("VELO 版本过低"),
                         base::Sprintf("Need version > %s; found %s.", min_version, *velo_version)};
      }
      return std::pair{std::string("无法读取 VELO 版本"),
                       base::Sprintf("Failed to read a version from %s; min required %s.",
                                     velo_exe.value_or("unknown"), min_version)};
    }
    if (c.name == "bridge") {
      return std::pair{std::string("已找到引擎但无法连接"),
                       base::Sprintf("Engine: %s; %s", velo_exe.value_or("unknown"), c.message)};
    }
  }
  return std::pair{std::string("VELO environment check failed"),
                   std::string("Run 'velocli doctor' to diagnose the issue.")};
}

base::Result<std::string> DoctorReport::compact() const {
  // Strings with only the escapes JSON requires, as the envelope writes them.
  return base::record::Marshal(*this, {.Escape = base::json::Escaping::Minimal});
}

base::Result<std::string> DoctorReport::indented() const {
  auto text = compact();
  if (!text) return text;
  std::string out;
  if (base::Error err = base::json::Indent(out, *text, "", "  ")) return std::unexpected(err);
  return out;
}

DoctorReport collect_report(const base::Context& ctx, const ReportOptions& opts) {
  DoctorReport r{.min_version = min_version_str()};
  auto found = discovery::find_velocli_exe();
  if (!found) {
    r.authorization = "unknown";
    r.bridge = "not_tested";
    r.checks = {check("install", false, "Velo Office 未找到"), check("version", false, "missing"),
                check("bridge", false, "not_tested"), check("auth", false, "unknown")};
    return r;
  }
  const std::string& exe = found->path;
  r.velo_exe = exe;
  r.infocode = found->infocode;
  const auto version = read_velo_file_version(ctx, exe);
  if (version) r.velo_version = format_version(*version);
  r.version_ok = version && meets_minimum(*version);
  std::string versionMessage;
  if (!version) {
    versionMessage = "missing: " + macos_version_read_hint(exe);
  } else if (*r.version_ok) {
    versionMessage = base::Sprintf("%s > %s", *r.velo_version, r.min_version);
  } else {
    versionMessage = base::Sprintf("%s is not > %s", *r.velo_version, r.min_version);
  }
  // One after the other, never together: each starts a suite process of its own.
  r.authorization = authorizationText(ctx, exe);
  r.bridge = bridgeText(ctx, exe, opts);
  r.checks = {check("install", true, "found"), check("version", *r.version_ok, std::move(versionMessage)),
              check("bridge", r.bridge == "ok", r.bridge),
              check("auth", r.authorization == "authorized", r.authorization)};
  return r;
}

namespace internal {

bool SkipsVersionCheck(const std::optional<std::string>& value) {
  if (!value || !base::utf8::Valid(*value)) return false;
  if (base::TrimSpace(*value).empty()) return false;
  // Compared as set: a value with spaces around it (" 0") switches the gate off.
  return *value != "0" && !textcase::equal_fold_ascii(*value, "false");
}

}  // namespace internal

error::Result<void> enforce_version_gate(const base::Context& ctx) {
  const char* skip = std::getenv(std::string(SkipVersionCheckEnv).c_str());
  if (internal::SkipsVersionCheck(skip ? std::optional<std::string>(skip) : std::nullopt)) return {};
  auto found = discovery::find_velocli_exe();
  if (!found) return {};  // the command meets the missing suite itself
  auto version = read_velo_file_version(ctx, found->path);
  if (!version || meets_minimum(*version)) return {};
  const std::string installed = format_version(*version);
  const std::string minimum = min_version_str();
  base::json::Writer details;
  details.BeginObject()
      .Key("velo_version")
      .String(installed)
      .Key("min_version")
      .String(minimum)
      .Key("skip_env")
      .String(SkipVersionCheckEnv)
      .EndObject();
  return std::unexpected(error::VeloCliError::Message(
      base::Sprintf("VELO 版本过低（%s），不满足最低要求 %s", installed, minimum),
      base::Sprintf("Upgrade Velo Office to version > %s, or set VELOCLI_SKIP_VERSION_CHECK=1 to bypass.",
                    minimum),
      details.Take()));
}

}  // namespace velocli::doctor
