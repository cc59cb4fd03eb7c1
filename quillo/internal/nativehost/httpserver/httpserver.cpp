#include "quillo/internal/nativehost/httpserver/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "base/fmt.h"
#include "base/strings.h"

namespace quillo::internal::nativehost::httpserver {

const base::Error ErrServerClosed = base::New("http: Server closed");
const base::Error ErrBodyTooLarge = base::New("http: request body too large");
const base::Error ErrListenerClosed = base::Wrap("use of closed network connection", {base::ErrClosed});

namespace {

using steady = std::chrono::steady_clock;

constexpr uint64_t kWakeID = UINT64_MAX;
constexpr uint64_t kListenerID = UINT64_MAX - 1;
// The longest request head read; a longer one is answered 431.
constexpr size_t kMaxHeadBytes = (1 << 20) + 4096;
// An unread body up to this size is read and dropped after the handler so the connection stays
// usable; a longer one closes it.
constexpr int64_t kMaxDrainBytes = 256 << 10;

const base::Error errIOTimeout = base::New("i/o timeout");

// ioError is a failure of a read or write on a connection.
base::Error sysError(std::string_view op, int code) { return base::Errorf("%s: %w", op, base::Errno(code)); }

// deadlineMs is the poll(2) time-out until d: -1 for none, at least 1 ms while time is left.
int deadlineMs(steady::time_point d) {
  if (d == steady::time_point{}) return -1;
  auto left = d - steady::now();
  if (left <= steady::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
}

steady::time_point after(steady::time_point from, base::Duration d) {
  if (d <= base::Duration::zero()) return {};
  return from + std::chrono::duration_cast<steady::duration>(d);
}

// waitFD waits for events on fd until the deadline: no error when they came.
base::Error waitFD(int fd, short events, steady::time_point deadline) {
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int ms = deadlineMs(deadline);
    if (ms == 0) return errIOTimeout;
    int n = ::poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if (n == 0) continue;  // the deadline is checked again above
    return {};
  }
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return base::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool isTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// hasToken: a comma-separated header value lists tok (without regard to case).
bool hasToken(std::string_view value, std::string_view tok) {
  for (const auto& part : base::Split(value, ",")) {
    if (base::EqualFold(base::TrimSpace(part), tok)) return true;
  }
  return false;
}

}  // namespace

// ---- listener

base::Result<std::unique_ptr<Listener>> Listener::ListenTCP(const std::string& host, int port) {
  const std::string addr = base::Sprintf("%s:%d", host, port);
  auto fail = [&](std::string_view op, int code) {
    return std::unexpected(base::Errorf("listen tcp %s: %s: %w", addr, op, base::Errno(code)));
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return std::unexpected(base::Errorf("listen tcp %s: invalid address", addr));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // a port in TIME_WAIT is free
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return fail("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen", e);
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    ::close(fd);
    return fail("getsockname", e);
  }
  return std::unique_ptr<Listener>(new Listener(fd, host, ntohs(sa.sin_port)));
}

Listener::~Listener() { (void)Close(); }  // a listener closed before gives the closed error here

std::string Listener::Addr() const { return base::Sprintf("%s:%d", host_, port_); }

base::Error Listener::Close() {
  std::lock_guard l(mu_);
  if (closed_) return ErrListenerClosed;
  closed_ = true;
  if (::close(fd_) != 0) return sysError("close", errno);
  return {};
}

// ---- requests and responses

struct conn {
  uint64_t id = 0;
  int fd = -1;
  std::string buf;  // bytes read and not yet used
  enum class state { idle, queued, active } st = state::idle;
  steady::time_point idleDeadline{};
  steady::time_point acceptedAt{};
  bool fresh = true;       // no request read yet
  bool registered = false;  // known to the poller's epoll set
  base::CancelFunc cancel;  // of the request being served
  bool callerGone = false;

  // readMore appends what the socket has to buf, waiting until deadline: ErrEOF at its end.
  base::Error readMore(steady::time_point deadline) {
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf.append(tmp, static_cast<size_t>(n));
        return {};
      }
      if (n == 0) return base::ErrEOF;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read", errno);
      if (base::Error err = waitFD(fd, POLLIN, deadline)) return err;
    }
  }

