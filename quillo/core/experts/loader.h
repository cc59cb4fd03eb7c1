// The expert package loader: for a run whose input names an expert, a fresh snapshot of that
// expert's package in the data directory (manifest, agent instructions, skills, directories). The
// loader only reads: nothing is written, installed or cached, so a package changed on disk is seen
// by the next run. Every rejection wraps ErrInvalidExpertPackage.
//
//   auto loader = experts::NewPackageLoader(dataDir);         // <dataDir>/experts
//   auto snapshot = (*loader)->LoadForRun(ctx, "exp1");
//
// Layout: experts/<id> is the package itself or a link to experts/.packages/<id>/<name>; in it
// .expert.json (the manifest), agents/<agent_name> (the instructions), skills/<dir>/SKILL.md and
// an optional resources directory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/runs/run_task.h"

namespace quillo::core::experts {

using runs::ExpertRunSnapshot;
using runs::ExpertSkill;

inline constexpr size_t MaxManifestBytes = 1 << 20;
inline constexpr size_t MaxMarkdownBytes = 4 << 20;

// invalid: "invalid expert package: " + reason; invalidPackagePath adds ": " and the cause.
base::Error invalid(std::string_view reason);
base::Error invalidPackagePath(std::string_view reason, const base::Error& cause);

class LocalPackageLoader final : public runs::ExpertPackageLoader {
 public:
  explicit LocalPackageLoader(std::string expertsRoot) : expertsRoot_(std::move(expertsRoot)) {}
  base::Result<std::shared_ptr<const ExpertRunSnapshot>> LoadForRun(const base::Context& ctx,
                                                                   const std::string& expertID) override;
  // resolvePackageRoot: the directory of the expert's package, never through a symbolic link.
  base::Result<std::string> resolvePackageRoot(const std::string& expertID) const;
  const std::string& ExpertsRoot() const { return expertsRoot_; }

 private:
  std::string expertsRoot_;
};

// NewPackageLoader: a loader of the packages under "experts" of an absolute data directory.
base::Result<std::shared_ptr<LocalPackageLoader>> NewPackageLoader(std::string_view dataDir);

// splitMarkdownFrontmatter: the front matter (none when the text has none) and the body.
struct markdownParts {
  std::optional<std::string> Frontmatter;
  std::string Body;
};
base::Result<markdownParts> splitMarkdownFrontmatter(std::string_view text);

}  // namespace quillo::core::experts
