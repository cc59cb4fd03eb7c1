// Skill metadata: the front matter of a skill's SKILL.md, the warnings skill operations return
// instead of failing, and the rules for skill names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace adk::extagent::skillpack {

// SkillMeta is one skill as the catalogue knows it. Source and Location come from the source that
// lists the skill, never from the file.
struct SkillMeta {
  std::string Source;
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Location;
  std::string Category;
  std::vector<std::string> Triggers;
  bool DisableModelInvocation = false;
  std::vector<std::string> Requires;
  std::vector<std::string> RequiresSkills;
  bool operator==(const SkillMeta&) const = default;
};

// Diagnostic is a finding that does not fail an operation; Type is "warning" for every one this
// package makes.
struct Diagnostic {
  std::string Type;
  std::string Message;
  std::string Path;
  bool operator==(const Diagnostic&) const = default;
};

inline Diagnostic Warning(std::string message, std::string path = {}) {
  return Diagnostic{.Type = "warning", .Message = std::move(message), .Path = std::move(path)};
}

// ParsedMeta is what ParseMeta makes of a SKILL.md: the metadata (none when the file has no front
// matter) and the instruction body.
struct ParsedMeta {
  std::optional<SkillMeta> Meta;
  std::string Body;
};

// ParseMeta reads the front matter of a SKILL.md. A byte-order mark and CR LF line ends are
// accepted; only a malformed front matter is an error.
base::Result<ParsedMeta> ParseMeta(std::string_view text);

// ValidateName lists the problems of a skill name in a fixed order; empty means valid.
std::vector<std::string> ValidateName(std::string_view name);

namespace internal {

// MetaOrWarning holds either listed metadata or the one warning that kept the skill out.
struct MetaOrWarning {
  std::optional<SkillMeta> Meta;
  std::optional<Diagnostic> Warn;
};

// metaFromRaw turns a listed SKILL.md into metadata located at path, or into its single warning:
// a listed skill always has a name and a description.
MetaOrWarning metaFromRaw(std::string_view text, const std::string& path);

}  // namespace internal
}  // namespace adk::extagent::skillpack
