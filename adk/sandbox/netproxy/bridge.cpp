#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <thread>

#include "adk/sandbox/netproxy/netproxy.h"
#include "adk/sandbox/netproxy/relay.h"
#include "base/unix_address.h"

namespace adk::sandbox::netproxy {

namespace {

struct listener {
  int fd = -1;
  std::string socket;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "quillo-sandbox-bridge: %s\n", what.c_str());
  return 127;
}

// listenLoopback listens on 127.0.0.1 at port; -1 on failure (errno set).
int listenLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// connectUnix connects to the socket at path (through its folder where the path is too deep for
// an address); -1 on failure.
int connectUnix(const std::string& path) {
  auto addr = base::UnixAddress::Of(path);
  if (!addr) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, addr->Addr(), addr->Len()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The signals that end a command: sent to the command's process group, they reach the command,
// and the bridge waits for its end.
constexpr int stopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

}  // namespace

int RunBridge(const std::vector<std::string>& args) {
  std::vector<listener> listeners;
  size_t i = 0;
  for (; i + 1 < args.size() && args[i] != "--"; i += 2) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(args[i].c_str(), &end, 10);
    if (!end || *end != '\0' || port == 0 || port > 65535) return fail("bad port " + args[i]);
    int fd = listenLoopback(static_cast<uint16_t>(port));
    if (fd < 0) return fail("listen on 127.0.0.1:" + args[i] + ": " + std::strerror(errno));
    listeners.push_back({fd, args[i + 1]});
  }
  if (i >= args.size() || args[i] != "--" || i + 1 >= args.size())
    return fail("usage: quillo-sandbox-bridge [<port> <socket>]... -- <command> [<argument>...]");
  std::vector<char*> argv;
  for (size_t k = i + 1; k < args.size(); ++k) argv.push_back(const_cast<char*>(args[k].c_str()));
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "quillo-sandbox-bridge: %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  for (int sig : stopSignals) ::signal(sig, SIG_IGN);
  // The command's output ends with the command: the bridge keeps none of its streams.
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::close(null);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  // A connection is carried on a thread of its own; ended ones are joined as the loop goes round.
  struct carrier {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  std::list<carrier> carriers;
  for (;;) {
    carriers.remove_if([](const carrier& c) { return c.done->load(); });
    std::vector<struct pollfd> p;
    for (const auto& l : listeners) p.push_back({l.fd, POLLIN, 0});
    p.push_back({pidfd, POLLIN, 0});
    int n = ::poll(p.data(), pidfd >= 0 ? p.size() : p.size() - 1, pidfd >= 0 ? -1 : 100);
    if (n < 0 && errno != EINTR) break;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      // Connections still carried end with the process.
      if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::kill(::getpid(), WTERMSIG(status));
      }
      std::fflush(stderr);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    for (size_t k = 0; k < listeners.size(); ++k) {
      if (!(p[k].revents & POLLIN)) continue;
      int client = ::accept4(listeners[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int upstream = connectUnix(listeners[k].socket);
      if (upstream < 0) {
        ::close(client);
        continue;
      }
      carrier& c = carriers.emplace_back();
      c.thread = std::jthread([client, upstream, done = c.done] {
        internal::Relay(client, upstream, -1);
        ::close(client);
        ::close(upstream);
        done->store(true);
      });
    }
  }
  return fail(std::string("poll: ") + std::strerror(errno));
}

}  // namespace adk::sandbox::netproxy
