// The velocli broker host: for each session a private Unix socket, guarded by a random token of
// the session's, on which the proxy that the session's sandboxed commands run in place of velocli
// asks the app server to run the real velocli outside the sandbox. Each connection carries one
// request; the host checks the peer's user, the token and the request against its policy and the
// session's workspace roots, and the descriptors it passed against what its arguments name, runs
// velocli in a stage of its own (staging.h) with a bounded capture while the peer's process lives,
// and answers with its exit status and output, then hands back what an export made for the proxy
// to place (frames.h). A request that finds no run free for its session is answered at once; each
// phase of a connection has a bound of its own (HostOptions), and each connection a thread of the
// broker's own, so that no thread of the shared pool ever waits on a sandboxed peer.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quillo/internal/veloclibroker/frames.h"
#include "quillo/internal/veloclibroker/staging.h"

namespace quillo::internal::veloclibroker {

class UnixConn;

// LogFunc receives the broker's log lines, each ending in a line feed.
using LogFunc = std::function<void(std::string_view)>;

// usageText is what every refused request gets: the command forms the broker accepts.
extern const std::string_view usageText;

// HostOptions are the host's limits; the defaults are the broker's own. Every phase of a
// connection has a bound of its own: reading its request (and answering a refusal), copying an
// export's input in, velocli's run, and the answer after the run with the whole hand-back.
struct HostOptions {
  base::Duration ReadLimit = std::chrono::seconds(10);       // for the whole request
  base::Duration StageLimit = std::chrono::seconds(120);     // for copying an export's input in
  base::Duration RunLimit = std::chrono::seconds(600);       // for one velocli run
  base::Duration HandBackLimit = std::chrono::seconds(120);  // for the answer and the whole hand-back
  size_t CaptureLimit = 4 * 1024 * 1024;                     // for each output stream
  // MaxRuns bounds the velocli runs at once; a run holds its slot until its connection closes,
  // its hand-back included. A session holds at most half of them, and, while it holds some, not
  // the last free one, which is kept for a session holding none. A request that may take no slot
  // is told at once that the broker is busy, and its session's turn is kept for TurnKept: a slot
  // given back goes to the sessions told busy before, those holding fewer first, then in the
  // order they were told, before a session that asks anew.
  int MaxRuns = 4;
  base::Duration TurnKept = std::chrono::seconds(60);
  // MaxInputBytes bounds a staged input, by its size and by the blocks it takes on the disk.
  int64_t MaxInputBytes = int64_t{1} << 30;
  // MaxHandBackEntries and MaxHandBackBytes bound what one export hands back: its files and
  // folders, and the bytes of its files.
  size_t MaxHandBackEntries = 4096;
  int64_t MaxHandBackBytes = int64_t{1} << 30;
  // MaxConnections bounds the connections open at once, each from its accept to its close (a
  // thread of the broker's own serves each): more are closed at once, so that a flood of clients
  // cannot hold a thread each. MaxConnectionsPerSession bounds those of one session, and as many
  // of MaxConnections are kept for the sessions that have none, so that sandboxes cannot take
  // them all between them.
  int MaxConnections = 64;
  int MaxConnectionsPerSession = 16;
  // Folder is where the broker's folder is made (its sessions' sockets, its runs' stages); empty:
  // the server's private temporary folder, which no sandbox sees.
  std::string Folder;
  // Clock tells the time the turns are kept by; none: the real clock.
  const base::Clock* Clock = nullptr;
  // PeerPidFdFromSocket watches a peer's process through the pidfd its socket gives, where the
  // kernel has it; false watches it by its pid, as on a kernel without it (for tests).
  bool PeerPidFdFromSocket = true;
};

// limitedBuffer keeps the first limit bytes written to it and drops the rest, never failing.
class limitedBuffer {
 public:
  explicit limitedBuffer(size_t limit) : limit_(limit) {}
  void Write(std::string_view bytes);
  std::string Bytes() const { return buffer_; }
  bool Truncated() const { return truncated_; }

 private:
  std::string buffer_;
  size_t limit_;
  bool truncated_ = false;
};

// sessionPolicy is what one session's requests may do: the roots registered for the session, and
// the session's access map (made from its one sandbox policy), by which every object a request
// names is judged as the kernel reaches it below its root (sessionAccess); none: the roots alone
// bound the requests.
class sessionPolicy {
 public:
  explicit sessionPolicy(std::shared_ptr<const adk::sandbox::accessmap::Map> access);

