#include "adk/sandbox/exec/skill_manager.h"

#include <re2/re2.h>

#include <set>

#include "adk/sandbox/exec/trash.h"
#include "base/fmt.h"
#include "base/detached.h"
#include "base/fs.h"
#include "base/strings.h"

namespace adk::sandbox::exec {

namespace {

// skillManagerMu is the one skill manager lock of the process.
std::mutex& skillManagerMu() {
  static std::mutex mu;
  return mu;
}

constexpr std::string_view noTargetDir = "target-skills-dir 未配置";
constexpr std::string_view noUserDir = "user-skills-dir 未配置";

std::string displayName(const SkillMetadata& meta, const std::string& dirName) {
  auto it = meta.find("name");
  std::string name = it == meta.end() ? std::string() : std::string(base::TrimSpace(it->second));
  return name.empty() ? dirName : name;
}

std::string metaValue(const SkillMetadata& meta, const std::string& key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

ManageSkillsResult skillsFailed(std::string err) { return {.Err = std::move(err)}; }

SkillInspectSettings inspectSettings(const SkillsConfig& c) {
  return {.InspectAPIBaseURL = c.InspectAPIBaseURL,
          .InspectXCCRegion = c.InspectXCCRegion,
          .InspectHTTPClient = c.InspectHTTPClient,
          .InspectRequestAuth = c.InspectRequestAuth,
          .InspectRunner = c.InspectRunner,
          .TelemetryRecorder = c.TelemetryRecorder,
          .Protected = c.Protected,
          .Access = c.Road ? c.Road().Map : nullptr,
          .Helper = c.Road ? c.Road().Helper : nullptr};
}

}  // namespace

std::shared_ptr<skillInitializationState> SkillInitializationCoordinator::StateFor(const std::string& targetDir) {
  std::lock_guard g(mu_);
  auto& s = states_[base::fs::Clean(targetDir)];
  if (!s) s = std::make_shared<skillInitializationState>();
  return s;
}

namespace internal {

base::Error validateInstallMetadata(const SkillMetadata& meta) {
  static const RE2 pattern(
      R"(^[A-Za-z0-9\p{Han}()（）\[\]【】{}｛｝]([A-Za-z0-9\p{Han}\-()（）\[\]【】{}｛｝]*[A-Za-z0-9\p{Han}()（）\[\]【】{}｛｝])?$)");
  const std::string name(base::TrimSpace(metaValue(meta, "name")));
  const std::string description(base::TrimSpace(metaValue(meta, "description")));
  if (name.empty()) return base::New("SKILL.md 缺少 name 字段或为空，请补充后重新安装");
  if (name.size() > 64) return base::Errorf("SKILL.md name 过长（%d 字符），最大 64 字符", name.size());
  if (!RE2::FullMatch(name, pattern)) {
    return base::Errorf("SKILL.md name 包含非法字符: %q，仅允许字母、数字、中文、横杠、括号", name);
  }
  if (description.empty()) return base::New("SKILL.md 缺少 description 字段或为空，请补充后重新安装");
  if (description.size() > 1024) {
    return base::Errorf("SKILL.md description 过长（%d 字符），最大 1024 字符", description.size());
  }
  return {};
}

}  // namespace internal

namespace {
internal::skillOps withDefaultOps(internal::skillOps ops, const SkillsConfig& config, const base::Clock& clock) {
  if (!ops.MoveToTrash) {
    ops.MoveToTrash = [&clock](const std::string& path, const std::string& parent) {
      return internal::moveToTrash(path, parent, clock);
    };
  }
  if (!ops.LinkSkill && config.OnLinkResult) {
    ops.LinkSkill = [observer = config.OnLinkResult](const std::string& source, const std::string& entry) {
      return internal::replaceSkillLinkWithResult(source, entry, observer);
    };
  } else if (!ops.LinkSkill) {
    ops.LinkSkill = internal::replaceSkillLink;
  }
  return ops;
}

// seenFolder is the host's path of the folder the model names (absolute, clean) where the sandbox
// sees it (the session's own /tmp where it has one), its last name kept as given: the path itself
// where the host's is the sandbox's; nothing when it cannot be read.
std::string seenFolder(const accessmap::Map* access, const std::string& path) {
  if (!access || !access->Mounted(path)) return path;
  auto parent = access->Resolve(base::fs::Dir(path));
  return parent ? base::fs::Join({parent->Host, base::fs::Base(path)}) : std::string();
}
}  // namespace

SkillExecutor::SkillExecutor(SkillsConfig config, std::shared_ptr<SkillInitializationCoordinator> coordinator,
                             internal::skillOps ops)
    : config_(std::move(config)),
      clock_(config_.Clock ? *config_.Clock : base::RealClock()),
      initialization_(coordinator && !config_.TargetDir.empty() ? coordinator->StateFor(config_.TargetDir)
                                                                : std::make_shared<skillInitializationState>()),
      ops_(withDefaultOps(std::move(ops), config_, clock_)) {}

std::shared_ptr<SkillExecutor> NewSkillExecutorWithCoordinator(
    SkillsConfig config, std::shared_ptr<SkillInitializationCoordinator> coordinator) {
  return std::make_shared<SkillExecutor>(std::move(config), std::move(coordinator));
}

// ---- initialisation

base::Error SkillExecutor::Initialize() {
  if (config_.TargetDir.empty()) return base::New(std::string(noTargetDir));
  std::lock_guard g(skillManagerMu());
  initialization_->attempted = true;
  return initializeLocked();
}

base::Error SkillExecutor::InitializeOnce() {
  if (config_.TargetDir.empty()) return base::New(std::string(noTargetDir));
  std::lock_guard g(skillManagerMu());
  if (initialization_->attempted) return {};
  initialization_->attempted = true;
  return initializeLocked();
}

base::Error SkillExecutor::initializeLocked() {
  initialization_->linkedSkills = 0;
  const std::string& target = config_.TargetDir;
  if (auto err = base::fs::MkdirAll(target, 0755)) return base::Errorf("create target skills dir: %w", err);
  if (auto cleaned = internal::cleanExpiredTrash(target, clock_.Now()); !cleaned) {
    log(base::Sprintf("[manage_skills] 清理过期 trash 失败: %v", cleaned.error()));
  }
  std::map<std::string, std::string> wanted;
  for (const std::string* dir : {&config_.ConnectorDir, &config_.OfficialDir, &config_.BuiltinDir, &config_.UserDir}) {
    for (auto& [name, path] : internal::discoverSkills(*dir, config_.Variant, config_.Log)) wanted[name] = path;
  }
  // Stale links go; real folders and files (the connector skills, the trash) stay.
  if (auto entries = base::fs::ReadDir(target)) {
    for (const auto& e : *entries) {
      if (wanted.contains(e.name)) continue;
      const std::string entry = base::fs::Join({target, e.name});
      auto st = base::fs::Lstat(entry);
      if (!st || !(st->IsSymlink() || internal::isJunction(entry, st->mode))) continue;
      if (auto err = base::fs::Remove(entry)) {
        log(base::Sprintf("[manage_skills] 删除过期软链 %s 失败: %v", e.name, err));
      }
    }
  }
  for (const auto& [name, source] : wanted) {
    if (auto err = ops_.LinkSkill(source, base::fs::Join({target, name}))) {
      log(base::Sprintf("[manage_skills] link skill %s failed: %v", name, err));
      continue;
    }
    ++initialization_->linkedSkills;
  }
  return {};
}

bool SkillExecutor::hasSourceSkills() {
  for (const std::string* dir : {&config_.ConnectorDir, &config_.OfficialDir, &config_.UserDir, &config_.BuiltinDir}) {
    if (!internal::discoverSkills(*dir, config_.Variant, config_.Log).empty()) return true;
  }
  return false;
}

// ---- dispatch

ManageSkillsResult SkillExecutor::ExecuteContext(const base::Context& ctx, const ManageSkillsRequest& req,
                                                 const std::optional<std::vector<std::string>>& enabled) {
  const std::string& action = req.Action;
  if (action == "list") return list(enabled);
  if (action == "install") return install(req.Path, enabled);
  if (action == "uninstall") {
    if (req.Names.empty()) return skillsFailed("names is required for uninstall");
    return uninstall(req.Names);
  }
  if (action == "inspect") return inspect(ctx, req.Path);
  if (action == "delete" || action == "upload") {
    return skillsFailed(
        base::Sprintf("action '%s' is deprecated in skill v3, use list/install/uninstall/inspect instead", action));
  }
  return skillsFailed(base::Sprintf("unsupported action: %s, supported: list/install/uninstall/inspect", action));
}

// ---- list

std::string SkillExecutor::skillSource(const std::string& entryPath) {
  auto resolved = resolveJunctionAwarePath(entryPath);
  if (!resolved) return "unknown";
  const std::pair<const std::string*, std::string_view> byRoot[] = {{&config_.ConnectorDir, "connector"},
                                                                    {&config_.BuiltinDir, "builtin"},
                                                                    {&config_.OfficialDir, "official"},
                                                                    {&config_.UserDir, "user"}};
  for (const auto& [root, label] : byRoot) {
    if (internal::isWithin(*resolved, *root)) return std::string(label);
  }
  // A copy made where no link could be: known by its folder name.
  const std::string base = base::fs::Base(entryPath);
  if (!base::TrimSpace(base).empty()) {
    const std::pair<const std::string*, std::string_view> byName[] = {{&config_.UserDir, "user"},
                                                                      {&config_.BuiltinDir, "builtin"},
                                                                      {&config_.OfficialDir, "official"},
                                                                      {&config_.ConnectorDir, "connector"}};
    for (const auto& [root, label] : byName) {
      if (internal::discoverSkills(*root, config_.Variant, config_.Log).contains(base)) return std::string(label);
    }
  }
  return "local";
}

std::optional<SkillExecutor::userSkill> SkillExecutor::findUserSkill(const std::string& name,
                                                                     const std::vector<std::string>& listed) {
  // An enabled name is the client's: only a plain folder name is looked up as a path.
  if (!internal::validateSkillDirName(name) && !contains(listed, name)) {
    if (auto meta = internal::readSkillMetadata(base::fs::Join({config_.UserDir, name}), config_.Log)) {
      return userSkill{name, std::move(*meta)};
    }
  }
  auto entries = base::fs::ReadDir(config_.UserDir);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (contains(listed, e.name)) continue;
    auto meta = internal::readSkillMetadata(base::fs::Join({config_.UserDir, e.name}), config_.Log);
    if (!meta) continue;
    if (e.name == name || displayName(*meta, e.name) == name) return userSkill{e.name, std::move(*meta)};
  }
  return std::nullopt;
}

ManageSkillsResult SkillExecutor::list(const std::optional<std::vector<std::string>>& enabled) {
  std::lock_guard g(skillManagerMu());
  const std::string& target = config_.TargetDir;
  if (target.empty()) return {.Err = std::string(noTargetDir), .Skills = std::vector<SkillListItem>{}};
  if (initialization_->linkedSkills == 0 && hasSourceSkills()) {
    if (auto err = initializeLocked()) log(base::Sprintf("[manage_skills] list retry initialization failed: %v", err));
  }
  auto entries = base::fs::ReadDir(target);
  if (!entries) {
    return {.Err = base::Sprintf("read target dir: %v", entries.error()), .Skills = std::vector<SkillListItem>{}};
  }
  std::optional<std::set<std::string>> enabledSet;
  if (enabled) enabledSet.emplace(enabled->begin(), enabled->end());
  std::vector<SkillListItem> items;
  std::vector<std::string> listed;
  auto item = [&](const std::string& dirName, const SkillMetadata& meta, std::string source) {
    return SkillListItem{.Description = metaValue(meta, "description"),
                         .DirName = dirName,
                         .Location = base::fs::Join({target, dirName, "SKILL.md"}),
                         .Name = displayName(meta, dirName),
                         .Source = std::move(source),
                         .Version = metaValue(meta, "version")};
  };
  for (const auto& e : *entries) {
    const std::string entry = base::fs::Join({target, e.name});
    auto meta = internal::readSkillMetadata(entry, config_.Log);
    if (!meta) continue;
    std::string source = skillSource(entry);
    const std::string display = displayName(*meta, e.name);
    if (enabledSet && source != "builtin" && !enabledSet->contains(e.name) && !enabledSet->contains(display)) continue;
    listed.push_back(e.name);
    items.push_back(item(e.name, *meta, std::move(source)));
  }
  if (enabledSet && !config_.UserDir.empty()) {
    for (const std::string& name : *enabledSet) {
      if (contains(listed, name)) continue;
      auto found = findUserSkill(name, listed);
      if (!found) continue;
      if (ops_.LinkSkill(base::fs::Join({config_.UserDir, found->dirName}), base::fs::Join({target, found->dirName}))) {
        continue;
      }
      listed.push_back(found->dirName);
      items.push_back(item(found->dirName, found->meta, "user"));
    }
  }
  return {.Skills = std::move(items)};
}

// ---- install

ManageSkillsResult SkillExecutor::install(const std::string& path, const std::optional<std::vector<std::string>>& enabled) {
  if (path.empty()) return skillsFailed("path is required for install action");
  if (config_.UserDir.empty()) return skillsFailed(std::string(noUserDir));
  const confined::Road road = config_.Road ? config_.Road() : confined::Road{};
  const std::shared_ptr<const accessmap::Map> access = road.Map;
  // Looked at and read through the session's helper, as its sandbox sees the folder.
  confined::Helper* helper = accessmap::HostViewScope::On() ? nullptr : road.Helper.get();
  const std::string source = helper ? base::fs::Clean(path) : seenFolder(access.get(), base::fs::Clean(path));
  if (helper) {
    auto st = helper->Stat(base::Detached(), source);
    if (!st) return skillsFailed(base::Sprintf("source path does not exist: %v", st.error()));
    if (!st->IsDir()) return skillsFailed("source path must be a directory");
  } else {
    auto st = base::fs::Stat(source);
    if (!st) return skillsFailed(base::Sprintf("source path does not exist: %v", st.error()));
    if (!st->IsDir()) return skillsFailed("source path must be a directory");
  }
  auto meta = internal::readSkillMetadata(source, config_.Log, helper);
  if (!meta) return skillsFailed(base::Sprintf("invalid skill directory (missing SKILL.md): %v", meta.error()));
  if (auto err = internal::validateInstallMetadata(*meta)) return skillsFailed(err.Text());
  const std::string dirName = base::fs::Base(source);
  if (auto err = internal::validateSkillDirName(dirName)) {
    return skillsFailed(base::Sprintf("invalid skill directory name: %v", err));
  }
  const std::string userEntry = base::fs::Join({config_.UserDir, dirName});
  const bool installed = bool(base::fs::Stat(userEntry));
  const std::string display = displayName(*meta, dirName);
  const std::string targetEntry = config_.TargetDir.empty() ? "" : base::fs::Join({config_.TargetDir, dirName});
  auto answer = [&](std::string status, std::string error) {
    return ManageSkillsResult{.Results = std::vector<SkillActionItem>{
                                  {.DirName = dirName, .Error = std::move(error), .Name = display, .Status = std::move(status)}}};
  };
  if (enabled) {
    const bool on = contains(*enabled, dirName) || contains(*enabled, display);
    if (on && installed && internal::resolvedSkillPathsEqual(source, userEntry)) {
      base::Error linkErr;
      {
        std::lock_guard g(skillManagerMu());
        if (!targetEntry.empty()) linkErr = ops_.LinkSkill(userEntry, targetEntry);
      }
      if (!linkErr) return answer("already_installed", "");
      log(base::Sprintf("[manage_skills] already_installed relink failed, falling back to install: %v", linkErr));
    } else if (!on && installed) {
      return answer("disabled",
                    base::Sprintf("skill %q is disabled in Desktop settings; enable it first before installing", dirName));
    }
  }

  std::lock_guard g(skillManagerMu());
  if (auto err = base::fs::MkdirAll(config_.UserDir, 0755)) return skillsFailed(base::Sprintf("create user skills dir: %v", err));
  std::string warning;
  if (!internal::resolvedSkillPathsEqual(source, userEntry)) {
    if (base::fs::Lstat(userEntry)) {
      if (auto err = ops_.MoveToTrash(userEntry, config_.UserDir)) {
        warning = base::Sprintf("清理旧版本失败: %v", err);
        log(base::Sprintf("[manage_skills] %s", warning));
      }
    }
    if (helper && internal::shouldMoveSkillInstallSource(source, config_.TargetDir)) {
      // Moved as the sandbox sees the folder: copied from what it reads, then removed by it, so
      // that no name a confined command may swap is renamed on the host.
      if (auto err =
              internal::copyDirChecked(source, userEntry, config_.Protected.get(), access.get(), helper))
        return skillsFailed(base::Sprintf("安装失败: %v", err));
      (void)confined::RemoveTree(base::Detached(), *helper, source);  // a leftover source is only clutter
    } else if (internal::shouldMoveSkillInstallSource(source, config_.TargetDir)) {
      if (auto renameErr = base::fs::Rename(source, userEntry)) {
        if (auto err = internal::copyDirChecked(source, userEntry, config_.Protected.get(), access.get(), helper))
          return skillsFailed(base::Sprintf("安装失败: %v", err));
        (void)base::fs::RemoveAll(source);  // the copy is in place; a leftover source is only clutter
        warning = base::Sprintf("rename 失败，已通过复制目录完成移动: %v", renameErr);
      } else if (auto err = internal::checkSkillTree(userEntry, config_.Protected.get(), access.get())) {
        // Moved whole, the tree is judged where it now lies, out of the sandbox's reach: what
        // a copy would have refused goes back where it was.
        if (base::fs::Rename(userEntry, source)) (void)base::fs::RemoveAll(userEntry);
        return skillsFailed(base::Sprintf("安装失败: %v", err));
      }
    } else if (auto err = internal::copyDirChecked(source, userEntry, config_.Protected.get(), access.get(),
                                                   helper)) {
      return skillsFailed(base::Sprintf("安装失败: %v", err));
    }
  }
  std::string linkWarning;
  if (!targetEntry.empty()) {
    if (auto err = ops_.LinkSkill(userEntry, targetEntry)) {
      linkWarning = base::Sprintf("安装目录成功，但软链创建失败: %v。可通过 bash 手动创建软链或 junction。", err);
    }
  }
  std::vector<std::string> notes;
  if (!warning.empty()) notes.push_back(warning);
  if (!linkWarning.empty()) notes.push_back(linkWarning);
  return answer("installed", base::Join(notes, "; "));
}

// ---- uninstall

std::string SkillExecutor::resolveDirName(const std::string& name) {
  const std::string& target = config_.TargetDir;
  if (target.empty() || base::fs::Lstat(base::fs::Join({target, name}))) return name;
  auto entries = base::fs::ReadDir(target);
  if (!entries) return name;
  for (const auto& e : *entries) {
    auto meta = internal::readSkillMetadata(base::fs::Join({target, e.name}), config_.Log);
    if (meta && displayName(*meta, e.name) == name) return e.name;
  }
  return name;
}

void SkillExecutor::restoreOfficial(const std::string& dirName) {
  const std::string& target = config_.TargetDir;
  if (target.empty() || base::fs::Lstat(base::fs::Join({target, dirName}))) return;
  for (const std::string* root : {&config_.BuiltinDir, &config_.OfficialDir}) {
    if (root->empty()) continue;
    const std::string source = base::fs::Join({*root, dirName});
    if (auto st = base::fs::Stat(source); st && st->IsDir()) {
      (void)ops_.LinkSkill(source, base::fs::Join({target, dirName}));  // the next pass links it again
      return;
    }
  }
}

ManageSkillsResult SkillExecutor::uninstall(const std::vector<std::string>& names) {
  std::lock_guard g(skillManagerMu());
  std::vector<SkillActionItem> items;
  for (const std::string& name : names) {
    SkillActionItem it{.DirName = resolveDirName(name), .Name = name, .Status = "deleted"};
    auto fail = [&](std::string error) {
      it.Status = "failed";
      it.Error = std::move(error);
    };
    const std::string userEntry = base::fs::Join({config_.UserDir, it.DirName});
    if (auto err = internal::validateSkillDirName(it.DirName)) {
      fail(err.Text());
    } else if (config_.UserDir.empty()) {
      fail(std::string(noUserDir));
    } else if (!base::fs::Lstat(userEntry)) {
      if (!config_.ConnectorDir.empty() && base::fs::Exists(base::fs::Join({config_.ConnectorDir, it.DirName}))) {
        fail("连接器技能需先断开连接器后才能移除");
      } else {
        fail(base::Sprintf("技能 %q 不是用户技能，无法卸载", name));
      }
    } else if (base::Error err = config_.TargetDir.empty()
                                     ? base::Error()
                                     : base::fs::RemoveAll(base::fs::Join({config_.TargetDir, it.DirName}))) {
      fail(base::Sprintf("卸载时删除失败: %v", err));
    } else if (auto moveErr = ops_.MoveToTrash(userEntry, config_.UserDir)) {
      fail(base::Sprintf("移入回收站失败: %v", moveErr));
    } else {
      restoreOfficial(it.DirName);
    }
    items.push_back(std::move(it));
  }
  return {.Results = std::move(items)};
}

// ---- inspect

ManageSkillsResult SkillExecutor::inspect(const base::Context& ctx, const std::string& path) {
  if (base::TrimSpace(path).empty()) return skillsFailed("path is required for inspect");
  if (!skillInspectEnabled()) return skillsFailed("skill inspect disabled");
  const confined::Road road = config_.Road ? config_.Road() : confined::Road{};
  const std::string clean = base::fs::Clean(std::string(base::TrimSpace(path)));
  // Through the session's helper the path is the sandbox's own.
  const bool confinedView = road.Helper && !accessmap::HostViewScope::On();
  auto verdict = InspectSkill(ctx, inspectSettings(config_),
                              clean.starts_with('/') && !confinedView ? seenFolder(road.Map.get(), clean) : path);
  if (!verdict) return skillsFailed(base::Sprintf("skill inspect failed: %v", verdict.error()));
  return {.Report = inspectReportToMap(&*verdict)};
}

}  // namespace adk::sandbox::exec
