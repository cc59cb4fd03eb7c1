#include "adk/sandbox/exec/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/exec/paths.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::exec {

namespace logs = rer_over::pkg::logs;

namespace {

// errThroughLink: a folder on the way to a trash, below the top-level one, is a link or no folder.
const base::Error errThroughLink = base::New("a link or no folder on the way");

// makeTrashFolder makes dir, and the folders above it that are missing (0755), with no link on the
// way but the top-level folder, which the sandbox takes as the system's own alias (/home leading to
// /var/home): a writable root reached through any other link is refused by the sandbox, which then
// starts no command at all. Each folder is opened from the one above it, so that a link swapped in
// meanwhile is found too.
base::Error makeTrashFolder(const std::string& dir) {
  const std::string clean = base::fs::Clean(dir);
  if (!clean.starts_with('/')) return base::Errorf("trash folder %s is not an absolute path", dir);
  accessmap::OwnedFD at(base::fs::RetryEINTR([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (at.get() < 0) return base::PathErr("open", "/", errno);
  std::string shown;
  for (const auto& c : base::Split(clean, "/")) {
    if (c.empty()) continue;
    const bool top = shown.empty();
    shown += "/" + c;
    const int flags = O_PATH | O_CLOEXEC | (top ? O_DIRECTORY : O_NOFOLLOW);
    auto open = [&] { return base::fs::RetryEINTR([&] { return ::openat(at.get(), c.c_str(), flags); }); };
    accessmap::OwnedFD next(open());
    if (next.get() < 0 && errno == ENOENT) {
      if (::mkdirat(at.get(), c.c_str(), 0755) != 0 && errno != EEXIST)
        return base::PathErr("mkdir", shown, errno);
      next = accessmap::OwnedFD(open());
    }
    if (next.get() < 0) return base::PathErr("open", shown, errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return base::PathErr("stat", shown, errno);
    if (!S_ISDIR(st.st_mode)) return base::Errorf("trash folder %s: %s: %w", clean, shown, errThroughLink);
    at = std::move(next);
  }
  return {};
}

}  // namespace

std::string PrepareTrashDir(std::string_view workspaceFolder, std::string_view workdir) {
  const std::string dir = TrashDir(workspaceFolder, workdir);
  if (dir.empty()) return {};
  if (std::string_view folder = base::TrimSpace(workspaceFolder); !folder.empty()) {
    const std::string cleaned = base::fs::Clean(folder);
    if (cleaned.starts_with('/') && base::fs::Dir(cleaned) == cleaned) {
      logs::WithFields({"workspace_folder", cleaned, "trash_dir", dir})
          ->Warn("workspace_folder is a filesystem root; the shared trash and its sandbox write root live at the root");
    }
  }
  base::Error err = makeTrashFolder(dir);
  if (!err) return dir;
  if (!base::Is(err, errThroughLink)) {
    logs::WithFields({"err", err, "trash_dir", dir})->Warn("create trash directory failed; deletions will report it");
    return dir;
  }
  // The shared trash is reached through a link (a session whose workspace holds a folder above it
  // may have moved that folder away and left one in its place): followed, it would let that
  // session choose where every later session may write; bound as it is, the sandbox would start
  // none of their commands. The session's deletions go to its working folder's trash instead.
  const std::string own = TrashDir({}, workdir);
  base::Error ownErr = own.empty() || own == dir ? err : makeTrashFolder(own);
  if (!ownErr) {
    logs::WithFields({"err", err, "trash_dir", own})
        ->Warn("shared trash reached through a link; using the working folder's trash");
    return own;
  }
  logs::WithFields({"err", err, "working_folder_trash", ownErr})
      ->Warn("shared trash reached through a link and no working folder's trash; the session has none");
  return {};
}

base::Result<std::string> SystemTrashDir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    return base::fs::Join({data, "Trash"});
  }
  auto home = base::fs::UserHomeDir();
  if (!home) return std::unexpected(home.error());
  return base::fs::Join({*home, ".local", "share", "Trash"});
}

namespace internal {

namespace {

// The most names tried for one base name in one second; far beyond what a person trashes.
constexpr int maxTrashNames = 100000;

// renameNoReplace renames name in the folder from to to in the folder into without ever replacing
// what is there (EEXIST) and without following a link at either name. A file system without the
// flag gets a check before a plain rename.
int renameNoReplace(int from, const std::string& name, int into, const std::string& to) {
  if (::renameat2(from, name.c_str(), into, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  if (::fstatat(into, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(from, name.c_str(), into, to.c_str()) == 0) return 0;
  return errno;
}

// openOwnFolder opens, and makes when it is missing, the folder name below at with no link on the
// way: a trash folder that is not a folder of the user's own is refused.
base::Result<accessmap::OwnedFD> openOwnFolder(int at, const std::string& name, mode_t mode, const std::string& shown) {
  if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(base::PathErr("mkdir", shown, errno));
  auto fd = accessmap::OpenBeneath(at, name, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(base::Errorf("trash folder %s: %w", shown, fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(base::PathErr("stat", shown, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(base::Errorf("trash folder %s is not a folder of this user", shown));
  return std::move(*fd);
}

// openAnchor opens the real location of a folder the user configured (the home folder, the
// trash's parent): its own links are the user's setting; nothing below it is followed.
base::Result<accessmap::OwnedFD> openAnchor(const std::string& dir) {
  auto real = RealPath(base::fs::Clean(dir));
  if (!real) return std::unexpected(real.error());
  accessmap::OwnedFD fd(base::fs::RetryEINTR([&] { return ::open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (fd.get() < 0) return std::unexpected(base::PathErr("open", dir, errno));
  return fd;
}

// openTrashFolder opens the folder trash, made when missing, one component at a time below the
// deepest of the anchors it lies in (or "/"), each an own folder reached with no link.
base::Result<accessmap::OwnedFD> openTrashFolder(const std::string& trash, mode_t mode,
                                                 const std::vector<std::string>& anchors) {
  std::string base = "/";
  for (const auto& a : anchors) {
    const std::string clean = base::fs::Clean(a);
    if (!clean.empty() && clean.size() > base.size() && PathWithin(trash, clean)) base = clean;
  }
  // An anchor not made yet is made below its deepest existing folder, as the rest is.
  auto at = openAnchor(base);
  while (!at && base != "/" && base::Is(at.error(), base::ErrNotExist)) {
    base = base::fs::Dir(base);
    at = openAnchor(base);
  }
  if (!at) return std::unexpected(at.error());
  accessmap::OwnedFD dir = std::move(*at);
  std::string shown = base;
  const std::string rest = trash.size() > base.size() ? trash.substr(base == "/" ? 1 : base.size() + 1) : "";
  for (const auto& c : base::Split(rest, "/")) {
    if (c.empty() || c == ".") continue;
    if (c == "..") return std::unexpected(base::Errorf("trash folder %s: %w", trash, base::Errno(EXDEV)));
    shown = base::fs::Join({shown, c});
    auto next = openOwnFolder(dir.get(), c, mode, shown);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  return dir;
}

// openedSource is the folder that holds what a move takes, open, and its name there.
struct openedSource {
  accessmap::OwnedFD Folder;
  std::string Name;
};

base::Result<openedSource> openSource(const std::string& absPath) {
  auto folder = openAnchor(base::fs::Dir(absPath));
  if (!folder) return std::unexpected(folder.error());
  return openedSource{.Folder = std::move(*folder), .Name = base::fs::Base(absPath)};
}

base::Error tooManyNames(const std::string& dir, std::string_view base) {
  return base::Errorf("trash %s holds too many entries named %s", dir, base);
}

// escapeTrashPath percent-encodes a path for the Path line of a trash info record.
std::string escapeTrashPath(std::string_view path) {
  static constexpr std::string_view keep = "-_.!~*'()/";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += base::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

std::string deletionDate(base::Time now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
}

}  // namespace

std::string trashStamp(base::Time now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm));
}

std::string uniqueTrashDestination(std::string_view base, std::string_view stamp, int n) {
  if (n == 0) return std::string(base);
  if (n == 1) return base::Sprintf("%s %s", base, stamp);
  return base::Sprintf("%s %s_%d", base, stamp, n - 1);
}

base::Error moveToSystemTrash(const std::string& absPath, const base::Clock& clock) {
  auto src = openSource(absPath);
  if (!src) return src.error();
  return internal::moveToSystemTrashAt(src->Folder.get(), src->Name, absPath, clock);
}

base::Error moveToSystemTrashAt(int folder, const std::string& name, const std::string& absPath, const base::Clock& clock) {
  auto trashPath = SystemTrashDir();
  if (!trashPath) return trashPath.error();
  std::vector<std::string> anchors;
  if (auto home = base::fs::UserHomeDir()) anchors.push_back(*home);
  // The trash and its two folders are reached with no link: one planted there (files linked to
  // the home folder) makes the move fail, never land elsewhere.
  auto trash = openTrashFolder(base::fs::Clean(*trashPath), 0700, anchors);
  if (!trash) return trash.error();
  auto files = openOwnFolder(trash->get(), "files", 0700, base::fs::Join({*trashPath, "files"}));
  if (!files) return files.error();
  auto info = openOwnFolder(trash->get(), "info", 0700, base::fs::Join({*trashPath, "info"}));
  if (!info) return info.error();
  const base::Time now = clock.Now();
  const std::string base = base::fs::Base(absPath);
  const std::string stamp = trashStamp(now);
  const std::string record = "[Trash Info]\nPath=" + escapeTrashPath(absPath) + "\nDeletionDate=" + deletionDate(now) + "\n";
  const std::string filesPath = base::fs::Join({*trashPath, "files"});
  for (int n = 0; n < maxTrashNames; ++n) {
    const std::string dest = uniqueTrashDestination(base, stamp, n);
    // The info record claims the name first, as every program that uses this trash does.
    const std::string infoName = dest + ".trashinfo";
    const std::string infoPath = base::fs::Join({*trashPath, "info", infoName});
    const int fd = base::fs::RetryEINTR([&] {
      return ::openat(info->get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::PathErr("open", infoPath, errno);
    }
    base::Error writeErr = base::WriteFull(fd, record, infoPath);
    ::close(fd);
    if (writeErr) {
      (void)::unlinkat(info->get(), infoName.c_str(), 0);  // best effort: the move failed
      return writeErr;
    }
    const int e = renameNoReplace(folder, name, files->get(), dest);
    if (e == 0) return {};
    (void)::unlinkat(info->get(), infoName.c_str(), 0);  // best effort: the name stays free for the next move
    if (e != EEXIST) return base::PathErr("rename", absPath + " " + base::fs::Join({filesPath, dest}), e);
  }
  return tooManyNames(filesPath, base);
}

base::Error moveToFallbackTrash(const std::string& absPath, const std::string& trashParent, const base::Clock& clock) {
  auto src = openSource(absPath);
  if (!src) return src.error();
  return moveToFallbackTrashAt(src->Folder.get(), src->Name, absPath, trashParent, clock);
}

base::Error moveToFallbackTrashAt(int folder, const std::string& name, const std::string& absPath,
                                  const std::string& trashParent, const base::Clock& clock) {
  const std::string trashPath = base::fs::Join({trashParent, TrashDirName});
  if (auto err = base::fs::MkdirAll(trashParent, 0755)) return err;
  auto parent = openAnchor(trashParent);
  if (!parent) return parent.error();
  auto trash = openOwnFolder(parent->get(), std::string(TrashDirName), 0755, trashPath);
  if (!trash) return trash.error();
  const std::string base = base::fs::Base(absPath);
  const std::string stamp = trashStamp(clock.Now());
  for (int n = 0; n < maxTrashNames; ++n) {
    const std::string dest = uniqueTrashDestination(base, stamp, n);
    const int e = renameNoReplace(folder, name, trash->get(), dest);
    if (e == 0) return {};
    if (e != EEXIST) return base::PathErr("rename", absPath + " " + base::fs::Join({trashPath, dest}), e);
  }
  return tooManyNames(trashPath, base);
}

base::Error moveToTrash(const std::string& path, const std::string& trashParent, const base::Clock& clock) {
  if (auto st = base::fs::Lstat(path); !st) return st.error();
  auto abs = base::fs::Abs(path);
  if (!abs) return base::Errorf("resolve abs path: %w", abs.error());
  const std::string absPath = base::fs::Clean(*abs);
  // The folder that holds the entry is opened once: both tries move the very entry found there.
  auto src = openSource(absPath);
  if (!src) return src.error();
  if (!moveToSystemTrashAt(src->Folder.get(), src->Name, absPath, clock)) return {};
  return moveToFallbackTrashAt(src->Folder.get(), src->Name, absPath, trashParent, clock);
}

base::Result<int> cleanExpiredTrash(const std::string& dir, base::Time now) {
  const std::string trash = base::fs::Join({dir, TrashDirName});
  // Opened with no link: a trash that leads elsewhere has nothing of ours to clean.
  accessmap::OwnedFD opened(
      base::fs::RetryEINTR([&] { return ::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (opened.get() < 0) {
    if (errno == ENOENT) return 0;
    return std::unexpected(base::PathErr("open", trash, errno));
  }
  // The entries are named through the open folder, so a folder swapped in meanwhile is not cleaned.
  const std::string here = "/proc/self/fd/" + std::to_string(opened.get());
  auto entries = base::fs::ReadDir(here);
  if (!entries) return std::unexpected(entries.error());
  int removed = 0;
  for (const auto& e : *entries) {
    if (now - e.mod_time <= TrashExpiry) continue;
    if (!base::fs::RemoveAll(base::fs::Join({here, e.name}))) ++removed;
  }
  return removed;
}

}  // namespace internal
}  // namespace adk::sandbox::exec
