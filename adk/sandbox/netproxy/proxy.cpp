#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "adk/sandbox/netproxy/netproxy.h"
#include "adk/sandbox/netproxy/relay.h"
#include "adk/sandbox/pty/watcher.h"
#include "base/context.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/owner_lock.h"
#include "base/strings.h"
#include "base/unix_address.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::netproxy {

namespace {

namespace logs = rer_over::pkg::logs;

using Interest = pty::ProcessWatcher::Interest;

// maxHead bounds a request's line and headers.
constexpr size_t maxHead = 64 * 1024;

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

// address is one answer of a look-up of a host and port.
struct address {
  int family = 0, socktype = 0, protocol = 0;
  struct sockaddr_storage addr {};
  socklen_t len = 0;
};

// lookup finds the addresses of host and port, in the order the resolver gives them (none when
// nothing answers). addressOnly looks up without waiting: it answers only a host given as an
// address, and nothing at all (not an empty list) for a name.
std::optional<std::vector<address>> lookup(const std::string& host, const std::string& port, bool addressOnly) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (addressOnly) hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc == EAI_NONAME && addressOnly) return std::nullopt;
  std::vector<address> out;
  if (rc != 0) return out;
  for (auto* a = found; a; a = a->ai_next) {
    address one{.family = a->ai_family, .socktype = a->ai_socktype, .protocol = a->ai_protocol};
    if (a->ai_addrlen > sizeof one.addr) continue;
    std::memcpy(&one.addr, a->ai_addr, a->ai_addrlen);
    one.len = a->ai_addrlen;
    out.push_back(one);
  }
  ::freeaddrinfo(found);
  return out;
}

// answer writes a status to a connection the proxy wrote nothing to yet: so short an answer
// fits its empty buffer, and one write that does not wait writes it whole.
void answer(int fd, std::string_view text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void armTimer(int fd, std::chrono::milliseconds after) {
  struct itimerspec spec {};
  const auto ms = std::max<int64_t>(after.count(), 1);
  spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  (void)::timerfd_settime(fd, 0, &spec, nullptr);
}

Interest interestOf(internal::Splice::Wants w) {
  if (w.Read && w.Write) return Interest::ReadWrite;
  if (w.Read) return Interest::Read;
  return w.Write ? Interest::Write : Interest::None;
}

// watchFd hands fd to the process loop, which calls fn while it waits for what it was last asked
// to; the watch's end closes fd. 0, and fd closed, when the loop cannot watch it.
pty::ProcessWatcher::Handle watchFd(int fd, std::function<void()> fn) {
  const auto h = pty::ProcessWatcher::Default().Watch(
      fd,
      [fn = std::move(fn)] {
        fn();
        return true;
      },
      [fd] { ::close(fd); });
  if (h == 0) ::close(fd);
  return h;
}

// connectionBound is the default bound of connections: an eighth of the open-file limit.
int connectionBound() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 16;
  return static_cast<int>(std::clamp<rlim_t>(lim.rlim_cur / 8, 1, 1 << 20));
}

constexpr std::string_view badRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view badGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view unavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";

}  // namespace

// conn is one connection, from its accept to its end. It lives on the loop, held by the watches
// of its descriptors (and a look-up under way); the proxy's table holds it until its end.
struct Proxy::conn {
  enum class stage { head, lookup, connecting, relaying };
  stage at = stage::head;
  int client = -1;
  int upstream = -1;
  int timer = -1;  // the head's limit, while it comes
  pty::ProcessWatcher::Handle clientWatch = 0, upstreamWatch = 0, timerWatch = 0;
  Interest clientWants = Interest::Read, upstreamWants = Interest::Read;
  std::string got;  // the head so far
  std::optional<target> to;
  std::vector<address> addresses;
  size_t next = 0;  // the address to try next
  std::optional<internal::Splice> splice;
  bool ended = false;
};

