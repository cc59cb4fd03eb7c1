#include "adk/extagent/skillpack/select.h"

#include <yaml-cpp/yaml.h>

#include <map>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/pkg/deployenv/deployenv.h"

namespace adk::extagent::skillpack {

const base::Error ErrConflictingSkills = base::New("skillpack: conflicting skills");

namespace internal {

namespace {

constexpr std::string_view kBuiltinRules = R"(# 默认不启用的技能：未配置显式列表时不加载，除非出现在 override_names 中。
default_excluded:
  - velocloud-papyra
# 私有化部署中始终移除的技能，即使显式列表中包含。
private_excluded:
  - stock-analysis
# 互斥技能组：同一组内最多只能启用一个。
conflicts:
  - skills:
      - velo-docs
      - velocloud-papyra
    reason: 两者提供互斥的云文档操作方案
)";

std::vector<std::string> textList(const YAML::Node& n, const char* key) {
  if (!n || n.IsNull()) return {};
  if (!n.IsSequence()) throw YAML::Exception(n.Mark(), base::Sprintf("cannot decode %s into a list of texts", key));
  return n.as<std::vector<std::string>>();
}

skillRules decodeRules(const YAML::Node& doc, bool& hasConflicts) {
  if (!doc.IsMap()) throw YAML::Exception(doc.Mark(), "cannot decode rules that are not a mapping");
  skillRules r;
  for (const auto& kv : doc) {
    const std::string key = kv.first.as<std::string>();
    if (key == "default_excluded") {
      r.DefaultExcluded = textList(kv.second, "default_excluded");
    } else if (key == "private_excluded") {
      r.PrivateExcluded = textList(kv.second, "private_excluded");
    } else if (key == "conflicts") {
      if (!kv.second.IsSequence()) continue;
      hasConflicts = true;
      for (const YAML::Node& g : kv.second) {
        if (!g.IsMap()) throw YAML::Exception(g.Mark(), "cannot decode a conflict group that is not a mapping");
        conflictGroup group;
        for (const auto& gk : g) {
          const std::string name = gk.first.as<std::string>();
          if (name == "skills") {
            group.Skills = textList(gk.second, "skills");
          } else if (name == "reason") {
            group.Reason = gk.second.IsNull() ? std::string() : gk.second.as<std::string>();
          } else {
            throw YAML::Exception(gk.first.Mark(), base::Sprintf("field %s not found in type conflictGroup", name));
          }
        }
        r.Conflicts.push_back(std::move(group));
      }
    } else {
      throw YAML::Exception(kv.first.Mark(), base::Sprintf("field %s not found in type skillRules", key));
    }
  }
  return r;
}

bool validUnique(const std::string& name, std::set<std::string>& seen) {
  return ValidateName(name).empty() && seen.insert(name).second;
}

}  // namespace

std::string_view builtinRulesDocument() { return kBuiltinRules; }

base::Result<skillRules> parseConflicts(std::string_view doc) {
  std::vector<YAML::Node> docs;
  skillRules rules;
  bool hasConflicts = false;
  try {
    docs = YAML::LoadAll(std::string(doc));
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Errorf("skillpack: decode conflict rules: %w", base::New(e.what())));
  }
  try {
    if (!docs.empty()) rules = decodeRules(docs.front(), hasConflicts);
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Errorf("skillpack: decode conflict rules: %w", base::New(e.what())));
  }
  if (!hasConflicts) return std::unexpected(base::New("skillpack: conflict rules require a conflicts list"));
  if (docs.size() > 1) return std::unexpected(base::New("skillpack: conflict rules must contain one YAML document"));
  for (size_t i = 0; i < rules.Conflicts.size(); ++i) {
    const conflictGroup& g = rules.Conflicts[i];
    if (g.Skills.size() < 2 || base::TrimSpace(g.Reason).empty()) {
      return std::unexpected(base::Errorf("skillpack: conflict group %d requires at least two skills and a reason", i));
    }
    std::set<std::string> seen;
    for (const std::string& s : g.Skills) {
      if (!validUnique(s, seen)) {
        return std::unexpected(base::Errorf("skillpack: conflict group %d has invalid or duplicate skill %q", i, s));
      }
    }
  }
  std::set<std::string> seenDefault;
  for (const std::string& s : rules.DefaultExcluded) {
    if (!validUnique(s, seenDefault)) {
      return std::unexpected(base::Errorf("skillpack: invalid or duplicate default-excluded skill %q", s));
    }
  }
  std::set<std::string> seenPrivate;
  for (const std::string& s : rules.PrivateExcluded) {
    if (!validUnique(s, seenPrivate)) {
      return std::unexpected(base::Errorf("skillpack: invalid or duplicate private-excluded skill %q", s));
    }
  }
  return rules;
}

