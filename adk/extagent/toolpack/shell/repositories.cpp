#include "adk/extagent/toolpack/shell/repositories.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "adk/sandbox/policy/policy.h"
#include "adk/sandbox/pty/programs.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace adk::extagent::toolpack::shell {

namespace {

namespace encrypt = rer_over::pkg::encrypt;

constexpr size_t kRepoValueShown = 160;
constexpr size_t kRepoFindingsShown = 60;
// A record of what the sandbox held is far smaller: a few entries a repository.
constexpr off_t kRepoRecordMaxBytes = 1 << 20;
constexpr int kRepoRecordVersion = 1;

// repoHeldEntry is one repository of the record of what the sandbox held; every field must be there.
struct repoHeldEntry {
  std::optional<std::string> GitDir;
  std::optional<uint64_t> Device, Inode;
  std::optional<int64_t> BornSec;
  std::optional<uint32_t> BornNsec;
  std::optional<std::vector<std::string>> Parts;
  static constexpr std::string_view kRecordName = "HeldRepository";
  static constexpr std::string_view kRecordPackage = "shell";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("git_dir", s.GitDir);
    v("device", s.Device);
    v("inode", s.Inode);
    v("born_sec", s.BornSec);
    v("born_nsec", s.BornNsec);
    v("parts", s.Parts);
  }
};

struct repoHeldRecord {
  std::optional<int> Version;
  std::optional<std::vector<repoHeldEntry>> Held;
  static constexpr std::string_view kRecordName = "HeldRepositories";
  static constexpr std::string_view kRecordPackage = "shell";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version);
    v("held", s.Held);
  }
};

std::string repoShown(std::string_view v) {
  std::string out;
  for (char c : v) out += c == '\n' ? ' ' : c;
  if (out.size() > kRepoValueShown) out = out.substr(0, kRepoValueShown) + "…";
  return out;
}

bool repoChangedSince(const struct stat& st, const struct timespec& since) {
  return st.st_ctim.tv_sec > since.tv_sec || (st.st_ctim.tv_sec == since.tv_sec && st.st_ctim.tv_nsec >= since.tv_nsec);
}

// repoRead reads a regular file below dir (no link followed, nothing that blocks) of at most max
// bytes; none otherwise.
std::optional<std::string> repoRead(int dir, const char* name, off_t max) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max) {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    out = std::move(text);
  }
  ::close(fd);
  return out;
}

// repoIdentity is the identity of what dir and path name (path empty: dir itself), not followed.
std::optional<common::KeptGitMetadata> repoIdentity(int dir, const char* path) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | (*path ? 0 : AT_EMPTY_PATH);
  if (::statx(dir, path, flags, STATX_INO | STATX_TYPE | STATX_BTIME, &sx) != 0 || !S_ISDIR(sx.stx_mode))
    return std::nullopt;
  common::KeptGitMetadata k{.Device = makedev(sx.stx_dev_major, sx.stx_dev_minor), .Inode = sx.stx_ino};
  if (sx.stx_mask & STATX_BTIME) {
    k.BornSec = sx.stx_btime.tv_sec;
    k.BornNsec = sx.stx_btime.tv_nsec;
  }
  return k;
}

bool repoSameFolder(const common::KeptGitMetadata& a, const common::KeptGitMetadata& b) {
  return a.Device == b.Device && a.Inode == b.Inode && a.BornSec == b.BornSec && a.BornNsec == b.BornNsec;
}

