// The WebSocket client: libcurl in connect-only mode gives a connected (and, for wss, TLS) socket
// through the same resolver and TLS library as the HTTP transport; the opening handshake and the
// frames are written and read here. curl_easy_send and curl_easy_recv never block; a task that must
// wait polls the socket together with an event descriptor that deadlines, contexts and Close
// write to.
#include "rer-over/pkg/httpclient/websocket.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/httpclient/core/neterrors.h"
#include "rer-over/pkg/httpclient/libcurl/libcurl.h"

namespace rer_over::pkg::httpclient {

namespace {

constexpr std::string_view kWSAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kWSMaxHandshakeBytes = 1 << 20;
constexpr size_t kWSReadChunk = 64 << 10;

enum wsOpcode : uint8_t {
  wsContinuation = 0,
  wsText = 1,
  wsBinary = 2,
  wsClose = 8,
  wsPing = 9,
  wsPong = 10
};

void wsGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string wsBase64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// wsAcceptKey is the answer a server must give to a handshake key.
std::string wsAcceptKey(std::string_view key) {
  const std::string text = std::string(key) + std::string(kWSAcceptGUID);
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return wsBase64(sum, sizeof sum);
}

void wsRandom(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // The generator is seeded by the system; failing it is not recoverable, but a mask must differ.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(std::rand());
  }
}

std::string wsCloseName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake error";
    default:
      return "";
  }
}

