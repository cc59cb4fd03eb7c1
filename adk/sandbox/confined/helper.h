// The confined file helper of a session: a small process (quillo-file-helper) started in the
// session's own sandbox, as its commands are (the same bubblewrap arguments and start program, made
// from the one policy value), in namespaces of its own, that opens, makes, renames and stats for
// the server and hands back descriptors over a socket pair no command can reach. A host road that
// acts for the model asks it instead of opening a path itself, and reads and writes only what it
// is handed: what the kernel refuses a confined command, it refuses the road, with the kernel's
// own answer. A folder it hands back is read (listed) as it is, but nothing is opened beneath it
// by the server: there the server's own rights would judge (a server run as root reads past every
// file's mode), so a walk asks the helper for each name below too.
//
//   confined::Helper helper({.StartHelper = confined::SandboxStart(profile, workdir)});
//   auto opened = helper.Open(ctx, "/home/u/notes.md", O_RDONLY | O_NONBLOCK);   // the sandbox's view
//   if (!opened) return opened.error();      // "open /home/u/notes.md: permission denied", or why
//                                            // the sandbox could not be made
//   read(opened->File.get(), ...);
//
// The process is started by the first request, or before it off the caller's path
// (StartInBackground: a short task of a free thread of the shared pool that ends once the process
// stands), and ends
// with Close, or when it is destroyed; one that ended meanwhile is started again by the next
// request. Requests are answered one at a time, each within its bound; no thread of the server
// waits on the helper while it is idle.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/domain/shared_profile.h"
#include "adk/sandbox/pty/spawner.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace adk::sandbox::confined {

// ProgramName is the helper's program, installed beside the server's.
inline constexpr std::string_view ProgramName = "quillo-file-helper";

// Status is an object as the helper saw it.
struct Status {
  uint64_t Dev = 0, Ino = 0;
  mode_t Mode = 0;
  uint32_t Nlink = 0;
  int64_t Size = 0;
  base::Time ModTime{};
  int64_t FsType = 0;  // its file system (statfs's f_type)
  bool IsDir() const { return S_ISDIR(Mode); }
  bool IsRegular() const { return S_ISREG(Mode); }
  bool IsLink() const { return S_ISLNK(Mode); }
};

// Opened is an object the helper opened, with the folder it was opened in (none for "/"), both
// in the sandbox's mount namespace: a walk up from them meets the objects the sandbox sees.
struct Opened {
  accessmap::OwnedFD File;
  accessmap::OwnedFD Folder;
  Status Of;
};

// Start starts the helper's process with childEnd, its end of the socket pair, and the
// descriptor number it has there as its argument.
using Start = std::function<base::Result<std::unique_ptr<pty::SpawnedProcess>>(const base::Context&, int childEnd)>;

struct Options {
  Start StartHelper;
  // ExchangeLimit bounds each request's answer (the caller's nearer deadline wins): a helper that
  // does not answer by then is ended.
  base::Duration ExchangeLimit = std::chrono::seconds(30);
  // Lifetime bounds a background start (StartInBackground): it is not begun once it ended.
  base::Context Lifetime;
};

// ErrNotStarted marks the failure of a request whose helper could not be started: its text says
// why (the sandbox could not be made), as a confined command's refusal does.
extern const base::Error ErrNotStarted;

class Helper {
 public:
  explicit Helper(Options opts);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Open opens path (absolute, in the sandbox's view) with open(2)'s flags and mode.
  base::Result<Opened> Open(const base::Context& ctx, std::string_view path, int flags, mode_t mode = 0);
  // Mkdir makes the folder path; with parents the missing folders above it too (an existing
  // folder is then no failure).
  base::Error Mkdir(const base::Context& ctx, std::string_view path, mode_t mode, bool parents);
  // Rename renames from to to with renameat2's flags.
  base::Error Rename(const base::Context& ctx, std::string_view from, std::string_view to, unsigned flags = 0);
  // Unlink removes path (a folder with folder set).
  base::Error Unlink(const base::Context& ctx, std::string_view path, bool folder = false);
  // Stat is the status of path, its last link followed unless follow is false.
  base::Result<Status> Stat(const base::Context& ctx, std::string_view path, bool follow = true);
  // Resolve is where path leads in the sandbox: the real path of its deepest existing part, the
  // rest as written.
  base::Result<std::string> Resolve(const base::Context& ctx, std::string_view path);

  // StartInBackground begins the helper's process on a task of the shared pool, so that the first
  // request finds it standing; it returns at once, and does nothing while the process runs or a
  // start is under way, or when no thread of the pool is free for it (the first request starts
  // it then). A start that fails is tried again, and told, by the next request.
  void StartInBackground();

  // Close ends the helper's process (a bounded wait, then a kill), once a start under way in the
  // background has ended; the next request starts it again.
  base::Error Close();
  // PID is the running helper's process (bubblewrap's) id; 0 when none runs.
  int PID() const;

 private:
  struct answer;
  struct running;
  base::Result<answer> exchange(const base::Context& ctx, uint32_t op, uint32_t flags, uint32_t mode,
                                std::string_view path, std::string_view other);
  // roundTripLocked sends one request and reads its answer; unread tells of a failure that left
  // the request unread (the helper had ended).
  base::Result<answer> roundTripLocked(const base::Context& ctx, const std::string& request, bool& unread);
  base::Error startLocked(const base::Context& ctx);
  // endLocked ends the process (killed first with kill); what it wrote on its error stream before
  // it ended.
  std::string endLocked(bool kill);

  Options opts_;
  mutable std::mutex mu_;  // one request at a time, and the process
  std::unique_ptr<running> run_;
  std::atomic<bool> starting_{false};  // a background start is under way
  base::TaskGroup starts_;             // the background start; joined by Close and the destructor
};

// Entry is a name of a folder listed by ListOpen, as it lies there (no link followed); Looked is
// false where it could not be looked at.
struct Entry {
  std::string Name;
  bool Looked = false;
  Status Of;
};

// ListOpen lists the folder fd is open on (a descriptor the helper handed back, or one of the
// host's), sorted by name, each entry looked at in that folder: through a descriptor of the
// sandbox's, what its mounts show there (a hidden file's stand-in, not the file), but with the
// caller's rights (a server run as root looks into a folder the sandbox may not enter), so what a
// listing shows for the sandbox of an entry is the helper's Stat of it.
base::Result<std::vector<Entry>> ListOpen(int fd, const std::string& path);

// RemoveTree removes path (absolute, in the sandbox's view) and, when it is a folder, everything
// in it, through helper: each name is removed by the sandbox, so that nothing goes that a confined
// command could not remove itself, and no link is followed. A name gone meanwhile is no failure.
base::Error RemoveTree(const base::Context& ctx, Helper& helper, const std::string& path);

// SandboxStart starts the helper with manager::Spawn in the sandbox of profile (the session's
// whole profile, as the session holds it: the start makes the whole once, for the time it starts)
// at cwd, as a confined command of the session starts: a profile that needs no sandbox, or a
// sandbox that cannot be made, refuses with why. program is the helper's program; empty:
// ProgramName beside the server's. namespaceNetwork: the sandbox takes the namespace form of the
// network, as the session's commands do (manager::SandboxManager::NamespaceNetwork).
Start SandboxStart(domain::SharedProfile profile, std::string cwd, std::string program = {},
                   bool namespaceNetwork = false);

}  // namespace adk::sandbox::confined
