// Helpers the skillpack tests share: skill folders written below a temporary directory.
#pragma once

#include <memory>
#include <string>

#include "adk/extagent/skillpack/source.h"
#include "base/fs.h"

namespace adk::extagent::skillpack::testing {

// WriteSkill writes root/dir/SKILL.md naming the skill name with a description.
inline void WriteSkill(const std::string& root, const std::string& dir, const std::string& name,
                       const std::string& description = "does things", const std::string& body = "Body.") {
  (void)base::fs::MkdirAll(base::fs::Join({root, dir}));
  (void)base::fs::WriteFile(base::fs::Join({root, dir, "SKILL.md"}),
                            "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body);
}

// DiskSource serves the skill folders below root on disk, all labelled with origin.
inline std::shared_ptr<EmbeddedSource> DiskSource(const std::string& root, std::string origin = "") {
  EmbeddedSourceOptions opts{.Tree = std::make_shared<const DiskFS>(root), .Root = "."};
  if (!origin.empty()) opts.Origin = [origin](std::string_view) { return origin; };
  return std::make_shared<EmbeddedSource>(std::move(opts));
}

}  // namespace adk::extagent::skillpack::testing
