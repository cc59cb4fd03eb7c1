#include "adk/extagent/toolpack/shell/repositories.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::shell {

namespace {

// The bounds of what is read of a repository's files: larger ones are named unread.
constexpr off_t kRepoConfigMaxBytes = 1 << 20;
constexpr off_t kRepoAttributesMaxBytes = 64 << 10;
constexpr size_t kRepoHooksNamed = 32;
constexpr size_t kRepoValueShown = 160;
// A record of what the sandbox held is far smaller: a few entries a writable root.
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

struct repoConfigEntry {
  std::string section, sub, name, value;
};

char repoLower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// repoValue reads a variable's value from at (after its "="): quotes group, escapes are git's, a
// comment outside quotes ends it, a backslash at a line's end continues it; spaces around it go.
std::string repoValue(std::string_view t, size_t& at) {
  std::string value, spaces;
  bool quoted = false;
  while (at < t.size() && (t[at] == ' ' || t[at] == '\t')) ++at;
  while (at < t.size()) {
    const char c = t[at];
    if (c == '\n') {
      ++at;
      break;
    }
    if (!quoted && (c == '#' || c == ';')) {
      while (at < t.size() && t[at] != '\n') ++at;
      break;
    }
    if (c == '\\' && at + 1 < t.size()) {
      const char n = t[at + 1];
      at += 2;
      if (n == '\n') continue;
      value += spaces;
      spaces.clear();
      value += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'b' ? '\b' : n;
      continue;
    }
    ++at;
    if (c == '"') {
      quoted = !quoted;
      value += spaces;
      spaces.clear();
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      spaces += c;
    } else {
      value += spaces;
      spaces.clear();
      value += c;
    }
  }
  return value;
}

// repoParseConfig reads git's configuration syntax: [section], [section "subsection"] (and the
// old [section.subsection]), then name = value or a bare name (true).
std::vector<repoConfigEntry> repoParseConfig(std::string_view t) {
  std::vector<repoConfigEntry> out;
  std::string section, sub;
  size_t i = 0;
  auto skipLine = [&] {
    while (i < t.size() && t[i] != '\n') ++i;
  };
  while (i < t.size()) {
    const char c = t[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '#' || c == ';') {
      skipLine();
    } else if (c == '[') {
      ++i;
      section.clear();
      sub.clear();
      while (i < t.size() && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' && t[i] != '"')
        section += repoLower(t[i++]);
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
      if (i < t.size() && t[i] == '"') {
        for (++i; i < t.size() && t[i] != '"' && t[i] != '\n'; ++i) {
          if (t[i] == '\\' && i + 1 < t.size()) ++i;
          sub += t[i];
        }
      } else if (const size_t dot = section.find('.'); dot != std::string::npos) {
        sub = section.substr(dot + 1);
        section.resize(dot);
      }
      while (i < t.size() && t[i] != ']' && t[i] != '\n') ++i;
      if (i < t.size() && t[i] == ']') ++i;
    } else {
      std::string name;
      while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '-')) name += repoLower(t[i++]);
      if (name.empty()) {
        skipLine();
        continue;
      }
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
      std::string value;
      if (i < t.size() && t[i] == '=') {
        ++i;
        value = repoValue(t, i);
      } else {
        skipLine();
      }
      out.push_back({section, sub, std::move(name), std::move(value)});
    }
  }
  return out;
}

bool repoIsBoolean(std::string_view v) {
  const std::string l = base::ToLower(base::TrimSpace(v));
  return l.empty() || l == "true" || l == "false" || l == "yes" || l == "no" || l == "on" || l == "off" || l == "1" ||
         l == "0";
}

