// Built-in skills: the folder of skills the server ships two levels above its executable
// (builtin_skill), resolved for each session, and added to a run's skill list unless the user has
// a skill of the same folder or name.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "quillo/core/sessions/run_config.h"

namespace quillo::core::sessions {

class Session;

// BuiltinSkillsDirWarning logs, at most once for its lifetime, why the built-in skills directory
// could not be resolved (error level, "builtin skills dir unresolved: <reason>", executable_hint).
class BuiltinSkillsDirWarning {
 public:
  void Warn(const std::string& reason);

 private:
  std::once_flag once_;
};
// processBuiltinSkillsDirWarning is the process's one warning.
BuiltinSkillsDirWarning& processBuiltinSkillsDirWarning();

// resolveSessionBuiltinSkillsDir: the configured directory, trimmed, when it is not blank (even if
// it does not exist); otherwise builtin_skill two levels above the running executable, or "" (with
// the process's warning) when that is no directory.
std::string resolveSessionBuiltinSkillsDir(std::string_view configured);
std::string resolveSessionBuiltinSkillsDir(std::string_view configured,
                                           const std::function<base::Result<std::string>()>& executable,
                                           BuiltinSkillsDirWarning& warning);
// builtinSkillsDirFromExecutable: <dir of dir of path>/builtin_skill when stat says it is a
// directory, else "".
std::string builtinSkillsDirFromExecutable(std::string_view path,
                                           const std::function<base::Result<base::fs::FileInfo>(const std::string&)>& stat);
// bestEffortExecutablePath: the running executable's absolute path, "" when unknown.
std::string bestEffortExecutablePath();

// builtinSkillFrontmatter is the front matter of a built-in SKILL.md.
struct builtinSkillFrontmatter {
  std::string Name;
  std::string Description;
};
// readBuiltinSkillFrontmatter reads the YAML front matter between the opening "---" line and the
// next "---" line (a leading byte-order mark dropped, CR LF read as LF); nothing when the file
// cannot be read, has no closing marker, or its YAML is bad (the last with a warning).
std::optional<builtinSkillFrontmatter> readBuiltinSkillFrontmatter(const std::string& path);
// userHasSkillDirectory: <user>/<name>/SKILL.md exists and is no directory.
bool userHasSkillDirectory(std::string_view userDir, std::string_view name);
// skillDirFromLocation: the name of the folder that holds the file at location (back-slashes read
// as slashes); "" for a file at the top level or a blank location.
std::string skillDirFromLocation(std::string_view location);

// appendBuiltinSkills puts the built-in skills the user has not overridden before the configured
// ones (source "official", located under the target directory), marks the skills configured and
// fills a blank skills directory with the target. Without a target or built-in directory, or when
// the built-in directory cannot be listed (a warning), the configuration comes back unchanged.
SessionRunConfig appendBuiltinSkills(std::string_view targetDir, std::string_view userDir,
                                     std::string_view builtinDir, SessionRunConfig cfg);
// appendBuiltinSkillsForSession is appendBuiltinSkills with the session's directories.
SessionRunConfig appendBuiltinSkillsForSession(const Session* session, SessionRunConfig cfg);

}  // namespace quillo::core::sessions
