// The skill runtime of one agent: on first use with a sandbox it installs the agent's selected
// skills whose requirements the sandbox meets into <workspace>/<install folder>/<id>, then serves
// the skills listing with the installed locations, the environment of execution tools, the
// invocation text of a skill or of one of its files, and holds that keep the installation alive for
// background work. It is bound for life to the sandbox of its first installation and single-use:
// once released it refuses all further work, and the installation goes when its last user ends.
//
//   auto rt = NewRuntime(catalog, {.Env = env, .InstallDir = ".skills"});
//   auto listing = rt->Prompt(ctx, sandbox);      // installs on first use
//   auto text = rt->Invoke(ctx, sandbox, "docx", {}, "");
//   (void)rt->Release(ctx);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "adk/extagent/extensionmanager/services.h"
#include "adk/extagent/installer.h"
#include "adk/extagent/skillpack/catalog.h"
#include "adk/extagent/skillpack/env.h"
#include "adk/extagent/skillpack/select.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::extagent::skillpack {

// DiagnosticsFunc receives the warnings of a selection or an installation.
using DiagnosticsFunc = std::function<void(const std::vector<Diagnostic>&)>;

// Options of a runtime. IncludeBuiltin, EnabledNames and OverrideNames feed the selection (an
// absent EnabledNames differs from an empty one); InstallDir is the install folder in the sandbox
// workspace (".skills" when empty; a relative one lies under the workspace); Capabilities are what
// the sandbox offers beyond "files", "bash" and "python". Without OnDiagnostics warnings are logged.
struct Options {
  bool IncludeBuiltin = false;
  EnvConfig Env;
  Names EnabledNames;
  std::vector<std::string> OverrideNames;
  DiagnosticsFunc OnDiagnostics;
  std::string InstallDir;
  std::vector<std::string> Capabilities;
};

// DefaultInstallDir is the install folder when none is configured.
inline constexpr std::string_view DefaultInstallDir = ".skills";

// Runtime is safe for use from many tasks: one lock guards its state, and installation runs under
// it, so concurrent first calls install once. Reading an installed file and rendering run outside
// the lock, counted as users of the installation.
class Runtime final : public extensionmanager::Provides<SkillPackRuntime, extensionmanager::ToolEnvironment,
                                                        extensionmanager::ExclusiveService>,
                      public std::enable_shared_from_this<Runtime> {
 public:
  Runtime(std::shared_ptr<const Catalog> catalog, Options opts);

  // Prompt is the skills listing of the installed skills, at their installed locations.
  base::Result<std::string> Prompt(const base::Context& ctx, const extensionmanager::SandboxPtr& sandbox);
  // Environment is SKILL_PATH, SKILL_PATH_BASH and WORKSPACE_DIR of the installation.
  base::Result<StringMap> Environment(const base::Context& ctx, const extensionmanager::SandboxPtr& sandbox) override;
  base::Result<std::string> Invoke(const base::Context& ctx, const extensionmanager::SandboxPtr& sandbox,
                                   std::string_view name, const StringMap& args, std::string_view extra);
  // InvokeFile renders the skill's instructions (File empty or "SKILL.md") or another of its files,
  // cut to the lines asked for. Without a sandbox, a runtime not bound to one renders from the
  // catalogue and installs nothing.
  base::Result<std::string> InvokeFile(const base::Context& ctx, const extensionmanager::SandboxPtr& sandbox,
                                       const InvokeFileRequest& req);
  // ReleaseFunc gives up a hold; every call answers the first call's result.
  using ReleaseFunc = std::function<base::Error()>;
  // RetainBackground installs when needed and holds the installation until the function is called.
  base::Result<ReleaseFunc> RetainBackground(const base::Context& ctx, const extensionmanager::SandboxPtr& sandbox);
  // Release ends the runtime; the installation is removed now, or by its last user.
  base::Error Release(const base::Context& ctx);

  // SkillEnv is the skill environment after defaults.
  StringMap SkillEnv() const { return opts_.Env.Values(); }
  std::map<std::string, std::string> EnvironmentValues() const override { return SkillEnv(); }

  // Offer also offers the runtime itself (RuntimeKey).
  void* Offer(const std::type_info& t) override;

  // ID names the installation folder: a random version-4 UUID made at construction.
  const std::string& ID() const { return id_; }
  // selected is the selection for this runtime's options over the catalogue's view; the warnings
  // are the catalogue's followed by the selection's.
  Selection selected() const;

 private:
  base::Error prepare(const base::Context& ctx, const extensionmanager::SandboxPtr& sandbox);
  base::Error install(const base::Context& ctx, const extensionmanager::SandboxPtr& sandbox, bool& wrote);
  base::Error releaseLocked(const base::Context& ctx);
  // endUse is the release step of an invocation or a hold.
  base::Error endUse(const base::Context& ctx);

  const std::shared_ptr<const Catalog> catalog_;
  Options opts_;
  std::mutex mu_;
  const std::string id_;
  bool ready_ = false;
  bool released_ = false;
  int64_t resourceUsers_ = 0;
  extensionmanager::SandboxPtr owner_;
  std::string installedRoot_;
  StringMap env_;
  std::vector<SkillMeta> metas_;
  std::map<std::string, std::string, std::less<>> bodies_;
  std::map<std::string, std::string, std::less<>> unavailable_;
};

// RuntimeKey looks the agent's runtime up among its services.
inline constexpr extensionmanager::ServiceKey<Runtime> RuntimeKey{SkillPackRuntimeService};

// NewRuntime makes a runtime; it never fails.
std::shared_ptr<Runtime> NewRuntime(std::shared_ptr<const Catalog> catalog, Options opts);

// reportDiagnostics hands a non-empty list to fn, or logs one warning line per diagnostic.
void reportDiagnostics(const DiagnosticsFunc& fn, const std::vector<Diagnostic>& diags);

namespace internal {

// joinRuntimePath joins with "/" and cleans; a leading double slash of the first part survives.
std::string joinRuntimePath(std::initializer_list<std::string_view> parts);

// Availability splits a selection by what a sandbox offers: the skills to install, in order, and
// why each of the others is left out.
struct Availability {
  std::vector<SkillMeta> Install;
  std::map<std::string, std::string, std::less<>> Unavailable;
};
Availability compatible(const std::vector<SkillMeta>& skills, const std::vector<std::string>& capabilities);

}  // namespace internal
}  // namespace adk::extagent::skillpack