base::Result<std::unique_ptr<Proxy>> Proxy::Start(const std::string& socketPath, ProxyOptions opts) {
  // A path too deep for an address (a long TMPDIR) is bound through its folder.
  auto addr = base::UnixAddress::Of(socketPath);
  if (!addr) return std::unexpected(base::Errorf("sandbox proxy: socket path %q: %w", socketPath, addr.error()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(base::Errorf("sandbox proxy: socket: %w", base::Errno(errno)));
  (void)::unlink(socketPath.c_str());  // one left by an earlier server of this pid
  if (::bind(fd, addr->Addr(), addr->Len()) != 0 || ::listen(fd, 128) != 0) {
    base::Error err = base::Errno(errno);
    ::close(fd);
    return std::unexpected(base::Errorf("sandbox proxy: listen on %s: %w", socketPath, err));
  }
  if (opts.MaxConnections <= 0) opts.MaxConnections = connectionBound();
  std::unique_ptr<Proxy> p(new Proxy(fd, socketPath, opts));
  p->listenWatch_ = watchFd(fd, [raw = p.get()] { raw->accept(); });
  if (p->listenWatch_ == 0) {
    (void)::unlink(socketPath.c_str());
    return std::unexpected(base::Errorf("sandbox proxy: the process loop cannot watch %s", socketPath));
  }
  return p;
}

Proxy::Proxy(int listenFd, std::string path, ProxyOptions opts)
    : listenFd_(listenFd), path_(std::move(path)), opts_(opts), lookups_(base::Detached()) {}

Proxy::~Proxy() { Close(); }

void Proxy::Close() {
  std::call_once(closeOnce_, [this] {
    auto& loop = pty::ProcessWatcher::Default();
    loop.Run([this, &loop] {
      if (listenWatch_ != 0) loop.Unwatch(listenWatch_);  // its end closes the socket
      listenWatch_ = 0;
      std::vector<std::shared_ptr<conn>> all;
      for (const auto& [_, c] : conns_) all.push_back(c);
      for (const auto& c : all) finish(*c);
    });
    lookups_.Close();  // a look-up that ends now finds its connection ended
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

void Proxy::accept() {
  // A few at a time, so that a burst of connections does not hold the loop.
  for (int round = 0; round < 64; ++round) {
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (static_cast<int>(conns_.size()) >= opts_.MaxConnections) {
      answer(client, unavailable);
      ::close(client);
      continue;
    }
    start(client);
  }
}

void Proxy::start(int client) {
  auto c = std::make_shared<conn>();
  c->client = client;
  conns_[c.get()] = c;
  c->clientWatch = watchFd(client, [this, c] { onClient(*c); });
  if (c->clientWatch == 0) return finish(*c);
  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer >= 0) {
    c->timer = timer;
    // Nothing more of the head within the limit: the connection is closed unanswered.
    c->timerWatch = watchFd(timer, [this, c] {
      if (!c->ended && c->at == conn::stage::head) finish(*c);
    });
  }
  if (c->timerWatch == 0) return finish(*c);
  armTimer(timer, opts_.HeadLimit);
}

void Proxy::onClient(conn& c) {
  if (c.ended) return;
  if (c.at == conn::stage::relaying) return relay(c);
  if (c.at != conn::stage::head) return;  // nothing is read while its upstream is looked for
  char buf[4096];
  for (;;) {
    if (c.got.find("\r\n\r\n") != std::string::npos) return headDone(c);
    if (c.got.size() > maxHead) return finish(c);
    const ssize_t r = ::recv(c.client, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      armTimer(c.timer, opts_.HeadLimit);  // the limit counts from the last read
      return;
    }
    if (r <= 0) return finish(c);
    c.got.append(buf, static_cast<size_t>(r));
  }
}

void Proxy::headDone(conn& c) {
  auto& loop = pty::ProcessWatcher::Default();
  loop.Unwatch(c.timerWatch);  // its end closes the timer
  c.timerWatch = 0;
  c.timer = -1;
  const size_t end = c.got.find("\r\n\r\n");
  auto t = parseRequest(std::string_view(c.got).substr(0, end + 2), std::string_view(c.got).substr(end + 4));
  std::string().swap(c.got);
  if (!t) {
    answer(c.client, badRequest);
    return finish(c);
  }
  c.to = std::move(*t);
  (void)loop.Want(c.clientWatch, Interest::None);
  c.clientWants = Interest::None;
  if (auto found = lookup(c.to->host, c.to->port, true)) {
    c.addresses = std::move(*found);
    return dial(c);
  }
  // A name: looked up on the pool, the connection goes on on the loop.
  c.at = conn::stage::lookup;
  std::shared_ptr<conn> self = conns_.at(&c);
  const bool started = lookups_.Go([this, self, host = c.to->host, port = c.to->port] {
    std::vector<address> found = lookup(host, port, false).value_or(std::vector<address>{});
    pty::ProcessWatcher::Default().Run([&] {
      if (self->ended) return;
      self->addresses = std::move(found);
      dial(*self);
    });
  });
  if (!started) finish(c);
}

void Proxy::dial(conn& c) {
  c.at = conn::stage::connecting;
  while (c.next < c.addresses.size()) {
    const address& a = c.addresses[c.next++];
    const int fd = ::socket(a.family, a.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&a.addr), a.len) != 0 && errno != EINPROGRESS &&
        errno != EINTR) {
      ::close(fd);
      continue;
    }
    c.upstreamWatch = watchFd(fd, [this, self = conns_.at(&c)] { onUpstream(*self); });
    if (c.upstreamWatch == 0) continue;
    c.upstream = fd;
    (void)pty::ProcessWatcher::Default().Want(c.upstreamWatch, Interest::Write);  // the connect's end
    c.upstreamWants = Interest::Write;
    return;
  }
  logs::WithFields({"component", "sandbox", "operation", "sandbox.proxy", "host", c.to->host, "port", c.to->port})
      ->Debug("sandbox proxy could not reach the host");
  answer(c.client, badGateway);
  finish(c);
}

void Proxy::onUpstream(conn& c) {
  if (c.ended) return;
  if (c.at == conn::stage::relaying) return relay(c);
  if (c.at != conn::stage::connecting) return;
  struct pollfd p = {c.upstream, POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0) return;  // still connecting
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(c.upstream, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    // This address did not answer: the next one is tried.
    pty::ProcessWatcher::Default().Unwatch(c.upstreamWatch);  // its end closes the socket
    c.upstreamWatch = 0;
    c.upstream = -1;
    return dial(c);
  }
  c.at = conn::stage::relaying;
  c.splice.emplace(c.client, c.upstream);
  if (c.to->tunnel) c.splice->Queue(0, std::string(established));
  if (!c.to->first.empty()) c.splice->Queue(1, std::move(c.to->first));
  relay(c);
}

void Proxy::relay(conn& c) {
  if (!c.splice->Step()) return finish(c);
  auto& loop = pty::ProcessWatcher::Default();
  if (const Interest i = interestOf(c.splice->WantsOf(0)); i != c.clientWants) {
    (void)loop.Want(c.clientWatch, i);
    c.clientWants = i;
  }
  if (const Interest i = interestOf(c.splice->WantsOf(1)); i != c.upstreamWants) {
    (void)loop.Want(c.upstreamWatch, i);
    c.upstreamWants = i;
  }
}

void Proxy::finish(conn& c) {
  if (c.ended) return;
  c.ended = true;
  auto it = conns_.find(&c);
  std::shared_ptr<conn> keep = std::move(it->second);  // c lives to the end of this call
  conns_.erase(it);
  auto& loop = pty::ProcessWatcher::Default();
  // Each watch's end closes its descriptor, once the loop no longer holds it.
  for (auto* h : {&c.timerWatch, &c.upstreamWatch, &c.clientWatch}) {
    if (*h != 0) loop.Unwatch(*h);
    *h = 0;
  }
}

base::Result<Proxy*> SharedProxy() {
  static std::mutex mu;
  static Proxy* shared = nullptr;  // never ended: a sandbox may use it to the server's exit
  std::lock_guard l(mu);
  if (shared) return shared;
  auto dir = base::fs::PrivateTempDir();
  if (!dir) return std::unexpected(base::Errorf("sandbox proxy: %w", dir.error()));
  const std::string name = base::PrivateTempOwnedPrefix(kProxySocketPrefix) + std::to_string(::getpid()) + ".sock";
  auto started = Proxy::Start(base::fs::Join({*dir, name}));
  if (!started) return std::unexpected(started.error());
  shared = started->release();
  return shared;
}

}  // namespace adk::sandbox::netproxy
