// Skill sources: where skills come from. A source lists the metadata of its skills and reads
// their files; the embedded source serves a read-only file tree, such as the skills built into the
// program (DefaultSource).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/skillpack/meta.h"
#include "base/context.h"
#include "base/embed.h"
#include "base/error.h"

namespace adk::extagent::skillpack {

// Listing is what a source lists: its skills and the warnings met on the way.
struct Listing {
  std::vector<SkillMeta> Skills;
  std::vector<Diagnostic> Diagnostics;
};

// SkillSource is what every source offers.
class SkillSource {
 public:
  virtual ~SkillSource() = default;
  virtual Listing List() const = 0;
  // Read gives the text of the skill's SKILL.md.
  virtual base::Result<std::string> Read(const base::Context& ctx, std::string_view name) const = 0;
  // ReadFile gives a file of the skill, by its path relative to the skill's folder.
  virtual base::Result<std::string> ReadFile(const base::Context& ctx, std::string_view name,
                                             std::string_view rel) const = 0;
};

// AssetSource is offered by sources that can hand over every file of a skill at once: relative
// path to bytes.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual base::Result<std::map<std::string, std::string>> Assets(const base::Context& ctx,
                                                                  std::string_view name) const = 0;
};

// FSEntry is one entry of a folder of a read-only tree.
struct FSEntry {
  std::string Name;
  bool IsDir = false;
  bool IsSymlink = false;
};

// FS is a read-only tree with "/"-separated paths.
class FS {
 public:
  virtual ~FS() = default;
  // ReadDir lists a folder's entries in name order.
  virtual base::Result<std::vector<FSEntry>> ReadDir(std::string_view dir) const = 0;
  virtual base::Result<std::string> ReadFile(std::string_view path) const = 0;
};

// EmbedFS serves a tree compiled into the program; folders are implied by the files' paths.
class EmbedFS final : public FS {
 public:
  explicit EmbedFS(const base::embed::Tree& tree) : tree_(&tree) {}
  base::Result<std::vector<FSEntry>> ReadDir(std::string_view dir) const override;
  base::Result<std::string> ReadFile(std::string_view path) const override;

 private:
  const base::embed::Tree* tree_;
};

// DiskFS serves a folder on disk; symbolic links are reported as such, not followed.
class DiskFS final : public FS {
 public:
  explicit DiskFS(std::string root) : root_(std::move(root)) {}
  base::Result<std::vector<FSEntry>> ReadDir(std::string_view dir) const override;
  base::Result<std::string> ReadFile(std::string_view path) const override;

 private:
  std::string path(std::string_view rel) const;
  std::string root_;
};

// EmbeddedSourceOptions builds an EmbeddedSource: the tree, the folder holding one folder per
// skill, which folders count (all when unset), and the Source label of a skill (empty when unset).
struct EmbeddedSourceOptions {
  std::shared_ptr<const FS> Tree;
  std::string Root;
  std::function<bool(std::string_view)> IncludeDir;
  std::function<std::string(std::string_view)> Origin;
};

// EmbeddedSource serves the skills of a read-only tree. It does not change after construction, so
// any number of threads may use it.
class EmbeddedSource final : public SkillSource, public AssetSource {
 public:
  explicit EmbeddedSource(EmbeddedSourceOptions opts) : opts_(std::move(opts)) {}

  Listing List() const override;
  base::Result<std::string> Read(const base::Context& ctx, std::string_view name) const override;
  base::Result<std::string> ReadFile(const base::Context& ctx, std::string_view name,
                                     std::string_view rel) const override;
  base::Result<std::map<std::string, std::string>> Assets(const base::Context& ctx,
                                                          std::string_view name) const override;
  // InstallTo copies every included skill folder below dest and gives dest made absolute.
  base::Result<std::string> InstallTo(const std::string& dest) const;
  // copySkillTo copies the skill's folder of the tree into the folder dest on disk.
  base::Error copySkillTo(std::string_view name, const std::string& dest) const;

 private:
  std::string skillPath(std::string_view name) const;
  EmbeddedSourceOptions opts_;
};

// DirSource serves the skill folders of a folder on disk: a skill's folder is dir/name unless one
// was set for it apart.
class DirSource final : public SkillSource {
 public:
  explicit DirSource(std::string dir) : dir_(std::move(dir)) {}

  // SetSkillDir makes folder the skill's folder in place of dir/name.
  void SetSkillDir(std::string name, std::string folder);

  Listing List() const override;
  base::Result<std::string> Read(const base::Context& ctx, std::string_view name) const override;
  base::Result<std::string> ReadFile(const base::Context& ctx, std::string_view name,
                                     std::string_view rel) const override;

  std::string skillDir(std::string_view name) const;
  // containsInstallDir: installDir is the skill's folder or lies below it.
  bool containsInstallDir(std::string_view name, std::string_view installDir) const;

 private:
  const std::string dir_;
  mutable std::mutex dirsMu_;
  std::map<std::string, std::string, std::less<>> dirs_;
};

// BuiltinSkillsRoot is the folder of the built-in tree that holds the skills.
inline constexpr std::string_view BuiltinSkillsRoot = "assets/skills";

// DefaultSource serves the skills built into the program; the ".sandbox" and ".local" variants
// are never offered.
std::shared_ptr<EmbeddedSource> DefaultSource();

namespace internal {

// BuiltinTree is the skill tree compiled into the program.
const base::embed::Tree& BuiltinTree();

// validReadName keeps a skill name usable as one folder name.
base::Error validReadName(std::string_view name);
// validRelPath keeps a path inside the skill's folder.
base::Error validRelPath(std::string_view rel);
// cleanRelPath is rel with backslashes as slashes, cleaned lexically.
std::string cleanRelPath(std::string_view rel);

Listing listFSFiltered(const FS& fsys, const std::string& root, const std::function<bool(std::string_view)>& include);
// readAssetTree reads every file below dir; a symbolic link anywhere fails it.
base::Result<std::map<std::string, std::string>> readAssetTree(const base::Context& ctx, const FS& fsys,
                                                               const std::string& dir);
base::Error copyFSTreeToDisk(const FS& fsys, const std::string& from, const std::string& to);
// copyDir copies the folder from on disk into to; a symbolic link anywhere fails it, so that a skill
// folder cannot pull other host files into the copy.
base::Error copyDir(const std::string& from, const std::string& to);

}  // namespace internal
}  // namespace adk::extagent::skillpack