bool wsHeaderHasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    for (auto part : base::Split(v, ",")) {
      if (base::EqualFold(base::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

// wsWake is what waits share with the deadline timer and the context: an event descriptor, and
// whether the deadline passed. Shared, because a timer may fire after the connection is gone.
struct wsWake {
  int fd = -1;
  std::mutex mu;
  uint64_t generation = 0;  // of the deadline in force
  bool expired = false;
  base::Timer timer;

  wsWake() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~wsWake() {
    if (fd >= 0) ::close(fd);
  }
  void Signal() const {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);  // a full counter already wakes the waiter
  }
  void Drain() const {
    uint64_t n;
    (void)!::read(fd, &n, sizeof n);  // nothing to drain is fine
  }
  bool Expired() {
    std::lock_guard l(mu);
    return expired;
  }
};

base::Error wsCurlError(std::string_view op, const std::string& addr, CURLcode code) {
  return base::Error(
      std::make_shared<core::OpError>(std::string(op), addr, base::New(curl_easy_strerror(code)), false));
}

}  // namespace

std::string WebSocketCloseError::Text() const {
  std::string s = base::Sprintf("websocket: close %d", Code);
  if (auto name = wsCloseName(Code); !name.empty()) s += " (" + name + ")";
  if (!Reason.empty()) s += ": " + Reason;
  return s;
}

bool IsWebSocketCloseError(const base::Error& err, std::initializer_list<int> codes) {
  const auto* e = base::As<WebSocketCloseError>(err);
  if (!e) return false;
  for (int c : codes) {
    if (e->Code == c) return true;
  }
  return false;
}

struct WebSocketConn::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_socket_t sock = CURL_SOCKET_BAD;
  std::string addr;  // "tcp 127.0.0.1:80" for errors
  Header responseHeader;
  const base::Clock* clock = &base::RealClock();
  size_t maxMessage = 0;
  std::shared_ptr<wsWake> wake = std::make_shared<wsWake>();
  std::atomic<bool> closed{false};

  // curlMu keeps one curl call at a time: the connection's TLS state is not shared by tasks.
  std::mutex curlMu;
  // writeMu keeps one frame at a time on the wire; writeBuf is the frame being written.
  std::mutex writeMu;
  std::string writeBuf;
  // Reading belongs to one task at a time: buffered bytes and the sticky error.
  std::string readBuf;
  size_t readOff = 0;
  base::Error readErr;

  ~Impl() {
    {
      std::lock_guard l(wake->mu);
      wake->timer.Stop();
      ++wake->generation;
    }
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  base::Error closedError(std::string_view op) const {
    return base::Error(std::make_shared<core::OpError>(std::string(op), addr, core::ErrNetClosed, false));
  }

  // wait blocks until the socket is ready for events, the context ends, the deadline passes
  // (reads only) or the connection is closed.
  base::Error wait(const base::Context& ctx, short events, bool read) {
    auto sub = base::AfterFunc(ctx, [w = wake] { w->Signal(); });
    for (;;) {
      if (closed.load()) return closedError(read ? "read" : "write");
      if (read && wake->Expired())
        return base::Error(std::make_shared<core::OpError>("read", addr, core::ErrDeadlineExceeded, true));
      if (auto err = ctx.Err()) return err;
      pollfd fds[2] = {{sock, events, 0}, {wake->fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno != EINTR)
        return base::Error(
            std::make_shared<core::OpError>(read ? "read" : "write", addr, base::Errno(errno), false));
      if (fds[1].revents) wake->Drain();
      if (fds[0].revents) return {};
    }
  }

  // recvSome appends what the connection has to readBuf, waiting for it; the end of the
  // connection is ErrEOF.
  base::Error recvSome(const base::Context& ctx) {
    if (readOff > 0 && readOff == readBuf.size()) {
      readBuf.clear();
      readOff = 0;
    }
    for (;;) {
      if (closed.load()) return closedError("read");
      if (wake->Expired())
        return base::Error(std::make_shared<core::OpError>("read", addr, core::ErrDeadlineExceeded, true));
      const size_t old = readBuf.size();
      readBuf.resize(old + kWSReadChunk);
      size_t n = 0;
      CURLcode rc;
      {
        std::lock_guard l(curlMu);
        rc = curl_easy_recv(easy, readBuf.data() + old, kWSReadChunk, &n);
      }
      readBuf.resize(old + (rc == CURLE_OK ? n : 0));
      if (rc == CURLE_OK) return n == 0 ? base::ErrEOF : base::Error();
      if (rc != CURLE_AGAIN) return closed.load() ? closedError("read") : wsCurlError("read", addr, rc);
      if (auto err = wait(ctx, POLLIN, true)) return err;
    }
  }

  // need makes at least n unread bytes available.
  base::Error need(const base::Context& ctx, size_t n) {
    if (readBuf.size() - readOff < n && readOff > 0) {
      readBuf.erase(0, readOff);  // what was read is done with
      readOff = 0;
    }
    while (readBuf.size() - readOff < n) {
      if (auto err = recvSome(ctx)) return err;
    }
    return {};
  }

  base::Error sendAll(const base::Context& ctx, std::string_view data) {
    while (!data.empty()) {
      if (closed.load()) return closedError("write");
      size_t n = 0;
      CURLcode rc;
      {
        std::lock_guard l(curlMu);
        rc = curl_easy_send(easy, data.data(), data.size(), &n);
      }
      if (rc == CURLE_OK) {
        data.remove_prefix(n);
        continue;
      }
      if (rc != CURLE_AGAIN) return closed.load() ? closedError("write") : wsCurlError("write", addr, rc);
      if (auto err = wait(ctx, POLLOUT, false)) return err;
    }
    return {};
  }

  // writeFrame sends one final frame, masked as a client must.
  base::Error writeFrame(const base::Context& ctx, uint8_t opcode, std::string_view payload) {
    std::lock_guard l(writeMu);
    std::string& b = writeBuf;
    b.clear();
    b.push_back(static_cast<char>(0x80 | opcode));
    const uint64_t len = payload.size();
    if (len < 126) {
      b.push_back(static_cast<char>(0x80 | len));
    } else if (len <= 0xFFFF) {
      b.push_back(static_cast<char>(0x80 | 126));
      b.push_back(static_cast<char>(len >> 8));
      b.push_back(static_cast<char>(len));
    } else {
      b.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<char>(len >> shift));
    }
    unsigned char mask[4];
    wsRandom(mask, sizeof mask);
    b.append(reinterpret_cast<const char*>(mask), sizeof mask);
    const size_t start = b.size();
    b.append(payload);
    for (size_t i = 0; i < payload.size(); ++i) b[start + i] = static_cast<char>(b[start + i] ^ mask[i & 3]);
    return sendAll(ctx, b);
  }

  // fail makes err the answer of every later read; a protocol fault is also told to the peer.
  base::Error fail(const base::Context& ctx, base::Error err, int closeCode = 0) {
    if (closeCode != 0) {
      std::string payload{static_cast<char>(closeCode >> 8), static_cast<char>(closeCode & 0xFF)};
      (void)writeFrame(ctx, wsClose, payload);  // best effort: the read has already failed
    }
    readErr = err;
    return err;
  }

  base::Result<WebSocketMessage> readMessage(const base::Context& ctx) {
    if (readErr) return std::unexpected(readErr);
    std::optional<WebSocketMessage> msg;
    for (;;) {
      if (auto err = need(ctx, 2)) return std::unexpected(readFailed(ctx, err));
      const auto b0 = static_cast<uint8_t>(readBuf[readOff]);
      const auto b1 = static_cast<uint8_t>(readBuf[readOff + 1]);
      const bool fin = b0 & 0x80;
      const uint8_t opcode = b0 & 0x0F;
      if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0)
        return std::unexpected(
            fail(ctx, base::New("websocket: bad frame header from server"), CloseProtocolError));
      uint64_t len = b1 & 0x7F;
      size_t header = 2;
      if (len == 126 || len == 127) {
        const size_t extra = len == 126 ? 2 : 8;
        if (auto err = need(ctx, 2 + extra)) return std::unexpected(readFailed(ctx, err));
        len = 0;
        for (size_t i = 0; i < extra; ++i) len = (len << 8) | static_cast<uint8_t>(readBuf[readOff + 2 + i]);
        header += extra;
      }
      const bool control = opcode >= 8;
      if (control && (!fin || len > 125))
        return std::unexpected(fail(ctx, base::New("websocket: bad control frame"), CloseProtocolError));
      const size_t have = msg ? msg->Data.size() : 0;
      if (len > maxMessage || have + len > maxMessage)
        return std::unexpected(fail(ctx, base::New("websocket: read limit exceeded"), CloseMessageTooBig));
      if (auto err = need(ctx, header + len)) return std::unexpected(readFailed(ctx, err));
      std::string_view payload(readBuf.data() + readOff + header, static_cast<size_t>(len));
      readOff += header + static_cast<size_t>(len);

      switch (opcode) {
        case wsPing:
          (void)writeFrame(ctx, wsPong,
                           std::string(payload));  // a pong that cannot go out fails the next write
          continue;
        case wsPong:
          continue;
        case wsClose: {
          int code = CloseNoStatusReceived;
          std::string reason;
          if (payload.size() == 1)
            return std::unexpected(fail(ctx, base::New("websocket: bad close frame"), CloseProtocolError));
          if (payload.size() >= 2) {
            code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
            reason = std::string(payload.substr(2));
          }
          std::string answer;
          if (code != CloseNoStatusReceived)
            answer = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
          (void)writeFrame(ctx, wsClose, answer);  // the peer may already have gone
          // The closing handshake is complete: nothing more goes out, and the peer may end the
          // connection at once instead of waiting for ours.
          if (sock != CURL_SOCKET_BAD) ::shutdown(sock, SHUT_WR);
          readErr = base::Error(std::make_shared<WebSocketCloseError>(code, std::move(reason)));
          return std::unexpected(readErr);
        }
        case wsText:
        case wsBinary:
          if (msg)
            return std::unexpected(fail(ctx, base::New("websocket: data frame inside a fragmented message"),
                                        CloseProtocolError));
          msg = WebSocketMessage{
              .Type = opcode == wsText ? WebSocketMessageType::Text : WebSocketMessageType::Binary,
              .Data = std::string(payload)};
          break;
        case wsContinuation:
          if (!msg)
            return std::unexpected(
                fail(ctx, base::New("websocket: continuation frame without a message"), CloseProtocolError));
          msg->Data.append(payload);
          break;
        default:
          return std::unexpected(fail(ctx,
                                      base::Errorf("websocket: unknown opcode %d", static_cast<int>(opcode)),
                                      CloseProtocolError));
      }
      if (fin) return std::move(*msg);
    }
  }

  // readFailed names a failure of the connection while reading: its end without a close frame is
  // an abnormal closure. A time-out stays the read's error too: the stream is no longer in step.
  base::Error readFailed(const base::Context& ctx, const base::Error& err) {
    if (base::Is(err, base::ErrEOF))
      return fail(ctx,
                  base::Error(std::make_shared<WebSocketCloseError>(CloseAbnormalClosure, "unexpected EOF")));
    return fail(ctx, err);
  }
};