class repoSearch {
 public:
  explicit repoSearch(const common::ConfinedWrites& writes) : writes_(writes) {
    const auto since = writes.Since.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    since_ = {.tv_sec = static_cast<time_t>(secs.count()),
              .tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
  }

  // above examines the repository of start: the nearest folder at or above it that holds .git.
  void above(const std::string& start) {
    for (std::string d = base::fs::Clean(start); inRoots(d);) {
      const std::string dotGit = base::fs::Join({d, ".git"});
      struct stat st {};
      if (::lstat(dotGit.c_str(), &st) == 0) {
        repository(d, dotGit, st);
        return;
      }
      if (d == "/") return;
      d = base::fs::Dir(d);
    }
  }

  // below examines every repository in the folders beneath start, within the roots; a walk that
  // runs out of folders names start where named is set.
  void below(const std::string& start, size_t limit, bool named) {
    const std::string top = base::fs::Clean(start);
    if (!inRoots(top)) return;
    std::vector<std::string> pending = {top};
    while (!pending.empty()) {
      const std::string d = std::move(pending.back());
      pending.pop_back();
      ++walked_;
      const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      DIR* dir = ::fdopendir(fd);
      if (!dir) {
        ::close(fd);
        continue;
      }
      bool full = false;
      while (const struct dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        const bool known = e->d_type != DT_UNKNOWN && name != ".git";
        if (!known && ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string path = base::fs::Join({d, std::string(name)});
        if (name == ".git") {
          repository(d, path, st);
          continue;
        }
        if (known ? e->d_type != DT_DIR : !S_ISDIR(st.st_mode)) continue;
        if (walked_ + pending.size() >= limit) {
          full = true;
          break;
        }
        pending.push_back(path);
      }
      ::closedir(dir);
      if (full) {
        if (named) found_.push_back({.Dir = top, .Notes = {{top, "其下文件夹过多，未能全部检查"}}, .Ask = false});
        return;
      }
    }
  }

  std::vector<ChangedRepository> take() && { return std::move(found_); }

 private:
  bool inRoots(const std::string& path) const {
    return std::any_of(writes_.Roots.begin(), writes_.Roots.end(), [&path](const std::string& r) {
      const std::string root = base::fs::Clean(r);
      return path == root || root == "/" || path.starts_with(root + "/");
    });
  }

  void repository(const std::string& dir, const std::string& dotGit, const struct stat& st) {
    if (!seen_.insert(dotGit).second) return;
    if (S_ISLNK(st.st_mode)) {
      if (repoChangedSince(st, since_)) found_.push_back({.Dir = dir, .DotGit = dotGit, .Notes = {{dotGit, "是链接"}}, .Ask = false});
      return;
    }
    if (S_ISREG(st.st_mode)) {
      // A worktree's or a submodule's pointer to its git folder, examined wherever that lies.
      const int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      auto text = at >= 0 ? repoRead(at, ".git", 4096) : std::nullopt;
      if (at >= 0) ::close(at);
      std::string target(base::TrimSpace(text ? text->substr(0, text->find('\n')) : std::string()));
      const bool pointer = target.starts_with("gitdir:");
      target = pointer ? std::string(base::TrimSpace(target.substr(7))) : std::string();
      const bool changed = repoChangedSince(st, since_);
      std::string folder = target.starts_with('/') || target.empty() ? target : base::fs::Join({dir, target});
      if (!folder.empty()) folder = base::fs::Clean(folder);
      if (changed || (!folder.empty() && gitFolderChanged(folder))) {
        ChangedRepository r{.Dir = dir, .DotGit = dotGit};
        if (changed) r.Notes.push_back({dotGit, pointer ? "gitdir: " + repoShown(target) : "不是指向仓库的 .git 文件"});
        found_.push_back(std::move(r));
      }
      return;
    }
    if (S_ISDIR(st.st_mode) && gitFolderChanged(dotGit)) found_.push_back({.Dir = dir, .DotGit = dotGit});
  }

  // gitFolderChanged: the git folder at path was made since the session began, or what of it git
  // reads and the sandbox did not hold changed since, or a submodule's or worktree's git folder in
  // it did.
  bool gitFolderChanged(const std::string& path, int depth = 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const common::KeptGitMetadata* kept = nullptr;
    if (auto now = repoIdentity(fd, ""))
      for (const auto& k : writes_.Kept)
        if (k.GitDir == path && repoSameFolder(k, *now)) kept = &k;
    struct stat self {};
    bool changed = !kept && ::fstat(fd, &self) == 0 && repoChangedSince(self, since_);
    for (const auto& part : adk::sandbox::policy::GitMetadata()) {
      if (changed) break;
      if (kept && std::find(kept->Parts.begin(), kept->Parts.end(), part) != kept->Parts.end()) continue;
      struct stat st {};
      changed = ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && repoChangedSince(st, since_);
    }
    for (const char* kind : {"modules", "worktrees"}) {
      if (changed || depth > 8) break;
      struct stat st {};
      if (::fstatat(fd, kind, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      const std::string folder = base::fs::Join({path, kind});
      for (const auto& e : base::fs::ReadDir(folder).value_or(std::vector<base::fs::FileInfo>{}))
        if (e.IsDir() && gitFolderChanged(base::fs::Join({folder, e.name}), depth + 1)) changed = true;
    }
    ::close(fd);
    return changed;
  }

  const common::ConfinedWrites& writes_;
  struct timespec since_ {};
  size_t walked_ = 0;  // folders looked into by below()
  std::set<std::string> seen_;
  std::vector<ChangedRepository> found_;
};

// shellQuoted is text as one word of a POSIX shell.
std::string shellQuoted(std::string_view text) { return "'" + base::ReplaceAll(text, "'", "'\\''") + "'"; }

// initDefault: an entry git init writes with a value of its own, which runs nothing.
bool initDefault(std::string_view key, std::string_view value) {
  if (key == "core.repositoryformatversion") return value == "0" || value == "1";
  if (key == "core.bare") return value == "false";
  if (key == "core.logallrefupdates") return value == "true";
  if (key == "core.filemode" || key == "core.ignorecase" || key == "core.precomposeunicode" || key == "core.symlinks")
    return value == "true" || value == "false";
  return false;
}

// listingReader reads one repository's part of the script's answer into findings.
struct listingReader {
  std::vector<RepositoryFinding>& out;

  void add(RepositoryFinding f) {
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  }
  bool listed = false;  // some entry or hook was read, named before or not
  // config reads git's -z listing, entries of scope, origin and "key\nvalue", as seen from base.
  void config(std::string_view raw, const std::string& base) {
    const std::vector<std::string> t = base::Split(raw, std::string_view("\0", 1));
    for (size_t i = 0; i + 2 < t.size(); i += 3) {
      const std::string& scope = t[i];
      if (scope != "local" && scope != "worktree" && scope != "command") continue;
      std::string origin = t[i + 1];
      if (origin.starts_with("file:")) {
        origin = origin.substr(5);
        if (!origin.starts_with('/')) origin = base::fs::Join({base, origin});
        origin = base::fs::Clean(origin);
      }
      const std::string& entry = t[i + 2];
      const size_t nl = entry.find('\n');
      const std::string key = entry.substr(0, nl);
      const std::string value = nl == std::string::npos ? std::string() : entry.substr(nl + 1);
      if (initDefault(key, value)) continue;
      listed = true;
      add({origin, nl == std::string::npos ? key : key + " = " + repoShown(value)});
    }
  }
  // hooks reads the hooks folder's path and its files' names, NUL-separated.
  void hooks(std::string_view raw) {
    const std::vector<std::string> t = base::Split(raw, std::string_view("\0", 1));
    if (t.empty() || t[0].empty()) return;
    for (size_t i = 1; i < t.size(); ++i)
      if (!t[i].empty() && !t[i].ends_with(".sample")) {
        listed = true;
        add({base::fs::Join({t[0], t[i]}), "钩子"});
      }
  }
};

}  // namespace

std::vector<ChangedRepository> ChangedRepositories(const common::ConfinedWrites& writes,
                                                   const std::vector<std::string>& folders, size_t walkFolders) {
  if (writes.Roots.empty()) return {};
  repoSearch search(writes);
  // The folders the command runs in first, a walk cut short named; then the rest of the roots as
  // far as the walk reaches (a command that goes there names its folder).
  for (const auto& f : folders)
    if (f.starts_with('/')) search.above(f);
  for (const auto& f : folders)
    if (f.starts_with('/')) search.below(f, walkFolders, true);
  for (const auto& r : writes.Roots) search.below(r, walkFolders, false);
  return std::move(search).take();
}

std::string GitListingScript(const std::vector<ChangedRepository>& repos, std::string_view git, std::string_view nonce) {
  const std::string g = shellQuoted(git);
  const std::string config = g + " config --list --show-origin --show-scope --includes -z";
  // Each submodule: a line that marks it, its path from the repository, then its listing.
  const std::string submodule = "printf '%s\\n' " + shellQuoted("<<" + std::string(nonce) + " sub>>") +
                                "; printf '%s' \"$displaypath\" | base64 -w0; echo; " + config + " | base64 -w0; echo";
  std::string out = "set -o pipefail\nm() { printf '<<%s %s>>\\n' " + shellQuoted(nonce) + " \"$1\"; }\n";
  for (size_t i = 0; i < repos.size(); ++i) {
    if (!repos[i].Ask || repos[i].DotGit.empty()) continue;
    // git of exactly this .git, not of a repository above it.
    const std::string git = g + " -C " + shellQuoted(repos[i].Dir) + " --git-dir=" + shellQuoted(repos[i].DotGit);
    const std::string n = std::to_string(i);
    out += "m 'repo " + n + "'; " + git + " rev-parse --git-dir >/dev/null 2>&1 && c=$(" + git +
           " config --list --show-origin --show-scope --includes -z 2>/dev/null | base64 -w0) && printf '%s\\n' \"$c\" || m 'failed " + n + "'\n";
    out += "m 'hooks " + n + "'; h=$(" + git + " rev-parse --path-format=absolute --git-path hooks 2>/dev/null) && " +
           "[ -d \"$h\" ] && c=$({ printf '%s\\0' \"$h\"; find \"$h\" -mindepth 1 -maxdepth 1 -printf '%f\\0'; } | base64 -w0) && printf '%s\\n' \"$c\"\n";
    out += "m 'subs " + n + "'; " + git + " submodule foreach --quiet --recursive " + shellQuoted(submodule) + " 2>/dev/null\n";
  }
  out += "m end\n";
  return out;
}

std::vector<RepositoryFinding> FindingsFromListing(const std::vector<ChangedRepository>& repos, std::string_view output,
                                                   std::string_view nonce) {
  std::vector<RepositoryFinding> out;
  listingReader reader{out};
  const std::string mark = "<<" + std::string(nonce) + " ";
  std::vector<std::string> lines = base::Split(output, "\n");
  bool ended = false;
  size_t at = 0;
  for (size_t i = 0; i < repos.size(); ++i) {
    const ChangedRepository& r = repos[i];
    for (const auto& n : r.Notes) reader.add(n);
    if (!r.Ask || r.DotGit.empty()) continue;
    reader.listed = false;
    const std::string n = std::to_string(i);
    bool answered = false, failed = false;
    // This repository's lines run from its mark to the next repository's (or the end's).
    for (; at < lines.size(); ++at) {
      const std::string& line = lines[at];
      if (line == mark + "end>>") {
        ended = true;
        break;
      }
      if (line == mark + "repo " + n + ">>") {
        answered = true;
        continue;
      }
      if (!answered) continue;
      if (line.starts_with(mark + "repo ")) break;
      if (line == mark + "failed " + n + ">>") {
        failed = true;
      } else if (line == mark + "hooks " + n + ">>") {
        if (at + 1 < lines.size() && !lines[at + 1].starts_with(mark)) reader.hooks(encrypt::StdDecode(lines[++at]).value_or(""));
      } else if (line == mark + "subs " + n + ">>") {
        continue;
      } else if (line == mark + "sub>>") {
        if (at + 2 >= lines.size()) continue;
        const std::string path = encrypt::StdDecode(lines[at + 1]).value_or("");
        reader.config(encrypt::StdDecode(lines[at + 2]).value_or(""), base::fs::Join({r.Dir, path}));
        at += 2;
      } else if (!line.starts_with(mark)) {
        reader.config(encrypt::StdDecode(line).value_or(""), r.Dir);
      }
    }
    if (!answered) {
      reader.add({r.DotGit, ended ? "git 未答复" : "git 的答复不完整"});
    } else if (failed) {
      reader.add({r.DotGit, "git 无法读取它的设置"});
    } else if (!reader.listed) {
      reader.add({r.DotGit, "本会话中新建或改动过"});
    }
  }
  return out;
}

std::vector<RepositoryFinding> AskedRepositoryFindings(const base::Context& ctx, common::ShellExecutor* shell,
                                                       const std::vector<ChangedRepository>& repos) {
  if (repos.empty()) return {};
  auto unasked = [&repos](const std::string& why) {
    std::vector<RepositoryFinding> out;
    for (const auto& r : repos) {
      for (const auto& n : r.Notes)
        if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
      if (r.Ask && !r.DotGit.empty()) out.push_back({r.DotGit, why});
    }
    return out;
  };
  const bool ask = std::any_of(repos.begin(), repos.end(), [](const auto& r) { return r.Ask && !r.DotGit.empty(); });
  if (!ask) return unasked("");
  // The system's git, looked up where only root writes: nothing the session's commands planted.
  auto git = adk::sandbox::pty::LookSystemPath("git");
  if (!shell || !git) return unasked("未能在沙箱中询问 git");
  // A mark no file a command left can hold: drawn anew for each question.
  const std::string nonce = encrypt::HexEncode(encrypt::RandomBytes(12).value_or(std::to_string(::getpid())));
  auto got = common::Run<common::BashExecSandboxOp>(*shell, ctx, {.Command = GitListingScript(repos, *git, nonce)});
  if (!got || !got->Err.empty() || got->BackgroundPID > 0) return unasked("未能在沙箱中询问 git");
  return FindingsFromListing(repos, got->Output, nonce);
}

std::vector<common::KeptGitMetadata> KeptGitMetadataOf(const std::vector<std::string>& gitFolders) {
  std::vector<common::KeptGitMetadata> out;
  for (const auto& folder : gitFolders) {
    const std::string git = base::fs::Clean(folder);
    auto found = repoIdentity(AT_FDCWD, git.c_str());
    if (!found) continue;
    common::KeptGitMetadata k = std::move(*found);
    k.GitDir = git;
    for (const auto& part : adk::sandbox::policy::GitMetadata()) {
      struct stat p {};
      if (::lstat(base::fs::Join({git, part}).c_str(), &p) == 0) k.Parts.push_back(part);
    }
    out.push_back(std::move(k));
  }
  return out;
}

std::string RepositoryWarning(const std::vector<RepositoryFinding>& findings) {
  if (findings.empty()) return "";
  std::vector<std::string> parts;
  for (size_t i = 0; i < findings.size() && i < kRepoFindingsShown; ++i)
    parts.push_back(findings[i].What.empty() ? findings[i].File : findings[i].File + "（" + findings[i].What + "）");
  if (findings.size() > kRepoFindingsShown) parts.push_back("还有 " + std::to_string(findings.size() - kRepoFindingsShown) + " 项未列出");
  return "注意：以下 Git 仓库在本会话中新建或改动过，沙箱中的命令可以写入它们；在沙箱外运行的 git 会读取其中的设置、"
         "执行其中设置的程序（git 列出的设置和钩子）：" +
         base::Join(parts, "；") + "。";
}

std::string WithRepositoryWarning(std::string brief, const std::string& warning) {
  if (warning.empty()) return brief;
  return brief.empty() ? warning : brief + "\n" + warning;
}

std::string HeldRepositoriesText(const std::vector<common::KeptGitMetadata>& kept) {
  repoHeldRecord record{.Version = kRepoRecordVersion, .Held = std::vector<repoHeldEntry>{}};
  for (const auto& k : kept)
    record.Held->push_back({.GitDir = k.GitDir,
                            .Device = k.Device,
                            .Inode = k.Inode,
                            .BornSec = k.BornSec,
                            .BornNsec = k.BornNsec,
                            .Parts = k.Parts});
  return base::record::Marshal(record).value_or("");
}

std::optional<std::vector<common::KeptGitMetadata>> ParseHeldRepositories(std::string_view text) {
  auto record = base::record::Decode<repoHeldRecord>(text);
  if (!record || record->Version != kRepoRecordVersion || !record->Held) return std::nullopt;
  std::vector<common::KeptGitMetadata> out;
  for (const auto& h : *record->Held) {
    if (!h.GitDir || !h.Device || !h.Inode || !h.BornSec || !h.BornNsec || !h.Parts || *h.BornNsec >= 1000000000)
      return std::nullopt;
    // A repository folder of a root: an absolute, clean path that ends in .git.
    const std::string& dir = *h.GitDir;
    if (!dir.starts_with('/') || base::fs::Clean(dir) != dir || base::fs::Base(dir) != ".git") return std::nullopt;
    common::KeptGitMetadata k{.GitDir = dir, .Device = *h.Device, .Inode = *h.Inode, .BornSec = *h.BornSec,
                              .BornNsec = *h.BornNsec};
    const auto& known = adk::sandbox::policy::GitMetadata();
    for (const auto& part : *h.Parts) {
      if (std::find(known.begin(), known.end(), part) == known.end()) return std::nullopt;
      if (std::find(k.Parts.begin(), k.Parts.end(), part) == k.Parts.end()) k.Parts.push_back(part);
    }
    out.push_back(std::move(k));
  }
  return out;
}

base::Error SaveHeldRepositories(const std::string& path, const std::vector<common::KeptGitMetadata>& kept) {
  if (base::Error err = base::fs::MkdirAll(base::fs::Dir(path), base::fs::kPrivateDirMode)) return err;
  return base::fs::WriteFileAtomic(path, HeldRepositoriesText(kept), base::fs::kSecretFileMode);
}

std::optional<std::vector<common::KeptGitMetadata>> LoadHeldRepositories(const std::string& path) {
  const int dir = ::open(base::fs::Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  auto text = repoRead(dir, base::fs::Base(path).c_str(), kRepoRecordMaxBytes);
  ::close(dir);
  if (!text) return std::nullopt;
  return ParseHeldRepositories(*text);
}

}  // namespace adk::extagent::toolpack::shell
