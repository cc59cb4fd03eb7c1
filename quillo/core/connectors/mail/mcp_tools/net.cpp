#include "quillo/core/connectors/mail/mcp_tools/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.h"

namespace quillo::core::connectors::mail::mcp_tools {

namespace {

// The TLS 1.2 suites offered, in this order; TLS 1.3 keeps its own.
constexpr const char* kTLS12Suites =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:"
    "AES128-SHA:AES256-SHA";

std::string sslErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

bool isIP(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return std::nullopt;
    return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::nullopt;
  return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

Conn::Conn(int fd, base::Context ctx) : fd_(fd), ctx_(std::move(ctx)) {
  // Shutting (not closing) the socket wakes a blocked read or handshake; the descriptor stays ours
  // until Close, which cancels this callback first.
  watcher_ = ctx_.Done().OnFire([fd] { ::shutdown(fd, SHUT_RDWR); });
}

Conn::~Conn() { Close(); }

void Conn::Release() { watcher_.Cancel(); }

void Conn::Close() {
  Release();
  if (ssl_) {
    SSL_free(static_cast<SSL*>(ssl_));
    ssl_ = nullptr;
  }
  tls_.reset();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Error Conn::Failure(base::Error err) const {
  if (base::Error ctxErr = ctx_.Err()) return ctxErr;
  return err;
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(const base::Context& ctx, const std::string& host, int port,
                                               std::chrono::nanoseconds connectTimeout) {
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  const std::string addr = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string portText = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res); rc != 0) {
    return std::unexpected(base::Errorf("dial tcp %s: lookup %s: %s", addr, host, gai_strerror(rc)));
  }
  std::optional<std::chrono::steady_clock::time_point> until;
  if (connectTimeout > std::chrono::nanoseconds::zero())
    until = std::chrono::steady_clock::now() + connectTimeout;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*d - base::RealClock().Now());
    auto ctxUntil = std::chrono::steady_clock::now() + left;
    if (!until || ctxUntil < *until) until = ctxUntil;
  }
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // Wait in short slices so that the end of the context is seen while connecting.
      for (;;) {
        if (ctx.Err()) break;
        int slice = 50;
        if (until) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until -
                                                                            std::chrono::steady_clock::now());
          if (left.count() <= 0) {
            errno = ETIMEDOUT;
            break;
          }
          slice = static_cast<int>(std::min<int64_t>(slice, left.count()));
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, slice);
        if (n > 0) {
          int soErr = 0;
          socklen_t len = sizeof soErr;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
          rc = soErr == 0 ? 0 : -1;
          errno = soErr;
          break;
        }
        if (n < 0 && errno != EINTR) break;
      }
      if (base::Error err = ctx.Err()) {
        ::close(fd);
        ::freeaddrinfo(res);
        return std::unexpected(err);
      }
    }
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(res);
      return std::unique_ptr<Conn>(new Conn(fd, ctx));
    }
    lastErr = errno == ETIMEDOUT ? "i/o timeout" : std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return std::unexpected(base::Errorf("dial tcp %s: connect: %s", addr, lastErr));
}

base::Result<TLSContextPtr> TLSContext::New() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return std::unexpected(base::Errorf("tls: %s", sslErrorText()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, kTLS12Suites);
  // The system's roots; SSL_CERT_FILE / SSL_CERT_DIR replace them.
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return TLSContextPtr(new TLSContext(ctx));
}

TLSContext::~TLSContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

base::Error Conn::StartTLS(const TLSOptions& opts) {
  tls_ = opts.Context;
  if (!tls_) {
    auto made = TLSContext::New();
    if (!made) return made.error();
    tls_ = std::move(*made);
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_->Native()));
  if (!ssl) return base::Errorf("tls: %s", sslErrorText());
  ssl_ = ssl;
  if (isIP(opts.ServerName)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), opts.ServerName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, opts.ServerName.c_str());
    SSL_set1_host(ssl, opts.ServerName.c_str());
  }
  if (!opts.ALPN.empty()) {
    std::string wire(1, static_cast<char>(opts.ALPN.size()));
    wire += opts.ALPN;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) {
    long verify = SSL_get_verify_result(ssl);
    std::string text = verify != X509_V_OK ? base::Sprintf("tls: failed to verify certificate: %s",
                                                           X509_verify_cert_error_string(verify))
                                           : base::Sprintf("tls: handshake: %s", sslErrorText());
    ERR_clear_error();
    return Failure(base::New(text));
  }
  // Bytes read in clear before the upgrade belong to the old layer: a server that sent them early
  // is not trusted with them.
  buf_.clear();
  pos_ = 0;
  return {};
}

base::Error Conn::waitIO(bool forWrite) {
  if (!deadline_) return {};
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return base::New("i/o timeout");
  pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int n = ::poll(&p, 1, static_cast<int>(left.count()));
  if (n == 0) return base::New("i/o timeout");
  return {};
}

base::Result<size_t> Conn::readSome(char* buf, size_t n) {
  for (;;) {
    if (!(ssl_ && SSL_pending(static_cast<SSL*>(ssl_)) > 0)) {
      if (base::Error err = waitIO(false)) return std::unexpected(Failure(err));
    }
    if (ssl_) {
      int got = SSL_read(static_cast<SSL*>(ssl_), buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
      if (got > 0) return static_cast<size_t>(got);
      int code = SSL_get_error(static_cast<SSL*>(ssl_), got);
      if (code == SSL_ERROR_ZERO_RETURN) return std::unexpected(Failure(base::New("EOF")));
      if (code == SSL_ERROR_SYSCALL && errno == 0) return std::unexpected(Failure(base::New("EOF")));
      std::string text = code == SSL_ERROR_SYSCALL ? std::strerror(errno) : sslErrorText();
      return std::unexpected(Failure(base::Errorf("read: %s", text)));
    }
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return std::unexpected(Failure(base::New("EOF")));
    if (errno == EINTR) continue;
    return std::unexpected(Failure(base::Errorf("read: %s", std::strerror(errno))));
  }
}

base::Result<std::string> Conn::ReadLine(size_t max) {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = nl + 1;
      if (pos_ > (1 << 16)) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      return line;
    }
    if (buf_.size() - pos_ > max) {
      return std::unexpected(base::Errorf("reply line exceeds the limit of %d bytes", max));
    }
    char chunk[16384];
    auto got = readSome(chunk, sizeof chunk);
    if (!got) return std::unexpected(got.error());
    buf_.append(chunk, *got);
  }
}

base::Result<std::string> Conn::ReadN(size_t n) {
  std::string out;
  if (base::Error err = ReadNInto(out, n)) return std::unexpected(err);
  return out;
}

base::Error Conn::ReadNInto(std::string& out, size_t n) {
  const size_t end = out.size() + n;
  size_t have = std::min(n, buf_.size() - pos_);
  out.reserve(end);
  out.append(buf_, pos_, have);
  pos_ += have;
  while (out.size() < end) {
    size_t want = end - out.size();
    size_t old = out.size();
    out.resize(old + std::min<size_t>(want, 1 << 20));
    auto got = readSome(out.data() + old, out.size() - old);
    if (!got) return got.error();
    out.resize(old + *got);
  }
  return {};
}

base::Error Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (base::Error err = waitIO(true)) return Failure(err);
    if (ssl_) {
      int n = SSL_write(static_cast<SSL*>(ssl_), data.data(),
                        static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n <= 0) return Failure(base::Errorf("write: %s", sslErrorText()));
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure(base::Errorf("write: %s", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace quillo::core::connectors::mail::mcp_tools
