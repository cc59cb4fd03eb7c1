// The front matter of a skill's SKILL.md: the YAML block between two "---" lines that names the
// skill, describes it and may give its version. Hand-written and model-written files often break
// YAML with a plain value that holds a colon and a blank ("Use when: ..."): such a block is
// decoded once as it stands and, only when that fails, repaired line by line and decoded again.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace adk::sandbox::exec {

// SkillMeta is the metadata of one skill folder.
struct SkillMeta {
  std::string Name;
  std::string Description;
  std::string Version;
  std::vector<std::string> Tools;
  std::string Source;
  std::string Path;

  static constexpr std::string_view kRecordName = "SkillMeta";
  static constexpr std::string_view kRecordPackage = "exec";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("description", s.Description);
    v("version", s.Version);
    v("tools", s.Tools, base::record::OmitEmpty);
    v("source", s.Source, base::record::OmitEmpty);
    v("path", s.Path, base::record::OmitEmpty);
  }
};

// SkillMetadata is what the front matter gives: "name" and "description" always, "version" only
// when it is not empty.
using SkillMetadata = std::map<std::string, std::string>;

// LoadSkillMeta reads <dir>/SKILL.md with the folder's base name as fallback name. Tools and
// Source stay empty; Path is dir as given. "read SKILL.md: %w" when the file cannot be read.
base::Result<SkillMeta> LoadSkillMeta(const std::string& dir);

// The name a skill may have at most, in characters.
inline constexpr size_t MaxSkillNameChars = 64;

namespace internal {

// parseSkillFrontmatter reads the block of content (a SKILL.md) and returns its metadata;
// fallbackName names a block without a name. The texts of its failures are the system's own.
base::Result<SkillMetadata> parseSkillFrontmatter(std::string_view content, std::string_view fallbackName);

// extractSkillFrontmatterBlock: the block's lines joined with "\n", or nothing when the file has
// no block (no opening line first, no closing line, or nothing between them).
std::optional<std::string> extractSkillFrontmatterBlock(std::string_view content);

struct skillFrontmatter {
  std::string name, description, version;
};
// decodeSkillFrontmatter decodes the block; a mapping or list under one of the three keys, a
// repeated key in any mapping, or a document that is no mapping fails.
base::Result<skillFrontmatter> decodeSkillFrontmatter(const std::string& block);

// repairSkillFrontmatter quotes the plain values that break YAML; nothing when no line changed.
std::optional<std::string> repairSkillFrontmatter(std::string_view block);

// normalizeFrontmatterScalar joins the pieces of text between runs of Unicode white space with
// single blanks.
std::string normalizeFrontmatterScalar(std::string_view text);

}  // namespace internal
}  // namespace adk::sandbox::exec
