#include "adk/extagent/skillpack/catalog.h"

#include <mutex>

#include "adk/extagent/skillpack/select.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::skillpack {

Listing Catalog::Enabled(const Names& names) const {
  Listing out;
  std::vector<SkillMeta> view;
  std::map<std::string, size_t, std::less<>> place;
  for (const auto& src : sources_) {
    Listing l = src->List();
    out.Diagnostics.insert(out.Diagnostics.end(), l.Diagnostics.begin(), l.Diagnostics.end());
    for (SkillMeta& m : l.Skills) {
      for (const std::string& problem : ValidateName(m.Name)) {
        out.Diagnostics.push_back(Warning(base::Sprintf("%s: %s", m.Name, problem), m.Location));
      }
      if (auto it = place.find(m.Name); it != place.end()) {
        view[it->second] = std::move(m);
      } else {
        place.emplace(m.Name, view.size());
        view.push_back(std::move(m));
      }
    }
  }
  if (const std::string root = InstalledRoot(); !root.empty()) {
    for (SkillMeta& m : view) m.Location = base::fs::Join({root, m.Name, "SKILL.md"});
  }
  if (!names) {
    out.Skills = std::move(view);
    return out;
  }
  std::set<std::string, std::less<>> requested;
  for (const std::string& n : *names) requested.emplace(base::TrimSpace(n));
  for (SkillMeta& m : view) {
    if (requested.contains(m.Name)) out.Skills.push_back(std::move(m));
  }
  for (const std::string& n : requested) {
    if (!place.contains(n)) {
      out.Diagnostics.push_back(Warning(base::Sprintf("enabled skill %q not found in any source", n)));
    }
  }
  return out;
}

base::Result<SkillMeta> Catalog::ReadMeta(std::string_view name) const {
  for (SkillMeta& m : Enabled(std::nullopt).Skills) {
    if (m.Name == name) return std::move(m);
  }
  return std::unexpected(base::Errorf("skill %q not found", name));
}

base::Result<Catalog::Resolved> Catalog::resolve(std::string_view name) const {
  if (auto err = internal::validReadName(name)) return std::unexpected(err);
  for (auto it = sources_.rbegin(); it != sources_.rend(); ++it) {
    for (SkillMeta& m : (*it)->List().Skills) {
      if (m.Name == name) return Resolved{.Source = *it, .Meta = std::move(m)};
    }
  }
  return std::unexpected(base::Errorf("skill %q not found", name));
}

base::Result<std::shared_ptr<const SkillSource>> Catalog::sourceFor(const base::Context& ctx,
                                                                     std::string_view name) const {
  if (auto err = internal::validReadName(name)) return std::unexpected(err);
  if (auto err = ctx.Err()) return std::unexpected(err);
  for (auto it = sources_.rbegin(); it != sources_.rend(); ++it) {
    for (const SkillMeta& m : (*it)->List().Skills) {
      if (m.Name == name) return *it;
    }
  }
  return std::unexpected(base::Errorf("skill %q not found", name));
}

base::Result<std::string> Catalog::Read(const base::Context& ctx, std::string_view name) const {
  auto src = sourceFor(ctx, name);
  if (!src) return std::unexpected(src.error());
  return (*src)->Read(ctx, name);
}

base::Result<std::string> Catalog::ReadFile(const base::Context& ctx, std::string_view name,
                                            std::string_view rel) const {
  auto src = sourceFor(ctx, name);
  if (!src) return std::unexpected(src.error());
  return (*src)->ReadFile(ctx, name, rel);
}

base::Result<ParsedMeta> Catalog::readParsed(const base::Context& ctx, std::string_view name) const {
  auto raw = Read(ctx, name);
  if (!raw) return std::unexpected(raw.error());
  auto parsed = ParseMeta(*raw);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->Meta) {
    parsed->Meta = SkillMeta{.Name = std::string(name), .Location = std::string(name)};
    return parsed;
  }
  SkillMeta& m = *parsed->Meta;
  if (m.Name.empty()) m.Name = std::string(name);
  m.Location = std::string(name);
  if (auto enabled = ReadMeta(name)) m.Location = enabled->Location;
  return parsed;
}

