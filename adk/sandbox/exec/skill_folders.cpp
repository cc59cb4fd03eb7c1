#include "adk/sandbox/exec/skill_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <set>
#include <vector>

#include "adk/sandbox/exec/paths.h"
#include "base/clock.h"
#include "base/fmt.h"
#include "base/detached.h"
#include "base/fs.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::exec {

void WritePlainLog(const PlainLog& log, std::string_view line) {
  if (log) return log(line);
  std::time_t t = std::chrono::system_clock::to_time_t(base::RealClock().Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp, n);
  out.append(line);
  if (out.back() != '\n') out.push_back('\n');
  (void)rer_over::pkg::logs::Stderr()->Write(out);
}

namespace internal {

namespace {
const std::set<std::string, std::less<>>& knownSkillVariants() {
  static const std::set<std::string, std::less<>> v{"local", "sandbox"};
  return v;
}
}  // namespace

base::Error validateSkillDirName(std::string_view name) {
  const bool ok = !name.empty() && name != "." && name != ".." && base::fs::Base(name) == name &&
                  name.find("..") == std::string_view::npos && name.find('/') == std::string_view::npos &&
                  name.find('\\') == std::string_view::npos;
  if (ok) return {};
  return base::Errorf("invalid skill name: %s", name);
}

std::pair<std::string, std::string> splitSkillVariant(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && knownSkillVariants().contains(name.substr(dot + 1))) {
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
  }
  return {std::string(name), ""};
}

base::Result<SkillMetadata> readSkillMetadata(const std::string& dir, const PlainLog& log, confined::Helper* helper) {
  const std::string file = base::fs::Join({dir, "SKILL.md"});
  base::Result<std::string> content = [&]() -> base::Result<std::string> {
    if (!helper) return base::fs::ReadFile(file);
    auto opened = helper->Open(base::Detached(), file, O_RDONLY | O_NONBLOCK);
    if (!opened) return std::unexpected(opened.error());
    if (auto err = accessmap::ReadableFile(opened->File.get(), file)) return std::unexpected(err);
    return ReadOpenFile(opened->File.get(), file);
  }();
  if (!content) return std::unexpected(base::Errorf("read SKILL.md: %w", content.error()));
  auto meta = parseSkillFrontmatter(*content, base::fs::Base(dir));
  if (!meta) WritePlainLog(log, base::Sprintf("[manage_skills] 跳过无法解析的 skill %s: %v", dir, meta.error()));
  return meta;
}

std::map<std::string, std::string> discoverSkills(const std::string& dir, std::string_view variant,
                                                  const PlainLog& log) {
  std::map<std::string, std::string> found;
  if (dir.empty()) return found;
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return found;
  std::vector<std::pair<std::string, std::string>> candidates;
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;  // files and links, also links to folders, are no skills here
    auto [name, suffix] = splitSkillVariant(e.name);
    const std::string path = base::fs::Join({dir, e.name});
    if (validateSkillDirName(name) || !readSkillMetadata(path, log)) continue;
    if (!suffix.empty()) {
      if (!variant.empty() && suffix == variant) candidates.emplace_back(std::move(name), path);
      continue;
    }
    found.try_emplace(std::move(name), path);
  }
  for (auto& [name, path] : candidates) found[name] = std::move(path);
  return found;
}

namespace {
std::string lexicalAbs(std::string_view path) {
  auto abs = base::fs::Abs(path);
  return base::fs::Clean(abs ? *abs : path);
}
}  // namespace

base::Error replaceSkillLinkWithOpsObserved(const std::string& source, const std::string& entry,
                                            const LinkOperation& symlinkOp, const LinkOperation& junctionOp,
                                            const LinkOperation& copyOp, const LinkObserver& observer) {
  auto report = [&](std::string_view outcome) {
    if (observer) observer(outcome);
  };
  auto fail = [&](base::Error err) {
    report(LinkFailed);
    return err;
  };
  if (auto err = base::fs::MkdirAll(base::fs::Dir(entry), 0755)) return fail(err);
  if (auto st = base::fs::Lstat(entry)) {
    if (st->IsSymlink()) {
      if (auto target = base::fs::Readlink(entry)) {
        std::string t = *target;
        if (!base::fs::IsAbs(t)) t = base::fs::Join({base::fs::Dir(entry), t});
        if (lexicalAbs(t) == lexicalAbs(source)) {
          report(LinkSymlink);
          return {};
        }
      }
      if (auto err = base::fs::Remove(entry)) return fail(err);
    } else if (auto err = base::fs::RemoveAll(entry)) {
      return fail(err);
    }
  }
  auto abs = base::fs::Abs(source);
  if (!abs) return fail(abs.error());
  const std::string absSource = base::fs::Clean(*abs);
  base::Error linkErr = symlinkOp(absSource, entry);
  if (!linkErr) {
    report(LinkSymlink);
    return {};
  }
  if (!junctionOp(absSource, entry)) {
    report(LinkJunction);
    return {};
  }
  base::Error copyErr = copyOp(absSource, entry);
  if (!copyErr) {
    report(LinkCopy);
    return {};
  }
  return fail(base::Errorf("symlink/junction/copyDir all failed: symlink(%v), copyDir(%w)", linkErr, copyErr));
}

