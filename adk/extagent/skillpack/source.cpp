#include "adk/extagent/skillpack/source.h"

#include <algorithm>
#include <set>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"

namespace adk::extagent::skillpack {

namespace {

std::string slashJoin(std::string_view a, std::string_view b) {
  if (a.empty() || a == ".") return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

bool defaultIncluded(std::string_view dir) { return !dir.ends_with(".sandbox") && !dir.ends_with(".local"); }

// The skills that belong to the product itself rather than to the official set.
std::string defaultOrigin(std::string_view name) {
  static const std::set<std::string, std::less<>> builtin = {"skill-creator", "speech-to-text", "visualizer-design",
                                                             "web-builder", "velo-cowrite"};
  return builtin.contains(name) ? "builtin" : "official";
}

base::Error walkAssets(const base::Context& ctx, const FS& fsys, const std::string& top, const std::string& dir,
                       std::map<std::string, std::string>& out) {
  auto entries = fsys.ReadDir(dir);
  if (!entries) return entries.error();
  for (const FSEntry& e : *entries) {
    if (auto err = ctx.Err()) return err;
    const std::string path = slashJoin(dir, e.Name);
    if (e.IsSymlink) return base::Errorf("skill assets cannot contain symlinks: %s", path);
    if (e.IsDir) {
      if (auto err = walkAssets(ctx, fsys, top, path, out)) return err;
      continue;
    }
    auto data = fsys.ReadFile(path);
    if (!data) return data.error();
    std::string key = (top.empty() || top == ".") ? path : path.substr(top.size() + 1);
    out[std::move(key)] = std::move(*data);
  }
  return {};
}

}  // namespace

base::Result<std::vector<FSEntry>> EmbedFS::ReadDir(std::string_view dir) const {
  const bool top = dir.empty() || dir == ".";
  const std::string prefix = top ? std::string() : std::string(dir) + "/";
  std::map<std::string, bool> seen;  // name -> is a folder
  for (const base::embed::File& f : tree_->Files()) {
    if (!f.Name.starts_with(prefix)) continue;
    const std::string_view rest = f.Name.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      seen.emplace(std::string(rest), false);
    } else {
      seen[std::string(rest.substr(0, slash))] = true;
    }
  }
  if (seen.empty() && !top) {
    return std::unexpected(
        base::Error(std::make_shared<base::PathError>("open", std::string(dir), base::ErrNotExist)));
  }
  std::vector<FSEntry> out;
  for (auto& [name, isDir] : seen) out.push_back(FSEntry{.Name = name, .IsDir = isDir, .IsSymlink = false});
  return out;
}

base::Result<std::string> EmbedFS::ReadFile(std::string_view path) const {
  auto data = tree_->ReadFile(path);
  if (!data) return std::unexpected(data.error());
  return std::string(*data);
}

std::string DiskFS::path(std::string_view rel) const {
  if (rel.empty() || rel == ".") return root_;
  return base::fs::Join({root_, rel});
}

base::Result<std::vector<FSEntry>> DiskFS::ReadDir(std::string_view dir) const {
  auto infos = base::fs::ReadDir(path(dir));
  if (!infos) return std::unexpected(infos.error());
  std::vector<FSEntry> out;
  out.reserve(infos->size());
  for (const auto& fi : *infos) out.push_back(FSEntry{.Name = fi.name, .IsDir = fi.IsDir(), .IsSymlink = fi.IsSymlink()});
  return out;
}

base::Result<std::string> DiskFS::ReadFile(std::string_view rel) const { return base::fs::ReadFile(path(rel)); }

std::string EmbeddedSource::skillPath(std::string_view name) const { return slashJoin(opts_.Root, name); }

Listing EmbeddedSource::List() const {
  Listing out = internal::listFSFiltered(*opts_.Tree, opts_.Root, opts_.IncludeDir);
  if (opts_.Origin) {
    for (SkillMeta& m : out.Skills) m.Source = opts_.Origin(m.Name);
  }
  return out;
}

base::Result<std::string> EmbeddedSource::Read(const base::Context&, std::string_view name) const {
  if (auto err = internal::validReadName(name)) return std::unexpected(err);
  return opts_.Tree->ReadFile(slashJoin(skillPath(name), "SKILL.md"));
}

base::Result<std::string> EmbeddedSource::ReadFile(const base::Context&, std::string_view name,
                                                   std::string_view rel) const {
  if (auto err = internal::validReadName(name)) return std::unexpected(err);
  if (auto err = internal::validRelPath(rel)) return std::unexpected(err);
  return opts_.Tree->ReadFile(slashJoin(skillPath(name), internal::cleanRelPath(rel)));
}

base::Result<std::map<std::string, std::string>> EmbeddedSource::Assets(const base::Context& ctx,
                                                                        std::string_view name) const {
  if (auto err = internal::validReadName(name)) return std::unexpected(err);
  return internal::readAssetTree(ctx, *opts_.Tree, skillPath(name));
}

base::Result<std::string> EmbeddedSource::InstallTo(const std::string& dest) const {
  if (dest.empty()) return std::unexpected(base::New("install destination is empty"));
  auto entries = opts_.Tree->ReadDir(opts_.Root);
  if (!entries) return std::unexpected(base::Errorf("read %s: %w", opts_.Root, entries.error()));
  auto abs = base::fs::Abs(dest);
  if (!abs) return std::unexpected(abs.error());
  if (auto err = base::fs::MkdirAll(*abs, 0755)) return std::unexpected(err);
  for (const FSEntry& e : *entries) {
    if (!e.IsDir || (opts_.IncludeDir && !opts_.IncludeDir(e.Name))) continue;
    if (auto err = internal::copyFSTreeToDisk(*opts_.Tree, skillPath(e.Name), base::fs::Join({*abs, e.Name}))) {
      return std::unexpected(base::Errorf("install skill %q: %w", e.Name, err));
    }
  }
  return *abs;
}

base::Error EmbeddedSource::copySkillTo(std::string_view name, const std::string& dest) const {
  return internal::copyFSTreeToDisk(*opts_.Tree, skillPath(name), dest);
}

void DirSource::SetSkillDir(std::string name, std::string folder) {
  std::lock_guard lock(dirsMu_);
  dirs_[std::move(name)] = std::move(folder);
}

std::string DirSource::skillDir(std::string_view name) const {
  {
    std::lock_guard lock(dirsMu_);
    if (auto it = dirs_.find(name); it != dirs_.end()) return it->second;
  }
  return base::fs::Join({dir_, name});
}

Listing DirSource::List() const {
  Listing out;
  std::set<std::string, std::less<>> names;
  if (auto entries = base::fs::ReadDir(dir_); entries) {
    for (const auto& e : *entries) {
      if (e.IsDir()) names.insert(e.name);
    }
  } else {
    out.Diagnostics.push_back(Warning(base::Sprintf("read dir %s: %v", dir_, entries.error()), dir_));
  }
  {
    std::lock_guard lock(dirsMu_);
    for (const auto& [name, folder] : dirs_) names.insert(name);
  }
  for (const std::string& name : names) {
    const std::string path = base::fs::Join({skillDir(name), "SKILL.md"});
    auto raw = base::fs::ReadFile(path);
    if (!raw) continue;
    auto got = internal::metaFromRaw(*raw, path);
    if (got.Meta) out.Skills.push_back(std::move(*got.Meta));
    if (got.Warn) out.Diagnostics.push_back(std::move(*got.Warn));
  }
  std::sort(out.Skills.begin(), out.Skills.end(),
            [](const SkillMeta& a, const SkillMeta& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::string> DirSource::Read(const base::Context&, std::string_view name) const {
  if (auto err = internal::validReadName(name)) return std::unexpected(err);
  return base::fs::ReadFile(base::fs::Join({skillDir(name), "SKILL.md"}));
}

base::Result<std::string> DirSource::ReadFile(const base::Context&, std::string_view name,
                                              std::string_view rel) const {
  if (auto err = internal::validReadName(name)) return std::unexpected(err);
  if (auto err = internal::validRelPath(rel)) return std::unexpected(err);
  return base::fs::ReadFile(base::fs::Join({skillDir(name), internal::cleanRelPath(rel)}));
}

bool DirSource::containsInstallDir(std::string_view name, std::string_view installDir) const {
  auto skill = base::fs::Stat(skillDir(name));
  if (!skill) return false;
  std::string dir = base::fs::Clean(installDir);
  for (;;) {
    if (auto st = base::fs::Stat(dir); st && base::fs::SameFile(*st, *skill)) return true;
    std::string parent = base::fs::Dir(dir);
    if (parent == dir) return false;
    dir = std::move(parent);
  }
}

std::shared_ptr<EmbeddedSource> DefaultSource() {
  static const auto fsys = std::make_shared<const EmbedFS>(internal::BuiltinTree());
  return std::make_shared<EmbeddedSource>(EmbeddedSourceOptions{
      .Tree = fsys, .Root = std::string(BuiltinSkillsRoot), .IncludeDir = defaultIncluded, .Origin = defaultOrigin});
}

namespace internal {

base::Error validReadName(std::string_view name) {
  if (name.empty()) return base::New("skill name is empty");
  if (name.find_first_of("/\\:") != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name.starts_with('.')) {
    return base::Errorf("invalid skill name %q", name);
  }
  return {};
}

std::string cleanRelPath(std::string_view rel) { return base::fs::Clean(base::ReplaceAll(rel, "\\", "/")); }

base::Error validRelPath(std::string_view rel) {
  if (rel.empty()) return base::New("relative path is empty");
  const std::string clean = cleanRelPath(rel);
  if (clean == "." || clean.starts_with('/') || clean.find(':') != std::string::npos || clean == ".." ||
      clean.starts_with("../")) {
    return base::Errorf("invalid relative path %q", rel);
  }
  return {};
}

Listing listFSFiltered(const FS& fsys, const std::string& root, const std::function<bool(std::string_view)>& include) {
  Listing out;
  auto entries = fsys.ReadDir(root);
  if (!entries) {
    out.Diagnostics.push_back(Warning(base::Sprintf("read dir %s: %v", root, entries.error()), root));
    return out;
  }
  for (const FSEntry& e : *entries) {
    if (!e.IsDir || (include && !include(e.Name))) continue;
    const std::string path = slashJoin(slashJoin(root, e.Name), "SKILL.md");
    auto raw = fsys.ReadFile(path);
    if (!raw) continue;
    auto got = metaFromRaw(*raw, path);
    if (got.Meta) out.Skills.push_back(std::move(*got.Meta));
    if (got.Warn) out.Diagnostics.push_back(std::move(*got.Warn));
  }
  std::sort(out.Skills.begin(), out.Skills.end(),
            [](const SkillMeta& a, const SkillMeta& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::map<std::string, std::string>> readAssetTree(const base::Context& ctx, const FS& fsys,
                                                               const std::string& dir) {
  std::map<std::string, std::string> out;
  if (auto err = walkAssets(ctx, fsys, dir, dir, out)) return std::unexpected(err);
  return out;
}

base::Error copyFSTreeToDisk(const FS& fsys, const std::string& from, const std::string& to) {
  auto entries = fsys.ReadDir(from);
  if (!entries) return entries.error();
  if (auto err = base::fs::MkdirAll(to, 0755)) return err;
  for (const FSEntry& e : *entries) {
    const std::string src = slashJoin(from, e.Name);
    const std::string dst = base::fs::Join({to, e.Name});
    // A link would pull whatever it points at on the host into the install folder.
    if (e.IsSymlink) return base::Errorf("skill assets cannot contain symlinks: %s", src);
    if (e.IsDir) {
      if (auto err = copyFSTreeToDisk(fsys, src, dst)) return err;
      continue;
    }
    auto data = fsys.ReadFile(src);
    if (!data) return data.error();
    if (auto err = base::fs::WriteFile(dst, *data, 0644)) return err;
  }
  return {};
}

base::Error copyDir(const std::string& from, const std::string& to) {
  auto st = base::fs::Stat(from);
  if (!st) return st.error();
  if (!st->IsDir()) return base::Errorf("not a directory: %s", from);
  if (auto err = base::fs::MkdirAll(to, 0755)) return err;
  auto entries = base::fs::ReadDir(from);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    const std::string src = base::fs::Join({from, e.name});
    const std::string dst = base::fs::Join({to, e.name});
    if (e.IsSymlink()) return base::Errorf("skill assets cannot contain symlinks: %s", src);
    if (e.IsDir()) {
      if (auto err = copyDir(src, dst)) return err;
      continue;
    }
    auto data = base::fs::ReadFile(src);
    if (!data) return data.error();
    if (auto err = base::fs::WriteFile(dst, *data, 0644)) return err;
  }
  return {};
}

}  // namespace internal
}  // namespace adk::extagent::skillpack
