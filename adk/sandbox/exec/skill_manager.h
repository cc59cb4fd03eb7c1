// The skill manager of a session: it keeps the target skills folder, in which every active skill
// is a link (named by the skill's folder) to its source folder, and carries out the manage_skills
// actions: list, install, uninstall and inspect. Skills come from four source folders, read in
// the order connector, official, built-in, user; a later one shadows an earlier one of the same
// folder name. Installed user skills are real folders of the user skills folder; removed and
// replaced ones go to the trash.
//
// One lock for the whole process serialises every change to the target and user folders, across
// all executors.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/confined/road.h"
#include "adk/sandbox/exec/skill_folders.h"
#include "adk/sandbox/exec/skill_inspect.h"
#include "adk/sandbox/exec/skill_records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::sandbox::exec {

// SkillsConfig are the settings of one executor.
struct SkillsConfig {
  std::string TargetDir;
  std::string UserDir;
  std::string OfficialDir;
  std::string BuiltinDir;
  std::string ConnectorDir;
  // Variant is the preferred variant suffix of skill folders: "local", "sandbox" or empty.
  std::string Variant;
  // The settings of the inspection.
  std::string InspectAPIBaseURL;
  std::string InspectXCCRegion;
  rer_over::pkg::httpclient::HTTPClientPtr InspectHTTPClient;
  std::function<void(rer_over::pkg::httpclient::Request&)> InspectRequestAuth;
  SkillInspectRunner InspectRunner;
  // OnLinkResult observes every link made into the target folder; may be null.
  LinkObserver OnLinkResult;
  std::shared_ptr<telemetry::Recorder> TelemetryRecorder;
  // Log receives the "[manage_skills] " lines (null: standard error); Clock stamps trash names.
  PlainLog Log;
  const base::Clock* Clock = nullptr;
  // Protected is the host's policy of the files no skill brings along: an installed or inspected
  // folder holding one is refused.
  std::shared_ptr<const protectedfiles::Policy> Protected;
  // Road gives the session's road once it is made: an install or an inspection looks at and opens
  // the skill through its confined helper and brings along nothing the sandbox may not read (none,
  // or no road yet: on the host, the protected files alone are refused).
  std::function<confined::Road()> Road;
};

// skillInitializationState is shared by the executors of one target folder: whether an
// initialisation was started, and how many skills the last pass linked.
struct skillInitializationState {
  bool attempted = false;
  int linkedSkills = 0;
};

// SkillInitializationCoordinator is owned by the session runner: executors of the same target
// folder share one state, so the first session set-up initialises that folder once.
class SkillInitializationCoordinator {
 public:
  std::shared_ptr<skillInitializationState> StateFor(const std::string& targetDir);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<skillInitializationState>> states_;
};

namespace internal {
// skillOps are the executor's folder operations; tests replace them to make one fail.
struct skillOps {
  std::function<base::Error(const std::string& path, const std::string& trashParent)> MoveToTrash;
  LinkOperation LinkSkill;
};
// validateInstallMetadata checks the front matter of a skill to install (lengths in bytes).
base::Error validateInstallMetadata(const SkillMetadata& meta);
}  // namespace internal

class SkillExecutor {
 public:
  SkillExecutor(SkillsConfig config, std::shared_ptr<SkillInitializationCoordinator> coordinator,
                internal::skillOps ops = {});

  // Initialize runs an initialisation pass: "target-skills-dir 未配置" without a target folder.
  base::Error Initialize();
  // InitializeOnce runs the pass unless one was started already (a failed one is retried by list).
  base::Error InitializeOnce();

  // ExecuteContext carries out one action. enabled names the skills the user switched on, or is
  // nothing when they are unknown (the check is skipped then); ctx reaches only the inspection.
  ManageSkillsResult ExecuteContext(const base::Context& ctx, const ManageSkillsRequest& req,
                                    const std::optional<std::vector<std::string>>& enabled);

 private:
  struct userSkill {
    std::string dirName;
    SkillMetadata meta;
  };
  base::Error initializeLocked();
  ManageSkillsResult list(const std::optional<std::vector<std::string>>& enabled);
  ManageSkillsResult install(const std::string& path, const std::optional<std::vector<std::string>>& enabled);
  ManageSkillsResult uninstall(const std::vector<std::string>& names);
  ManageSkillsResult inspect(const base::Context& ctx, const std::string& path);
  std::optional<userSkill> findUserSkill(const std::string& name, const std::vector<std::string>& listed);
  std::string resolveDirName(const std::string& name);
  void restoreOfficial(const std::string& dirName);
  std::string skillSource(const std::string& entryPath);
  bool hasSourceSkills();
  void log(std::string_view line) const { WritePlainLog(config_.Log, line); }

  const SkillsConfig config_;
  const base::Clock& clock_;
  const std::shared_ptr<skillInitializationState> initialization_;
  const internal::skillOps ops_;
};

// NewSkillExecutorWithCoordinator makes an executor whose initialisation state is the
// coordinator's for its target folder (a state of its own without a coordinator).
std::shared_ptr<SkillExecutor> NewSkillExecutorWithCoordinator(
    SkillsConfig config, std::shared_ptr<SkillInitializationCoordinator> coordinator);

}  // namespace adk::sandbox::exec
