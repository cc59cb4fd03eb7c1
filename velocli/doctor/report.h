// The doctor: one report on whether this machine can serve document commands (the suite found, its
// version, this client's authorization, a full bridge handshake), and the version gate, which keeps a
// suite below the minimum version from serving commands unless the user switches the gate off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json_record.h"
#include "velocli/bridge/bridge.h"
#include "velocli/error/error.h"

namespace velocli::doctor {

// SkipVersionCheckEnv is the variable that switches the version gate off.
inline constexpr std::string_view SkipVersionCheckEnv = "VELOCLI_SKIP_VERSION_CHECK";

// DoctorCheck is one line of the report: "install", "version", "bridge" or "auth".
struct DoctorCheck {
  std::string name;
  bool ok = false;
  std::string message;

  static constexpr std::string_view kRecordName = "DoctorCheck";
  static constexpr std::string_view kRecordPackage = "doctor";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.name);
    v("ok", s.ok);
    v("message", s.message);
  }
};

DoctorCheck check(std::string_view name, bool ok, std::string message);

struct DoctorReport {
  std::optional<std::string> velo_exe;      // none: no suite was found
  std::optional<std::string> velo_version;  // none: not read
  std::string min_version;
  std::optional<bool> version_ok;   // none: no suite was found
  std::string authorization;        // "authorized", "not_authorized", "unknown" or "error: …"
  std::string bridge;               // "ok", "error: …" or "not_tested"
  uint8_t infocode = 0;             // where the suite was found (0: nowhere)
  std::vector<DoctorCheck> checks;  // install, version, bridge, auth

  static constexpr std::string_view kRecordName = "DoctorReport";
  static constexpr std::string_view kRecordPackage = "doctor";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("velo_exe", s.velo_exe);
    v("velo_version", s.velo_version);
    v("min_version", s.min_version);
    v("version_ok", s.version_ok);
    v("authorization", s.authorization);
    v("bridge", s.bridge);
    v("infocode", s.infocode);
    v("checks", s.checks);
  }

  // passes: every check but "auth" is ok; the authorization is reported, never a failure.
  bool passes() const;
  // failure_copy is the message and suggestion of the first failing install, version or bridge
  // check; none when every check but "auth" is ok.
  std::optional<std::pair<std::string, std::string>> failure_copy() const;
  // The report's JSON, fields in declared order, strings with only the escapes JSON requires:
  // compact, and indented by two spaces a level.
  base::Result<std::string> compact() const;
  base::Result<std::string> indented() const;
};

struct ReportOptions {
  bridge::Options Bridge;  // the handshake's waits
};

// collect_report finds the suite and records what it finds; it never fails. With a suite it starts
// the suite twice, for the authorization status and for a handshake it closes again.
DoctorReport collect_report(const base::Context& ctx, const ReportOptions& opts = {});

// enforce_version_gate refuses (Message, with the versions as details) a suite whose version is
// below the minimum, unless VELOCLI_SKIP_VERSION_CHECK holds a value that is not blank, "0" or
// "false"; a missing suite or an unreadable version passes.
error::Result<void> enforce_version_gate(const base::Context& ctx);

namespace internal {
// SkipsVersionCheck reads the switch's value (none: unset).
bool SkipsVersionCheck(const std::optional<std::string>& value);
}  // namespace internal

}  // namespace velocli::doctor