WebSocketConn::WebSocketConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConn::~WebSocketConn() { (void)Close(); }  // a second close reports only that it was closed

const Header& WebSocketConn::ResponseHeader() const { return impl_->responseHeader; }

base::Error WebSocketConn::WriteMessage(const base::Context& ctx, WebSocketMessageType type,
                                        std::string_view data) {
  return impl_->writeFrame(ctx, type == WebSocketMessageType::Text ? wsText : wsBinary, data);
}

base::Result<WebSocketMessage> WebSocketConn::ReadMessage(const base::Context& ctx) {
  return impl_->readMessage(ctx);
}

void WebSocketConn::SetReadDeadline(std::optional<base::Time> t) {
  auto& w = *impl_->wake;
  std::lock_guard l(w.mu);
  w.timer.Stop();
  const uint64_t gen = ++w.generation;
  w.expired = false;
  if (!t) return;
  const auto left = *t - impl_->clock->Now();
  if (left <= base::Duration::zero()) {
    w.expired = true;
    w.Signal();
    return;
  }
  w.timer = impl_->clock->AfterFunc(left, [wake = impl_->wake, gen] {
    std::lock_guard l(wake->mu);
    if (wake->generation != gen) return;  // replaced by a later deadline
    wake->expired = true;
    wake->Signal();
  });
}

