#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "adk/sandbox/netproxy/netproxy.h"
#include "adk/sandbox/netproxy/relay.h"
#include "base/context.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::netproxy {

namespace {

namespace logs = rer_over::pkg::logs;

// maxHead bounds a request's line and headers.
constexpr size_t maxHead = 64 * 1024;
// headLimit bounds the wait for them, in milliseconds.
constexpr int headLimitMillis = 30'000;

// target is where a request goes, with what is sent there first.
struct target {
  std::string host, port;
  bool tunnel = false;  // CONNECT: answered, then carried as it is
  std::string first;    // a plain request's head rewritten to origin form, and what followed it
};

// parseHostPort splits "host:port" or "[v6]:port"; the port defaults to def.
std::optional<std::pair<std::string, std::string>> parseHostPort(std::string_view text,
                                                                 std::string_view def) {
  if (text.empty()) return std::nullopt;
  std::string host, port(def);
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = std::string(rest.substr(1));
    }
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  } else {
    host = std::string(text);
  }
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::pair{host, port};
}

// parseRequest reads the head: a CONNECT to host:port, or a plain request with an absolute http URL.
std::optional<target> parseRequest(std::string_view head, std::string_view rest) {
  const size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const auto parts = base::Split(line, " ");
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/1.")) return std::nullopt;
  if (parts[0] == "CONNECT") {
    auto hp = parseHostPort(parts[1], "");
    if (!hp) return std::nullopt;
    return target{.host = hp->first, .port = hp->second, .tunnel = true, .first = std::string(rest)};
  }
  std::string_view url = parts[1];
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  const size_t slash = url.find_first_of("/?#");
  auto hp = parseHostPort(url.substr(0, slash), "80");
  if (!hp) return std::nullopt;
  std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (path.front() != '/') path.insert(0, "/");
  std::string out = parts[0] + " " + path + " " + parts[2] + "\r\n";
  // The headers as sent, but the proxy's own.
  std::string_view headers = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!headers.empty()) {
    const size_t end = headers.find("\r\n");
    std::string_view h = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    if (base::ToLower(std::string(h)).starts_with("proxy-")) continue;
    out.append(h).append("\r\n");
  }
  out.append("\r\n").append(rest);
  return target{.host = hp->first, .port = hp->second, .first = std::move(out)};
}

// dial connects to host and port over TCP; -1 when no address answers.
int dial(const std::string& host, const std::string& port) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (auto* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// readHead reads until the end of the headers; the head (without its blank line) and what came
// after it, or none.
std::optional<std::pair<std::string, std::string>> readHead(int fd, int stopFd) {
  std::string got;
  char buf[4096];
  for (;;) {
    if (size_t end = got.find("\r\n\r\n"); end != std::string::npos)
      return std::pair{got.substr(0, end + 2), got.substr(end + 4)};
    if (got.size() > maxHead) return std::nullopt;
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(p, 2, headLimitMillis);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (p[1].revents & POLLIN)) return std::nullopt;
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(r));
  }
}

}  // namespace

base::Result<std::unique_ptr<Proxy>> Proxy::Start(const std::string& socketPath) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path)
    return std::unexpected(base::Errorf("sandbox proxy: socket path %q is too long", socketPath));
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::Errorf("sandbox proxy: socket: %w", base::Errno(errno)));
  (void)::unlink(socketPath.c_str());  // one left by an earlier server of this pid
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    base::Error err = base::Errno(errno);
    ::close(fd);
    return std::unexpected(base::Errorf("sandbox proxy: listen on %s: %w", socketPath, err));
  }
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    base::Error err = base::Errno(errno);
    ::close(fd);
    return std::unexpected(base::Errorf("sandbox proxy: eventfd: %w", err));
  }
  std::unique_ptr<Proxy> p(new Proxy(fd, stop, socketPath));
  p->tasks_.Go([raw = p.get()] { raw->acceptLoop(); });
  return p;
}

Proxy::Proxy(int listenFd, int stopFd, std::string path)
    : listenFd_(listenFd), stopFd_(stopFd), path_(std::move(path)), tasks_(base::Detached()) {}

Proxy::~Proxy() { Close(); }

void Proxy::Close() {
  std::call_once(closeOnce_, [this] {
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    tasks_.Close();
    ::close(listenFd_);
    ::close(stopFd_);
    (void)::unlink(path_.c_str());
  });
}

base::Error Proxy::ApplyEnvironment(contract::Environment& env, std::string_view) const {
  const std::string url = base::Sprintf("http://127.0.0.1:%d", static_cast<int>(SandboxPort));
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env[name] = url;
  env.erase("NO_PROXY");
  env.erase("no_proxy");
  return {};
}

void Proxy::acceptLoop() {
  base::SetThreadName("sandbox-proxy");
  for (;;) {
    struct pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents & POLLIN) return;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (active_.fetch_add(1) >= MaxConnections) {
      (void)internal::WriteAll(client, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
                               stopFd_);
      ::close(client);
      active_.fetch_sub(1);
      continue;
    }
    if (!tasks_.Go([this, client] {
          serve(client);
          ::close(client);
          active_.fetch_sub(1);
        })) {
      ::close(client);
      return;
    }
  }
}

void Proxy::serve(int client) {
  auto head = readHead(client, stopFd_);
  if (!head) return;
  auto t = parseRequest(head->first, head->second);
  if (!t) {
    (void)internal::WriteAll(
        client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stopFd_);
    return;
  }
  int upstream = dial(t->host, t->port);
  if (upstream < 0) {
    logs::WithFields({"component", "sandbox", "operation", "sandbox.proxy", "host", t->host, "port", t->port})
        ->Debug("sandbox proxy could not reach the host");
    (void)internal::WriteAll(
        client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stopFd_);
    return;
  }
  bool ok = !t->tunnel || internal::WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n", stopFd_);
  if (ok && !t->first.empty()) ok = internal::WriteAll(upstream, t->first, stopFd_);
  if (ok) internal::Relay(client, upstream, stopFd_);
  ::close(upstream);
}

base::Result<Proxy*> SharedProxy() {
  static std::mutex mu;
  static Proxy* shared = nullptr;  // never ended: a sandbox may use it to the server's exit
  std::lock_guard l(mu);
  if (shared) return shared;
  auto dir = base::fs::PrivateTempDir();
  if (!dir) return std::unexpected(base::Errorf("sandbox proxy: %w", dir.error()));
  auto started = Proxy::Start(base::fs::Join({*dir, base::Sprintf("sandbox-proxy-%d.sock", ::getpid())}));
  if (!started) return std::unexpected(started.error());
  shared = started->release();
  return shared;
}

}  // namespace adk::sandbox::netproxy
