#include "adk/sandbox/bwrap/bwrap.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>

#include "adk/sandbox/domain/roots.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "adk/sandbox/seatbelt/paths.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"

namespace adk::sandbox::bwrap {

// The plan's parts are named in a namespace of their own, not an anonymous one: a made plan
// (FileSystemPlan) holds them.
inline namespace planning {

using domain::FileKind;

// restored: an entry of a folder whose protected file hides the folder, bound back read-only; one
// gone by the time bwrap mounts is left out. pinned: a folder of a writable root bound onto itself
// (pinFoldersAbove); one gone by then is left out too.
enum class opKind { readOnly, restored, symlink, devices, proc, readWrite, pinned, hide };

bool isBind(opKind kind) {
  return kind == opKind::readOnly || kind == opKind::restored || kind == opKind::readWrite ||
         kind == opKind::pinned;
}

// MaxRestoredEntries bounds the entries bound back into a folder hidden for its protected file; a
// larger folder keeps the file's own hiding.
constexpr size_t MaxRestoredEntries = 256;

struct mountOp {
  std::vector<std::string> components;  // parents sort before children
  std::string path;
  opKind kind;
  std::string target;                       // symlink
  FileKind fileKind = FileKind::Directory;  // hide
  bool listed = false;  // hide: a folder that may be listed (its entries bound back, or an empty one held)
  // source: a readWrite bind's folder of the host bound at path instead (the session's /tmp), or
  // the empty read-only file a held missing path is (hide of a file)
  std::string source;
  bool made = false;  // pinned: a folder missing now, made (as bwrap would make it) to be pinned
};

// shownBelow: does op show the host's objects at path? A bind of another folder in a path's place
// (the session's own /tmp) shows none of the host's below it.
bool shownBelow(const mountOp& op, const std::vector<std::string>& path) {
  return op.source.empty() || path.size() <= op.components.size();
}

std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& c : base::Split(path, "/")) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// below: is path at or beneath base, by whole components?
bool below(const std::vector<std::string>& path, const std::vector<std::string>& base) {
  return base.size() <= path.size() && std::equal(base.begin(), base.end(), path.begin());
}

class planner {
 public:
  explicit planner(const domain::Host& host) : host_(host) {}