base::Result<std::string> Catalog::InvokeFile(const base::Context& ctx, const InvokeFileRequest& req) const {
  auto parsed = readParsed(ctx, req.Name);
  if (!parsed) return std::unexpected(parsed.error());
  std::string folder = parsed->Meta->Location;
  if (base::fs::Base(folder) == "SKILL.md") folder = base::fs::Dir(folder);
  std::string content = std::move(parsed->Body);
  if (!req.File.empty() && req.File != "SKILL.md") {
    auto file = ReadFile(ctx, req.Name, req.File);
    if (!file) return std::unexpected(file.error());
    content = std::move(*file);
  }
  auto selected = internal::selectLines(content, req.Start, req.End);
  if (!selected) return std::unexpected(selected.error());
  return RenderInvocation(req.Name, folder, *selected, nullptr, &req.Args, req.Extra);
}

base::Result<std::string> Catalog::Invoke(const base::Context& ctx, std::string_view name, const StringMap& args,
                                          std::string_view extra) const {
  return InvokeFile(ctx, InvokeFileRequest{.Name = std::string(name), .Args = args, .Extra = std::string(extra)});
}

std::string Catalog::RebuildPrompt(const Names& names) const { return FormatSkillsForPrompt(Enabled(names).Skills); }

std::string Catalog::InstalledRoot() const {
  std::shared_lock lock(mu_);
  return installedRoot_;
}

void Catalog::setInstalledRoot(std::string root) {
  std::unique_lock lock(mu_);
  installedRoot_ = std::move(root);
}

StringMap Catalog::Environment(std::string_view workspace) const {
  StringMap env;
  if (const std::string root = InstalledRoot(); !root.empty()) {
    env["SKILL_PATH"] = root;
    env["SKILL_PATH_BASH"] = base::ReplaceAll(root, "\\", "/");
  }
  if (!workspace.empty()) env["WORKSPACE_DIR"] = std::string(workspace);
  return env;
}

namespace {

// directChild: target is a folder right inside dir (letter case aside), not dir itself.
bool directChild(const std::string& dir, const std::string& target) {
  return base::EqualFold(base::fs::Dir(target), dir) && !base::EqualFold(target, dir);
}

// reserveName makes a fresh folder in dir and removes it again, keeping only its unique name.
base::Result<std::string> reserveName(const std::string& dir, std::string_view prefix) {
  auto made = base::fs::MkdirTemp(dir, prefix);
  if (!made) return made;
  if (auto err = base::fs::Remove(*made)) return std::unexpected(err);
  return made;
}

// assetsCopy writes every file the source hands over for the skill below the folder.
internal::CopyStep assetsCopy(const base::Context& ctx, const AssetSource* src, std::string name) {
  return [ctx, src, name = std::move(name)](const std::string& dir) -> base::Error {
    auto files = src->Assets(ctx, name);
    if (!files) return files.error();
    for (const auto& [rel, content] : *files) {
      if (auto err = internal::validRelPath(rel)) return err;
      const std::string path = base::fs::Join({dir, base::ReplaceAll(rel, "\\", "/")});
      if (auto err = base::fs::MkdirAll(base::fs::Dir(path), 0755)) return err;
      if (auto err = base::fs::WriteFile(path, content, 0644)) return err;
    }
    return {};
  };
}

}  // namespace