  // RegisterAllowedRoot lets the session's requests work in root (resolved) and below it; the file
  // system's root is never one.
  base::Error RegisterAllowedRoot(const std::string& root);

  // invocation is a request as it is to run: the canonical working directory, the arguments with
  // canonical paths, and where the paths of an export lie.
  struct invocation {
    std::string cwd;
    std::vector<std::string> args;
    bool grant = false;  // grant-dir-access of args[1]
    std::optional<placedPath> input, output;
    size_t inputArg = 0, outputArg = 0;
  };
  base::Result<invocation> validateInvocation(const brokerRequest& req) const;
  base::Result<invocation> parseArguments(const std::vector<std::string>& args, const std::string& cwd) const;
  base::Result<std::vector<std::string>> sanitizeArguments(const std::vector<std::string>& args,
                                                           const std::string& cwd) const;
  base::Result<std::vector<std::string>> sanitizeDirectoryGrant(const std::vector<std::string>& args,
                                                                const std::string& cwd) const;
  // validateWorkspacePath: path inside a root, what it names there (opened below the root with no
  // link followed) one the session's map does not hide; for an output (forWrite) one the session's
  // commands may write, a folder holding nothing hidden, or, while missing, a name they may make in
  // the nearest folder there is.
  base::Result<placedPath> validateWorkspacePath(const std::string& path, const std::string& cwd,
                                                 bool forWrite = false) const;
  bool pathAllowed(const std::string& path) const;
  const sessionAccess& Access() const { return access_; }
  // Writable: the session's commands may change what the absolute path names: a folder on its way
  // (each name followed as the kernel follows it) or what it leads to lies in a registered root or
  // is one the session's map lets them write.
  bool Writable(const std::string& path) const;

 private:
  std::shared_ptr<const policyRoot> rootOf(const std::string& path) const;
  // rootIDs are the registered roots as they are now, by device and inode.
  std::vector<std::pair<dev_t, ino_t>> rootIDs() const;
  // inRoot: the folder fd is a root of roots or lies below one, by identity (walked up by "..").
  static bool inRoot(int fd, const std::vector<std::pair<dev_t, ino_t>>& roots);

  mutable std::shared_mutex rootsMu_;
  std::vector<std::shared_ptr<const policyRoot>> allowedRoot_;
  const sessionAccess access_;
};

struct sessionTable;
class runSlots;
class peerIO;

// SessionEndpoint is one session's way to the broker: a socket in a private folder of its own and
// a token of its own, serving only the roots registered for the session. Close (or the host's)
// ends the session's runs, waits for its connections and removes its socket and folder.
class SessionEndpoint {
 public:
  ~SessionEndpoint();
  SessionEndpoint(const SessionEndpoint&) = delete;
  SessionEndpoint& operator=(const SessionEndpoint&) = delete;

  const std::string& PipeName() const { return pipeName_; }
  const std::string& Token() const { return token_; }
  const std::string& SocketDir() const { return socketDir_; }
  base::Error RegisterAllowedRoot(const std::string& root) { return policy_.RegisterAllowedRoot(root); }
  const sessionPolicy& policy() const { return policy_; }
  // Close runs once; later calls return no error.
  base::Error Close();

 private:
  friend class Host;
  SessionEndpoint(const base::Context& parent, std::weak_ptr<sessionTable> table,
                  std::shared_ptr<runSlots> slots, uint64_t id, int listener, std::string pipeName,
                  std::string token, std::shared_ptr<const adk::sandbox::accessmap::Map> access);
  // enter counts a connection of the session in, unless the session is closed, holds max open
  // ones already, or holds some while the broker has no places beyond the share kept for the
  // sessions holding none (beyondShare); leave counts it out as it closes.
  bool enter(int max, bool beyondShare);
  void leave();

