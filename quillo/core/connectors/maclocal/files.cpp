// The folder and file tools of the Linux layer: the XDG user folders stand for the standard
// folders, and every path of a folder connector is resolved beneath the folder's descriptor by
// the kernel (openat2 with RESOLVE_BENEATH), so neither ".." nor a link leads out of it; through
// the session's confined helper, where it leads in the sandbox's view lies beneath the folder,
// and the sandbox opens it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "adk/sandbox/accessmap/open_read.h"
#include "adk/sandbox/confined/road.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "quillo/core/connectors/maclocal/catalog.h"
#include "quillo/core/connectors/maclocal/files.h"
#include "quillo/core/connectors/maclocal/native.h"

namespace quillo::core::connectors::maclocal {

namespace {

constexpr size_t kMaxEntries = 10000;
constexpr size_t kReadChunk = 1 << 20;

class fd {
 public:
  explicit fd(int v = -1) : v_(v) {}
  fd(fd&& o) noexcept : v_(std::exchange(o.v_, -1)) {}
  fd& operator=(fd&& o) noexcept {
    reset();
    v_ = std::exchange(o.v_, -1);
    return *this;
  }
  ~fd() { reset(); }
  int get() const { return v_; }
  void reset() {
    if (v_ >= 0) ::close(v_);
    v_ = -1;
  }
  int release() { return std::exchange(v_, -1); }

