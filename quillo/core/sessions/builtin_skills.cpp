#include "quillo/core/sessions/builtin_skills.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <shared_mutex>

#include "base/strings.h"
#include "quillo/core/sessions/session.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::sessions {

namespace logs = rer_over::pkg::logs;

void BuiltinSkillsDirWarning::Warn(const std::string& reason) {
  std::call_once(once_, [&] {
    logs::WithFields({"executable_hint", bestEffortExecutablePath()})
        ->Error("builtin skills dir unresolved: " + reason);
  });
}

BuiltinSkillsDirWarning& processBuiltinSkillsDirWarning() {
  static BuiltinSkillsDirWarning w;
  return w;
}

std::string bestEffortExecutablePath() {
  auto exe = base::fs::Executable();
  if (!exe || exe->empty()) return {};
  std::string path = *exe;
  if (!base::fs::IsAbs(path)) {
    if (path.starts_with("./")) path = path.substr(2);
    auto wd = base::fs::Getwd();
    if (!wd) return {};
    path = base::fs::Join({*wd, path});
  }
  return base::fs::Clean(path);
}

std::string builtinSkillsDirFromExecutable(
    std::string_view path, const std::function<base::Result<base::fs::FileInfo>(const std::string&)>& stat) {
  if (base::TrimSpace(path).empty()) return {};
  const std::string dir = base::fs::Join({base::fs::Dir(base::fs::Dir(path)), "builtin_skill"});
  auto st = stat(dir);
  if (!st || !st->IsDir()) return {};
  return dir;
}

std::string resolveSessionBuiltinSkillsDir(std::string_view configured,
                                           const std::function<base::Result<std::string>()>& executable,
                                           BuiltinSkillsDirWarning& warning) {
  if (auto trimmed = base::TrimSpace(configured); !trimmed.empty()) return std::string(trimmed);
  auto exe = executable();
  if (!exe) {
    warning.Warn("无法获取可执行文件路径，内置技能不可用: " + exe.error().Text());
    return {};
  }
  std::string dir = builtinSkillsDirFromExecutable(*exe, [](const std::string& p) { return base::fs::Stat(p); });
  if (dir.empty()) {
    warning.Warn("内置技能目录推导失败（builtin_skill 不在可执行文件上两级目录），本进程内置技能不可用");
  }
  return dir;
}

std::string resolveSessionBuiltinSkillsDir(std::string_view configured) {
  return resolveSessionBuiltinSkillsDir(
      configured,
      []() -> base::Result<std::string> {
        std::string path = bestEffortExecutablePath();
        if (path.empty()) return std::unexpected(base::New("executable path is unknown"));
        return path;
      },
      processBuiltinSkillsDirWarning());
}

std::optional<builtinSkillFrontmatter> readBuiltinSkillFrontmatter(const std::string& path) {
  auto raw = base::fs::ReadFile(path);
  if (!raw) return std::nullopt;
  std::string text = std::move(*raw);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  if (!lf.starts_with("---\n")) return std::nullopt;
  const size_t close = lf.find("\n---\n", 4);
  if (close == std::string::npos) return std::nullopt;
  const std::string yaml = lf.substr(4, close - 4);
  builtinSkillFrontmatter out;
  try {
    YAML::Node doc = YAML::Load(yaml);
    if (doc.IsDefined() && !doc.IsNull()) {
      if (!doc.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "front matter is not a mapping");
      if (auto n = doc["name"]; n && !n.IsNull()) out.Name = n.as<std::string>();
      if (auto d = doc["description"]; d && !d.IsNull()) out.Description = d.as<std::string>();
    }
  } catch (const std::exception& e) {
    logs::WithFields({"skill_manifest", path, "error", std::string(e.what())})
        ->Warn("parse builtin skill frontmatter failed; skip prompt injection");
    return std::nullopt;
  }
  return out;
}

bool userHasSkillDirectory(std::string_view userDir, std::string_view name) {
  const std::string user(base::TrimSpace(userDir)), n(base::TrimSpace(name));
  if (user.empty() || n.empty()) return false;
  auto st = base::fs::Stat(base::fs::Join({user, name, "SKILL.md"}));
  return st && !st->IsDir();
}

std::string skillDirFromLocation(std::string_view location) {
  std::string loc(base::TrimSpace(location));
  if (loc.empty()) return {};
  std::replace(loc.begin(), loc.end(), '\\', '/');
  const std::string last = base::fs::Base(base::fs::Clean(base::fs::Dir(loc)));
  if (last == "." || last == "/") return {};
  return last;
}

SessionRunConfig appendBuiltinSkills(std::string_view targetDir, std::string_view userDir,
                                     std::string_view builtinDir, SessionRunConfig cfg) {
  const std::string target(base::TrimSpace(targetDir)), builtin(base::TrimSpace(builtinDir));
  if (target.empty() || builtin.empty()) return cfg;
  auto entries = base::fs::ReadDir(builtin);
  if (!entries) {
    logs::WithFields({"builtin_skills_dir", builtin})
        ->WithError(entries.error())
        ->Warn("read builtin skills directory failed; skip prompt injection");
    return cfg;
  }
  std::set<std::string> taken;
  for (const auto& s : cfg.Skills.List) {
    if (auto name = std::string(base::TrimSpace(s.Name)); !name.empty()) taken.insert(name);
    if (auto dir = skillDirFromLocation(s.Location); !dir.empty()) taken.insert(dir);
  }
  std::vector<SessionSkill> added;
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    auto fm = readBuiltinSkillFrontmatter(base::fs::Join({builtin, e.name, "SKILL.md"}));
    if (!fm) continue;
    if (userHasSkillDirectory(userDir, e.name) || taken.contains(e.name)) continue;
    std::string display(base::TrimSpace(fm->Name));
    if (display.empty()) display = e.name;
    if (taken.contains(display)) continue;
    added.push_back(SessionSkill{.Name = display,
                                 .Description = std::string(base::TrimSpace(fm->Description)),
                                 .Location = base::fs::Join({target, e.name, "SKILL.md"}),
                                 .Source = "official"});
    taken.insert(e.name);
    taken.insert(display);
  }
  if (added.empty()) return cfg;
  cfg.SkillsConfigured = true;
  if (base::TrimSpace(cfg.Skills.Dir).empty()) cfg.Skills.Dir = target;
  added.insert(added.end(), cfg.Skills.List.begin(), cfg.Skills.List.end());
  cfg.Skills.List = std::move(added);
  return cfg;
}

SessionRunConfig appendBuiltinSkillsForSession(const Session* session, SessionRunConfig cfg) {
  if (!session) return cfg;
  std::string target, user, builtin;
  {
    std::shared_lock g(session->mu);
    target = session->TargetSkillsDir;
    user = session->UserSkillsDir;
    builtin = session->BuiltinSkillsDir;
  }
  return appendBuiltinSkills(target, user, builtin, std::move(cfg));
}

}  // namespace quillo::core::sessions