// repoRunsProgram: the entry makes git run a program (or read another configuration).
bool repoRunsProgram(const repoConfigEntry& e) {
  const std::string& s = e.section;
  const std::string& n = e.name;
  const bool sub = !e.sub.empty();
  auto named = [&n](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  if (s == "diff") return sub ? named({"command", "textconv"}) : n == "external";
  if (s == "filter") return sub && named({"clean", "smudge", "process"});
  if (s == "merge") return sub && n == "driver";
  if (s == "gpg") return named({"program", "defaultkeycommand"});
  if (s == "core")
    return named({"sshcommand", "fsmonitor", "hookspath", "pager", "editor", "askpass", "gitproxy",
                  "alternaterefscommand"}) &&
           !(n == "fsmonitor" && repoIsBoolean(e.value));
  if (s == "sequence" || s == "gui") return n == "editor";
  if (s == "credential") return n == "helper";
  if (s == "alias") return base::TrimSpace(e.value).starts_with("!");
  if (s == "pager") return !repoIsBoolean(e.value);
  if (s == "interactive") return n == "difffilter";
  if (s == "include" || s == "includeif") return n == "path";
  if (s == "remote")
    return named({"uploadpack", "receivepack"}) || (named({"url", "pushurl"}) && e.value.starts_with("ext::"));
  if (s == "url") return e.sub.starts_with("ext::");
  if (s == "protocol") return e.sub == "ext" && n == "allow";
  if (s == "submodule") return n == "update" && base::TrimSpace(e.value).starts_with("!");
  if (s == "difftool" || s == "mergetool" || s == "man" || s == "browser") return sub && named({"cmd", "path"});
  if (s == "tar") return sub && n == "command";
  if (s == "trailer") return sub && named({"command", "cmd"});
  if (s == "web" || s == "help") return n == "browser";
  if (s == "imap") return n == "tunnel";
  if (s == "sendemail") return n.ends_with("cmd") || (n == "smtpserver" && e.value.starts_with("/"));
  if (s == "uploadpack") return n == "packobjectshook";
  return false;
}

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
// bytes; none otherwise, with why.
std::optional<std::string> repoRead(int dir, const char* name, off_t max, std::string& why) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ELOOP ? "是链接" : "无法读取";
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "不是普通文件";
  } else if (st.st_size > max) {
    why = "文件过大，未读取";
  } else {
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

  void folder(const std::string& start) {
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

  // below examines every repository in the folders beneath start, within the roots, as folder()
  // does; a walk that runs out of folders names start.
  void below(const std::string& start, size_t limit) {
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
        add(top, "其下文件夹过多，未能全部检查");
        return;
      }
    }
  }

  std::vector<RepositoryFinding> take() && { return std::move(found_); }

 private:
  bool inRoots(const std::string& path) const {
    return std::any_of(writes_.Roots.begin(), writes_.Roots.end(), [&path](const std::string& r) {
      const std::string root = base::fs::Clean(r);
      return path == root || root == "/" || path.starts_with(root + "/");
    });
  }
  void add(std::string file, std::string what) {
    RepositoryFinding f{std::move(file), std::move(what)};
    if (std::find(found_.begin(), found_.end(), f) == found_.end()) found_.push_back(std::move(f));
  }

  void repository(const std::string& dir, const std::string& dotGit, const struct stat& st) {
    if (!seen_.insert(dotGit).second) return;
    if (S_ISLNK(st.st_mode)) {
      if (repoChangedSince(st, since_)) add(dotGit, "是链接");
      return;
    }
    if (S_ISREG(st.st_mode)) {
      // A worktree's pointer to its repository folder: that folder is the repository.
      std::string why;
      const int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      auto text = at >= 0 ? repoRead(at, ".git", 4096, why) : std::nullopt;
      if (at >= 0) ::close(at);
      if (!text) return;
      std::string target(base::TrimSpace(text->substr(0, text->find('\n'))));
      if (!target.starts_with("gitdir:")) return;
      target = std::string(base::TrimSpace(target.substr(7)));
      if (repoChangedSince(st, since_)) add(dotGit, "gitdir: " + repoShown(target));
      if (!target.starts_with('/')) target = base::fs::Join({dir, target});
      target = base::fs::Clean(target);
      if (inRoots(target) && seen_.insert(target).second) gitFolder(target);
      return;
    }
    if (S_ISDIR(st.st_mode)) gitFolder(dotGit);
  }

  void gitFolder(const std::string& git) {
    const int fd = ::open(git.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    const common::KeptGitMetadata* kept = nullptr;
    if (auto now = repoIdentity(fd, ""))
      for (const auto& k : writes_.Kept)
        if (k.GitDir == git && repoSameFolder(k, *now)) kept = &k;
    auto held = [kept](std::string_view part) {
      return kept && std::find(kept->Parts.begin(), kept->Parts.end(), part) != kept->Parts.end();
    };
    if (!held("config")) config(fd, git);
    if (!held("hooks")) hooks(fd, git);
    if (!held("info")) attributes(fd, git);
    ::close(fd);
  }

  void config(int git, const std::string& path) {
    struct stat st {};
    if (::fstatat(git, "config", &st, AT_SYMLINK_NOFOLLOW) != 0 || !repoChangedSince(st, since_)) return;
    const std::string file = base::fs::Join({path, "config"});
    std::string why;
    auto text = repoRead(git, "config", kRepoConfigMaxBytes, why);
    if (!text) return add(file, why);
    for (auto& entry : GitConfigPrograms(*text)) add(file, std::move(entry));
  }

  void hooks(int git, const std::string& path) {
    const std::string folder = base::fs::Join({path, "hooks"});
    struct stat st {};
    if (::fstatat(git, "hooks", &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      if (repoChangedSince(st, since_)) add(folder, "不是文件夹");
      return;
    }
    const int fd = ::openat(git, "hooks", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || name.ends_with(".sample")) continue;
      struct stat hook {};
      if (::fstatat(::dirfd(d), e->d_name, &hook, AT_SYMLINK_NOFOLLOW) == 0 && repoChangedSince(hook, since_))
        names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i < names.size() && i < kRepoHooksNamed; ++i) add(base::fs::Join({folder, names[i]}), "钩子");
    if (names.size() > kRepoHooksNamed) add(folder, "还有 " + std::to_string(names.size() - kRepoHooksNamed) + " 个钩子");
  }

  void attributes(int git, const std::string& path) {
    const int info = ::openat(git, "info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (info < 0) return;
    struct stat st {};
    if (::fstatat(info, "attributes", &st, AT_SYMLINK_NOFOLLOW) == 0 && repoChangedSince(st, since_)) {
      const std::string file = base::fs::Join({path, "info", "attributes"});
      std::string why;
      if (auto text = repoRead(info, "attributes", kRepoAttributesMaxBytes, why)) {
        for (const auto& line : base::Split(*text, "\n")) {
          const std::string_view l = base::TrimSpace(line);
          if (l.starts_with("#")) continue;
          if (l.find("filter=") != std::string_view::npos || l.find("diff=") != std::string_view::npos ||
              l.find("merge=") != std::string_view::npos)
            add(file, repoShown(l));
        }
      } else {
        add(file, why);
      }
    }
    ::close(info);
  }

  const common::ConfinedWrites& writes_;
  struct timespec since_ {};
  size_t walked_ = 0;  // folders looked into by below()
  std::set<std::string> seen_;
  std::vector<RepositoryFinding> found_;
};

}  // namespace