namespace {
base::Error platformSymlink(const std::string& source, const std::string& entry) {
  return base::fs::Symlink(source, entry);
}
}  // namespace

base::Error replaceSkillLink(const std::string& source, const std::string& entry) {
  return replaceSkillLinkWithOpsObserved(source, entry, platformSymlink, createSkillJunction, copyDir, nullptr);
}

base::Error replaceSkillLinkWithResult(const std::string& source, const std::string& entry,
                                       const LinkObserver& observer) {
  return replaceSkillLinkWithOpsObserved(source, entry, platformSymlink, createSkillJunction, copyDir, observer);
}

base::Error copyDir(const std::string& source, const std::string& destination) {
  return copyDirChecked(source, destination, nullptr);
}

namespace {

bool takenByWalk(mode_t mode) { return S_ISDIR(mode) || S_ISREG(mode); }

}  // namespace

base::Result<std::optional<SkillEntry>> openSkillEntry(int dirFd, const char* name, const std::string& path,
                                                       const SkillWalk& rules) {
  // What the name is now, not followed: anything but a folder or a regular file is never opened
  // (a fifo would hold the open, a device do what opening it does).
  struct stat named {};
  if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(base::PathErr("stat", path, errno));
  if (!takenByWalk(named.st_mode)) {
    if (rules.LeaveOutOthers) return std::nullopt;
    // A link would bring its target's bytes (any file of the host) into the skill folder.
    if (S_ISLNK(named.st_mode)) return std::unexpected(base::Errorf("skill folder cannot contain symlinks: %s", path));
    return std::unexpected(base::Errorf("skill folder can only hold regular files: %s", path));
  }
  // Through the session's helper the entry is opened by the sandbox, with its rights, at the path
  // it has there: opened here beneath the folder it handed back, it would be opened with the
  // server's (a server run as root reads past every file's mode, which no confined command does).
  int fd = -1, openErr = 0;
  accessmap::OwnedFD openedIn;  // the folder the helper opened it in, which judges it
  if (rules.Helper) {
    auto opened = rules.Helper->Open(base::Detached(), path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (opened) {
      fd = opened->File.release();
      openedIn = std::move(opened->Folder);
    } else {
      const auto* code = base::As<base::ErrnoError>(opened.error());
      if (!code) return std::unexpected(opened.error());
      openErr = code->Code();
    }
  } else {
    fd = base::fs::RetryEINTR(
        [&] { return ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    openErr = errno;
  }
  if (fd < 0) {
    const int err = openErr;
    // Swapped for a link (or a socket) since it was looked at: judged as what it is now.
    if (err != ELOOP && err != ENXIO) return std::unexpected(base::PathErr("open", path, err));
    if (rules.LeaveOutOthers) return std::nullopt;
    if (err == ELOOP) return std::unexpected(base::Errorf("skill folder cannot contain symlinks: %s", path));
    return std::unexpected(base::Errorf("skill folder can only hold regular files: %s", path));
  }
  SkillEntry e{.fd = accessmap::OwnedFD(fd)};
  if (::fstat(fd, &e.st) != 0) return std::unexpected(base::PathErr("stat", path, errno));
  if (!takenByWalk(e.st.st_mode)) {
    if (rules.LeaveOutOthers) return std::nullopt;
    return std::unexpected(base::Errorf("skill folder can only hold regular files: %s", path));
  }
  if (S_ISREG(e.st.st_mode) && protectedfiles::Protects(rules.Protected, fd))
    return std::unexpected(base::Errorf("skill folder cannot hold a protected file: %s", path));
  if (rules.Access &&
      rules.Access->Of(fd, rules.Helper ? openedIn.get() : dirFd) == accessmap::Access::Hidden)
    return std::unexpected(base::Errorf("skill folder cannot hold what the sandbox may not read: %s", path));
  // A file of /proc or /sys says it is regular: it holds the server's state, not a skill's.
  if (S_ISREG(e.st.st_mode) && accessmap::ReadableFile(fd, path)) {
    if (rules.LeaveOutOthers) return std::nullopt;
    return std::unexpected(base::Errorf("skill folder can only hold regular files: %s", path));
  }
  return e;
}

base::Error walkSkillFolder(int dirFd, const std::string& path, const SkillWalk& rules, const SkillVisit& visit,
                            const std::string& rel) {
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return base::PathErr("open", path, errno);
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return base::PathErr("open", path, errno);
  }
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    const std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string from = base::fs::Join({path, name});
    const std::string at = rel.empty() ? name : base::fs::Join({rel, name});
    auto e = openSkillEntry(dirFd, name.c_str(), from, rules);
    if (!e) return e.error();
    if (!*e) continue;
    if (auto err = visit(at, **e)) return err;
    if (S_ISDIR((*e)->st.st_mode)) {
      if (auto err = walkSkillFolder((*e)->fd.get(), from, rules, visit, at)) return err;
    }
  }
  return {};
}

base::Result<accessmap::OwnedFD> openSkillRoot(const std::string& dir, const accessmap::Map* access,
                                               confined::Helper* helper) {
  accessmap::OwnedFD owned;
  if (helper) {
    auto opened = helper->Open(base::Detached(), dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) return std::unexpected(opened.error());
    owned = std::move(opened->File);
  } else {
    owned = accessmap::OwnedFD(base::fs::RetryEINTR(
        [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (owned.get() < 0) return std::unexpected(base::PathErr("open", dir, errno));
  }
  const int fd = owned.get();
  if (access && access->Of(fd) == accessmap::Access::Hidden)
    return std::unexpected(base::Errorf("skill folder cannot hold what the sandbox may not read: %s", dir));
  return owned;
}

base::Error copyDirChecked(const std::string& source, const std::string& destination,
                           const protectedfiles::Policy* protectedFiles, const accessmap::Map* access,
                           confined::Helper* helper) {
  auto root = openSkillRoot(source, access, helper);
  if (!root) return root.error();
  const bool existed = base::fs::Lstat(destination).has_value();
  if (auto err = base::fs::MkdirAll(destination, 0755)) return err;
  const SkillWalk rules{.Protected = protectedFiles, .Access = access, .Helper = helper};
  base::Error err = walkSkillFolder(root->get(), source, rules, [&](const std::string& rel, SkillEntry& e) {
    const std::string to = base::fs::Join({destination, rel});
    if (S_ISDIR(e.st.st_mode)) return base::fs::MkdirAll(to, 0755);
    auto data = ReadOpenFile(e.fd.get(), base::fs::Join({source, rel}));
    if (!data) return data.error();
    // The permission bits alone: a set-id bit would come with the copy's owner, the server (root's
    // for a server run as root), not with the source's.
    return base::fs::WriteFile(to, *data, e.st.st_mode & 0777);
  });
  // A copy refused part way leaves no half of the skill where it would have been installed.
  if (err && !existed) (void)base::fs::RemoveAll(destination);
  return err;
}

base::Error checkSkillTree(const std::string& dir, const protectedfiles::Policy* protectedFiles,
                           const accessmap::Map* access, confined::Helper* helper) {
  auto root = openSkillRoot(dir, access, helper);
  if (!root) return root.error();
  return walkSkillFolder(root->get(), dir, {.Protected = protectedFiles, .Access = access, .Helper = helper},
                         [](const std::string&, SkillEntry&) { return base::Error{}; });
}

base::Error createSkillJunction(const std::string&, const std::string&) {
  return base::New("windows junctions are unavailable on this platform");
}

bool isJunction(const std::string&, mode_t) { return false; }

bool resolvedSkillPathsEqual(std::string_view a, std::string_view b) {
  auto ra = resolveJunctionAwarePath(a);
  auto rb = resolveJunctionAwarePath(b);
  return ra && rb && *ra == *rb;
}

namespace {
// underRoot: path is root or lies below it (both absolute and cleaned).
bool underRoot(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}
}  // namespace

bool isWithin(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  auto p = resolveJunctionAwarePath(path);
  auto r = resolveJunctionAwarePath(root);
  if (!p || !r) return false;
  return underRoot(lexicalAbs(*p), lexicalAbs(*r));
}

bool shouldMoveSkillInstallSource(std::string_view source, std::string_view target) {
  if (base::TrimSpace(target).empty()) return false;
  auto s = resolveJunctionAwarePath(source);
  auto t = resolveJunctionAwarePath(target);
  if (!s || !t || *s == *t) return false;
  return underRoot(*s, *t);
}

}  // namespace internal
}  // namespace adk::sandbox::exec
