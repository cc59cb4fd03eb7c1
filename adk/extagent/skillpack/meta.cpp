#include "adk/extagent/skillpack/meta.h"

#include <yaml-cpp/yaml.h>

#include "base/fmt.h"
#include "base/strings.h"

namespace adk::extagent::skillpack {

namespace {

// readMetaKeys decodes the keys a skill's front matter may carry; others are ignored. A value of
// the wrong shape (a text where a list belongs) throws the reader's conversion error.
SkillMeta readMetaKeys(const YAML::Node& doc) {
  SkillMeta m;
  if (!doc || doc.IsNull()) return m;
  if (!doc.IsMap()) throw YAML::Exception(doc.Mark(), "cannot decode front matter that is not a mapping");
  auto text = [&](const char* key) -> std::string {
    const YAML::Node n = doc[key];
    if (!n || n.IsNull()) return {};
    return std::string(base::TrimSpace(n.as<std::string>()));
  };
  auto list = [&](const char* key) -> std::vector<std::string> {
    const YAML::Node n = doc[key];
    if (!n || n.IsNull()) return {};
    if (!n.IsSequence()) throw YAML::Exception(n.Mark(), base::Sprintf("cannot decode %s into a list of texts", key));
    return n.as<std::vector<std::string>>();
  };
  m.Name = text("name");
  m.DisplayName = text("display_name");
  m.Description = text("description");
  m.Category = text("category");
  m.Triggers = list("triggers");
  if (const YAML::Node n = doc["disable-model-invocation"]; n && !n.IsNull()) m.DisableModelInvocation = n.as<bool>();
  m.Requires = list("requires");
  m.RequiresSkills = list("requires-skills");
  return m;
}

bool validNameByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

base::Result<ParsedMeta> ParseMeta(std::string_view input) {
  std::string text = base::ReplaceAll(input, "\r\n", "\n");
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  const std::string_view trimmed = base::TrimSpace(text);
  if (!trimmed.starts_with("---")) return ParsedMeta{.Meta = std::nullopt, .Body = text};
  std::string_view rest = trimmed.substr(3);
  if (rest.starts_with('\n')) rest.remove_prefix(1);
  const size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::unexpected(base::New("missing closing frontmatter delimiter"));
  const std::string block(rest.substr(0, close));
  std::string_view body = rest.substr(close + 4);
  while (body.starts_with('\n')) body.remove_prefix(1);
  SkillMeta meta;
  try {
    meta = readMetaKeys(YAML::Load(block));
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Errorf("parse frontmatter: %w", base::New(e.what())));
  }
  return ParsedMeta{.Meta = std::move(meta), .Body = std::string(body)};
}

std::vector<std::string> ValidateName(std::string_view name) {
  if (name.empty()) return {"name is empty"};
  std::vector<std::string> problems;
  if (name.size() > 64) problems.push_back(base::Sprintf("name exceeds 64 characters (%d)", name.size()));
  for (char c : name) {
    if (!validNameByte(c)) {
      problems.emplace_back("name contains invalid characters (must be lowercase a-z, 0-9, hyphens only)");
      break;
    }
  }
  if (name.front() == '-' || name.back() == '-') problems.emplace_back("name must not start or end with a hyphen");
  if (name.find("--") != std::string_view::npos) problems.emplace_back("name must not contain consecutive hyphens");
  return problems;
}

namespace internal {

MetaOrWarning metaFromRaw(std::string_view text, const std::string& path) {
  auto parsed = ParseMeta(text);
  if (!parsed) return {.Meta = std::nullopt, .Warn = Warning(parsed.error().Text(), path)};
  if (!parsed->Meta || parsed->Meta->Name.empty()) {
    return {.Meta = std::nullopt, .Warn = Warning("missing frontmatter name", path)};
  }
  if (base::TrimSpace(parsed->Meta->Description).empty()) {
    return {.Meta = std::nullopt, .Warn = Warning("missing description", path)};
  }
  SkillMeta meta = std::move(*parsed->Meta);
  meta.Location = path;
  return {.Meta = std::move(meta), .Warn = std::nullopt};
}

}  // namespace internal
}  // namespace adk::extagent::skillpack