base::Error validateConflicts(const std::vector<SkillMeta>& skills, const std::vector<conflictGroup>& groups) {
  std::set<std::string, std::less<>> names;
  for (const SkillMeta& s : skills) names.insert(s.Name);
  std::vector<base::Error> errs;
  for (const conflictGroup& g : groups) {
    std::vector<std::string> present;
    for (const std::string& m : g.Skills) {
      if (names.contains(m)) present.push_back(m);
    }
    if (present.size() >= 2) {
      errs.push_back(base::Errorf("%w: %s (%s)", ErrConflictingSkills, base::Join(present, ", "), g.Reason));
    }
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  return base::Join(std::move(errs));
}

std::vector<Diagnostic> applyPrivateExcluded(std::vector<SkillMeta>& skills, const std::vector<std::string>& names) {
  if (skills.empty() || names.empty()) return {};
  std::set<std::string, std::less<>> drop;
  for (const std::string& n : names) drop.emplace(base::TrimSpace(n));
  std::vector<Diagnostic> warns;
  std::vector<SkillMeta> kept;
  for (SkillMeta& s : skills) {
    if (drop.contains(s.Name)) {
      warns.push_back(Warning(base::Sprintf("private deployment excludes skill %q", s.Name), s.Location));
      continue;
    }
    kept.push_back(std::move(s));
  }
  skills = std::move(kept);
  return warns;
}

Selection selectWithRules(const skillRules& rules, const std::vector<SkillMeta>& skills, const SelectOptions& opts) {
  Selection out;
  auto fail = [&out](base::Error err) {
    out.Skills.clear();
    out.Err = std::move(err);
    return out;
  };
  const bool explicitMode = opts.EnabledNames.has_value();
  if (explicitMode && !opts.OverrideNames.empty()) {
    return fail(base::New("skillpack: cannot combine enabled_names with override_names"));
  }
  std::map<std::string, const SkillMeta*, std::less<>> byName;
  for (const SkillMeta& s : skills) {
    if (!byName.emplace(s.Name, &s).second) {
      return fail(base::Errorf("skillpack: duplicate skill %q; merge sources before selection", s.Name));
    }
  }
  const std::vector<std::string>& requestedList = explicitMode ? *opts.EnabledNames : opts.OverrideNames;
  std::set<std::string, std::less<>> requested;
  std::vector<SkillMeta> explicitSkills;
  for (const std::string& raw : requestedList) {
    std::string name(base::TrimSpace(raw));
    if (!requested.insert(name).second) continue;
    auto it = byName.find(name);
    if (it != byName.end()) {
      explicitSkills.push_back(*it->second);
    } else if (!explicitMode) {
      return fail(base::Errorf("skillpack: override skill %q not found", name));
    } else {
      out.Diagnostics.push_back(Warning(base::Sprintf("enabled skill %q not found in any source", name)));
    }
  }
  if (auto err = validateConflicts(explicitSkills, rules.Conflicts)) return fail(err);
  std::map<std::string, std::string, std::less<>> replacedBy;
  if (!explicitMode) {
    for (const conflictGroup& g : rules.Conflicts) {
      for (const std::string& m : g.Skills) {
        if (!requested.contains(m)) continue;
        for (const std::string& other : g.Skills) {
          if (other != m) replacedBy[other] = m;
        }
      }
    }
  }
  const std::set<std::string, std::less<>> defaultExcluded(rules.DefaultExcluded.begin(), rules.DefaultExcluded.end());
  for (const SkillMeta& s : skills) {
    if (requested.contains(s.Name) || (opts.IncludeBuiltin && s.Source == "builtin")) {
      out.Skills.push_back(s);
      continue;
    }
    if (explicitMode || defaultExcluded.contains(s.Name)) continue;
    if (auto it = replacedBy.find(s.Name); it != replacedBy.end()) {
      out.Diagnostics.push_back(
          Warning(base::Sprintf("default skill %q replaced by explicit skill %q", s.Name, it->second), s.Location));
      continue;
    }
    out.Skills.push_back(s);
  }
  if (auto err = validateConflicts(out.Skills, rules.Conflicts)) {
    return fail(base::Errorf("skillpack: invalid default selection: %w", err));
  }
  return out;
}

}  // namespace internal

Selection SelectSkills(const std::vector<SkillMeta>& skills, const SelectOptions& opts) {
  // Decoded once for the process; a failure is kept and answers every call.
  static const base::Result<internal::skillRules> rules = internal::parseConflicts(internal::builtinRulesDocument());
  if (!rules) return Selection{.Skills = {}, .Diagnostics = {}, .Err = rules.error()};
  Selection sel = internal::selectWithRules(*rules, skills, opts);
  if (sel.Err) return sel;
  if (rer_over::pkg::deployenv::Local() == rer_over::pkg::deployenv::Private) {
    auto warns = internal::applyPrivateExcluded(sel.Skills, rules->PrivateExcluded);
    sel.Diagnostics.insert(sel.Diagnostics.end(), warns.begin(), warns.end());
  }
  return sel;
}

std::string FormatSkillsForPrompt(const std::vector<SkillMeta>& skills) {
  std::string out;
  bool any = false;
  for (const SkillMeta& s : skills) {
    if (s.DisableModelInvocation) continue;
    if (!any) {
      out +=
          "\n\nThe following skills provide specialized instructions for specific tasks."
          "\nUse the load_skill tool to load a skill's content when the task matches its description."
          "\nWhen a skill references relative paths, they are resolved within the skill's own directory."
          "\n\n<available_skills>";
      any = true;
    }
    out += "\n  <skill>\n    <name>" + EscapeXML(s.Name) + "</name>\n    <description>" + EscapeXML(s.Description) +
           "</description>\n    <location>" + EscapeXML(s.Location) + "</location>\n  </skill>";
  }
  if (any) out += "\n</available_skills>";
  return out;
}

}  // namespace adk::extagent::skillpack