  // linger ends the sending side and reads what the caller still sends for a moment, so that
  // closing with unread bytes does not reset the connection before the caller read the answer.
  void linger() {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = steady::now() + std::chrono::milliseconds(500);
    buf.clear();
    while (!readMore(deadline)) buf.clear();
  }

  base::Error writeAll(std::string_view data, steady::time_point deadline) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write", errno);
      if (base::Error err = waitFD(fd, POLLOUT, deadline)) return err;
    }
    return {};
  }
};

std::optional<std::string> Request::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (base::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

Request::Body Request::ReadBody(size_t limit) {
  Body out;
  if (!conn_) return out;
  if (expectContinue_) {
    expectContinue_ = false;
    if (bodyLeft_ > 0) {
      if (base::Error err = conn_->writeAll("HTTP/1.1 100 Continue\r\n\r\n", readDeadline_)) {
        out.Err = err;
        return out;
      }
    }
  }
  while (bodyLeft_ > 0 && out.Data.size() < limit) {
    if (conn_->buf.empty()) {
      if (base::Error err = conn_->readMore(readDeadline_)) {
        out.Err = base::Is(err, base::ErrEOF) ? base::ErrUnexpectedEOF : err;
        return out;
      }
    }
    size_t take = std::min({conn_->buf.size(), static_cast<size_t>(bodyLeft_), limit - out.Data.size()});
    out.Data.append(conn_->buf, 0, take);
    conn_->buf.erase(0, take);
    bodyLeft_ -= static_cast<int64_t>(take);
  }
  if (bodyLeft_ > 0) {
    tooLarge_ = true;
    out.Err = ErrBodyTooLarge;
  }
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

Response PlainError(int status, std::string_view message) {
  Response r;
  r.Status = status;
  r.Header = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.Body = std::string(message) + "\n";
  return r;
}

Response JSONReply(int status, std::string_view encoded) {
  Response r;
  r.Status = status;
  r.Header = {{"Content-Type", "application/json"}};
  r.Body = std::string(encoded) + "\n";
  return r;
}

namespace {

// head is a parsed request head, or the answer to a malformed one.
struct parsedHead {
  Request req;
  bool keepAlive = false;
  bool expectContinue = false;
  std::optional<Response> refuse;  // answered, then the connection closes
};

Response badRequest(int status, std::string_view why) {
  Response r;
  r.Status = status;
  r.Header = {{"Content-Type", "text/plain; charset=utf-8"}};
  std::string text = base::Sprintf("%d %s", status, StatusText(status));
  if (!why.empty()) text += ": " + std::string(why);
  r.Body = text;
  return r;
}

// parseHead reads the head out of lines (without their line ends).
parsedHead parseHead(const std::vector<std::string_view>& lines) {
  parsedHead h;
  auto refuse = [&](int status, std::string_view why) {
    h.refuse = badRequest(status, why);
    return h;
  };
  auto parts = base::Split(lines[0], " ");
  if (parts.size() != 3 || !isToken(parts[0]) || parts[1].empty()) return refuse(400, "malformed request line");
  Request& r = h.req;
  r.Method = parts[0];
  r.Target = parts[1];
  r.Proto = parts[2];
  if (r.Proto != "HTTP/1.1" && r.Proto != "HTTP/1.0") {
    if (r.Proto.starts_with("HTTP/")) return refuse(505, "unsupported protocol version");
    return refuse(400, "malformed HTTP version");
  }
  r.Path = r.Target.substr(0, r.Target.find('?'));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.front() == ' ' || line.front() == '\t') return refuse(400, "obsolete line folding");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return refuse(400, "invalid header");
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.Header.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  size_t hosts = 0;
  std::optional<int64_t> length;
  for (const auto& [k, v] : r.Header) {
    if (base::EqualFold(k, "Host")) ++hosts;
    if (base::EqualFold(k, "Transfer-Encoding")) return refuse(501, "unsupported transfer encoding");
    if (base::EqualFold(k, "Content-Length")) {
      int64_t n = -1;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size() || n < 0 || v.empty() || v[0] == '+') {
        return refuse(400, "bad Content-Length");
      }
      if (length && *length != n) return refuse(400, "conflicting Content-Length");
      length = n;
    }
  }
  if (r.Proto == "HTTP/1.1" && hosts == 0) return refuse(400, "missing required Host header");
  if (hosts > 1) return refuse(400, "too many Host headers");
  r.ContentLength = length.value_or(0);
  if (auto e = r.Get("Expect"); e && base::EqualFold(*e, "100-continue") && r.Proto == "HTTP/1.1") {
    h.expectContinue = true;
  }
  auto connection = r.Get("Connection").value_or("");
  h.keepAlive = r.Proto == "HTTP/1.1" ? !hasToken(connection, "close") : hasToken(connection, "keep-alive");
  return h;
}

std::string encodeResponse(const Request& req, Response& resp, bool keepAlive) {
  std::string text = StatusText(resp.Status).empty() ? base::Sprintf("status code %d", resp.Status)
                                                     : std::string(StatusText(resp.Status));
  std::string out = base::Sprintf("%s %d %s\r\n", req.Proto == "HTTP/1.0" ? "HTTP/1.0" : "HTTP/1.1", resp.Status, text);
  auto header = resp.Header;
  header.emplace_back("Date", httpDate());
  header.emplace_back("Content-Length", std::to_string(resp.Body.size()));
  if (!keepAlive) {
    header.emplace_back("Connection", "close");
  } else if (req.Proto == "HTTP/1.0") {
    header.emplace_back("Connection", "keep-alive");
  }
  std::stable_sort(header.begin(), header.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : header) out += k + ": " + v + "\r\n";
  out += "\r\n";
  if (req.Method != "HEAD") out += resp.Body;
  return out;
}

}  // namespace

