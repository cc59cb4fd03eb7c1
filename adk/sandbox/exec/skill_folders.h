// The folder operations skills are managed with: the rule for skill folder names, the variant
// suffixes of skill folders (pdf.sandbox stands for pdf when the variant is "sandbox"), the
// discovery of the skills in a source folder, one link of a skill into a target folder (a copy as
// last resort), and the comparison of paths once their links are resolved. No state of their own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/confined/helper.h"
#include "adk/sandbox/exec/skill_meta.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "adk/sandbox/shell/workdir.h"
#include "base/error.h"

namespace adk::sandbox::exec {

// PlainLog writes one line of the process's plain log; a null one writes to standard error with
// the local date and time in front.
using PlainLog = std::function<void(std::string_view line)>;
void WritePlainLog(const PlainLog& log, std::string_view line);

// The skill link outcomes an observer receives.
inline constexpr std::string_view LinkSymlink = "symlink";
inline constexpr std::string_view LinkJunction = "junction";
inline constexpr std::string_view LinkCopy = "copy";
inline constexpr std::string_view LinkFailed = "failed";

// LinkObserver receives the outcome of each link; may be null.
using LinkObserver = std::function<void(std::string_view outcome)>;
// LinkOperation makes the entry stand for the source (a link, a junction, a copy).
using LinkOperation = std::function<base::Error(const std::string& source, const std::string& entry)>;

// resolveJunctionAwarePath is the real path of a path (the shell runner's, which the Python
// runtime uses too); resolvedSkillAbs is the same under the name the skill code uses.
using shell::resolveJunctionAwarePath;
inline base::Result<std::string> resolvedSkillAbs(std::string_view path) { return resolveJunctionAwarePath(path); }

namespace internal {

// validateSkillDirName: "invalid skill name: %s" for an empty name, ".", "..", a name with "..",
// "/" or "\", or one that is not its own last path element.
base::Error validateSkillDirName(std::string_view name);

// splitSkillVariant: the base name and the known variant suffix ("local", "sandbox") after its
// last dot, or the whole name and "".
std::pair<std::string, std::string> splitSkillVariant(std::string_view name);

// discoverSkills maps the skill folders of dir (suffix removed) to their paths; a folder of the
// wanted variant replaces the plain one. Only real folders with readable metadata count. Never fails.
std::map<std::string, std::string> discoverSkills(const std::string& dir, std::string_view variant,
                                                  const PlainLog& log = nullptr);

// readSkillMetadata reads <dir>/SKILL.md (dir may be a link), through the session's confined
// helper when given; a parse failure is also logged.
base::Result<SkillMetadata> readSkillMetadata(const std::string& dir, const PlainLog& log = nullptr,
                                              confined::Helper* helper = nullptr);

// replaceSkillLink makes entry a symbolic link to the absolute source, else a junction, else a
// copy; an entry that already links to source is kept.
base::Error replaceSkillLink(const std::string& source, const std::string& entry);
base::Error replaceSkillLinkWithResult(const std::string& source, const std::string& entry,
                                       const LinkObserver& observer);
base::Error replaceSkillLinkWithOpsObserved(const std::string& source, const std::string& entry,
                                            const LinkOperation& symlinkOp, const LinkOperation& junctionOp,
                                            const LinkOperation& copyOp, const LinkObserver& observer);

// copyDir copies a folder tree of folders and regular files; a symbolic link (or any other kind of
// entry) inside it is refused, so a copy never pulls in a file from outside the folder.
base::Error copyDir(const std::string& source, const std::string& destination);
// copyDirChecked is copyDir that also refuses a file the policy protects (a hard link to it, say)
// and, given the session's access map, one the sandbox may not read. Every entry is opened inside
// its opened folder without following a link and judged as opened, so a folder swapped for a
// link meanwhile brings nothing in.
base::Error copyDirChecked(const std::string& source, const std::string& destination,
                           const protectedfiles::Policy* protectedFiles, const accessmap::Map* access = nullptr,
                           confined::Helper* helper = nullptr);
// checkSkillTree refuses a folder tree copyDirChecked would refuse to copy: for a tree moved into
// place whole.
base::Error checkSkillTree(const std::string& dir, const protectedfiles::Policy* protectedFiles,
                           const accessmap::Map* access = nullptr, confined::Helper* helper = nullptr);


// The one walk of a skill folder, which the install's copy and the inspection's packing share.
// Every entry is opened inside its opened folder without following a link and judged as opened:
// folders and regular files only (a link is refused, "skill folder cannot contain symlinks: %s";
// anything else, "skill folder can only hold regular files: %s"), no file the policy protects
// ("skill folder cannot hold a protected file: %s"), nothing the session's access map hides
// ("skill folder cannot hold what the sandbox may not read: %s").

// SkillEntry is one entry of a skill folder, opened: a folder, or a regular file it holds.
struct SkillEntry {
  accessmap::OwnedFD fd;
  struct stat st {};
};
// SkillWalk is what a walk judges the entries by.
struct SkillWalk {
  const protectedfiles::Policy* Protected = nullptr;
  const accessmap::Map* Access = nullptr;
  // Helper, the session's confined one, opens the folder walked (and a file packed whole) and
  // every entry in it, by its path in the sandbox's view: what the walk reaches is what a confined
  // command reaches, with its rights.
  confined::Helper* Helper = nullptr;
  // LeaveOutOthers passes over a link, or anything else neither a folder nor a regular file,
  // without following or opening it, where the install refuses the folder.
  bool LeaveOutOthers = false;
};
// SkillVisit gets each entry taken, with its path relative to the folder walked.
using SkillVisit = std::function<base::Error(const std::string& rel, SkillEntry& e)>;
// openSkillEntry opens name inside the folder open on dirFd (path names it in errors) and judges
// it; nullopt for an entry left out.
base::Result<std::optional<SkillEntry>> openSkillEntry(int dirFd, const char* name, const std::string& path,
                                                       const SkillWalk& rules);
// walkSkillFolder hands each entry of the folder open on dirFd (named path) to visit in lexical
// order, a folder before what it holds; the first refusal, or visit's first error, ends it.
base::Error walkSkillFolder(int dirFd, const std::string& path, const SkillWalk& rules, const SkillVisit& visit,
                            const std::string& rel = "");
// openSkillRoot opens the folder dir without following a final link (through helper when given);
// one the map hides is refused.
base::Result<accessmap::OwnedFD> openSkillRoot(const std::string& dir, const accessmap::Map* access,
                                               confined::Helper* helper = nullptr);

// createSkillJunction and isJunction stand for the directory junctions of another platform.
base::Error createSkillJunction(const std::string& source, const std::string& entry);
bool isJunction(const std::string& path, mode_t mode);

// resolvedSkillPathsEqual: both resolve, to the same text.
bool resolvedSkillPathsEqual(std::string_view a, std::string_view b);
// isWithin: path resolves to root or below it; an empty root holds nothing.
bool isWithin(std::string_view path, std::string_view root);
// shouldMoveSkillInstallSource: source lies inside target (not target itself).
bool shouldMoveSkillInstallSource(std::string_view source, std::string_view target);

}  // namespace internal
}  // namespace adk::sandbox::exec
