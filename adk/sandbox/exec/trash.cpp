#include "adk/sandbox/exec/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::exec {

namespace logs = rer_over::pkg::logs;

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
  if (auto err = base::fs::MkdirAll(dir, 0755)) {
    logs::WithFields({"err", err, "trash_dir", dir})->Warn("create trash directory failed; deletions will report it");
  }
  return dir;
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

// renameNoReplace renames without ever replacing what is at to: EEXIST when something is there.
// A file system without the flag gets a check before a plain rename.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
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
  auto trash = SystemTrashDir();
  if (!trash) return trash.error();
  const std::string files = base::fs::Join({*trash, "files"});
  const std::string info = base::fs::Join({*trash, "info"});
  if (auto err = base::fs::MkdirAll(files, 0700)) return err;
  if (auto err = base::fs::MkdirAll(info, 0700)) return err;
  const base::Time now = clock.Now();
  const std::string base = base::fs::Base(absPath);
  const std::string stamp = trashStamp(now);
  const std::string record = "[Trash Info]\nPath=" + escapeTrashPath(absPath) + "\nDeletionDate=" + deletionDate(now) + "\n";
  for (int n = 0; n < maxTrashNames; ++n) {
    const std::string name = uniqueTrashDestination(base, stamp, n);
    // The info record claims the name first, as every program that uses this trash does.
    const std::string infoPath = base::fs::Join({info, name + ".trashinfo"});
    const int fd = base::fs::RetryEINTR(
        [&] { return ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::PathErr("open", infoPath, errno);
    }
    base::Error writeErr = base::WriteFull(fd, record, infoPath);
    ::close(fd);
    if (writeErr) {
      (void)base::fs::Remove(infoPath);  // best effort: the move failed
      return writeErr;
    }
    const std::string dest = base::fs::Join({files, name});
    const int e = renameNoReplace(absPath, dest);
    if (e == 0) return {};
    (void)base::fs::Remove(infoPath);  // best effort: the name stays free for the next move
    if (e != EEXIST) return base::PathErr("rename", absPath + " " + dest, e);
  }
  return tooManyNames(files, base);
}

base::Error moveToFallbackTrash(const std::string& absPath, const std::string& trashParent, const base::Clock& clock) {
  const std::string trash = base::fs::Join({trashParent, TrashDirName});
  if (auto err = base::fs::MkdirAll(trash, 0755)) return err;
  const std::string base = base::fs::Base(absPath);
  const std::string stamp = trashStamp(clock.Now());
  for (int n = 0; n < maxTrashNames; ++n) {
    const std::string dest = base::fs::Join({trash, uniqueTrashDestination(base, stamp, n)});
    const int e = renameNoReplace(absPath, dest);
    if (e == 0) return {};
    if (e != EEXIST) return base::PathErr("rename", absPath + " " + dest, e);
  }
  return tooManyNames(trash, base);
}

base::Error moveToTrash(const std::string& path, const std::string& trashParent, const base::Clock& clock) {
  if (auto st = base::fs::Lstat(path); !st) return st.error();
  auto abs = base::fs::Abs(path);
  if (!abs) return base::Errorf("resolve abs path: %w", abs.error());
  const std::string absPath = base::fs::Clean(*abs);
  if (!moveToSystemTrash(absPath, clock)) return {};
  return moveToFallbackTrash(absPath, trashParent, clock);
}

base::Result<int> cleanExpiredTrash(const std::string& dir, base::Time now) {
  const std::string trash = base::fs::Join({dir, TrashDirName});
  auto entries = base::fs::ReadDir(trash);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return 0;
    return std::unexpected(entries.error());
  }
  int removed = 0;
  for (const auto& e : *entries) {
    if (now - e.mod_time <= TrashExpiry) continue;
    if (!base::fs::RemoveAll(base::fs::Join({trash, e.name}))) ++removed;
  }
  return removed;
}

}  // namespace internal
}  // namespace adk::sandbox::exec