base::Error WebSocketConn::Close() {
  if (impl_->closed.exchange(true)) return impl_->closedError("close");
  impl_->wake->Signal();
  // Waking the waiters is enough for them; shutting the socket makes the peer see the end at once.
  if (impl_->sock != CURL_SOCKET_BAD) ::shutdown(impl_->sock, SHUT_RDWR);
  return {};
}

namespace {

// wsConnect drives curl's connect-only transfer until the socket is connected (and TLS is up),
// the context ends or it fails.
base::Error wsConnect(const base::Context& ctx, WebSocketConn::Impl& c) {
  curl_multi_add_handle(c.multi, c.easy);
  auto sub = base::AfterFunc(ctx, [m = c.multi] { curl_multi_wakeup(m); });
  for (;;) {
    if (auto err = ctx.Err()) return err;
    int running = 0;
    curl_multi_perform(c.multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(c.multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      if (m->data.result != CURLE_OK) {
        char* url = nullptr;
        curl_easy_getinfo(c.easy, CURLINFO_EFFECTIVE_URL, &url);
        return base::Error(std::make_shared<core::OpError>("dial", url ? url : "",
                                                           base::New(curl_easy_strerror(m->data.result)),
                                                           m->data.result == CURLE_OPERATION_TIMEDOUT));
      }
      return {};
    }
    curl_multi_poll(c.multi, nullptr, 0, 1000, nullptr);
  }
}

// wsReadHandshake reads the answer's head (and, for a refusal, its body) after the request.
base::Result<std::pair<int, Header>> wsReadHead(const base::Context& ctx, WebSocketConn::Impl& c) {
  size_t end;
  for (;;) {
    end = c.readBuf.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (c.readBuf.size() > kWSMaxHandshakeBytes)
      return std::unexpected(base::New("websocket: handshake answer too long"));
    if (auto err = c.recvSome(ctx)) {
      if (base::Is(err, base::ErrEOF))
        return std::unexpected(base::New("websocket: connection closed during handshake"));
      return std::unexpected(err);
    }
  }
  const std::string head = c.readBuf.substr(0, end);
  c.readOff = end + 4;
  auto lines = base::Split(head, "\r\n");
  // "HTTP/1.1 101 Switching Protocols"
  const auto status = base::Split(lines[0], " ");
  if (status.size() < 2 || !status[0].starts_with("HTTP/"))
    return std::unexpected(base::Errorf("websocket: malformed answer %q", lines[0]));
  auto code = base::ParseInt(status[1]);
  if (!code) return std::unexpected(base::Errorf("websocket: malformed answer %q", lines[0]));
  Header h;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    h.Add(base::TrimSpace(std::string_view(lines[i]).substr(0, colon)),
          std::string(base::TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
  }
  return std::pair{static_cast<int>(*code), std::move(h)};
}

// wsReadRefusal reads the body of a refused upgrade: its announced length, else up to the end.
std::string wsReadRefusal(const base::Context& ctx, WebSocketConn::Impl& c, const Header& h) {
  size_t want = kWSMaxHandshakeBytes;
  if (auto n = base::ParseInt(h.Get("Content-Length")); n && *n >= 0)
    want = std::min(want, static_cast<size_t>(*n));
  while (c.readBuf.size() - c.readOff < want) {
    if (c.recvSome(ctx)) break;  // the end of the answer, or a failure: keep what came
  }
  return c.readBuf.substr(c.readOff, std::min(want, c.readBuf.size() - c.readOff));
}

}  // namespace

base::Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const base::Context& ctx, std::string_view rawURL,
                                                           const WebSocketDialOptions& opts) {
  auto u = base::ParseURL(rawURL);
  if (!u) return std::unexpected(u.error());
  std::string scheme;
  if (u->scheme == "ws") {
    scheme = "http";
  } else if (u->scheme == "wss") {
    scheme = "https";
  } else {
    return std::unexpected(base::New("websocket: bad scheme"));
  }
  if (u->host.empty()) return std::unexpected(base::New("websocket: URL has no host"));
  if (auto err = libcurl::Open()) return std::unexpected(err);
  wsGlobalInit();

  auto impl = std::make_unique<WebSocketConn::Impl>();
  WebSocketConn::Impl& c = *impl;
  if (opts.Clock) c.clock = opts.Clock;
  c.maxMessage = opts.MaxMessageBytes;
  c.easy = curl_easy_init();
  c.multi = curl_multi_init();
  if (!c.easy || !c.multi || c.wake->fd < 0) return std::unexpected(base::New("websocket: out of resources"));

  const std::string target = scheme + "://" + u->host + "/";
  curl_easy_setopt(c.easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c.easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c.easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.easy, CURLOPT_NOSIGNAL, 1L);
  // Never through a proxy, whatever the environment says.
  curl_easy_setopt(c.easy, CURLOPT_PROXY, "");
  curl_easy_setopt(c.easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!opts.TLSCAFile.empty()) curl_easy_setopt(c.easy, CURLOPT_CAINFO, opts.TLSCAFile.c_str());
  if (auto err = wsConnect(ctx, c)) return std::unexpected(err);
  curl_easy_getinfo(c.easy, CURLINFO_ACTIVESOCKET, &c.sock);
  {
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(c.easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(c.easy, CURLINFO_PRIMARY_PORT, &port);
    c.addr = base::Sprintf("tcp %s:%d", ip ? ip : "", port);
  }

  unsigned char nonce[16];
  wsRandom(nonce, sizeof nonce);
  const std::string key = wsBase64(nonce, sizeof nonce);
  std::string path = u->EscapedPath();
  if (path.empty()) path = "/";
  if (!u->raw_query.empty()) path += "?" + u->raw_query;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + u->host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, values] : opts.Headers) {
    for (const auto& v : values) {
      // A value cannot break the request into more lines.
      if (v.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n:") != std::string::npos)
        return std::unexpected(base::Errorf("websocket: invalid header %q", name));
      req += name + ": " + v + "\r\n";
    }
  }
  req += "\r\n";
  if (auto err = c.sendAll(ctx, req)) return std::unexpected(err);

  auto head = wsReadHead(ctx, c);
  if (!head) return std::unexpected(head.error());
  auto& [status, headers] = *head;
  if (status != 101 || !wsHeaderHasToken(headers, "Upgrade", "websocket") ||
      !wsHeaderHasToken(headers, "Connection", "upgrade") ||
      headers.Get("Sec-WebSocket-Accept") != wsAcceptKey(key)) {
    auto refused = std::make_shared<WebSocketHandshakeError>();
    refused->StatusCode = status;
    refused->Body = status == 101 ? std::string() : wsReadRefusal(ctx, c, headers);
    refused->Headers = std::move(headers);
    return std::unexpected(base::Error(refused));
  }
  c.responseHeader = std::move(headers);
  return std::make_unique<WebSocketConn>(std::move(impl));
}

}  // namespace rer_over::pkg::httpclient