  void add(const std::string& path, opKind kind, std::string target = {},
           FileKind fileKind = FileKind::Directory) {
    std::vector<std::string> components = componentsOf(path);
    for (auto& op : ops_) {
      if (op.components != components || op.kind == opKind::hide || kind == opKind::hide) continue;
      // One bind per path: a read-write bind replaces a read-only one of the same path.
      if ((op.kind == opKind::readOnly || op.kind == opKind::readWrite) &&
          (kind == opKind::readOnly || kind == opKind::readWrite)) {
        if (kind == opKind::readWrite) op.kind = opKind::readWrite;
        return;
      }
    }
    ops_.push_back({std::move(components), path, kind, std::move(target), fileKind});
  }
  // addExisting adds a bind of a path that exists (links followed); a missing one cannot be bound.
  // A link is bound at its target: the link itself stays visible through its parent and leads
  // there, while binding onto the link would resolve it against the host's root, not the sandbox's.
  void addExisting(const std::string& path, opKind kind) {
    if (!host_.Stat(path)) return;
    auto lkind = host_.Lstat(path);
    if (lkind && *lkind == FileKind::Symlink) {
      if (auto target = host_.EvalSymlinks(path)) return add(*target, kind);
    }
    add(path, kind);
  }
  void hide(const std::string& path) {
    auto kind = host_.Lstat(path);
    if (kind) add(path, opKind::hide, {}, *kind);
  }
  // hold keeps a missing path: a file mounted there (the null device), so that nothing can be made in its
  // place (bwrap makes the mount point, which MountPointRecord removes once the command ended).
  // An empty read-only file of the host (source) stands there instead when given.
  void hold(const std::string& path, const std::string& source) {
    add(path, opKind::hide, {}, FileKind::Regular);
    ops_.back().source = source;
  }
  // holdFolder keeps a missing folder: an empty read-only folder mounted there, which may be
  // listed, so that nothing can be made in it or in its place (its mount point, an empty folder
  // on the host, is removed as a held file's is).
  void holdFolder(const std::string& path) {
    add(path, opKind::hide, {}, FileKind::Directory);
    ops_.back().listed = true;
  }
  // bindInstead shows source at path, in the place of the host's path (made a read-write bind).
  void bindInstead(const std::string& path, const std::string& source) {
    add(path, opKind::readWrite);
    for (auto& op : ops_)
      if (op.kind == opKind::readWrite && op.components == componentsOf(path)) op.source = source;
  }
  // bound: some bind shows path inside the sandbox, hidden below it or not.
  bool bound(const std::vector<std::string>& path) const {
    return std::any_of(ops_.begin(), ops_.end(), [&path](const mountOp& op) {
      return isBind(op.kind) && below(path, op.components) && shownBelow(op, path);
    });
  }
  // carvedOut: a bind lies strictly below the path.
  bool carvedOut(const std::vector<std::string>& path) const {
    return std::any_of(ops_.begin(), ops_.end(), [&path](const mountOp& op) {
      return isBind(op.kind) && op.components.size() > path.size() && below(op.components, path);
    });
  }
  // madeWhenGone: is the folder around path writable while bwrap mounts, the deepest bind or hide
  // strictly above it a read-write bind or a hidden folder's empty file system?
  bool madeWhenGone(const std::vector<std::string>& path) const {
    const mountOp* deepest = nullptr;
    for (const auto& op : ops_) {
      if (op.components.size() >= path.size() || !below(path, op.components)) continue;
      if (!isBind(op.kind) && op.kind != opKind::hide) continue;
      if (op.kind == opKind::hide && op.fileKind != FileKind::Directory) continue;
      if (!deepest || op.components.size() > deepest->components.size() ||
          (op.components.size() == deepest->components.size() && op.kind == opKind::hide))
        deepest = &op;
    }
    return deepest && deepest->kind != opKind::readOnly && deepest->kind != opKind::restored;
  }
  // seenReadOnly: the deepest mount at or above path is a read-only bind.
  bool seenReadOnly(const std::vector<std::string>& path) const {
    const mountOp* deepest = nullptr;
    for (const auto& op : ops_) {
      if (op.kind == opKind::symlink || !below(path, op.components)) continue;
      if (!deepest || op.components.size() > deepest->components.size() ||
          (op.components.size() == deepest->components.size() && !isBind(op.kind)))
        deepest = &op;
    }
    return deepest && (deepest->kind == opKind::readOnly || deepest->kind == opKind::restored);
  }
  // hideAround hides the folder around a hidden file (or around a denied one not there yet)
  // instead of only the file, when the sandbox sees that folder read-only: an empty file system in
  // its place, every other entry bound back as it is now (deeper binds and hidings keep theirs,
  // after it). A program outside that replaces the file by renaming another over it, or by
  // removing and making it again, takes away the name a mount over the file alone stands on, and
  // the running sandbox would see the new file; here the name lies on the sandbox's own file
  // system. An entry made in the folder later is not seen by a command already running, and a
  // replaced entry vanishes from it. A folder the sandbox may write, a link, the root or a folder
  // of more than MaxRestoredEntries entries keeps the file's own hiding.
  void hideAround(const std::string& file) {
    const std::string folder = base::fs::Dir(file);
    std::vector<std::string> components = componentsOf(folder);
    if (components.empty() || !seenReadOnly(components)) return;
    auto kind = host_.Lstat(folder);
    auto real = host_.EvalSymlinks(folder);
    if (!kind || *kind != FileKind::Directory || !real || *real != base::fs::Clean(folder)) return;
    auto entries = host_.ReadDir(folder);
    if (!entries || entries->size() > MaxRestoredEntries) return;
    ops_.push_back({components, folder, opKind::hide, {}, FileKind::Directory, true});
    for (const auto& e : *entries) {
      std::vector<std::string> at = components;
      at.push_back(e.Name);
      if (std::any_of(ops_.begin(), ops_.end(), [&at](const mountOp& op) { return op.components == at; }))
        continue;
      const std::string path = base::fs::Join({folder, e.Name});
      if (e.Kind == FileKind::Symlink) {
        if (auto target = host_.Readlink(path)) ops_.push_back({std::move(at), path, opKind::symlink, *target});
        continue;
      }
      ops_.push_back({std::move(at), path, opKind::restored});
    }
  }
  // pinFoldersAbove makes every plain folder between a writable bind and a read-only or hidden
  // path below it a mount point of its own, bound onto itself as it is. The sandbox may write into
  // such a folder, but can neither rename nor remove it (a mount point is busy): were it a plain
  // folder, a command could move it away with the protected path inside and make the path again,
  // for the next command and whatever runs outside to take its own files there (a runtime's
  // programs, a hidden file's place). A folder that is a link is left as it is, and so is one
  // gone, but above the paths held where they are missing (the ops from `from` on, with
  // missingMade): bwrap makes the folders above such a path for its mount point, plain folders a
  // command could move away with the held path inside to make it again (a program in a folder of
  // the server's PATH), so each is made first and pinned as well.
  void pinFoldersAbove(size_t from = 0, bool missingMade = false) {
    std::vector<std::pair<std::vector<std::string>, bool>> pins;  // with: made here
    auto pinned = [&pins](const std::vector<std::string>& at) {
      return std::any_of(pins.begin(), pins.end(), [&at](const auto& p) { return p.first == at; });
    };
    for (size_t i = from; i < ops_.size(); ++i) {
      const mountOp& op = ops_[i];
      if (op.kind != opKind::readOnly && op.kind != opKind::restored && op.kind != opKind::hide) continue;
      for (std::vector<std::string> at(op.components.begin(), op.components.end()); at.size() > 1;) {
        at.pop_back();
        if (mounted(at) || pinned(at) || !writableAt(at)) break;
        auto kind = host_.Lstat("/" + base::Join(at, "/"));
        const bool gone = !kind && missingMade && base::Is(kind.error(), base::ErrNotExist);
        if (!gone && (!kind || *kind != FileKind::Directory)) break;
        pins.emplace_back(at, gone);
      }
    }
    for (auto& [at, made] : pins) {
      std::string path = "/" + base::Join(at, "/");
      ops_.push_back({std::move(at), std::move(path), opKind::pinned});
      ops_.back().made = made;
    }
  }
  // size is the number of mounts planned so far.
  size_t size() const { return ops_.size(); }
  // mounted: some bind or hide is made at path itself.
  bool mounted(const std::vector<std::string>& path) const {
    return std::any_of(ops_.begin(), ops_.end(), [&path](const mountOp& op) {
      return (isBind(op.kind) || op.kind == opKind::hide) && op.components == path;
    });
  }
  // writableAt: the deepest bind or hide above path is a read-write bind.
  bool writableAt(const std::vector<std::string>& path) const {
    const mountOp* deepest = nullptr;
    for (const auto& op : ops_) {
      if ((!isBind(op.kind) && op.kind != opKind::hide) || !below(path, op.components)) continue;
      if (!deepest || op.components.size() > deepest->components.size() ||
          (op.components.size() == deepest->components.size() && op.kind == opKind::hide))
        deepest = &op;
    }
    return deepest && (deepest->kind == opKind::readWrite || deepest->kind == opKind::pinned) &&
           shownBelow(*deepest, path);
  }
  // visible: path is shown inside the sandbox: the deepest bind or hide at or above it is a bind.
  bool visible(const std::vector<std::string>& path) const {
    size_t bind = 0, hidden = 0;
    bool any = false;
    for (const auto& op : ops_) {
      if (!below(path, op.components)) continue;
      const size_t depth = op.components.size() + 1;
      if (op.kind == opKind::hide || !shownBelow(op, path)) hidden = std::max(hidden, depth);
      if (isBind(op.kind) && shownBelow(op, path)) {
        bind = std::max(bind, depth);
        any = true;
      }
    }
    return any && bind > hidden;
  }

