// The trash: removed files and skills are moved there rather than deleted, so that the user can
// get them back. A move goes to the user's system trash (the desktop's trash under the data home,
// with its info record) and, when that fails, to the fallback trash ".trash" of a folder the
// caller names. A moved entry keeps its name; on a collision it gets the move's time stamp and a
// counter. Nothing in a trash is ever replaced: every move renames without replacing. The trash
// folders are reached through opened folders with no link followed, so that a link a confined
// command plants there (the trash's "files" linked to the home folder) makes a move fail over to
// the fallback, never land where the link leads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adk/sandbox/shell/workdir.h"
#include "base/clock.h"
#include "base/error.h"

namespace adk::sandbox::exec {

// TrashDirName is the folder name of every trash of ours.
inline constexpr std::string_view TrashDirName = ".trash";
// TrashExpiry is how long an entry stays in a skill folder's trash after its last change.
inline constexpr base::Duration TrashExpiry = std::chrono::hours(24 * 7);

// TrashDir is ".trash" in the workspace folder when that is absolute, else in the working folder,
// else empty; the shell runner names the same folder to commands (QUILLO_TRASH_DIR).
using shell::TrashDir;

// PrepareTrashDir creates TrashDir's folder (0755), and the missing folders above it, with no link
// on the way but the top-level folder, and returns it; a failure is a warning only, for the moves
// into it to report later. A link or a file on the way (what a session whose workspace holds a
// folder above the shared trash could leave there) is not followed: the sandbox would refuse the
// trash as a writable root, and start no command of the session, and followed it would let that
// session choose where later sessions write. The trash is then the working folder's (made the same
// way), else none (empty).
std::string PrepareTrashDir(std::string_view workspaceFolder, std::string_view workdir);

// SystemTrashDir is the user's system trash: Trash in $XDG_DATA_HOME when that is an absolute
// path, else ~/.local/share/Trash.
base::Result<std::string> SystemTrashDir();

namespace internal {

// moveToTrash moves path (it must exist, links not followed) to the system trash, else to
// <trashParent>/.trash; now stamps a colliding name.
base::Error moveToTrash(const std::string& path, const std::string& trashParent, const base::Clock& clock);
base::Error moveToSystemTrash(const std::string& absPath, const base::Clock& clock);
base::Error moveToFallbackTrash(const std::string& absPath, const std::string& trashParent, const base::Clock& clock);
// The At forms move the entry name of the open folder folder (absPath is what the info record and
// the errors name): the trash folders are opened one by one with no link (the system trash below
// the home folder's real location), must be folders of this user, and the entry is renamed into
// them without replacing and without following a link.
base::Error moveToSystemTrashAt(int folder, const std::string& name, const std::string& absPath, const base::Clock& clock);
base::Error moveToFallbackTrashAt(int folder, const std::string& name, const std::string& absPath,
                                  const std::string& trashParent, const base::Clock& clock);

// trashStamp is the local time of a move as the names carry it (20260315_142530).
std::string trashStamp(base::Time now);
// uniqueTrashDestination is the n-th name tried for base: base, "base <stamp>", then
// "base <stamp>_<n-1>".
std::string uniqueTrashDestination(std::string_view base, std::string_view stamp, int n);

// cleanExpiredTrash removes the entries of <dir>/.trash last changed more than TrashExpiry before
// now and answers how many; a missing trash holds none.
base::Result<int> cleanExpiredTrash(const std::string& dir, base::Time now);

}  // namespace internal
}  // namespace adk::sandbox::exec
