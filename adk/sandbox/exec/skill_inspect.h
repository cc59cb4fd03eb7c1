// The security inspection of a skill before it is installed: the skill (a folder, or a packed
// skill file) is packed into a zip archive in memory, uploaded to the backend's inspection
// service, and its report is unwrapped, localized (Chinese texts for the category of every
// finding) and normalized into a verdict. The upload is bounded and only takes what is a skill:
// a folder with a readable SKILL.md, or a zip archive holding one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/confined/helper.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "adk/sandbox/telemetry/telemetry.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace adk::sandbox::exec {

// SkillInspectVerdict is the normalized report. Findings are JSON objects (as their text);
// RawReport, the whole localized report as a JSON object, is never serialised.
struct SkillInspectVerdict {
  int64_t RiskScore = 0;
  std::string Severity;
  std::string Recommendation;
  bool SafeToInstall = false;
  std::vector<std::string> Findings;
  std::string ScanMode;
  std::string Report;
  std::string Version;
  std::optional<std::string> RawReport;
};

// SkillInspectRunner replaces the cloud inspection when set (tests, other hosts).
using SkillInspectRunner =
    std::function<base::Result<SkillInspectVerdict>(const base::Context& ctx, const std::string& path)>;

// SkillInspectSettings are what the inspection reads of the skill manager's settings.
struct SkillInspectSettings {
  std::string InspectAPIBaseURL;
  std::string InspectXCCRegion;
  // InspectHTTPClient uploads; null: a client with a 200-second time-out.
  rer_over::pkg::httpclient::HTTPClientPtr InspectHTTPClient;
  // InspectRequestAuth decorates the finished request (the session's credential).
  std::function<void(rer_over::pkg::httpclient::Request&)> InspectRequestAuth;
  SkillInspectRunner InspectRunner;
  std::shared_ptr<telemetry::Recorder> TelemetryRecorder;
  // Protected: a folder holding a file it protects is not packed.
  std::shared_ptr<const protectedfiles::Policy> Protected;
  // Access is the session's access map: a folder holding anything its sandbox may not read is not
  // packed. None: only Protected is looked at.
  std::shared_ptr<const accessmap::Map> Access;
  // Helper is the session's confined helper, through which the skill is looked at and opened
  // (none: on the host).
  std::shared_ptr<confined::Helper> Helper;
};

// ErrSkillInspectSkipped: the service could not run the inspection ("skill inspect skipped").
extern const base::Error ErrSkillInspectSkipped;

// MaxSkillInspectBytes bounds what one inspection uploads.
inline constexpr int64_t MaxSkillInspectBytes = 104857600;

// skillInspectEnabled reads SKILL_INSPECT_ENABLED: "0", "no", "off" and "false" (any case, blanks
// around) turn the inspection off; anything else, unset included, leaves it on.
bool skillInspectEnabled();

// InspectSkill inspects the skill at path: through the runner when one is set, else the service.
base::Result<SkillInspectVerdict> InspectSkill(const base::Context& ctx, const SkillInspectSettings& s,
                                               const std::string& path);

// inspectReportToMap is the inspect action's answer: a JSON object with "err" empty.
std::string inspectReportToMap(const SkillInspectVerdict* v);

namespace internal {

// packSkillInspectZIP packs the skill at path: a folder as a Deflate archive of its regular files
// (links left out, never followed), a packed skill file as it is; each file is opened and judged
// as the install's copy does it (skill_folders.h), by the policy and the session's access map.
base::Result<std::string> packSkillInspectZIP(const base::Context& ctx, const std::string& path,
                                              const protectedfiles::Policy* protectedFiles = nullptr,
                                              const accessmap::Map* access = nullptr,
                                              confined::Helper* helper = nullptr);
// skillInspectAPIURL: the inspection endpoint under base, with the region in its query.
base::Result<std::string> skillInspectAPIURL(std::string_view base, std::string_view region);
// normalizeSkillInspectVerdict turns a localized report (a JSON object's text) into a verdict.
base::Result<SkillInspectVerdict> normalizeSkillInspectVerdict(std::string_view report);
// enrichSkillInspectReportZh localizes the findings and issues of a report (a JSON object's text).
std::string enrichSkillInspectReportZh(std::string_view report);
// localizeSkillInspectFindingZh adds the Chinese texts of a finding's category.
std::string localizeSkillInspectFindingZh(std::string_view finding);
// skillInspectCategoryForRuleID maps a rule id such as "PE3" to its category id, "" for none.
std::string skillInspectCategoryForRuleID(std::string_view rule);

}  // namespace internal
}  // namespace adk::sandbox::exec