  std::vector<std::string> render() {
    std::stable_sort(ops_.begin(), ops_.end(), [](const mountOp& a, const mountOp& b) {
      if (a.components != b.components) return a.components < b.components;
      return static_cast<int>(a.kind) < static_cast<int>(b.kind);
    });
    std::vector<std::string> args, remounts;
    auto hidden = [this](const std::vector<std::string>& path) {
      return std::any_of(ops_.begin(), ops_.end(), [&path](const mountOp& op) {
        return op.kind == opKind::hide && op.components == path;
      });
    };
    for (const auto& op : ops_) {
      // A path that is hidden is not bound first (a denied read-only subpath, say).
      if (isBind(op.kind) && hidden(op.components)) continue;
      switch (op.kind) {
        case opKind::readOnly:
          args.insert(args.end(), {"--ro-bind", op.path, op.path});
          break;
        case opKind::restored:
          args.insert(args.end(), {"--ro-bind-try", op.path, op.path});
          break;
        case opKind::readWrite:
          args.insert(args.end(), {"--bind", op.source.empty() ? op.path : op.source, op.path});
          break;
        case opKind::pinned:
          if (op.made) args.insert(args.end(), {"--dir", op.path});
          args.insert(args.end(), {"--bind-try", op.path, op.path});
          break;
        case opKind::symlink:
          args.insert(args.end(), {"--symlink", op.target, op.path});
          break;
        case opKind::devices:
          args.insert(args.end(), {"--dev", op.path});
          break;
        case opKind::proc:
          args.insert(args.end(), {"--proc", op.path});
          break;
        case opKind::hide:
          // Hidden paths stay unreadable even for a root user: an empty directory nobody may open
          // (made read-only once everything below it is mounted), or the null device in a file's
          // place, which the sandbox cannot open. A directory with binds below it (a socket or a
          // folder shown again) may be passed through, never listed; one hidden for a protected
          // file in it, its other entries bound back, is listed as before.
          if (!bound(op.components)) break;
          hidden_.push_back({.Path = op.path,
                             .Folder = op.fileKind == FileKind::Directory,
                             .MadeWhenGone = madeWhenGone(op.components)});
          if (op.fileKind == FileKind::Directory) {
            args.insert(args.end(),
                        {"--perms", op.listed ? "0555" : carvedOut(op.components) ? "0111" : "0000",
                         "--tmpfs", op.path});
            remounts.push_back(op.path);
          } else {
            args.insert(args.end(), {"--ro-bind", op.source.empty() ? "/dev/null" : op.source, op.path});
          }
          break;
      }
    }
    for (const auto& p : remounts) args.insert(args.end(), {"--remount-ro", p});
    return args;
  }
  // hidden lists, once rendered, the paths the arguments mount over to hide them.
  std::vector<HiddenPath> hidden() && { return std::move(hidden_); }

