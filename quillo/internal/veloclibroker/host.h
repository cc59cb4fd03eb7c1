// The velocli broker host: a private Unix socket, guarded by a random token, on which the proxy
// that sandboxed commands run in place of velocli asks the app server to run the real velocli
// outside the sandbox. Each connection carries one request; the host checks the peer's user, the
// token and the request against its policy and the registered workspace roots, runs velocli with
// a bounded capture and run time, and answers with its exit status and output.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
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

namespace quillo::internal::veloclibroker {

class UnixConn;

// LogFunc receives the broker's log lines, each ending in a line feed.
using LogFunc = std::function<void(std::string_view)>;

// usageText is what every refused request gets: the command forms the broker accepts.
extern const std::string_view usageText;

// HostOptions are the host's limits; the defaults are the broker's own.
struct HostOptions {
  base::Duration ReadLimit = std::chrono::seconds(10);  // for the whole request
  base::Duration RunLimit = std::chrono::seconds(600);  // for one velocli run
  size_t CaptureLimit = 4 * 1024 * 1024;                // for each output stream
  int MaxRuns = 4;                                      // velocli runs at once
  // MaxPending bounds the connections not yet answered (their request read and checked): more are
  // closed at once, so a flood of silent clients cannot hold a task each.
  int MaxPending = 64;
  // SocketParent is where the socket folder is made; empty: $XDG_RUNTIME_DIR, else the system's
  // temporary folder.
  std::string SocketParent;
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

class Host {
 public:
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& PipeName() const { return pipeName_; }
  const std::string& Token() const { return token_; }
  // Done fires when the host stops accepting connections.
  const base::Signal& Done() const { return done_; }
  // Close stops the broker once: ends every run, waits for every connection, removes the socket
  // and its folder. Later calls return no error.
  base::Error Close();
  // RegisterAllowedRoot lets requests work in root (resolved) and below it.
  base::Error RegisterAllowedRoot(const std::string& root);

  // The request policy, for tests of the package.
  struct invocation {
    std::string cwd;
    std::vector<std::string> args;
  };
  base::Result<invocation> validateInvocation(const brokerRequest& req) const;
  base::Result<std::vector<std::string>> sanitizeArguments(const std::vector<std::string>& args,
                                                           const std::string& cwd) const;
  base::Result<std::vector<std::string>> sanitizeDirectoryGrant(const std::vector<std::string>& args,
                                                                const std::string& cwd) const;
  base::Result<std::string> validateWorkspacePath(const std::string& path, const std::string& cwd) const;
  bool pathAllowed(const std::string& path) const;

 private:
  friend base::Result<std::unique_ptr<Host>> startHost(const base::Context& ctx, const std::string& realPath,
                                                       const std::string& socketPath, const std::string& token,
                                                       LogFunc log, const HostOptions& opts);
  friend base::Result<std::unique_ptr<Host>> StartHost(const base::Context& ctx, const std::string& realPath,
                                                       LogFunc log, const HostOptions& opts);
  Host(const base::Context& ctx, int listener, std::string pipeName, std::string token, std::string realPath,
       LogFunc log, const HostOptions& opts);

  void serve();
  void handleConnection(int fd);
  void runInvocation(UnixConn& conn, const brokerRequest& req, const invocation& inv);

  int listener_;
  base::CancelFunc cancel_;
  base::Context ctx_;
  int stopFd_ = -1;  // readable once the host's context has ended
  base::Subscription stopWatch_;
  base::Signal done_;
  std::once_flag close_;
  base::Error closeErr_;
  std::unique_ptr<base::TaskGroup> handlers_;
  std::thread acceptor_;
  std::string pipeName_;
  std::string socketDir_;
  std::string token_;
  std::string realVELOCLI_;
  LogFunc log_;
  HostOptions opts_;
  std::atomic<int> runs_{0};
  std::atomic<int> pending_{0};
  mutable std::shared_mutex rootsMu_;
  std::vector<std::string> allowedRoot_;
};

// StartHost starts the broker for the real velocli at realPath (absolute, named "velocli",
// executable) in a fresh private socket folder; log receives its lines (none: discarded).
base::Result<std::unique_ptr<Host>> StartHost(const base::Context& ctx, const std::string& realPath, LogFunc log,
                                              const HostOptions& opts = {});

// Inside the package, for its tests.
base::Result<std::unique_ptr<Host>> startHost(const base::Context& ctx, const std::string& realPath,
                                              const std::string& socketPath, const std::string& token, LogFunc log,
                                              const HostOptions& opts);
base::Error validateRealVELOCLI(const std::string& path);
base::Error validateBrokerConfig(const std::string& realPath, const std::string& socketPath, const std::string& token);
base::Result<std::string> randomHex(size_t n);
base::Error validateRequest(const brokerRequest& req, const std::string& token);
bool pathWithinRoot(const std::string& path, const std::string& root);
base::Result<std::string> canonicalPolicyPath(const std::string& path, const std::string& base);
int processExitCode(const base::Error& err);
// brokerEnvironment is the child's environment: the broker's own, with the forwarded variables of
// env in their place; nothing else of env.
std::vector<std::string> brokerEnvironment(const std::map<std::string, std::string>& env);
void setEnvironment(std::vector<std::string>& list, const std::string& name, const std::string& value);

}  // namespace quillo::internal::veloclibroker
