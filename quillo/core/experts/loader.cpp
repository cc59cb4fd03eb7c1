#include "quillo/core/experts/loader.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "adk/sandbox/exec/skill_meta.h"
#include "adk/sandbox/resolve/resolve.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/experts/path_safety.h"
#include "quillo/core/runapi/run_api.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::experts {

namespace {

using LocalizedText = std::map<std::string, std::string>;

struct manifestSkill {
  std::string Path;
  std::string SkillID;
  std::string SkillVersionID;
  std::string SkillVersion;
  static constexpr std::string_view kRecordName = "manifestSkill";
  static constexpr std::string_view kRecordPackage = "experts";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("skill_id", s.SkillID);
    v("skill_version_id", s.SkillVersionID);
    v("skill_version", s.SkillVersion);
  }
};

struct manifestDependencies {
  std::vector<std::string> Connectors;
  static constexpr std::string_view kRecordName = "manifestDependencies";
  static constexpr std::string_view kRecordPackage = "experts";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("connectors", s.Connectors);
  }
};

struct expertManifest {
  std::string ExpertID;
  std::string ExpertName;
  std::string Version;
  LocalizedText Name;
  LocalizedText Profession;
  LocalizedText Description;
  std::string AvatarURL;
  std::vector<std::string> Agents;
  std::vector<manifestSkill> Skills;
  manifestDependencies Dependencies;
  std::string ExpertType;
  std::string AgentName;
  static constexpr std::string_view kRecordName = "expertManifest";
  static constexpr std::string_view kRecordPackage = "experts";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("expert_id", s.ExpertID);
    v("expert_name", s.ExpertName);
    v("version", s.Version);
    v("name", s.Name);
    v("profession", s.Profession);
    v("description", s.Description);
    v("avatar_url", s.AvatarURL);
    v("agents", s.Agents);
    v("skills", s.Skills);
    v("dependencies", s.Dependencies);
    v("expert_type", s.ExpertType);
    v("agent_name", s.AgentName);
  }
};

// preferred: the first of "zh" and "en" that is not blank, trimmed.
std::string preferred(const LocalizedText& text) {
  for (const char* lang : {"zh", "en"}) {
    auto it = text.find(lang);
    if (it == text.end()) continue;
    auto v = base::TrimSpace(it->second);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

bool validExpertID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

base::Error validateManifest(const std::string& id, const expertManifest& m) {
  if (m.ExpertType != "agent") return invalid("manifest expert type is invalid");
  if (m.ExpertID != id) return invalid("manifest expert id does not match");
  if (base::TrimSpace(m.AgentName).empty()) return invalid("manifest agent name is missing");
  if (!isSafeSegment(m.AgentName)) return invalid("manifest agent name is invalid");
  const std::string& name = m.AgentName;
  if (base::TrimSpace(name) != name || base::fs::Ext(name) != ".md" || name == ".md")
    return invalid("manifest agent name must be a markdown filename");
  if (!m.Agents.empty() && (m.Agents.size() != 1 || m.Agents[0] != name))
    return invalid("manifest agents must match the selected agent filename");
  return {};
}

std::string normalizeNewlines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return base::ReplaceAll(text, "\r\n", "\n");
}

// declaredSkillDirectory: the directory name of "skills/<dir>/SKILL.md"; none for any other form.
std::optional<std::string> declaredSkillDirectory(std::string_view path) {
  auto p = base::TrimSpace(path);
  if (p.empty() || p.find('\\') != std::string_view::npos) return std::nullopt;
  if (base::fs::Clean(p) != p || base::fs::IsAbs(p) || p == "." || p == ".." || p.starts_with("../"))
    return std::nullopt;
  auto parts = base::Split(p, "/");
  if (parts.size() != 3 || parts[0] != "skills" || parts[2] != "SKILL.md" || !isSafeSegment(parts[1]))
    return std::nullopt;
  return parts[1];
}

base::Error contextError(const base::Context& ctx) { return ctx.Err(); }

// optionalDirectory: the directory's path, "" when it does not exist.
base::Result<std::string> optionalDirectory(const std::string& root, const std::string& dir) {
  auto info = base::fs::Lstat(dir);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return std::string();
    return std::unexpected(info.error());
  }
  if (auto err = validateDirectory(root, dir)) return std::unexpected(err);
  return dir;
}

}  // namespace

base::Error invalid(std::string_view reason) {
  return base::Errorf("%w: %s", runapi::ErrInvalidExpertPackage, reason);
}

base::Error invalidPackagePath(std::string_view reason, const base::Error& cause) {
  return base::Errorf("%w: %s: %w", runapi::ErrInvalidExpertPackage, reason, cause);
}

