// The broker's request policy: which requests may run, in which folders, and the canonical paths
// that replace the paths a request names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "adk/sandbox/accessmap/accessmap.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/internal/veloclibroker/host.h"

namespace quillo::internal::veloclibroker {

using adk::sandbox::accessmap::OwnedFD;

namespace {

constexpr size_t kMaxArgs = 64;
constexpr size_t kMaxArgBytes = 65536;
constexpr size_t kMaxValueBytes = 1024;

const base::Error errValidation = base::New("velocli request validation failed");

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isDirAt(const std::string& path) {
  auto st = base::fs::Stat(path);
  return st && S_ISDIR(st->mode);
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

const std::string_view usageText =
    "当前支持的命令格式（方括号表示可选参数，执行时不要原样输入）：\n"
    "velocli doc export \"<输入.docx>\" --format png [--page <页码>] -o \"<输出目录>\"\n"
    "velocli sheet export \"<输入.xlsx>\" --format png --range \"<区域>\" [--sheet \"<工作表>\"] -o \"<输出.png>\"\n"
    "velocli ppt export \"<输入.pptx>\" --format png -o \"<输出目录>\"\n"
    "velocli pdf export \"<输入.pdf>\" --format png [--page <页码>] -o \"<输出目录>\"\n"
    "velocli --help\n"
    "velocli --version\n"
    "工作目录、输入文件和 -o 输出文件/目录路径必须位于已注册的工作区内。输入和 -o 路径必须使用绝对路径。\n"
    "macOS：首次访问工作区文件前，请先执行 velocli grant-dir-access \"<工作区绝对路径>\" 授权该工作区；已授权则无需重复执行。";

base::Result<std::string> canonicalPolicyPath(const std::string& path, const std::string& base) {
  std::string p(base::TrimSpace(path));
  if (p.empty() || p.find('\0') != std::string::npos) return std::unexpected(base::New("path is empty or contains NUL"));
  if (!p.starts_with('/')) {
    if (!base.starts_with('/')) return std::unexpected(base::New("path is not absolute"));
    p = base::fs::Join({base, p});
  }
  p = base::fs::Clean(p);
  std::vector<std::string> missing;  // nearest the resolved part last
  std::string cur = p;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(cur.c_str(), buf)) {
      std::string out = buf;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = base::fs::Join({out, *it});
      return base::fs::Clean(out);
    }
    const int e = errno;
    if (e != ENOENT || cur == "/") return std::unexpected(base::Errorf("resolve %s: %w", cur, base::Errno(e)));
    // A link whose target is missing would send a write wherever it points: only names that do
    // not exist at all are taken as they stand.
    if (base::fs::Lstat(cur)) return std::unexpected(base::Errorf("resolve %s: dangling symbolic link", cur));
    missing.push_back(base::fs::Base(cur));
    cur = base::fs::Dir(cur);
  }
}

bool pathWithinRoot(const std::string& path, const std::string& root) {
  if (!path.starts_with('/') || !root.starts_with('/')) return false;
  const std::string p = base::fs::Clean(path), r = base::fs::Clean(root);
  if (r == "/" || p == r) return true;
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

base::Error validateRequest(const brokerRequest& req, const std::string& token) {
  if (req.Version != ProtocolVersion) return errValidation;
  if (req.Args.size() > kMaxArgs) return errValidation;
  size_t total = 0;
  for (const auto& a : req.Args) total += a.size();
  if (total > kMaxArgBytes) return errValidation;
  if (req.Token.size() != token.size()) return errValidation;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(req.Token[i] ^ token[i]);
  return diff == 0 ? base::Error() : errValidation;
}

namespace {

// judgeBelow judges what rel (no "." or ".." in it; "." the root) names below the root now, opened
// with no link followed: read, what the session's map does not hide; written, what the session's
// commands may write, or, while missing, a name they may make in the nearest folder there is.
base::Error judgeBelow(const sessionAccess& access, const policyRoot& root, const std::string& rel,
                       bool forWrite) {
  auto fd = openBeneath(root.fd, rel, O_PATH);
  if (!fd) {
    if (!forWrite || !base::Is(fd.error(), base::ErrNotExist)) return fd.error();
    // Missing: the first missing name in the nearest folder that is there.
    std::string have = base::fs::Dir(rel), name = base::fs::Base(rel);
    for (;;) {
      auto dir = openBeneath(root.fd, have, O_PATH | O_DIRECTORY);
      if (dir) {
        OwnedFD d(*dir);
        return access.EntryWritable(d.get(), name, rel);
      }
      if (!base::Is(dir.error(), base::ErrNotExist) || have == ".") return dir.error();
      name = base::fs::Base(have);
      have = base::fs::Dir(have);
    }
  }
  OwnedFD object(*fd);
  // A folder written is judged as it is; the root is one.
  if (forWrite && isKind(object.get(), S_IFDIR)) return access.FolderWritable(object.get(), rel);
  OwnedFD dir;
  if (rel != ".") {
    auto in = openBeneath(root.fd, base::fs::Dir(rel), O_PATH | O_DIRECTORY);
    if (!in) return in.error();
    dir = OwnedFD(*in);
  }
  return forWrite ? access.EntryWritable(dir.get(), base::fs::Base(rel), rel)
                  : access.Readable(object.get(), dir.get(), rel);
}

// regularBelow: what p names below its root now, no link followed, is a regular file.
bool regularBelow(const placedPath& p) {
  auto fd = openBeneath(p.root->fd, p.rel, O_PATH);
  if (!fd) return false;
  OwnedFD object(*fd);
  return isKind(object.get(), S_IFREG);
}

}  // namespace

sessionPolicy::sessionPolicy(std::shared_ptr<const adk::sandbox::accessmap::Map> access)
    : access_(std::move(access)) {}

std::vector<std::pair<dev_t, ino_t>> sessionPolicy::rootIDs() const {
  std::vector<std::pair<dev_t, ino_t>> roots;
  std::shared_lock l(rootsMu_);
  for (const auto& r : allowedRoot_) {
    struct stat st {};
    if (::fstat(r->fd, &st) == 0) roots.emplace_back(st.st_dev, st.st_ino);
  }
  return roots;
}

bool sessionPolicy::inRoot(int fd, const std::vector<std::pair<dev_t, ino_t>>& roots) {
  if (roots.empty()) return false;
  OwnedFD cur(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  for (int up = 0; cur.get() >= 0 && up < 4096; ++up) {
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) return true;  // what cannot be told is taken as the session's
    for (const auto& [dev, ino] : roots)
      if (st.st_dev == dev && st.st_ino == ino) return true;
    OwnedFD parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat pst {};
    if (parent.get() < 0 || ::fstat(parent.get(), &pst) != 0) return true;
    if (pst.st_dev == st.st_dev && pst.st_ino == st.st_ino) return false;  // the top
    cur = std::move(parent);
  }
  return true;
}

bool sessionPolicy::Writable(const std::string& path) const {
  if (!path.starts_with('/')) return true;
  // Each name is followed as the kernel follows it, and each folder that holds one on the way is
  // judged: one the session may change could point the name elsewhere.
  std::vector<std::string> rest;  // the next name at the back
  for (const auto& c : base::Split(path, "/"))
    if (!c.empty()) rest.push_back(c);
  std::reverse(rest.begin(), rest.end());
  // The roots are looked at once, and whether a folder lies in one is carried down the walk: the
  // folders from "/" to the one reached, each with whether a root is it or lies above it.
  const std::vector<std::pair<dev_t, ino_t>> roots = rootIDs();
  struct folder {
    dev_t dev;
    ino_t ino;
    bool inRoot;
  };
  std::vector<folder> walked;
  auto isRoot = [&roots](const struct stat& st) {
    return std::find(roots.begin(), roots.end(), std::pair{st.st_dev, st.st_ino}) != roots.end();
  };
  // enter makes the folder at st, reached by a name, the deepest of the walk.
  auto enter = [&](const struct stat& st) {
    walked.push_back({st.st_dev, st.st_ino, (!walked.empty() && walked.back().inRoot) || isRoot(st)});
  };
  OwnedFD at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto fromTop = [&]() {
    walked.clear();
    struct stat st {};
    if (at.get() < 0 || ::fstat(at.get(), &st) != 0) return false;
    enter(st);
    return true;
  };
  if (!fromTop()) return true;
  int links = 0;
  // What the session may change: a folder in a root, a name in a folder in one, or what its map
  // lets its commands write.
  while (!rest.empty()) {
    if (walked.back().inRoot || access_.Writes(at.get(), -1)) return true;
    const std::string c = std::move(rest.back());
    rest.pop_back();
    if (c == ".") continue;
    OwnedFD next(::openat(at.get(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0)
      return errno != ENOENT && errno != ENOTDIR;  // nothing there, in a folder no session changes
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target - 1);
      if (n <= 0 || ++links > 40) return true;
      const std::string to(target, static_cast<size_t>(n));
      std::vector<std::string> parts;
      for (const auto& t : base::Split(to, "/"))
        if (!t.empty()) parts.push_back(t);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back(*it);
      if (to.starts_with('/')) {
        at = OwnedFD(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!fromTop()) return true;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!rest.empty()) return false;  // no folder: the name leads nowhere
      return walked.back().inRoot || access_.Writes(next.get(), at.get());
    }
    if (c != "..") {
      enter(st);
    } else if (walked.size() > 1 && walked[walked.size() - 2].dev == st.st_dev &&
               walked[walked.size() - 2].ino == st.st_ino) {
      walked.pop_back();  // back up the walk, to the folder it came from
    } else {
      // Above where the walk began (its top, or a folder another mount leads up to): looked up.
      walked.push_back({st.st_dev, st.st_ino, inRoot(next.get(), roots)});
    }
    if (rest.empty()) return walked.back().inRoot || access_.Writes(next.get(), at.get());
    at = std::move(next);
  }
  return walked.back().inRoot || access_.Writes(at.get(), -1);
}

base::Error sessionPolicy::RegisterAllowedRoot(const std::string& root) {
  auto canonical = canonicalPolicyPath(root, "");
  if (!canonical) return base::Errorf("canonicalize broker root: %w", canonical.error());
  // A request checked against "/" would reach every file of the user.
  if (*canonical == "/") return base::New("broker root is the file system root");
  // Opened now, no link on the way: the session's files are reached through this descriptor, so
  // the folder registered is the one served, whatever its name points to later.
  auto fd = openNoLinks(*canonical, O_PATH | O_DIRECTORY);
  if (!fd) {
    if (!isDirAt(*canonical)) return base::Errorf("broker root is not a directory: %s", *canonical);
    return base::Errorf("open broker root %s: %w", *canonical, fd.error());
  }
  auto r = std::make_shared<const policyRoot>(*canonical, *fd);
  std::unique_lock l(rootsMu_);
  for (const auto& have : allowedRoot_) {
    if (have->path == r->path) return {};
  }
  allowedRoot_.push_back(std::move(r));
  return {};
}

std::shared_ptr<const policyRoot> sessionPolicy::rootOf(const std::string& path) const {
  std::shared_lock l(rootsMu_);
  for (const auto& r : allowedRoot_) {
    if (pathWithinRoot(path, r->path)) return r;
  }
  return nullptr;
}

bool sessionPolicy::pathAllowed(const std::string& path) const { return rootOf(path) != nullptr; }

base::Result<placedPath> sessionPolicy::validateWorkspacePath(const std::string& path, const std::string& cwd,
                                                              bool forWrite) const {
  auto canonical = canonicalPolicyPath(path, cwd);
  if (!canonical) return std::unexpected(errValidation);
  auto root = rootOf(*canonical);
  if (!root) return std::unexpected(errValidation);
  std::string rel = *canonical == root->path ? "." : canonical->substr(root->path.size() + 1);
  // What the name leads to now is judged, as the kernel reaches it below the root.
  if (judgeBelow(access_, *root, rel, forWrite)) return std::unexpected(errValidation);
  return placedPath{.root = std::move(root), .path = *canonical, .rel = std::move(rel)};
}

base::Result<sessionPolicy::invocation> sessionPolicy::validateInvocation(const brokerRequest& req) const {
  auto cwd = canonicalPolicyPath(req.Cwd, "");
  if (!cwd || !pathAllowed(*cwd)) return std::unexpected(errValidation);
  auto inv = parseArguments(std::vector<std::string>(req.Args.begin(), req.Args.end()), *cwd);
  if (!inv) return std::unexpected(inv.error());
  inv->cwd = *cwd;
  return inv;
}

base::Result<std::vector<std::string>> sessionPolicy::sanitizeDirectoryGrant(const std::vector<std::string>& args,
                                                                             const std::string& cwd) const {
  if (args.size() != 2) return std::unexpected(errValidation);
  auto dir = validateWorkspacePath(args[1], cwd);
  if (!dir) return std::unexpected(errValidation);
  auto fd = openBeneath(dir->root->fd, dir->rel, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(errValidation);
  ::close(*fd);
  return std::vector<std::string>{"grant-dir-access", dir->path};
}

base::Result<std::vector<std::string>> sessionPolicy::sanitizeArguments(const std::vector<std::string>& args,
                                                                        const std::string& cwd) const {
  auto inv = parseArguments(args, cwd);
  if (!inv) return std::unexpected(inv.error());
  return std::move(inv->args);
}

base::Result<sessionPolicy::invocation> sessionPolicy::parseArguments(const std::vector<std::string>& args,
                                                                      const std::string& cwd) const {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) return invocation{.args = args};
  if (!args.empty() && args[0] == "grant-dir-access") {
    auto grant = sanitizeDirectoryGrant(args, cwd);
    if (!grant) return std::unexpected(grant.error());
    return invocation{.args = std::move(*grant), .grant = true};
  }
  if (args.size() < 3) return std::unexpected(errValidation);
  const std::string kind = lower(args[0]);
  if ((kind != "doc" && kind != "pdf" && kind != "ppt" && kind != "sheet") || lower(args[1]) != "export")
    return std::unexpected(errValidation);

  invocation inv{.args = args};
  auto input = validateWorkspacePath(args[2], cwd);
  if (!input || !regularBelow(*input)) return std::unexpected(errValidation);
  inv.args[2] = input->path;
  inv.input = std::move(*input);
  inv.inputArg = 2;
  bool format = false;
  for (size_t i = 3; i < args.size(); i += 2) {
    const std::string option = lower(args[i]);
    if (i + 1 >= args.size()) return std::unexpected(errValidation);
    const std::string& value = args[i + 1];
    if (option == "-o" || option == "--output") {
      if (inv.output) return std::unexpected(errValidation);
      auto path = validateWorkspacePath(value, cwd, true);
      if (!path) return std::unexpected(errValidation);
      inv.args[i + 1] = path->path;
      inv.output = std::move(*path);
      inv.outputArg = i + 1;
    } else if (option == "--format") {
      if (format || lower(value) != "png") return std::unexpected(errValidation);
      format = true;
    } else if (option == "--page" || option == "--range" || option == "--sheet" || option == "--slide") {
      // A value that looks like an option would be read by velocli as one (--output=... writes
      // outside every root).
      if (blank(value) || value.size() > kMaxValueBytes || value.starts_with('-')) return std::unexpected(errValidation);
    } else {
      return std::unexpected(errValidation);
    }
  }
  if (!format || !inv.output) return std::unexpected(errValidation);
  return inv;
}

}  // namespace quillo::internal::veloclibroker