base::Result<std::string> Catalog::InstallTo(const base::Context& ctx, const std::string& dest) {
  std::lock_guard install(installMu_);
  if (dest.empty()) return std::unexpected(base::New("install destination is empty"));
  auto root = base::fs::Abs(dest);
  if (!root) return root;
  if (auto err = base::fs::MkdirAll(*root, 0755)) return std::unexpected(err);
  std::set<std::string>& installed = installedNames_[*root];

  std::map<std::string, std::shared_ptr<const SkillSource>> offer;
  for (const auto& src : sources_) {
    for (const SkillMeta& m : src->List().Skills) offer[m.Name] = src;
  }
  for (const auto& [name, src] : offer) {
    if (auto err = internal::validReadName(name)) return std::unexpected(err);
    const std::string target = base::fs::Join({*root, name});
    internal::CopyStep copy;
    if (const auto* embedded = dynamic_cast<const EmbeddedSource*>(src.get())) {
      copy = [embedded, name](const std::string& dir) { return embedded->copySkillTo(name, dir); };
    } else if (const auto* onDisk = dynamic_cast<const DirSource*>(src.get())) {
      auto from = base::fs::Abs(onDisk->skillDir(name));
      if (!from) return from;
      auto fromInfo = base::fs::Stat(*from);
      auto targetInfo = base::fs::Stat(target);
      if (base::EqualFold(*from, target) || (fromInfo && targetInfo && base::fs::SameFile(*fromInfo, *targetInfo))) {
        continue;  // the skill already lives there
      }
      copy = [from = *from](const std::string& dir) { return internal::copyDir(from, dir); };
    } else if (const auto* assets = dynamic_cast<const AssetSource*>(src.get())) {
      copy = assetsCopy(ctx, assets, name);
    } else {
      rer_over::pkg::logs::Warnf("[skillpack] InstallTo: source %s does not support install, skipped",
                                 base::DemangleTypeName(typeid(*src).name()));
      continue;
    }
    if (auto err = internal::replaceInstalledSkill(*root, target, copy)) {
      return std::unexpected(base::Errorf("install skill %q: %w", name, err));
    }
    installed.insert(name);
  }
  for (auto it = installed.begin(); it != installed.end();) {
    if (offer.contains(*it)) {
      ++it;
      continue;
    }
    if (auto err = internal::removeInstalledSkill(*root, base::fs::Join({*root, *it}))) {
      return std::unexpected(base::Errorf("retire skill %q: %w", *it, err));
    }
    it = installed.erase(it);
  }
  setInstalledRoot(*root);
  return root;
}

std::shared_ptr<Catalog> DefaultCatalog() {
  return std::make_shared<Catalog>(std::vector<std::shared_ptr<const SkillSource>>{DefaultSource()});
}

namespace internal {

base::Error replaceInstalledSkill(const std::string& installDir, const std::string& target, const CopyStep& copy) {
  auto dir = base::fs::Abs(installDir);
  if (!dir) return dir.error();
  auto to = base::fs::Abs(target);
  if (!to) return to.error();
  if (!directChild(*dir, *to)) return base::Errorf("install target escapes destination: %s", *to);
  auto staging = base::fs::MkdirTemp(*dir, ".skill-install-");
  if (!staging) return staging.error();
  // Gone once promoted; on every other way out it is removed with what it holds.
  struct cleanup {
    std::string path;
    ~cleanup() { (void)base::fs::RemoveAll(path); }  // best effort: the outcome is already decided
  } stagingGuard{*staging};

  if (auto err = copy(*staging)) return err;
  std::string backup;
  if (auto st = base::fs::Lstat(*to); st) {
    auto name = reserveName(*dir, ".skill-backup-");
    if (!name) return name.error();
    if (auto err = base::fs::Rename(*to, *name)) return err;
    backup = *name;
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    return st.error();
  }
  if (auto err = base::fs::Rename(*staging, *to)) {
    if (backup.empty()) return err;
    if (auto restore = base::fs::Rename(backup, *to)) return base::Errorf("promote: %v; restore: %w", err, restore);
    return err;
  }
  if (!backup.empty()) {
    if (auto err = base::fs::RemoveAll(backup)) return base::Errorf("remove retired assets: %w", err);
  }
  return {};
}

base::Error removeInstalledSkill(const std::string& installDir, const std::string& skillDir) {
  auto dir = base::fs::Abs(installDir);
  if (!dir) return dir.error();
  auto skill = base::fs::Abs(skillDir);
  if (!skill) return skill.error();
  if (!directChild(*dir, *skill)) return base::Errorf("retired skill escapes destination: %s", *skill);
  if (auto st = base::fs::Lstat(*skill); !st) {
    if (base::Is(st.error(), base::ErrNotExist)) return {};
    return st.error();
  }
  auto retired = reserveName(*dir, ".skill-retired-");
  if (!retired) return retired.error();
  if (auto err = base::fs::Rename(*skill, *retired)) return err;
  if (auto err = base::fs::RemoveAll(*retired)) return base::Errorf("cleanup retired skill %s: %w", *retired, err);
  return {};
}

}  // namespace internal
}  // namespace adk::extagent::skillpack