 private:
  int v_;
};

base::Error lastErrno() { return base::Errno(errno); }

std::string stringArg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = base::json::FindMember(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool boolArg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = base::json::FindMember(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::string randomName(std::string_view prefix) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char raw[26];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string name(prefix);
  for (unsigned char c : raw) name.push_back(kAlphabet[c & 31]);
  return name;
}

// xdgUserDir reads one folder from the XDG user-dirs file; the default is $HOME/<fallback>.
std::string xdgUserDir(std::string_view key, std::string_view fallback) {
  auto home = base::fs::UserHomeDir();
  if (!home) return "";
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    config = x;
  } else {
    config = base::fs::Join({*home, ".config"});
  }
  if (auto text = base::fs::ReadFile(base::fs::Join({config, "user-dirs.dirs"}))) {
    for (const auto& raw : base::Split(*text, "\n")) {
      std::string_view line = base::TrimSpace(raw);
      if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
      std::string_view v = line.substr(key.size() + 1);
      if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
      v = v.substr(1, v.size() - 2);
      if (v.starts_with("$HOME")) return base::fs::Clean(*home + std::string(v.substr(5)));
      if (v.starts_with('/')) return base::fs::Clean(v);
    }
  }
  return base::fs::Join({*home, fallback});
}

// realPath resolves every link of an existing path; the path itself when it cannot.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

bool within(std::string_view target, std::string_view dir) {
  if (target == dir) return true;
  if (dir == "/") return true;
  return target.size() > dir.size() && target.starts_with(dir) && target[dir.size()] == '/';
}

namespace accessmap = adk::sandbox::accessmap;
namespace confined = adk::sandbox::confined;

// refusedBySandbox: the kernel refused the session's sandbox the open (what it hides).
bool refusedBySandbox(const base::Error& err) { return base::Is(err, base::ErrPermission); }

// hiddenBy: the map hides what fd is open on.
bool hiddenBy(const accessmap::Map* access, int fd, int folder = -1) {
  return access && access->Of(fd, folder) == accessmap::Access::Hidden;
}

// seenAt is the host's path of what the sandbox sees at the absolute path p (the session's own
// /tmp where it has one); p itself without a map, nothing when it cannot be read.
std::string seenAt(const accessmap::Map* access, const std::string& p) {
  if (!access) return p;
  auto at = access->Resolve(p);
  return at ? at->Host : std::string();
}

}  // namespace

// ---- folders

base::Result<std::string> StandardDirectory(std::string_view connector) {
  const auto* dir = FindDirectoryConnector(connector);
  if (!dir) return std::unexpected(base::New("未知的目录连接器"));
  std::string path;
  switch (dir->Directory) {
    case 9: path = xdgUserDir("XDG_DOCUMENTS_DIR", "Documents"); break;
    case 12: path = xdgUserDir("XDG_DESKTOP_DIR", "Desktop"); break;
    case 15: path = xdgUserDir("XDG_DOWNLOAD_DIR", "Downloads"); break;
  }
  if (!path.starts_with('/')) return std::unexpected(base::Errorf("无法定位 Mac %s目录", dir->Label));
  return base::fs::Clean(path);
}

// ---- the target of one call

FileAccess::~FileAccess() {
  if (root_ >= 0) ::close(root_);
}

base::Result<std::unique_ptr<FileAccess>> OpenFileAccess(const base::Context& ctx, const std::string& base,
                                                         const std::string& path, confined::Helper* helper) {
  if (path.find('\0') != std::string::npos) return std::unexpected(base::New("文件路径无效"));
  auto fa = std::unique_ptr<FileAccess>(new FileAccess());
  fa->helper_ = helper;
  if (base.empty()) {
    if (!path.starts_with('/')) return std::unexpected(base::New("文件路径必须是绝对路径"));
    fa->path_ = base::fs::Clean(path);
    return fa;
  }
  std::string rel = path.empty() ? "." : path;
  if (rel.starts_with('/')) {
    std::string cleaned = base::fs::Clean(rel);
    if (cleaned == base) {
      rel = ".";
    } else if (within(cleaned, base)) {
      rel = cleaned.substr(base == "/" ? 1 : base.size() + 1);
    } else {
      return std::unexpected(base::New("文件路径不在连接器授权目录内"));
    }
  }
  rel = base::fs::Clean(rel);
  if (!internal::IsLexicallyLocal(rel) && rel != ".") {
    return std::unexpected(base::New("文件路径不在连接器授权目录内"));
  }
  int root = -1;
  if (helper) {
    // The folder as the session's sandbox sees it: what lies beneath it is reached in that view.
    auto opened = helper->Open(ctx, base, O_PATH | O_DIRECTORY);
    if (!opened) return std::unexpected(base::Errorf("无法访问连接器目录，请检查文件与文件夹权限: %w", opened.error()));
    root = opened->File.release();
  } else {
    root = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return std::unexpected(base::Errorf("无法访问连接器目录，请检查文件与文件夹权限: %w", lastErrno()));
  }
  fa->root_ = root;
  fa->base_ = base;
  fa->path_ = rel;
  return fa;
}

std::string FileAccess::Absolute(std::string_view rel) const {
  if (root_ < 0) return base::fs::Clean(rel);
  return base::fs::Clean(base_ + "/" + std::string(rel));
}

base::Result<int> FileAccess::Open(const base::Context& ctx, const std::string& p, int flags, mode_t mode) const {
  int got;
  if (helper_) {
    // Through the session's helper the sandbox opens it, with its rights: beneath the folder the
    // helper handed back, the server would open with its own (a server run as root reads past
    // every file's mode, which no confined command does). A folder connector's path must lead,
    // in the sandbox's view, beneath the folder, as openat2 keeps it there on the host.
    std::string at = p;
    if (root_ >= 0) {
      auto folder = helper_->Resolve(ctx, base_);
      if (!folder) return std::unexpected(folder.error());
      auto real = helper_->Resolve(ctx, Absolute(p));
      if (!real) return std::unexpected(real.error());
      if (!within(*real, *folder)) return std::unexpected(base::Errno(EXDEV));
      at = std::move(*real);
      flags |= O_NOFOLLOW;
    }
    auto opened = helper_->Open(ctx, at, flags, mode);
    if (!opened) return std::unexpected(opened.error());
    return opened->File.release();
  }
  if (root_ < 0) {
    got = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } else {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    do {
      got = static_cast<int>(::syscall(SYS_openat2, root_, p.c_str(), &how, sizeof how));
    } while (got < 0 && errno == EINTR);
  }
  if (got < 0) return std::unexpected(lastErrno());
  return got;
}

// ---- reading a directory and a file

base::Result<std::vector<std::string>> ReadDirectory(const base::Context& ctx, int dirFD, size_t limit) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  int dup = ::fcntl(dirFD, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(lastErrno());
  DIR* d = ::fdopendir(dup);
  if (!d) {
    auto err = lastErrno();
    ::close(dup);
    return std::unexpected(err);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  base::Error failed;
  while (names.size() < limit) {
    if (auto err = ctx.Err()) {
      failed = err;
      break;
    }
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) failed = lastErrno();
      break;
    }
    size_t len = std::strlen(e->d_name);
    if (len == 0 || len >= 1024) {
      failed = base::New("invalid native directory entry");
      break;
    }
    std::string_view name(e->d_name, len);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  if (failed) return std::unexpected(failed);
  return names;
}

base::Result<std::string> ReadFileData(const base::Context& ctx, int fileFD, size_t limit) {
  std::string out;
  while (out.size() < limit) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    size_t want = std::min(limit - out.size(), kReadChunk);
    size_t old = out.size();
    out.resize(old + want);
    ssize_t n = ::read(fileFD, out.data() + old, want);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return std::unexpected(lastErrno());
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (auto err = ctx.Err()) return std::unexpected(err);
  return out;
}

// snapshotFD reads an open file whole, refusing what is not a regular file or too large.
base::Result<std::string> snapshotFD(const base::Context& ctx, int f) {
  struct stat st {};
  if (::fstat(f, &st) != 0) return std::unexpected(lastErrno());
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::New("只能读取普通文件，不读取目录或设备"));
  if (static_cast<uint64_t>(st.st_size) > MaxFileBytes) return std::unexpected(base::New("文件过大，请选择较小文件"));
  auto data = ReadFileData(ctx, f, MaxFileBytes + 1);
  if (!data) return std::unexpected(data.error());
  if (data->size() > MaxFileBytes) return std::unexpected(base::New("文件过大，请选择较小文件"));
  return data;
}

