#include "adk/extagent/skillpack/catalog.h"

#include <mutex>

#include "adk/extagent/skillpack/select.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"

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

std::shared_ptr<Catalog> DefaultCatalog() {
  return std::make_shared<Catalog>(std::vector<std::shared_ptr<const SkillSource>>{DefaultSource()});
}

}  // namespace adk::extagent::skillpack