std::vector<std::string> GitConfigPrograms(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& e : repoParseConfig(text)) {
    if (!repoRunsProgram(e)) continue;
    out.push_back(e.section + (e.sub.empty() ? "" : "." + e.sub) + "." + e.name + " = " + repoShown(e.value));
  }
  return out;
}

std::vector<RepositoryFinding> ChangedRepositoryFindings(const common::ConfinedWrites& writes,
                                                         const std::vector<std::string>& folders) {
  if (writes.Roots.empty()) return {};
  repoSearch search(writes);
  for (const auto& f : folders)
    if (f.starts_with('/')) search.folder(f);
  return std::move(search).take();
}

std::vector<RepositoryFinding> ChangedRepositoryFindingsBelow(const common::ConfinedWrites& writes,
                                                              const std::vector<std::string>& folders,
                                                              size_t walkFolders) {
  if (writes.Roots.empty()) return {};
  repoSearch search(writes);
  for (const auto& f : folders) {
    if (!f.starts_with('/')) continue;
    search.folder(f);
    search.below(f, walkFolders);
  }
  return std::move(search).take();
}

std::vector<common::KeptGitMetadata> KeptGitMetadataOf(const std::vector<std::string>& roots) {
  std::vector<common::KeptGitMetadata> out;
  for (const auto& root : roots) {
    const std::string git = base::fs::Join({base::fs::Clean(root), ".git"});
    auto found = repoIdentity(AT_FDCWD, git.c_str());
    if (!found) continue;
    common::KeptGitMetadata k = std::move(*found);
    k.GitDir = git;
    for (const char* part : {"config", "hooks", "info"}) {
      struct stat p {};
      if (::lstat(base::fs::Join({git, part}).c_str(), &p) == 0) k.Parts.emplace_back(part);
    }
    out.push_back(std::move(k));
  }
  return out;
}

std::string RepositoryWarning(const std::vector<RepositoryFinding>& findings) {
  if (findings.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& f : findings) parts.push_back(f.File + "（" + f.What + "）");
  return "注意：以下 Git 仓库文件在本会话中新建或改动过，沙箱中的命令可以写入它们；在沙箱外运行的 git 会执行其中设置的程序：" +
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
    for (const auto& part : *h.Parts) {
      if (part != "config" && part != "hooks" && part != "info") return std::nullopt;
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
  std::string why;
  auto text = repoRead(dir, base::fs::Base(path).c_str(), kRepoRecordMaxBytes, why);
  ::close(dir);
  if (!text) return std::nullopt;
  return ParseHeldRepositories(*text);
}

}  // namespace adk::extagent::toolpack::shell