base::Result<std::vector<std::string>> FileAccess::List(const base::Context& ctx, const confined::Road& road) const {
  const accessmap::Map* access = road.Map.get();
  auto opened = Open(ctx, root_ < 0 && !helper_ ? seenAt(access, path_) : path_, O_RDONLY | O_NONBLOCK, 0);
  if (!opened) return std::unexpected(helper_ && refusedBySandbox(opened.error()) ? ErrProtectedFile : opened.error());
  fd dir(*opened);
  if (hiddenBy(access, dir.get())) return std::unexpected(ErrProtectedFile);
  auto names = ReadDirectory(ctx, dir.get(), kMaxEntries + 1);
  if (!names) return std::unexpected(names.error());
  if (names->size() > kMaxEntries) return std::unexpected(base::New("结果过大，请缩小目录范围"));
  std::vector<std::string> out;
  out.reserve(names->size());
  for (const auto& n : *names) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    out.push_back(Absolute(path_ + "/" + n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

const base::Error ErrProtectedFile = base::New("maclocal: protected file");

base::Result<std::string> FileAccess::Snapshot(const base::Context& ctx, const confined::Road& road) const {
  const accessmap::Map* access = road.Map.get();
  const adk::sandbox::protectedfiles::Policy* protectedFiles = road.Protected.get();
  if (root_ < 0) {
    // The whole disk is read as the file tool reads it.
    auto opened = confined::OpenToRead(ctx, road, path_);
    if (!opened) {
      if (base::Is(opened.error(), accessmap::ErrNotAllowed)) return std::unexpected(ErrProtectedFile);
      return std::unexpected(opened.error());
    }
    fd f(opened->release());
    return snapshotFD(ctx, f.get());
  }
  auto opened = Open(ctx, path_, O_RDONLY | O_NONBLOCK, 0);
  // What the session's sandbox is refused (a hidden file, seen there as a device it may not open)
  // is a file the connector does not give out.
  if (!opened) return std::unexpected(refusedBySandbox(opened.error()) ? ErrProtectedFile : opened.error());
  fd f(*opened);
  // Checked on the open file: no link or path through ".." leads to a protected file unseen.
  if (confined::HiddenInPlace(f.get(), Absolute(path_)) ||
      adk::sandbox::protectedfiles::Protects(protectedFiles, f.get()) || hiddenBy(access, f.get()))
    return std::unexpected(ErrProtectedFile);
  return snapshotFD(ctx, f.get());
}

// ---- searching

namespace {

struct searcher {
  const base::Context& ctx;
  const std::string& fragment;
  const accessmap::Map* access;
  // helper: the walk began at what the session's confined helper opened, and it opens every
  // folder below by its path, with the sandbox's rights (beneath its descriptor the server would
  // open with its own, past the modes of folders no confined command may enter).
  confined::Helper* helper;
  std::vector<std::string> found;

  base::Error walk(int dirFD, const std::string& abs) {
    auto names = ReadDirectory(ctx, dirFD, SIZE_MAX);
    if (!names) {
      if (ctx.Err()) return ctx.Err();
      return base::Errorf("搜索未完成，部分目录不可访问: %w", names.error());
    }
    std::sort(names->begin(), names->end());
    for (const auto& n : *names) {
      if (auto err = ctx.Err()) return err;
      struct stat st {};
      if (::fstatat(dirFD, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Errorf("搜索未完成，部分目录不可访问: %w", lastErrno());
      }
      std::string child = abs == "/" ? "/" + n : abs + "/" + n;
      if (S_ISDIR(st.st_mode)) {
        // Linux keeps no packages: every folder is searched, as the sandbox sees it (its own /tmp
        // where it has one).
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        int sub = -1;
        if (helper) {
          auto opened = helper->Open(ctx, child, flags);
          if (!opened) return base::Errorf("搜索未完成，部分目录不可访问: %w", opened.error());
          sub = opened->File.release();
        } else if (access && access->Mounted(child)) {
          auto opened = accessmap::OpenBeneath(AT_FDCWD, seenAt(access, child), flags);
          if (!opened) return base::Errorf("搜索未完成，部分目录不可访问: %w", opened.error());
          sub = opened->release();
        } else {
          sub = ::openat(dirFD, n.c_str(), flags);
        }
        if (sub < 0) return base::Errorf("搜索未完成，部分目录不可访问: %w", lastErrno());
        fd owned(sub);
        if (hiddenBy(access, owned.get())) continue;  // what the sandbox may not see is not searched
        if (auto err = walk(owned.get(), child)) return err;
        continue;
      }
      if (n.find(fragment) == std::string::npos || !S_ISREG(st.st_mode)) continue;
      found.push_back(child);
      if (found.size() > kMaxEntries) return base::New("结果过大，请缩小搜索范围");
    }
    return {};
  }
};

}  // namespace

base::Result<std::vector<std::string>> FileAccess::Search(const base::Context& ctx, const std::string& name,
                                                          const confined::Road& road) const {
  const accessmap::Map* access = road.Map.get();
  if (root_ >= 0) return std::unexpected(base::New("目录连接器不提供递归搜索工具"));
  auto start = Open(ctx, helper_ ? path_ : seenAt(access, path_), O_RDONLY | O_NONBLOCK, 0);
  if (!start) return std::unexpected(base::Errorf("搜索未完成，部分目录不可访问: %w", start.error()));
  fd owned(*start);
  if (auto err = ctx.Err()) return std::unexpected(err);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return std::unexpected(base::Errorf("搜索未完成，部分目录不可访问: %w", lastErrno()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(base::New("搜索路径必须是目录"));
  if (hiddenBy(access, owned.get())) return std::unexpected(ErrProtectedFile);
  searcher s{ctx, name, access, helper_, {}};
  if (auto err = s.walk(owned.get(), path_)) return std::unexpected(err);
  return std::move(s.found);
}

// ---- writing

base::Error FileAccess::Write(const base::Context& ctx, const std::string& data, bool overwrite,
                              const confined::Road& road) const {
  const accessmap::Map* access = road.Map.get();
  const adk::sandbox::protectedfiles::Policy* protectedFiles = road.Protected.get();
  if (root_ < 0) return base::New("全部文件连接器仅提供读取能力");
  if (auto err = ctx.Err()) return err;
  if (auto err = ValidateTextWrite(path_, data)) return err;
  if (path_ == ".") return base::New("只能修改普通文件，不写入符号链接、目录或设备");
  const std::string dirRel = base::fs::Dir(path_);
  const std::string leaf = base::fs::Base(path_);
  auto openedDir = Open(ctx, dirRel, O_PATH | O_DIRECTORY, 0);
  if (!openedDir) return openedDir.error();
  fd dir(*openedDir);
  // Written only where the sandbox's map lets a write the user approved land: never in a part it
  // hides or keeps read-only (the server's own data, a repository's configuration).
  auto writable = [&](int target, int folder) {
    if (!access) return true;
    const auto a = access->Of(target, folder);
    return a != accessmap::Access::Hidden && a != accessmap::Access::ReadOnly;
  };
  if (!writable(dir.get(), -1)) return base::New("文件路径不在连接器授权目录内");
  // The layer's own data (its permission file and stores) is never a folder connector's to
  // change, also where the user's folder holds it: that would grant the model what only the
  // user grants.
  if (auto data = DefaultDataDir()) {
    auto where = base::fs::Readlink("/proc/self/fd/" + std::to_string(dir.get()));
    if (where && within(*where, realPath(*data))) return base::New("文件路径不在连接器授权目录内");
  }
  mode_t mode = 0600;
  struct stat st {};
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return lastErrno();
  } else {
    if (!S_ISREG(st.st_mode)) return base::New("只能修改普通文件，不写入符号链接、目录或设备");
    if (!overwrite) return base::New("文件已存在；修改时必须传 overwrite=true");
    int old = ::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (old < 0) return lastErrno();
    fd oldFD(old);
    if (adk::sandbox::protectedfiles::Protects(protectedFiles, oldFD.get()) || !writable(oldFD.get(), dir.get()))
      return base::New("文件路径不在连接器授权目录内");
    auto existing = snapshotFD(ctx, oldFD.get());
    if (!existing) return existing.error();
    if (!IsText(*existing)) return base::New("现有文件不是 UTF-8 文本，拒绝覆盖");
    mode = st.st_mode & 0777;
  }
  const std::string tmp = randomName(".quillo-write-");
  int created = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (created < 0) return lastErrno();
  struct removeTemp {
    int dir;
    const std::string& name;
    // An error of removing the temporary name changes nothing for the caller.
    ~removeTemp() { (void)::unlinkat(dir, name.c_str(), 0); }
  } cleanup{dir.get(), tmp};
  fd file(created);
  base::Error err;
  // The mode given at creation passed through the umask; the file gets exactly its mode.
  if (::fchmod(file.get(), mode) != 0) err = lastErrno();
  std::string_view rest = data;
  while (!err && !rest.empty()) {
    if (auto e = ctx.Err()) {
      err = e;
      break;
    }
    ssize_t n = ::write(file.get(), rest.data(), std::min(rest.size(), kReadChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = lastErrno();
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (!err && ::fsync(file.get()) != 0) err = lastErrno();
  if (::close(file.release()) != 0 && !err) err = lastErrno();
  if (err) return err;
  if (auto e = ctx.Err()) return e;
  int rc = overwrite ? ::renameat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str())
                     : ::linkat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str(), 0);
  if (rc != 0) return lastErrno();
  return {};
}

// ---- access tests

base::Error ProbeDirectoryAccess(const base::Context& ctx, const std::string& folder) {
  // The user's folder as the server reaches it: the probe acts for the connector's check, not for
  // the model.
  auto fa = OpenFileAccess(ctx, folder, ".");
  if (!fa) return fa.error();
  if (auto err = ctx.Err()) return err;
  auto opened = (*fa)->Open(ctx, ".", O_RDONLY | O_DIRECTORY, 0);
  if (!opened) return opened.error();
  fd dir(*opened);
  if (auto names = ReadDirectory(ctx, dir.get(), 1); !names) return names.error();
  if (auto err = ctx.Err()) return err;
  const std::string probe = randomName(".quillo-permission-");
  int f = ::openat(dir.get(), probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f < 0) return lastErrno();
  base::Error err;
  if (::close(f) != 0) err = lastErrno();
  if (::unlinkat(dir.get(), probe.c_str(), 0) != 0 && !err) err = lastErrno();
  if (err) return err;
  return ctx.Err();
}

// ---- serving a call

base::Result<nlohmann::json> ServeFiles(const base::Context& ctx, const FilesOptions& opts, const std::string& connector,
                                        const std::string& tool, const nlohmann::json& args) {
  std::string base;
  if (FindDirectoryConnector(connector)) {
    auto dir = StandardDirectory(connector);
    if (!dir) return std::unexpected(dir.error());
    base = *dir;
  }
  // The session's road: nothing is opened for a call that carries none.
  const confined::Road* given = confined::RoadOf(ctx);
  if (!given) return std::unexpected(confined::ErrNoRoad);
  confined::Road road = *given;
  if (!road.Protected) road.Protected = opts.Protected;
  // A write is one the user approved (or the session's full access): it acts on the host, where
  // the map keeps what it hides and holds read-only. So does every call approved to act outside
  // the sandbox; the rest opens through the session's helper, and is refused where the session's
  // sandbox cannot be made.
  const bool onHost = accessmap::HostViewScope::On() || accessmap::HostViewOf(ctx) || tool == "write_file";
  if (road.Unavailable && !onHost) return std::unexpected(road.Unavailable);
  if (onHost) road = {.Map = road.Map, .Protected = road.Protected};
  confined::Helper* helper = road.Helper.get();
  auto fa = OpenFileAccess(ctx, base, stringArg(args, "path"), helper);
  if (!fa) return std::unexpected(fa.error());
  if (auto err = ctx.Err()) return std::unexpected(err);
  const FileAccess& target = **fa;
  // What the sandbox may not see: a folder connector answers as for any path beyond its folder;
  // the whole disk names it.
  auto refused = [&](const base::Error& err) -> base::Error {
    if (!base::Is(err, ErrProtectedFile)) return err;
    if (!base.empty()) return base::New("文件路径不在连接器授权目录内");
    return base::Errorf("Read not allowed: %s", stringArg(args, "path"));
  };
  if (tool == "list_files") {
    auto got = target.List(ctx, road);
    if (!got) return std::unexpected(refused(got.error()));
    return nlohmann::json(*got);
  }
  if (tool == "search_files") {
    auto got = target.Search(ctx, stringArg(args, "name"), road);
    if (!got) return std::unexpected(refused(got.error()));
    return nlohmann::json(*got);
  }
  if (tool == "read_file") {
    const std::string abs = target.Absolute(target.Path());
    auto bytes = target.Snapshot(ctx, road);
    if (!bytes) return std::unexpected(refused(bytes.error()));
    auto text = DecodeFileText(ctx, abs, *bytes);
    if (!text) return std::unexpected(text.error());
    return nlohmann::json(std::move(*text));
  }
  if (tool == "write_file") {
    const std::string data = stringArg(args, "data");
    if (auto err = target.Write(ctx, data, boolArg(args, "overwrite"), road))
      return std::unexpected(err);
    return nlohmann::json{{"path", target.Absolute(target.Path())}, {"bytesWritten", data.size()}};
  }
  return std::unexpected(base::New("不支持的文件工具"));
}

}  // namespace quillo::core::connectors::maclocal