// ---- server

Server::Server(Handler handler, ServerOptions opts) : handler_(std::move(handler)), opts_(std::move(opts)) {
  if (opts_.MaxWorkers == 0) opts_.MaxWorkers = 1;
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ >= 0 && wakefd_ >= 0) {
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = kWakeID}};
    (void)::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  }
}

Server::~Server() {
  Close();
  std::vector<std::thread> workers;
  {
    std::lock_guard l(mu_);
    stopWorkers_ = true;
    workers.swap(workers_);
  }
  workReady_.notify_all();
  for (auto& t : workers) t.join();
  std::lock_guard l(mu_);
  for (auto& [_, c] : conns_) {  // connections nobody served any more (Serve never ran)
    if (c->fd >= 0) ::close(c->fd);
  }
  conns_.clear();
  if (epfd_ >= 0) ::close(epfd_);
  if (wakefd_ >= 0) ::close(wakefd_);
}

void Server::wakePoller() {
  uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);  // a full counter already wakes the poller
}

size_t Server::ActiveConnections() const {
  std::lock_guard l(mu_);
  return conns_.size();
}

base::Error Server::Serve(Listener& l) {
  {
    std::lock_guard g(mu_);
    if (shuttingDown_ || closed_ || serving_) return ErrServerClosed;
    if (epfd_ < 0 || wakefd_ < 0) return base::New("http: cannot make the poller");
    serving_ = true;
  }
  epoll_event ev{.events = EPOLLIN, .data = {.u64 = kListenerID}};
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, l.FD(), &ev) != 0) return sysError("epoll_ctl", errno);
  bool listening = true;
  base::Error result = ErrServerClosed;
  epoll_event evs[64];
  for (;;) {
    int timeout;
    {
      std::lock_guard g(mu_);
      if (shuttingDown_ && listening) {
        (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, l.FD(), nullptr);
        listening = false;
        std::vector<std::shared_ptr<conn>> idle;
        for (auto& [_, c] : conns_) {
          if (c->st == conn::state::idle) idle.push_back(c);
        }
        for (auto& c : idle) closeConnLocked(c);
      }
      if (shuttingDown_ && conns_.empty()) break;
      timeout = pollTimeoutMs(steady::now());
    }
    int n = ::epoll_wait(epfd_, evs, 64, timeout);
    if (n < 0 && errno != EINTR) {
      result = sysError("epoll_wait", errno);
      break;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = evs[i].data.u64;
      if (id == kWakeID) {
        uint64_t drop;
        (void)!::read(wakefd_, &drop, sizeof drop);
      } else if (id == kListenerID) {
        if (listening) acceptAll(l);
      } else {
        onConnEvent(id, evs[i].events);
      }
    }
    expireIdle(steady::now());
  }
  if (listening) (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, l.FD(), nullptr);
  std::lock_guard g(mu_);
  serving_ = false;
  return result;
}