 private:
  const domain::Host& host_;
  std::vector<mountOp> ops_;
  std::vector<HiddenPath> hidden_;
};

// expandDenyGlob lists the existing paths a deny glob matches, scanning at most maxDepth levels
// below its static directory (no bound when 0 or less). A matched directory is hidden whole.
base::Result<std::vector<std::string>> expandDenyGlob(const std::string& pattern, int64_t maxDepth,
                                                      const domain::Host& host) {
  auto rx = seatbelt::SeatbeltRegexForGlob(pattern, true);
  if (!rx) return std::vector<std::string>{};
  RE2 re(*rx, RE2::Quiet);
  if (!re.ok())
    return std::unexpected(base::Errorf("deny glob %q cannot be matched: %s", pattern, re.error()));
  size_t wildcard = pattern.find_first_of("*?[\\]{");
  std::string root = wildcard == std::string::npos ? base::fs::Dir(pattern)
                                                   : base::fs::Dir(pattern.substr(0, wildcard) + "x");
  std::vector<std::string> out;
  std::vector<std::pair<std::string, int64_t>> pending = {{root, 1}};
  while (!pending.empty()) {
    auto [dir, depth] = pending.back();
    pending.pop_back();
    auto entries = host.ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      std::string path = dir == "/" ? "/" + e.Name : dir + "/" + e.Name;
      if (RE2::FullMatch(path, re)) {
        out.push_back(path);
      } else if (e.Kind == FileKind::Directory && (maxDepth <= 0 || depth < maxDepth)) {
        pending.emplace_back(path, depth + 1);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// entryOf: does a path entry of fs with access name path, with skipMissing as given?
bool entryOf(const domain::FileSystemSandboxPolicy& fs, const std::string& path, std::string_view access,
             bool skipMissing) {
  return std::any_of(fs.Entries.begin(), fs.Entries.end(), [&](const domain::FileSystemEntry& e) {
    return e.Path.Kind == domain::PathKindPath && e.Access == access && e.SkipMissing == skipMissing &&
           e.Path.URI.Native() == path;
  });
}

// heldWhenMissing: a read entry of path is held even where it is missing (SkipMissing unset).
bool heldWhenMissing(const domain::FileSystemSandboxPolicy& fs, const std::string& path) {
  return entryOf(fs, path, domain::AccessRead, false) && !entryOf(fs, path, domain::AccessRead, true);
}

// emptyOnHost: path is an empty regular file (folder set: an empty folder), or is gone by the time
// it is looked at. Held as if missing it shows the same, read-only; and it may be the mount point
// that another sandbox's bwrap made there for a held path, which that sandbox's end removes, also
// between this look and the one before: a bind of the path itself would then fail this sandbox's
// set-up ("Can't find source path").
bool emptyOnHost(const domain::Host& host, const std::string& path, bool folder) {
  auto kind = host.Lstat(path);
  if (!kind) return base::Is(kind.error(), base::ErrNotExist);
  auto gone = [&] {
    auto now = host.Lstat(path);
    return !now && base::Is(now.error(), base::ErrNotExist);
  };
  if (folder) {
    if (*kind != FileKind::Directory) return false;
    auto entries = host.ReadDir(path);
    return entries ? entries->empty() : gone();
  }
  auto size = host.Size(path);
  if (!size) return gone();
  return *kind == FileKind::Regular && *size == 0;
}

// hiddenWhereItIs: path is denied only where it is (SkipMissing set), by no entry that keeps it
// hidden when a program outside replaces or makes it.
bool hiddenWhereItIs(const domain::FileSystemSandboxPolicy& fs, const std::string& path) {
  return entryOf(fs, path, domain::AccessDeny, true) && !entryOf(fs, path, domain::AccessDeny, false);
}

// bridged: every loopback port of the managed network is carried by the bridge.
bool bridged(const LinuxCommandInput& in) {
  for (uint16_t port : in.ManagedNetwork->LoopbackPorts) {
    if (!in.Bridge || in.Bridge->Program.empty() ||
        std::none_of(in.Bridge->Ports.begin(), in.Bridge->Ports.end(),
                     [port](const BridgedPort& p) { return p.Port == port && p.Socket.starts_with('/'); }))
      return false;
  }
  return true;
}

// bridgedCommand runs command under the bridge: its program, a port and a socket for each bridged
// port, "--" and the command.
std::vector<std::string> bridgedCommand(const LoopbackBridge& bridge,
                                        const std::vector<std::string>& command) {
  std::vector<std::string> out = {bridge.Program};
  for (const auto& p : bridge.Ports) out.insert(out.end(), {std::to_string(p.Port), p.Socket});
  out.push_back("--");
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

// mountEntry is one line of the mount table: the device, the path of the mount's root inside its
// file system, and where it is mounted.
struct mountEntry {
  std::string dev, root, at;
};

// unescapeMount undoes the mount table's octal escapes (a space is \040).
std::string unescapeMount(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i >= 4 && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<mountEntry> mountEntries(std::string_view mountinfo) {
  std::vector<mountEntry> out;
  for (const auto& line : base::Split(std::string(mountinfo), "\n")) {
    std::vector<std::string> fields;
    for (const auto& f : base::Split(line, " "))
      if (!f.empty()) fields.push_back(f);
    // id, parent, major:minor, root, mount point, ...
    if (fields.size() < 5 || !fields[3].starts_with('/') || !fields[4].starts_with('/')) continue;
    out.push_back({.dev = fields[2], .root = unescapeMount(fields[3]), .at = unescapeMount(fields[4])});
  }
  return out;
}

// relativeTo is path below base, by whole components ("" at base itself); none when outside.
std::optional<std::string> relativeTo(const std::string& path, const std::string& base) {
  if (path == base) return std::string();
  if (base == "/") return path.substr(1);
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/')
    return path.substr(base.size() + 1);
  return std::nullopt;
}

// otherViews is OtherViews over the mount table's entries, read once for all the paths of a plan.
std::vector<std::string> otherViews(const std::string& path, const std::vector<mountEntry>& mounts) {
  const std::string clean = base::fs::Clean(path);
  // The mount path lies in: the deepest mount point above it, the last one mounted there.
  const mountEntry* holder = nullptr;
  std::string below;
  for (const auto& m : mounts) {
    auto rel = relativeTo(clean, m.at);
    if (!rel) continue;
    if (!holder || m.at.size() >= holder->at.size()) {
      holder = &m;
      below = *rel;
    }
  }
  if (!holder) return {};
  // Its path inside its file system, then every other mount of that file system that shows it.
  const std::string inFs = below.empty() ? holder->root : base::fs::Join({holder->root, below});
  std::vector<std::string> out;
  for (const auto& m : mounts) {
    if (&m == holder || m.dev != holder->dev) continue;
    auto rel = relativeTo(inFs, m.root);
    if (!rel) continue;
    const std::string view = rel->empty() ? m.at : base::fs::Join({m.at, *rel});
    if (view == clean || std::find(out.begin(), out.end(), view) != out.end()) continue;
    bool kernel = false;
    for (std::string_view k : {"/proc", "/sys", "/dev"}) kernel = kernel || relativeTo(view, std::string(k));
    if (!kernel) out.push_back(view);
  }
  return out;
}

}  // namespace planning

std::vector<std::string> OtherViews(const std::string& path, std::string_view mountinfo) {
  return otherViews(path, mountEntries(mountinfo));
}

const std::vector<std::string>& SystemFolders() {
  static const std::vector<std::string> folders = {"/usr",   "/bin",   "/sbin",   "/lib",
                                                   "/lib32", "/lib64", "/libx32", "/etc"};
  return folders;
}

inline namespace planning {

// tmpView is the policy's view of /tmp: where it shows a folder of the session's in the host's
// place, no path of the host's below it is bound where it lies but what the view binds there.
struct tmpView {
  const domain::FileSystemSandboxPolicy& fs;
  bool own = false;
  bool shownWhereItLies(const std::string& path) const {
    const domain::Mount* m = own ? domain::MountHolding(fs.Mounts, path) : nullptr;
    return !m || m->Source == m->Path;
  }
  // hostsAt: a root at path is the host's to bind there, by its name and where it leads. A link
  // the view shows by name that leads into a folder of the session's (a TMPDIR that is a link to a
  // folder below /tmp) is no host's folder: inside, the link leads to the session's.
  bool hostsAt(const std::string& path, const domain::Host& host) const {
    if (!shownWhereItLies(path)) return false;
    if (!own) return true;
    auto real = host.EvalSymlinks(path);
    return !real || *real == path || shownWhereItLies(*real);
  }
};

// commandPlan is one command's sandbox, made in one pass over the policy: the mounts bubblewrap
// makes and the places the start program lets path sockets be reached (Landlock), both read from
// it, so that what a command may write and where it may reach a socket cannot drift apart.
struct commandPlan {
  explicit commandPlan(const domain::Host& host) : mounts(host) {}
  planner mounts;
  std::vector<std::string> writableRoots;  // where a command may make a name
  std::vector<std::string> held;           // read-only paths missing now, held where they are
  std::vector<std::string> socketPlaces;   // where path sockets are reached, beside writableRoots
  CommandPlan files;                       // what the access map reads (PlanOf)
};

// planReadable: what the command reads (the whole disk, or the readable roots and the system
// folders), and its own /dev and /proc.
base::Error planReadable(commandPlan& plan, const LinuxCommandInput& in, const tmpView& view,
                         const domain::Host& host) {
  const auto& fs = in.FileSystem;
  if (fs.HasFullDiskReadAccess()) {
    plan.mounts.add("/", opKind::readOnly);
  } else {
    auto readable = domain::ReadableRootsForPolicy(fs, in.SandboxPolicyCwd, host);
    if (!readable) return readable.error();
    for (const auto& r : *readable)
      if (view.hostsAt(r.Native(), host)) plan.mounts.addExisting(r.Native(), opKind::readOnly);
    if (fs.IncludePlatformDefaults()) {
      for (const auto& folder : SystemFolders()) {
        auto kind = host.Lstat(folder);
        if (!kind) continue;
        if (*kind == FileKind::Symlink) {
          if (auto target = host.Readlink(folder)) plan.mounts.add(folder, opKind::symlink, *target);
        } else {
          plan.mounts.add(folder, opKind::readOnly);
        }
      }
    }
  }
  plan.mounts.add("/dev", opKind::devices);
  plan.mounts.add("/proc", opKind::proc);
  return {};
}

// planReadOnlySubpath: a read-only path of a writable root, bound read-only where it is, or held
// where it is missing (or stands empty, perhaps another sandbox's mount point for it).
void planReadOnlySubpath(commandPlan& plan, const domain::FileSystemSandboxPolicy& fs,
                         const std::string& path, const domain::Host& host) {
  plan.files.ReadOnly.push_back(path);
  const bool heldFolder =
      std::find(fs.HeldFolders.begin(), fs.HeldFolders.end(), path) != fs.HeldFolders.end();
  if (!host.Lstat(path)) {
    if (heldWhenMissing(fs, path)) plan.held.push_back(path);
  } else if (heldWhenMissing(fs, path) && (heldFolder || !fs.EmptyFile.empty()) &&
             emptyOnHost(host, path, heldFolder)) {
    plan.held.push_back(path);
  } else {
    plan.mounts.addExisting(path, opKind::readOnly);
  }
}

// planWritable: the whole disk writable, or the policy's view of /tmp (the session's folder in the
// host's /tmp's place, then the roots below the host's /tmp where they lie) and the writable roots
// with their read-only parts.
base::Error planWritable(commandPlan& plan, const LinuxCommandInput& in, const tmpView& view,
                         const domain::Host& host) {
  const auto& fs = in.FileSystem;
  if (fs.HasFullDiskWriteAccess(in.SandboxPolicyCwd.Convention())) {
    plan.mounts.add("/", opKind::readWrite);
    return {};
  }
  for (const auto& m : fs.Mounts) {
    if (m.Source != m.Path) {
      plan.mounts.bindInstead(m.Path, m.Source);
      plan.socketPlaces.push_back(m.Path);
      plan.files.WritableRoots.push_back(m.Source);
    } else {
      plan.mounts.addExisting(m.Path, m.ReadOnly ? opKind::readOnly : opKind::readWrite);
    }
  }
  base::Result<std::vector<domain::WritableRoot>> computed;
  const std::vector<domain::WritableRoot>* writable = in.WritableRoots.get();
  if (!writable) {
    computed = domain::WritableRootsForPolicyPreservingMutablePaths(fs, in.SandboxPolicyCwd, host);
    if (!computed) return computed.error();
    writable = &*computed;
  }
  for (const auto& w : *writable) {
    // A root the view shows as a folder of the session's, by its name or where it leads (a TMPDIR
    // that is a link), is no host's folder to bind, whatever links lead to it on the host.
    const bool shown = view.hostsAt(w.Root.Native(), host);
    base::Result<seatbelt::NormalizedWritableRoot> root;
    if (shown) {
      root = seatbelt::NormalizeWritableRootForSandbox(w.Root.Native(), in.QuilloHome,
                                                       in.AllowSymlinkedQuilloHome, host);
      if (!root) return root.error();
    }
    if (shown && view.shownWhereItLies(root->Value)) {
      plan.mounts.addExisting(root->Value, opKind::readWrite);
      plan.writableRoots.push_back(root->Value);
      plan.files.WritableRoots.push_back(root->Value);
    }
    for (const auto& sub : w.ReadOnlySubpaths)
      if (view.shownWhereItLies(sub.Native())) planReadOnlySubpath(plan, fs, sub.Native(), host);
  }
  return {};
}

// planHidden: the unreadable roots, in every view of them and by every other name where the
// command may write, and the deny globs' matches.
base::Error planHidden(commandPlan& plan, const LinuxCommandInput& in, const domain::Host& host) {
  const auto& fs = in.FileSystem;
  auto unreadable = domain::UnreadableRootsForPolicy(fs, in.SandboxPolicyCwd, host);
  if (!unreadable) return unreadable.error();
  // Each hidden path is mounted over and listed for the access map, there or not.
  auto hide = [&plan](const std::string& path) {
    plan.mounts.hide(path);
    plan.files.Hidden.push_back(path);
  };
  for (const auto& u : *unreadable) hide(u.Native());
  // What is hidden is hidden in every view of it: a hidden path seen through another mount of its
  // file system (a bind mount of a folder above it) is hidden there too.
  if (const std::string table = host.MountTable(); !table.empty()) {
    const std::vector<mountEntry> mounts = mountEntries(table);
    for (const auto& u : *unreadable)
      for (const auto& v : otherViews(u.Native(), mounts)) hide(v);
  }
  // A hidden file's other names (hard links) where the command may write are that file too: found
  // by its device and inode now, hidden with it.
  for (const auto& u : *unreadable) {
    auto others = protectedfiles::OtherNames(u.Native(), plan.writableRoots);
    if (!others) return others.error();
    for (const auto& o : *others) hide(o);
  }
  // Before the deny globs' matches: one that moves with its folder is found again by its pattern.
  plan.mounts.pinFoldersAbove();
  for (const auto& pattern : domain::UnreadableGlobsForPolicy(fs, in.SandboxPolicyCwd)) {
    auto matches = expandDenyGlob(pattern, fs.GlobScanMaxDepth, host);
    if (!matches) return matches.error();
    for (const auto& m : *matches) hide(m);
  }
  // A file denied by name (the server's credential and configuration, key files) is kept hidden
  // when a program outside replaces it while a command runs, and one denied before it exists when
  // a program outside makes it then; a deny glob's matches, which may be many and anywhere, keep
  // their own hiding.
  for (const auto& u : *unreadable) {
    if (hiddenWhereItIs(fs, u.Native())) continue;
    auto kind = host.Lstat(u.Native());
    if (kind ? *kind != FileKind::Directory : base::Is(kind.error(), base::ErrNotExist))
      plan.mounts.hideAround(u.Native());
  }
  return {};
}

// planHeld: a read-only path held though missing (a start-up file of a home the sandbox may
// write), only where bwrap can make its mount point, below no hidden one.
void planHeld(commandPlan& plan, const domain::FileSystemSandboxPolicy& fs, const domain::Host& host) {
  const std::string emptyFile =
      !fs.EmptyFile.empty() && host.Stat(fs.EmptyFile).value_or(FileKind::Other) == FileKind::Regular
          ? fs.EmptyFile
          : "";
  const size_t first = plan.mounts.size();
  for (const auto& h : plan.held) {
    const auto at = componentsOf(h);
    if (!plan.mounts.madeWhenGone(at) || !plan.mounts.visible(at)) continue;
    if (std::find(fs.HeldFolders.begin(), fs.HeldFolders.end(), h) != fs.HeldFolders.end()) {
      plan.mounts.holdFolder(h);
    } else {
      plan.mounts.hold(h, emptyFile);
    }
    plan.files.Held.push_back(h);
  }
  // The folders above a held path are pinned as those above a bound one are, missing ones too.
  plan.mounts.pinFoldersAbove(first, true);
}

// planFileSystem is the plan's file system, in its four steps: what is read, what is written, what
// is hidden and what is held.
base::Error planFileSystem(commandPlan& plan, const LinuxCommandInput& in, const domain::Host& host) {
  const tmpView view{.fs = in.FileSystem,
                     .own = !in.FileSystem.HasFullDiskWriteAccess(in.SandboxPolicyCwd.Convention())};
  for (auto step : {planReadable, planWritable}) {
    if (auto err = step(plan, in, view, host)) return err;
  }
  if (auto err = planHidden(plan, in, host)) return err;
  planHeld(plan, in.FileSystem, host);
  return {};
}

// socketRootsOf are the places of the writable roots where path sockets may be reached: each root
// where the sandbox sees no read-only folder in it, else, as the roots are now, the folders in it
// that hold none and the sockets beside them (links not followed). Landlock grants a place with all below it,
// and a read-only part is no place a command may write: a socket there is a program's outside (a daemon's in
// an entry of the home's the sandbox holds), which a read-only mount does not keep from a connect.
std::vector<std::string> socketRootsOf(const commandPlan& plan, const domain::Host& host) {
  std::vector<std::vector<std::string>> parts;
  auto listed = [](const std::vector<std::string>& list, const std::string& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  for (const auto& p : plan.files.ReadOnly) {
    // What is held or hidden shows nothing of the host's to reach.
    if (listed(plan.files.Held, p) || listed(plan.files.Hidden, p)) continue;
    // Sockets lie in folders: a read-only file holds none.
    auto kind = host.Lstat(p);
    if (!kind || host.Stat(p).value_or(FileKind::Other) != FileKind::Directory) continue;
    parts.push_back(componentsOf(base::fs::Clean(p)));
    // A link is bound at its target, read-only there.
    if (*kind == FileKind::Symlink)
      if (auto target = host.EvalSymlinks(p)) parts.push_back(componentsOf(*target));
  }
  std::vector<std::string> out;
  auto carve = [&](const std::string& dir, auto& self) -> void {
    const std::vector<std::string> at = componentsOf(dir);
    bool holds = false;
    for (const auto& p : parts) {
      if (p == at) return;
      holds = holds || below(p, at);
    }
    if (!holds) {
      out.push_back(dir);
      return;
    }
    // A socket there now stays a place of its own.
    for (const auto& e : host.ReadDir(dir).value_or(std::vector<domain::DirEntry>{}))
      if (e.Kind == FileKind::Directory)
        self(base::fs::Join({dir, e.Name}), self);
      else if (e.Kind == FileKind::Other)
        out.push_back(base::fs::Join({dir, e.Name}));
  };
  for (const auto& w : plan.writableRoots) carve(w, carve);
  return out;
}

// commandOf is what runs inside: the command, under the bridge where a managed network's ports are
// carried, under the start program where it keeps path sockets to the plan's places; the sockets
// handed in and the programs are kept visible.
std::vector<std::string> commandOf(commandPlan& plan, const LinuxCommandInput& in, const domain::Host& host) {
  std::vector<std::string> reached = in.AllowedUnixSockets;
  std::vector<std::string> command = in.Command;
  if (in.ManagedNetwork && in.Bridge && !in.ManagedNetwork->LoopbackPorts.empty()) {
    command = bridgedCommand(*in.Bridge, in.Command);
    for (const auto& p : in.Bridge->Ports) reached.push_back(p.Socket);
    // The bridge runs inside: seen where it lies, read-only.
    if (!plan.mounts.visible(componentsOf(in.Bridge->Program)))
      plan.mounts.addExisting(in.Bridge->Program, opKind::readOnly);
  }
  for (const auto& socket : reached) {
    if (!socket.starts_with('/')) continue;
    // A socket is reached through its path: keep it visible even where no root shows it or a
    // hidden folder holds it.
    std::string clean = base::fs::Clean(socket);
    if (!plan.mounts.visible(componentsOf(clean))) plan.mounts.addExisting(clean, opKind::readOnly);
    plan.socketPlaces.push_back(std::move(clean));
  }
  if (!in.StartProgram.empty() && !in.FileSystem.HasFullDiskWriteAccess(in.SandboxPolicyCwd.Convention())) {
    // First inside, before the bridge: the places are the sandbox's own paths of what it may write
    // and of the sockets it is handed.
    std::vector<std::string> start = {in.StartProgram};
    const std::vector<std::string> roots = socketRootsOf(plan, host);
    start.insert(start.end(), roots.begin(), roots.end());
    start.insert(start.end(), plan.socketPlaces.begin(), plan.socketPlaces.end());
    start.push_back("--");
    command.insert(command.begin(), start.begin(), start.end());
    // Seen where it lies, read-only, also inside a writable root: a command cannot replace it for
    // the next one.
    if (!plan.mounts.seenReadOnly(componentsOf(in.StartProgram)))
      plan.mounts.addExisting(in.StartProgram, opKind::readOnly);
  }
  return command;
}

}  // namespace planning

// made is a plan with what it was made for: a command of another policy, working folder or home,
// or made through another host, plans its own.
struct FileSystemPlan::made {
  commandPlan plan;
  domain::FileSystemSandboxPolicy fs;
  domain::PathURI policyCwd;
  std::string quilloHome;
  bool allowSymlinkedQuilloHome = false;
  const domain::Host* host = nullptr;
};

FileSystemPlan::FileSystemPlan(std::unique_ptr<made> plan) : made_(std::move(plan)) {}
FileSystemPlan::~FileSystemPlan() = default;
const domain::FileSystemSandboxPolicy& FileSystemPlan::FileSystem() const { return made_->fs; }

const CommandPlan& FileSystemPlan::Files() const { return made_->plan.files; }

bool FileSystemPlan::For(const LinuxCommandInput& in, const domain::Host& host) const {
  return made_->host == &host && made_->policyCwd == in.SandboxPolicyCwd && made_->quilloHome == in.QuilloHome &&
         made_->allowSymlinkedQuilloHome == in.AllowSymlinkedQuilloHome && made_->fs == in.FileSystem;
}

base::Result<std::shared_ptr<const FileSystemPlan>> PlanOf(domain::FileSystemSandboxPolicy fs,
                                                           const domain::PathURI& policyCwd,
                                                           const domain::Host& host) {
  LinuxCommandInput in{.Cwd = policyCwd, .SandboxPolicyCwd = policyCwd, .FileSystem = std::move(fs)};
  auto m = std::make_unique<FileSystemPlan::made>(
      FileSystemPlan::made{.plan = commandPlan(host), .policyCwd = policyCwd, .host = &host});
  if (auto err = planFileSystem(m->plan, in, host)) return std::unexpected(err);
  m->fs = std::move(in.FileSystem);  // the plan keeps the one copy the planning read
  return std::make_shared<const FileSystemPlan>(std::move(m));
}

base::Result<LinuxCommand> LinuxSandboxCommand(const LinuxCommandInput& in, const domain::Host& host) {
  if (in.Command.empty()) return std::unexpected(base::New("missing command"));
  if (in.Cwd.IsZero() || in.Cwd.IsOpaque()) return std::unexpected(base::New("missing working directory"));
  const bool privateNetwork = !domain::IsEnabled(in.Network) || in.ManagedNetwork.has_value();
  if (in.ManagedNetwork && (in.ManagedNetwork->AllowLocalBinding || !bridged(in)))
    return std::unexpected(
        base::New("a proxy-routed network with loopback ports is not supported by the Linux sandbox"));
  // The command adds its own mounts (its bridge, its sockets, the start program) to a copy of the
  // plan this start made, or to one of its own.
  const bool planned = in.Plan && in.Plan->For(in, host);
  commandPlan plan = planned ? in.Plan->made_->plan : commandPlan(host);
  if (!planned)
    if (auto err = planFileSystem(plan, in, host)) return std::unexpected(err);
  const std::vector<std::string> command = commandOf(plan, in, host);

  std::vector<std::string> args = {"--new-session", "--die-with-parent", "--unshare-pid"};
  if (privateNetwork) args.push_back("--unshare-net");
  args.insert(args.end(), {"--cap-drop", "ALL", "--block-fd", std::to_string(SetupFD), "--info-fd",
                           std::to_string(InfoFD)});
  for (auto& a : plan.mounts.render()) args.push_back(std::move(a));
  args.insert(args.end(), {"--chdir", in.Cwd.Native(), "--"});
  args.insert(args.end(), command.begin(), command.end());
  return LinuxCommand{.Args = std::move(args), .Hidden = std::move(plan.mounts).hidden()};
}

namespace {

// names: does bwrap's error text name path, as a whole path?
bool names(std::string_view reason, std::string_view path) {
  for (size_t at = reason.find(path); at != std::string_view::npos; at = reason.find(path, at + 1)) {
    const size_t end = at + path.size();
    if (end == reason.size() || reason[end] == ':' || reason[end] == '\n' || reason[end] == ' ') return true;
  }
  return false;
}

// hideOps are where the arguments hide a path: the null device's bind (3 arguments), or the empty
// file system with its mode (4) and its read-only remount. The options end at --chdir.
struct hideOps {
  size_t at = 0, size = 0;
  std::optional<size_t> remount;
  bool carved = false;  // a folder other binds pass through
};
std::optional<hideOps> findHide(const std::vector<std::string>& args, const std::string& path) {
  const size_t end = static_cast<size_t>(std::find(args.begin(), args.end(), "--chdir") - args.begin());
  hideOps found;
  for (size_t i = 0; i < end; ++i) {
    if (i + 3 <= end && args[i] == "--ro-bind" && args[i + 1] == "/dev/null" && args[i + 2] == path) {
      found.at = i;
      found.size = 3;
    } else if (i + 4 <= end && args[i] == "--perms" && args[i + 2] == "--tmpfs" && args[i + 3] == path) {
      found.at = i;
      found.size = 4;
      found.carved = args[i + 1] != "0000";
    } else if (i + 2 <= end && args[i] == "--remount-ro" && args[i + 1] == path) {
      found.remount = i;
    }
  }
  if (found.size == 0 || (found.size == 4 && !found.remount)) return std::nullopt;
  return found;
}

// rehide replaces the arguments that hide path by those of a folder or of a file, or removes them
// when the path is gone; false when they cannot be found or must stay.
bool rehide(std::vector<std::string>& args, const std::string& path, bool folder, bool gone) {
  auto ops = findHide(args, path);
  // A folder other binds pass through stays: they need it, and fail by themselves.
  if (!ops || ops->carved) return false;
  auto offset = [&args](size_t i) { return args.begin() + static_cast<std::ptrdiff_t>(i); };
  if (ops->remount) args.erase(offset(*ops->remount), offset(*ops->remount + 2));
  args.erase(offset(ops->at), offset(ops->at + ops->size));
  if (gone) return true;
  if (!folder) {
    args.insert(offset(ops->at), {"--ro-bind", "/dev/null", path});
    return true;
  }
  args.insert(offset(ops->at), {"--perms", "0000", "--tmpfs", path});
  args.insert(std::find(args.begin(), args.end(), "--chdir"), {"--remount-ro", path});
  return true;
}

}  // namespace

std::optional<LinuxCommand> AfterFailedSetup(const LinuxCommand& command, std::string_view reason,
                                             const domain::Host& host) {
  LinuxCommand out{.Args = command.Args};
  bool named = false, changed = false;
  for (const auto& h : command.Hidden) {
    named = named || names(reason, h.Path);
    // On a hidden folder's empty file system bwrap makes the mount point whatever lies at the
    // path outside.
    if (auto around = findHide(command.Args, base::fs::Dir(h.Path)); around && around->size == 4) {
      out.Hidden.push_back(h);
      continue;
    }
    auto kind = host.Lstat(h.Path);
    if (!kind) {
      // bwrap makes the mount point of a path gone in a writable folder; the others go.
      if (!h.MadeWhenGone && base::Is(kind.error(), base::ErrNotExist) &&
          rehide(out.Args, h.Path, h.Folder, true)) {
        changed = true;
        continue;
      }
    } else if ((*kind == FileKind::Directory) != h.Folder &&
               rehide(out.Args, h.Path, *kind == FileKind::Directory, false)) {
      changed = true;
      out.Hidden.push_back({.Path = h.Path, .Folder = !h.Folder, .MadeWhenGone = h.MadeWhenGone});
      continue;
    }
    out.Hidden.push_back(h);
  }
  if (!changed && !named) return std::nullopt;
  return out;
}

bool HostMountWentDuringSetup(std::string_view reason) {
  // "bwrap: Can't bind mount / on /: Unable to apply mount flags: remount "/newroot/...": No such
  // file or directory": the mount listed under the bound root was gone when its flags were set.
  const size_t at = reason.find("Unable to apply mount flags: remount ");
  return at != std::string_view::npos &&
         reason.find("No such file or directory", at) != std::string_view::npos;
}

bool SourceCameBackDuringSetup(const std::vector<std::string>& args, std::string_view reason,
                               const domain::Host& host) {
  // "bwrap: Can't find source path /x: No such file or directory" (its path resolved), or "Can't open
  // source /x: ..." (opened to be bound)
  constexpr std::string_view missing = ": No such file or directory";
  size_t from = std::string_view::npos;
  for (std::string_view prefix : {"Can't find source path ", "Can't open source "}) {
    if (const size_t at = reason.find(prefix); at != std::string_view::npos) {
      from = at + prefix.size();
      break;
    }
  }
  if (from == std::string_view::npos) return false;
  const size_t end = reason.find(missing, from);
  if (end == std::string_view::npos || end == from) return false;
  const std::string_view path = reason.substr(from, end - from);
  bool bound = false;
  for (size_t i = 0; i + 2 < args.size() && args[i] != "--"; ++i) {
    const std::string& op = args[i];
    if ((op == "--ro-bind" || op == "--bind" || op == "--dev-bind") && args[i + 1] == path) {
      bound = true;
      break;
    }
  }
  return bound && host.Stat(std::string(path)).has_value();
}

base::Result<std::vector<std::string>> LinuxCommandArgs(const LinuxCommandInput& in,
                                                        const domain::Host& host) {
  auto command = LinuxSandboxCommand(in, host);
  if (!command) return std::unexpected(command.error());
  return std::move(command->Args);
}

}  // namespace adk::sandbox::bwrap