  const uint64_t id_;
  std::weak_ptr<sessionTable> table_;
  std::shared_ptr<runSlots> slots_;  // its turn is forgotten as it closes
  const int listener_;
  const std::string pipeName_, socketDir_, token_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  int stopFd_ = -1;  // readable once the session's context has ended
  base::Subscription stopWatch_;
  sessionPolicy policy_;
  std::mutex mu_;
  bool closed_ = false;
  int open_ = 0;
  base::WaitGroup connections_;
  std::once_flag close_;
  base::Error closeErr_;
};

class Host {
 public:
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Folder is the broker's private folder: its sessions' sockets and its runs' stages.
  const std::string& Folder() const { return folder_; }
  // Done fires when the host stops accepting connections.
  const base::Signal& Done() const { return done_; }
  // OpenSession makes a session's socket and token; its requests are judged by access, the
  // session's access map (none: by the roots registered for it alone).
  base::Result<std::shared_ptr<SessionEndpoint>> OpenSession(
      std::shared_ptr<const adk::sandbox::accessmap::Map> access);
  // VelocliPath is the velocli the broker runs (canonical), VelocliDir its folder: no sandbox
  // may write them.
  const std::string& VelocliPath() const { return realVELOCLI_; }
  std::string VelocliDir() const;
  // Close stops the broker once: ends every run, waits for every connection, closes every
  // session and removes the broker's folder. Later calls return no error.
  base::Error Close();

 private:
  friend base::Result<std::unique_ptr<Host>> StartHost(const base::Context& ctx, const std::string& realPath,
                                                       LogFunc log, const HostOptions& opts);
  Host(const base::Context& ctx, std::string folder, std::string realPath, int velocliFd, LogFunc log,
       const HostOptions& opts);

  void serve();
  void acceptFrom(const std::shared_ptr<SessionEndpoint>& s);
  // handleConnection serves one connection, accepted at acceptedAt (bootTicks), to its close.
  void handleConnection(const std::shared_ptr<SessionEndpoint>& s, int fd, uint64_t acceptedAt);
  // runInvocation stages the request's input, runs velocli on it and answers: the response, then
  // what it made, handed back for the proxy to place. The caller holds the run's slot.
  void runInvocation(SessionEndpoint& s, peerIO& io, int peerPidFd, const brokerRequest& req,
                     const sessionPolicy::invocation& inv, const std::vector<int>& files);
  // velocliEnvironment is velocli's whole environment for a request of session s.
  std::map<std::string, std::string> velocliEnvironment(const SessionEndpoint& s, const brokerRequest& req) const;

  base::CancelFunc cancel_;
  base::Context ctx_;
  int wakeFd_ = -1;  // readable once the host's context has ended
  base::Subscription stopWatch_;
  base::Signal done_;
  std::once_flag close_;
  base::Error closeErr_;
  std::shared_ptr<sessionTable> table_;
  std::unique_ptr<base::TaskGroup> handlers_;
  std::thread acceptor_;
  std::string folder_;
  std::string realVELOCLI_;
  int velocliFd_ = -1;  // the velocli checked at the start, which every run starts from
  LogFunc log_;
  HostOptions opts_;
  std::shared_ptr<runSlots> slots_;
  std::atomic<int> open_{0};
  std::string anonDir_;  // where the copies handed back are made, nameless
};

// StartHost starts the broker for the real velocli at realPath (absolute, named "velocli",
// executable) in a fresh private folder; log receives its lines (none: discarded). It serves the
// sessions opened on it.
base::Result<std::unique_ptr<Host>> StartHost(const base::Context& ctx, const std::string& realPath, LogFunc log,
                                              const HostOptions& opts = {});

// Inside the package, for its tests.
base::Error validateRealVELOCLI(const std::string& path);
// openRealVELOCLI opens the velocli at path for running it from the descriptor: a regular,
// executable file owned by root or the server's user that no one else may write.
base::Result<int> openRealVELOCLI(const std::string& path);
// velocliPath is PATH for velocli: the absolute entries of path that writable does not say the
// session's commands may change.
std::string velocliPath(std::string_view path, const std::function<bool(const std::string&)>& writable);
base::Error validateBrokerConfig(const std::string& realPath, const std::string& socketPath, const std::string& token);
base::Result<std::string> randomHex(size_t n);
base::Error validateRequest(const brokerRequest& req, const std::string& token);
bool pathWithinRoot(const std::string& path, const std::string& root);
base::Result<std::string> canonicalPolicyPath(const std::string& path, const std::string& base);
int processExitCode(const base::Error& err);
// bootTicks is the time since the boot in the clock ticks a process's start is told in.
uint64_t bootTicks();
// openPeerByPid opens a pidfd of the peer whose credentials name pid, on a kernel whose sockets
// give none: refused when the process there started after acceptedAt (bootTicks), as a process
// that took the pid of a peer gone meanwhile did.
base::Result<int> openPeerByPid(pid_t pid, uint64_t acceptedAt);

}  // namespace quillo::internal::veloclibroker