void Server::acceptAll(Listener& l) {
  for (;;) {
    int fd = ::accept4(l.FD(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (opts_.ErrorLog) opts_.ErrorLog(base::Sprintf("http: Accept error: %v", base::Errno(errno)));
      // Out of descriptors or memory: give the system a moment rather than spin on the listener.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<conn>();
    c->fd = fd;
    c->acceptedAt = steady::now();
    std::lock_guard g(mu_);
    c->id = nextConnID_++;
    conns_[c->id] = c;
    armIdle(c, after(c->acceptedAt, opts_.ReadTimeout));
  }
}

// armIdle lets the poller watch a connection for its next request; mu_ held.
void Server::armIdle(const std::shared_ptr<conn>& c, steady::time_point deadline) {
  c->st = conn::state::idle;
  c->idleDeadline = deadline;
  epoll_event ev{.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, .data = {.u64 = c->id}};
  if (::epoll_ctl(epfd_, c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev) != 0) {
    closeConnLocked(c);
    return;
  }
  c->registered = true;
}

void Server::onConnEvent(uint64_t id, uint32_t events) {
  base::CancelFunc cancel;
  {
    std::lock_guard g(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    auto c = it->second;
    if (c->st == conn::state::idle) {
      c->st = conn::state::queued;
      enqueueLocked(c);
    } else if (c->st == conn::state::active && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
      c->callerGone = true;
      cancel = c->cancel;
    }
  }
  if (cancel) cancel();  // outside the lock: the handler's wake-ups run here
}

void Server::expireIdle(steady::time_point now) {
  std::lock_guard g(mu_);
  std::vector<std::shared_ptr<conn>> expired;
  for (auto& [_, c] : conns_) {
    if (c->st == conn::state::idle && c->idleDeadline != steady::time_point{} && c->idleDeadline <= now) {
      expired.push_back(c);
    }
  }
  for (auto& c : expired) closeConnLocked(c);
}

int Server::pollTimeoutMs(steady::time_point now) {
  steady::time_point next{};
  for (auto& [_, c] : conns_) {
    if (c->st != conn::state::idle || c->idleDeadline == steady::time_point{}) continue;
    if (next == steady::time_point{} || c->idleDeadline < next) next = c->idleDeadline;
  }
  if (next == steady::time_point{}) return -1;
  if (next <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void Server::enqueueLocked(const std::shared_ptr<conn>& c) {
  ready_.push_back(c);
  if (ready_.size() > idleWorkers_ && workers_.size() < opts_.MaxWorkers && !stopWorkers_) {
    workers_.emplace_back([this] { worker(); });
  }
  workReady_.notify_one();
}

void Server::worker() {
  for (;;) {
    std::shared_ptr<conn> c;
    {
      std::unique_lock l(mu_);
      ++idleWorkers_;
      workReady_.wait(l, [&] { return stopWorkers_ || !ready_.empty(); });
      --idleWorkers_;
      if (ready_.empty()) return;
      c = std::move(ready_.front());
      ready_.pop_front();
    }
    while (serveOne(c)) {
    }
  }
}

void Server::closeConnLocked(const std::shared_ptr<conn>& c) {
  if (c->fd >= 0) {
    (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    c->fd = -1;
  }
  conns_.erase(c->id);
  connsChanged_.notify_all();
  if (shuttingDown_ && conns_.empty()) wakePoller();
}

void Server::closeConn(const std::shared_ptr<conn>& c) {
  std::lock_guard g(mu_);
  closeConnLocked(c);
}

// serveOne serves the next request of a connection the worker owns; true when another one is
// already buffered, false once the connection is handed back to the poller or closed.
bool Server::serveOne(const std::shared_ptr<conn>& c) {
  {
    std::lock_guard g(mu_);
    if (closed_) {
      closeConnLocked(c);
      return false;
    }
  }
  const steady::time_point readStart = c->fresh ? c->acceptedAt : steady::now();
  const steady::time_point readDeadline = after(readStart, opts_.ReadTimeout);

  // The head: lines up to an empty one; empty lines before the request line are skipped.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = c->buf.find('\n', pos);
    if (nl == std::string::npos) {
      if (c->buf.size() > kMaxHeadBytes) {
        Request dummy;
        dummy.Proto = "HTTP/1.1";
        Response r = badRequest(431, "");
        if (!c->writeAll(encodeResponse(dummy, r, false), after(steady::now(), opts_.WriteTimeout))) c->linger();
        closeConn(c);
        return false;
      }
      // Views into buf would dangle once it grows: parse again from the start after reading.
      lines.clear();
      pos = 0;
      if (base::Error err = c->readMore(readDeadline)) {
        closeConn(c);  // the caller left, or was too slow
        return false;
      }
      continue;
    }
    std::string_view line(c->buf.data() + pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) {
      if (lines.empty()) continue;
      break;
    }
    lines.push_back(line);
  }
  parsedHead h = parseHead(lines);
  c->buf.erase(0, pos);
  c->fresh = false;
  const steady::time_point writeDeadline = after(steady::now(), opts_.WriteTimeout);
  if (h.refuse) {
    if (!c->writeAll(encodeResponse(h.req, *h.refuse, false), writeDeadline)) c->linger();
    closeConn(c);
    return false;
  }

  Request& req = h.req;
  auto [ctx, cancel] = base::WithCancel(opts_.BaseContext);
  req.ctx_ = ctx;
  req.conn_ = c.get();
  req.readDeadline_ = readDeadline;
  req.bodyLeft_ = req.ContentLength;
  req.expectContinue_ = h.expectContinue;
  bool cancelNow = false;
  {
    std::lock_guard g(mu_);
    c->st = conn::state::active;
    c->callerGone = false;
    c->cancel = cancel;
    cancelNow = closed_;
    epoll_event ev{.events = EPOLLRDHUP | EPOLLONESHOT, .data = {.u64 = c->id}};
    (void)::epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &ev);
  }
  if (cancelNow) cancel();

  Response resp = handler_(req);

  bool gone = false, shutting = false;
  {
    std::lock_guard g(mu_);
    c->cancel = nullptr;
    c->st = conn::state::queued;
    gone = c->callerGone || closed_;
    shutting = shuttingDown_;
    epoll_event ev{.events = 0, .data = {.u64 = c->id}};
    (void)::epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &ev);
  }
  cancel();
  if (resp.Abandon || gone) {
    closeConn(c);
    return false;
  }
  const bool drainable = req.bodyLeft_ == 0 || (!req.tooLarge_ && !req.expectContinue_ && req.bodyLeft_ <= kMaxDrainBytes);
  const bool keepAlive = h.keepAlive && !shutting && drainable;
  if (base::Error err = c->writeAll(encodeResponse(req, resp, keepAlive), writeDeadline)) {
    closeConn(c);
    return false;
  }
  if (!keepAlive) {
    if (!drainable) c->linger();
    closeConn(c);
    return false;
  }
  while (req.bodyLeft_ > 0) {
    if (c->buf.empty() && c->readMore(readDeadline)) {
      closeConn(c);
      return false;
    }
    size_t take = std::min(c->buf.size(), static_cast<size_t>(req.bodyLeft_));
    c->buf.erase(0, take);
    req.bodyLeft_ -= static_cast<int64_t>(take);
  }
  if (!c->buf.empty()) return true;  // the next request is here already
  std::lock_guard g(mu_);
  if (shuttingDown_ || closed_) {
    closeConnLocked(c);
    return false;
  }
  armIdle(c, after(steady::now(), opts_.IdleTimeout > base::Duration::zero() ? opts_.IdleTimeout : opts_.ReadTimeout));
  wakePoller();  // its next time-out may be sooner now
  return false;
}

base::Error Server::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard g(mu_);
    shuttingDown_ = true;
  }
  wakePoller();
  base::Subscription wake = ctx.Done().OnFire([this] {
    std::lock_guard g(mu_);
    connsChanged_.notify_all();
  });
  std::unique_lock l(mu_);
  connsChanged_.wait(l, [&] { return conns_.empty() || ctx.Err(); });
  if (!conns_.empty()) return ctx.Err();
  return {};
}

void Server::Close() {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    shuttingDown_ = true;
    for (auto& [_, c] : conns_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);  // a worker blocked on it wakes
      if (c->cancel) cancels.push_back(c->cancel);
      c->callerGone = true;
    }
  }
  for (auto& cancel : cancels) cancel();
  wakePoller();
  workReady_.notify_all();
}

}  // namespace quillo::internal::nativehost::httpserver
