// The network road of a sandbox with a network namespace of its own, where the kernel cannot keep
// a command that shares the host's namespace from the desktop's abstract sockets: the command's
// HTTP and HTTPS traffic goes through a proxy of the server's, which listens on a UNIX socket in the
// server's private folder. Inside the sandbox the bridge (RunBridge, the program
// quillo-sandbox-bridge) listens on 127.0.0.1 at the proxy's port and carries each connection to
// that socket; the proxy variables the command gets name that port. The proxy connects wherever
// the command asks (an open network is what the profile grants), and it carries nothing but TCP:
// no abstract or other UNIX socket of the host is reached through it.
#pragma once

#include <mutex>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adk/sandbox/seatbelt/generator.h"
#include "base/error.h"
#include "base/sync.h"

namespace adk::sandbox::netproxy {

// SandboxPort is the loopback port of the sandbox's own namespace at which the bridge listens.
inline constexpr uint16_t SandboxPort = 3128;

struct ProxyOptions {
  // MaxConnections bounds the connections the proxy carries at once; one more is answered 503.
  // 0: an eighth of the process's open-file limit (a connection holds up to three descriptors).
  int MaxConnections = 0;
  // HeadLimit bounds the wait for more of a request's line and headers; past it the connection
  // is closed unanswered.
  std::chrono::milliseconds HeadLimit{30'000};
};

// Proxy is the server's HTTP proxy for sandboxes: CONNECT tunnels and plain requests in absolute
// form, each connection carried until either side closes it. Every connection is served on the
// server's one process loop (non-blocking descriptors, no thread of its own); only a host name
// that is no address is looked up on the task pool.
class Proxy final : public seatbelt::NetworkProxyProvider {
 public:
  // Start listens on a socket at socketPath (made anew; its folder must be the server's own).
  static base::Result<std::unique_ptr<Proxy>> Start(const std::string& socketPath, ProxyOptions opts = {});
  ~Proxy() override;
  // Close stops listening and ends every connection; the socket file goes. Not on the loop.
  void Close();

  const std::string& SocketPath() const { return path_; }

  // The managed network it offers: no local binding, no UNIX socket of the host; the variables of
  // every proxy-aware tool name http://127.0.0.1:SandboxPort, and NO_PROXY goes, since nothing
  // else listens on the sandbox's loopback (a server of the host's loopback is reached through
  // the proxy too).
  bool AllowLocalBinding() const override { return false; }
  std::vector<std::string> AllowUnixSockets() const override { return {}; }
  base::Error ApplyEnvironment(contract::Environment& env, std::string_view arg) const override;
  bool DangerouslyAllowAllUnixSockets() const override { return false; }
  std::string ManagedMITMCATrustBundlePath() const override { return {}; }

 private:
  struct conn;
  Proxy(int listenFd, std::string path, ProxyOptions opts);
  // These run on the loop.
  void accept();
  void start(int client);
  void onClient(conn& c);
  void onUpstream(conn& c);
  void headDone(conn& c);
  void dial(conn& c);
  void relay(conn& c);
  void finish(conn& c);

  int listenFd_;
  uint64_t listenWatch_ = 0;
  std::string path_;
  ProxyOptions opts_;
  std::unordered_map<conn*, std::shared_ptr<conn>> conns_;  // on the loop only
  std::once_flag closeOnce_;
  base::TaskGroup lookups_;  // host names looked up off the loop
};

// SharedProxy is the server's one sandbox proxy, started on first use in the private folder; it
// lasts as long as the server. Its socket is kProxySocketPrefix, the server's owner name
// (base::PrivateTempOwner), "-", its pid and ".sock", so that a later start removes the socket
// of a server that has ended (adk/sandbox/shell/leftovers.h).
inline constexpr std::string_view kProxySocketPrefix = "sandbox-proxy-";
base::Result<Proxy*> SharedProxy();

// RunBridge is the bridge's whole life: args are pairs of a port and a socket path, "--" and the
// command. It listens on 127.0.0.1 at each port, starts the command as its child and carries each
// connection to the port's socket until the command ends; it then ends as the command did (its
// exit status, or its signal). A bridge that cannot start says why on its standard error and
// exits 127.
int RunBridge(const std::vector<std::string>& args);

}  // namespace adk::sandbox::netproxy
