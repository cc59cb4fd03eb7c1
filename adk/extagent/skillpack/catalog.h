// The skill catalogue: one view over an ordered list of sources, in which a later source overrides
// an earlier one for the same name. It finds and reads skills, renders their invocation text,
// lists them for the prompt and remembers where its skills were last installed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/skillpack/invocation.h"
#include "adk/extagent/skillpack/meta.h"
#include "adk/extagent/skillpack/source.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::extagent::skillpack {

// Names is an optional list of skill names: absent lists every skill, an empty list none.
using Names = std::optional<std::vector<std::string>>;

// InvokeFileRequest names what InvokeFile renders: a file of the skill (empty or "SKILL.md" for
// its instructions) cut to lines Start..End (0 leaves a bound unset).
struct InvokeFileRequest {
  std::string Name;
  std::string File;
  int64_t Start = 0;
  int64_t End = 0;
  StringMap Args;
  std::string Extra;
};

// Catalog is safe for use from many threads: its sources never change after construction, and
// nothing is cached.
class Catalog {
 public:
  explicit Catalog(std::vector<std::shared_ptr<const SkillSource>> sources) : sources_(std::move(sources)) {}

  // Enabled merges the sources' listings; skill locations point at the installed copy once there is one.
  Listing Enabled(const Names& names) const;
  base::Result<SkillMeta> ReadMeta(std::string_view name) const;
  base::Result<std::string> Read(const base::Context& ctx, std::string_view name) const;
  base::Result<std::string> ReadFile(const base::Context& ctx, std::string_view name, std::string_view rel) const;
  base::Result<std::string> Invoke(const base::Context& ctx, std::string_view name, const StringMap& args,
                                   std::string_view extra) const;
  base::Result<std::string> InvokeFile(const base::Context& ctx, const InvokeFileRequest& req) const;
  std::string RebuildPrompt(const Names& names) const;
  std::string InstalledRoot() const;
  // Environment gives SKILL_PATH and SKILL_PATH_BASH once installed, and WORKSPACE_DIR when given.
  StringMap Environment(std::string_view workspace) const;
  // InstallTo copies every skill the catalogue offers into dest, one folder per skill, replacing
  // each folder as a whole; skills it installed there before that no source offers any more are
  // retired. dest, made absolute, becomes the installed root; it is what InstallTo gives.
  base::Result<std::string> InstallTo(const base::Context& ctx, const std::string& dest);

  // Resolved is the source that owns a name and the skill's metadata as that source lists it.
  struct Resolved {
    std::shared_ptr<const SkillSource> Source;
    SkillMeta Meta;
  };
  base::Result<Resolved> resolve(std::string_view name) const;
  base::Result<std::shared_ptr<const SkillSource>> sourceFor(const base::Context& ctx, std::string_view name) const;
  base::Result<ParsedMeta> readParsed(const base::Context& ctx, std::string_view name) const;
  void setInstalledRoot(std::string root);

 private:
  const std::vector<std::shared_ptr<const SkillSource>> sources_;
  mutable std::shared_mutex mu_;
  std::string installedRoot_;
  // installMu_ is held for a whole installation; installedNames_ (install folder to the skills
  // this catalogue put there) is touched only under it.
  std::mutex installMu_;
  std::map<std::string, std::set<std::string>> installedNames_;
};

// DefaultCatalog is a catalogue over the built-in skills alone.
std::shared_ptr<Catalog> DefaultCatalog();

namespace internal {

// CopyStep fills a given folder.
using CopyStep = std::function<base::Error(const std::string& dir)>;

// replaceInstalledSkill builds target, a direct child of installDir, afresh with copy: in a
// staging folder beside it, swapped in while the old copy waits as a backup.
base::Error replaceInstalledSkill(const std::string& installDir, const std::string& target, const CopyStep& copy);
// removeInstalledSkill takes skillDir, a direct child of installDir, away in one rename and deletes it.
base::Error removeInstalledSkill(const std::string& installDir, const std::string& skillDir);

}  // namespace internal

}  // namespace adk::extagent::skillpack