base::Result<markdownParts> splitMarkdownFrontmatter(std::string_view text) {
  const std::string normalized = normalizeNewlines(text);
  auto lines = base::Split(normalized, "\n");
  if (lines.empty() || base::TrimSpace(lines[0]) != "---") return markdownParts{std::nullopt, normalized};
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]) == "---") {
      close = i;
      break;
    }
  }
  if (close == 0) return std::unexpected(base::New("markdown frontmatter is not closed"));
  markdownParts out;
  std::string fm;
  for (size_t i = 1; i < close; ++i) fm += (i > 1 ? "\n" : "") + lines[i];
  for (size_t i = close + 1; i < lines.size(); ++i) out.Body += (i > close + 1 ? "\n" : "") + lines[i];
  try {
    YAML::Node doc = YAML::Load(fm);
    if (!doc.IsMap() && !doc.IsNull()) return std::unexpected(base::New("skill frontmatter is invalid"));
  } catch (const YAML::Exception&) {
    return std::unexpected(base::New("skill frontmatter is invalid"));
  }
  out.Frontmatter = std::move(fm);
  return out;
}

base::Result<std::shared_ptr<LocalPackageLoader>> NewPackageLoader(std::string_view dataDir) {
  if (base::TrimSpace(dataDir).empty() || !dataDir.starts_with("/"))
    return std::unexpected(base::New("expert data directory must be absolute"));
  return std::make_shared<LocalPackageLoader>(base::fs::Join({base::fs::Clean(dataDir), "experts"}));
}

base::Result<std::string> LocalPackageLoader::resolvePackageRoot(const std::string& expertID) const {
  namespace resolve = adk::sandbox::resolve;
  auto fail = [](std::string_view reason, const base::Error& cause) {
    return std::unexpected(invalidPackagePath(reason, cause));
  };
  // 1-2: the experts root of the data directory's real path.
  auto dataDir = resolve::ResolveExisting(base::fs::Dir(expertsRoot_));
  if (!dataDir) return fail("data_directory_unresolvable", dataDir.error());
  const std::string root = base::fs::Join({*dataDir, "experts"});
  if (auto err = validateDirectory(*dataDir, root)) return fail("experts_directory_invalid", err);
  // 3-4: the package directory itself.
  const std::string entry = base::fs::Join({root, expertID});
  auto info = base::fs::Lstat(entry);
  if (!info) return fail("entry_unavailable", info.error());
  if (isRealDirectory(*info)) {
    if (auto err = validateDirectory(root, entry)) return fail("entry_directory_invalid", err);
    return entry;
  }
  // 5-8: a link into the package store, of the shape .packages/<id>/<name>.
  auto link = base::fs::Readlink(entry);
  if (!link) return fail("entry_link_invalid", link.error());
  std::string target = base::fs::IsAbs(*link) ? base::fs::Clean(*link) : base::fs::Join({root, *link});
  const std::string store = base::fs::Join({root, ".packages"});
  const std::string idStore = base::fs::Join({store, expertID});
  if (auto err = validateDirectory(root, store)) return fail("store_directory_invalid", err);
  if (auto err = validateDirectory(root, idStore)) return fail("store_directory_invalid", err);
  const std::string name = base::fs::Base(target);
  const std::string idDir = base::fs::Dir(target);
  const std::string packagesDir = base::fs::Dir(idDir);
  if (!isSafeSegment(name) || base::fs::Base(idDir) != expertID || base::fs::Base(packagesDir) != ".packages")
    return std::unexpected(invalid("target_layout_invalid"));
  // 9-11: the store must be this experts root's.
  const std::string prefix = base::fs::Dir(packagesDir);
  auto realPrefix = resolve::ResolveExisting(prefix);
  if (!realPrefix) return fail("target_prefix_unresolvable", realPrefix.error());
  if (!samePath(*realPrefix, root)) return std::unexpected(invalid("target_outside_expert_store"));
  if (auto err = validateDirectory(prefix, target)) return fail("target_directory_invalid", err);
  auto realTarget = resolve::ResolveExisting(target);
  if (!realTarget) return fail("target_unresolvable", realTarget.error());
  auto rel = pathWithin(idStore, *realTarget);
  if (!rel || *rel == "." || rel->find('/') != std::string::npos)
    return std::unexpected(invalid("target_outside_expert_store"));
  return *realTarget;
}

