#include "adk/sandbox/exec/skill_meta.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace adk::sandbox::exec {

namespace internal {

namespace {

bool isBlankChar(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanksRight(std::string_view s) {
  while (!s.empty() && isBlankChar(s.back())) s.remove_suffix(1);
  return s;
}

std::string yamlMarkText(const YAML::Mark& m) {
  return m.is_null() ? std::string() : base::Sprintf(" line %d:", m.line + 1);
}

// checkDuplicateKeys refuses a mapping that names a key twice, at any depth. The depth bound
// keeps a document whose aliases loop back from recursing forever.
base::Error checkDuplicateKeys(const YAML::Node& node, int depth) {
  if (depth > 64) return {};
  if (node.IsMap()) {
    std::set<std::string> seen;
    for (const auto& kv : node) {
      if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second) {
        return base::Errorf("yaml:%s mapping key %q already defined", yamlMarkText(kv.first.Mark()),
                            kv.first.Scalar());
      }
      if (auto err = checkDuplicateKeys(kv.second, depth + 1)) return err;
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      if (auto err = checkDuplicateKeys(item, depth + 1)) return err;
    }
  }
  return {};
}

std::string_view nodeKindText(const YAML::Node& n) {
  if (n.IsMap()) return "a mapping";
  if (n.IsSequence()) return "a sequence";
  return "a scalar";
}

}  // namespace

std::string normalizeFrontmatterScalar(std::string_view text) { return base::Join(base::Fields(text), " "); }

std::optional<std::string> extractSkillFrontmatterBlock(std::string_view content) {
  const std::string text = base::ReplaceAll(content, "\r\n", "\n");
  const std::vector<std::string> lines = base::Split(text, "\n");
  if (lines.empty() || base::TrimSpace(lines[0]) != "---") return std::nullopt;
  std::vector<std::string> block;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]) == "---") {
      if (block.empty()) return std::nullopt;  // an empty block counts as missing
      return base::Join(block, "\n");
    }
    block.push_back(lines[i]);
  }
  return std::nullopt;
}

base::Result<skillFrontmatter> decodeSkillFrontmatter(const std::string& block) {
  YAML::Node doc;
  try {
    doc = YAML::Load(block);
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::New(e.what()));
  }
  if (auto err = checkDuplicateKeys(doc, 0)) return std::unexpected(err);
  skillFrontmatter out;
  if (!doc.IsDefined() || doc.IsNull()) return out;
  if (!doc.IsMap()) {
    return std::unexpected(
        base::Errorf("yaml:%s cannot decode %s into the front matter", yamlMarkText(doc.Mark()), nodeKindText(doc)));
  }
  for (const auto& kv : doc) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    std::string* field = key == "name"          ? &out.name
                         : key == "description" ? &out.description
                         : key == "version"     ? &out.version
                                                : nullptr;
    if (!field) continue;
    const YAML::Node& value = kv.second;
    if (value.IsNull()) {
      field->clear();
    } else if (value.IsScalar()) {
      *field = value.Scalar();
    } else {
      return std::unexpected(base::Errorf("yaml:%s cannot decode %s into %q", yamlMarkText(value.Mark()),
                                          nodeKindText(value), key));
    }
  }
  return out;
}

namespace {

// valueBreaksAlone: a value that, read alone as a YAML document, does not decode.
bool valueBreaksAlone(const std::string& value) {
  try {
    (void)YAML::Load(value);
    return false;
  } catch (const YAML::Exception&) {
    return true;
  }
}

bool needsQuotes(std::string_view value) {
  for (size_t i = 0; i + 1 < value.size(); ++i) {
    if (value[i] == ':' && isBlankChar(value[i + 1])) return true;
  }
  const char first = value.front();
  if (first == '{' || first == '[' || first == '@' || first == '`') return valueBreaksAlone(std::string(value));
  return false;
}

}  // namespace

std::optional<std::string> repairSkillFrontmatter(std::string_view block) {
  std::vector<std::string> lines = base::Split(block, "\n");
  std::optional<size_t> blockIndent;  // the indentation of an open block scalar
  bool changed = false;
  for (std::string& line : lines) {
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    if (blockIndent) {
      if (base::TrimSpace(line).empty() || indent > *blockIndent) continue;
      blockIndent.reset();
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos || base::TrimSpace(std::string_view(line).substr(0, colon)).empty()) continue;
    if (colon + 1 < line.size() && !isBlankChar(line[colon + 1])) continue;
    const std::string_view key = std::string_view(line).substr(0, colon);
    std::string_view rest = std::string_view(line).substr(colon + 1);
    size_t sepLen = 0;
    while (sepLen < rest.size() && isBlankChar(rest[sepLen])) ++sepLen;
    const std::string_view sep = rest.substr(0, sepLen);
    std::string_view value = rest.substr(sepLen);
    std::string_view comment;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '#' && (i == 0 || isBlankChar(value[i - 1]))) {
        const size_t end = trimBlanksRight(value.substr(0, i)).size();
        comment = value.substr(end);
        value = value.substr(0, end);
        break;
      }
    }
    value = trimBlanksRight(value);
    if (value.empty()) continue;
    const char first = value.front();
    if (first == '"' || first == '\'') continue;
    if (first == '|' || first == '>') {
      blockIndent = indent;
      continue;
    }
    if (!needsQuotes(value)) continue;
    line = std::string(key) + ":" + std::string(sep) + "'" + base::ReplaceAll(value, "'", "''") + "'" +
           std::string(comment);
    changed = true;
  }
  if (!changed) return std::nullopt;
  return base::Join(lines, "\n");
}

base::Result<SkillMetadata> parseSkillFrontmatter(std::string_view content, std::string_view fallbackName) {
  auto block = extractSkillFrontmatterBlock(content);
  if (!block) return std::unexpected(base::New("SKILL.md 缺少由 --- 界定的 YAML frontmatter"));
  auto fm = decodeSkillFrontmatter(*block);
  if (!fm) {
    // Only the repaired block's success counts: a failure reports the block as written.
    std::optional<base::Result<skillFrontmatter>> second;
    if (auto repaired = repairSkillFrontmatter(*block)) second = decodeSkillFrontmatter(*repaired);
    if (!second || !*second) return std::unexpected(base::Errorf("解析 SKILL.md frontmatter 失败: %w", fm.error()));
    fm = std::move(*second);
  }
  std::string name = normalizeFrontmatterScalar(fm->name);
  if (name.empty()) name = normalizeFrontmatterScalar(fallbackName);
  if (const size_t n = base::utf8::RuneCount(name); n > MaxSkillNameChars) {
    return std::unexpected(base::Errorf("SKILL.md name 过长（%d 字符），最大 %d 字符", n, MaxSkillNameChars));
  }
  std::string description = normalizeFrontmatterScalar(fm->description);
  if (description.empty()) return std::unexpected(base::New("SKILL.md 缺少 description 字段或为空"));
  SkillMetadata out{{"name", std::move(name)}, {"description", std::move(description)}};
  if (std::string version = normalizeFrontmatterScalar(fm->version); !version.empty()) out["version"] = std::move(version);
  return out;
}

}  // namespace internal

base::Result<SkillMeta> LoadSkillMeta(const std::string& dir) {
  auto content = base::fs::ReadFile(base::fs::Join({dir, "SKILL.md"}));
  if (!content) return std::unexpected(base::Errorf("read SKILL.md: %w", content.error()));
  auto meta = internal::parseSkillFrontmatter(*content, base::fs::Base(dir));
  if (!meta) return std::unexpected(meta.error());
  SkillMeta out{.Name = (*meta)["name"], .Description = (*meta)["description"], .Path = dir};
  if (auto it = meta->find("version"); it != meta->end()) out.Version = it->second;
  return out;
}

}  // namespace adk::sandbox::exec