base::Result<std::shared_ptr<const ExpertRunSnapshot>> LocalPackageLoader::LoadForRun(const base::Context& ctx,
                                                                                      const std::string& expertID) {
  if (auto err = contextError(ctx)) return std::unexpected(err);
  if (!validExpertID(expertID)) return std::unexpected(invalid("expert id is invalid"));
  auto root = resolvePackageRoot(expertID);
  if (!root) {
    rer_over::pkg::logs::Warnf("[experts] package root invalid expert_id=%q: %v", expertID, root.error());
    return std::unexpected(root.error());
  }
  const std::string& pkg = *root;
  auto manifestText = readLimitedFile(pkg, base::fs::Join({pkg, ".expert.json"}), MaxManifestBytes);
  if (!manifestText) return std::unexpected(invalid("expert manifest cannot be read"));
  auto manifest = base::record::Decode<expertManifest>(*manifestText);
  if (!manifest) return std::unexpected(invalid("expert manifest is invalid"));
  if (auto err = validateManifest(expertID, *manifest)) return std::unexpected(err);
  if (auto err = contextError(ctx)) return std::unexpected(err);

  auto snapshot = std::make_shared<ExpertRunSnapshot>();
  // The agent's instructions.
  const std::string agentsDir = base::fs::Join({pkg, "agents"});
  if (validateDirectory(pkg, agentsDir)) return std::unexpected(invalid("agent directory is invalid"));
  auto agentText = readLimitedFile(pkg, base::fs::Join({agentsDir, manifest->AgentName}), MaxMarkdownBytes);
  if (!agentText) return std::unexpected(invalid("agent markdown cannot be read"));
  snapshot->Instructions = std::string(base::TrimSpace(normalizeNewlines(*agentText)));
  if (snapshot->Instructions.empty()) return std::unexpected(invalid("agent markdown is invalid"));
  if (auto err = contextError(ctx)) return std::unexpected(err);

  // The skills, sorted by name and then by file.
  if (!manifest->Skills.empty()) {
    const std::string skillsDir = base::fs::Join({pkg, "skills"});
    if (validateDirectory(pkg, skillsDir)) return std::unexpected(invalid("skills directory is invalid"));
    std::set<std::string> seen;
    for (const auto& declared : manifest->Skills) {
      auto dirName = declaredSkillDirectory(declared.Path);
      if (!dirName) return std::unexpected(invalid("skill path is invalid"));
      if (!seen.insert(*dirName).second) return std::unexpected(invalid("skill path is duplicated"));
      const std::string dir = base::fs::Join({skillsDir, *dirName});
      if (validateDirectory(pkg, dir)) return std::unexpected(invalid("skill directory is invalid"));
      const std::string file = base::fs::Join({dir, "SKILL.md"});
      auto text = readLimitedFile(pkg, file, MaxMarkdownBytes);
      if (!text) {
        rer_over::pkg::logs::Warnf("[experts] 跳过无法读取的 skill %s: %v", file, text.error());
        continue;
      }
      if (auto parts = splitMarkdownFrontmatter(*text); !parts) {
        rer_over::pkg::logs::Warnf("[experts] 跳过 frontmatter 非法的 skill %s: %v", file, parts.error());
        continue;
      }
      auto meta = adk::sandbox::exec::LoadSkillMeta(dir);
      if (!meta) {
        rer_over::pkg::logs::Warnf("[experts] 跳过无法解析元数据的 skill %s: %v", file, meta.error());
        continue;
      }
      auto name = base::TrimSpace(meta->Name);
      if (name.empty()) {
        rer_over::pkg::logs::Warnf("[experts] 跳过缺少 name 的 skill %s", file);
        continue;
      }
      snapshot->Skills.push_back({.Name = std::string(name),
                                  .Description = std::string(base::TrimSpace(meta->Description)),
                                  .Location = file,
                                  .Source = "market"});
    }
    std::sort(snapshot->Skills.begin(), snapshot->Skills.end(), [](const ExpertSkill& a, const ExpertSkill& b) {
      return a.Name != b.Name ? a.Name < b.Name : a.Location < b.Location;
    });
    snapshot->SkillsRoot = skillsDir;
  }
  auto resources = optionalDirectory(pkg, base::fs::Join({pkg, "resources"}));
  if (!resources) return std::unexpected(invalid("resources directory is invalid"));

  snapshot->ExpertID = expertID;
  snapshot->ExpertName = std::string(base::TrimSpace(manifest->ExpertName));
  snapshot->Version = std::string(base::TrimSpace(manifest->Version));
  snapshot->Name = preferred(manifest->Name);
  snapshot->AvatarURL = std::string(base::TrimSpace(manifest->AvatarURL));
  snapshot->Title = preferred(manifest->Profession);
  snapshot->Description = preferred(manifest->Description);
  snapshot->PackageRoot = pkg;
  snapshot->ResourcesRoot = *resources;
  return snapshot;
}

}  // namespace quillo::core::experts
