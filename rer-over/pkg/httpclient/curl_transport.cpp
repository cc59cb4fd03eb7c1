// The platform transport: one libcurl easy handle per exchange, driven from the caller's own task
// through a private multi handle, so that reading the body is a plain pull and a context that ends
// wakes the poll at once. Connections are pooled per transport in the multi handles that finished
// exchanges hand back; names and TLS sessions through a share handle.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/free_memory.h"
#include "base/kept_descriptors.h"
#include "base/strings.h"
#include "rer-over/pkg/httpclient/connect_to.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/httpclient/libcurl/libcurl.h"

namespace rer_over::pkg::httpclient {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// maxIdleConns is how many idle connections a transport keeps: its bound per host (a transport
// mostly talks to one service), within its bound in all.
long maxIdleConns(const ClientOptions& opts) {
  const long all = opts.MaxIdleConns > 0 ? opts.MaxIdleConns : 5;
  return opts.MaxIdleConnsPerHost > 0 ? std::min<long>(all, opts.MaxIdleConnsPerHost) : all;
}

// A pool with no request in flight for this long (or for its idle timeout, when shorter) closes
// its idle connections: a burst of requests gives its descriptors back soon after it ends, as
// libcurl only closes idle connections when a later transfer looks at them.
constexpr Duration kPoolIdleClose = std::chrono::seconds(15);
Duration poolIdleClose(const ClientOptions& opts) {
  return opts.IdleConnTimeout > Duration::zero() ? std::min(opts.IdleConnTimeout, kPoolIdleClose)
                                                 : kPoolIdleClose;
}

long millis(Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// Pool is what a transport's exchanges share: the multi handles finished exchanges handed back,
// each keeping the connection its last transfer used, and a share handle with the DNS cache and
// TLS sessions. A connection lives in the cache of one multi handle, never in the share: libcurl
// does not support one connection cache used by transfers on several threads at once (a transfer
// on one thread freed a connection's state while a transfer on another was still writing to it,
// which overwrote whatever the heap had given that memory to since). So a connection is only ever
// touched by the task that holds its multi handle, and it passes to the next exchange with the
// handle. The pool keeps up to maxIdle handles, one idle connection each.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(long maxIdle, Duration idleClose) : maxIdle_(maxIdle), idleClose_(idleClose) { share_ = newShare(); }
  ~Pool() {
    idleTimer_.Stop();
    for (CURLM* m : idleMultis_) curl_multi_cleanup(m);
    curl_share_cleanup(share_);
  }

  // begin counts an exchange in flight and gives the share it takes its names and TLS sessions
  // from; end counts it out once its easy handle is gone. The last one out arms the idle close.
  CURLSH* begin() {
    std::lock_guard g(useMu_);
    ++inFlight_;
    ++generation_;
    return share_;
  }
  void end() {
    std::lock_guard g(useMu_);
    if (--inFlight_ > 0) return;
    const uint64_t gen = ++generation_;
    idleTimer_.Stop();
    idleTimer_ = base::RealClock().AfterFunc(idleClose_, [weak = weak_from_this(), gen] {
      if (auto pool = weak.lock()) pool->closeIdle(gen);
    });
  }

  // An exchange drives its transfer through a multi handle of its own while it lasts. One handed
  // back holds no transfer (its easy handle was removed) but the connection the transfer used, so
  // the next exchange takes the handle last given back, whose connection is the likeliest still
  // open, instead of making one: a multi handle costs a pair of sockets to make and its
  // connections a connect. A handle keeps one idle connection: it drives one transfer at a time,
  // and a transfer to another host closes the connection to the last one as it ends.
  CURLM* takeMulti() {
    {
      std::lock_guard g(multiMu_);
      if (!idleMultis_.empty()) {
        CURLM* m = idleMultis_.back();
        idleMultis_.pop_back();
        keptLocked();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (m) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L);
    return m;
  }
  void giveMulti(CURLM* m) {
    if (!m) return;
    {
      std::lock_guard g(multiMu_);
      if (static_cast<long>(idleMultis_.size()) < maxIdle_) {
        idleMultis_.push_back(m);
        keptLocked();
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Pool*>(p)->mu_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Pool*>(p)->mu_[static_cast<size_t>(data) % kLocks].unlock();
  }
  // newShare shares what libcurl lets transfers on several threads share under its locks: the
  // names looked up and the TLS sessions to resume. Not the connections (see Pool).
  CURLSH* newShare() {
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return share;
  }
  // closeIdle closes the pool's idle connections when no exchange began since the last one ended
  // (gen): they go with the multi handles that keep them, and the next exchange makes a new one.
  void closeIdle(uint64_t gen) {
    {
      std::lock_guard g(useMu_);
      if (inFlight_ > 0 || gen != generation_) return;
      std::vector<CURLM*> multis;
      {
        std::lock_guard m(multiMu_);
        multis.swap(idleMultis_);
        keptLocked();
      }
      if (multis.empty()) return;
      for (CURLM* m : multis) curl_multi_cleanup(m);
    }
    // A connection's buffers and TLS state are among the last blocks a burst leaves: they go
    // back to the system, not only to the allocator.
    base::ReleaseFreeMemory();
  }

  // keptLocked counts what the idle handles hold as kept (an exchange's handle is its caller's to
  // count): each its pair of wake-up sockets and at most one connection, the one its last
  // transfer used, until the idle close or the next exchange takes it.
  static constexpr int64_t kIdleHandleDescriptors = 3;
  void keptLocked() { kept_.Set(kIdleHandleDescriptors * static_cast<int64_t>(idleMultis_.size())); }

  static constexpr size_t kLocks = 16;
  const long maxIdle_;
  const Duration idleClose_;
  std::array<std::mutex, kLocks> mu_;
  std::mutex multiMu_;
  std::vector<CURLM*> idleMultis_;  // the last given back at the end
  base::DescriptorHold kept_;       // guarded by multiMu_
  // useMu_ guards the count of exchanges in flight and the idle close's generation.
  std::mutex useMu_;
  CURLSH* share_ = nullptr;
  int inFlight_ = 0;
  uint64_t generation_ = 0;
  base::Timer idleTimer_;
};

std::string sockaddrText(const sockaddr* sa, std::string* ip_out, std::string* network) {
  char ip[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    port = ntohs(in->sin_port);
    *network = "tcp4";
    *ip_out = ip;
    return std::string(ip) + ":" + std::to_string(port);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    port = ntohs(in6->sin6_port);
    *network = "tcp6";
    *ip_out = ip;
    return "[" + std::string(ip) + "]:" + std::to_string(port);
  }
  *network = "unknown";
  return "";
}

// Exchange is one request in flight and, after the head arrived, its body.
class Exchange {
 public:
  // The exchange keeps the pool alive: a response may outlive the client that made it.
  Exchange(std::shared_ptr<Pool> pool, const base::Context& ctx) : pool_(std::move(pool)), ctx_(ctx) {
    easy_ = curl_easy_init();
    multi_ = pool_->takeMulti();
    curl_easy_setopt(easy_, CURLOPT_SHARE, pool_->begin());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  }
  ~Exchange() {
    wake_.Cancel();
    if (added_) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    pool_->giveMulti(multi_);
    pool_->end();  // last: an idle close it arms finds the multi handle given back
    if (headers_) curl_slist_free_all(headers_);
    if (connect_to_) curl_slist_free_all(connect_to_);
  }

  CURL* easy() const { return easy_; }

  // ConnectTo dials this request's host at address, with no proxy.
  void ConnectTo(const std::string& address) {
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    // Empty host and port fields apply to this request's own host and port.
    connect_to_ = curl_slist_append(connect_to_, ("::" + host + ":").c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
  }

  base::Error Configure(Request& req, const ClientOptions& opts, bool use_env_proxy) {
    req_body_ = req.Body;
    req_body_left_ = req.Body ? req.ContentLength : -1;
    dial_ = opts.CustomDialContext;
    const std::string url = req.URL.String();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, millis(std::chrono::seconds(30) + opts.TLSHandshakeTimeout));
    curl_easy_setopt(easy_, CURLOPT_EXPECT_100_TIMEOUT_MS, millis(opts.ExpectContinueTimeout));
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(opts.IdleConnTimeout).count()));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, 30L);
    if (opts.DisableKeepAlives) curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    if (!opts.TLSClientCertFile.empty()) {
      curl_easy_setopt(easy_, CURLOPT_SSLCERT, opts.TLSClientCertFile.c_str());
      curl_easy_setopt(easy_, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!opts.TLSClientKeyFile.empty()) {
      curl_easy_setopt(easy_, CURLOPT_SSLKEY, opts.TLSClientKeyFile.c_str());
      curl_easy_setopt(easy_, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!opts.TLSCAFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, opts.TLSCAFile.c_str());
    if (!use_env_proxy) {
      // An empty proxy overrides the environment's, so every connection goes where the guard looked.
      curl_easy_setopt(easy_, CURLOPT_PROXY, "");
      curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Exchange::openSocket);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::onData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    const std::string method = base::ToUpper(req.Method.empty() ? "GET" : req.Method);
    // curl sends a form content type with every request it posts, also one without a body.
    const bool posts = method != "HEAD" && (req.Body || method == "POST" || method == "PUT" || method == "PATCH");
    if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (posts) {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      if (req.Body) {
        curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Exchange::onRead);
        curl_easy_setopt(easy_, CURLOPT_READDATA, this);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.ContentLength));
      } else {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      }
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // curl's own defaults are dropped unless the caller set them, so what is sent is what was asked.
    bool has_accept = false, has_expect = false, has_type = false, has_encoding = false;
    for (const auto& [k, vs] : req.Headers) {
      if (k == "Content-Length" || k == "Transfer-Encoding") continue;
      if (k == "Accept") has_accept = true;
      if (k == "Accept-Encoding") has_encoding = true;
      if (k == "Expect") has_expect = true;
      if (k == "Content-Type") has_type = true;
      for (const auto& v : vs) {
        if (v.find_first_of("\r\n") != std::string::npos || k.find_first_of("\r\n:") != std::string::npos) {
          return base::Errorf("net/http: invalid header field value for %q", k);
        }
        const std::string line = v.empty() ? k + ";" : k + ": " + v;
        headers_ = curl_slist_append(headers_, line.c_str());
      }
    }
    if (!req.Host.empty() && !req.Headers.Has("Host")) {
      // curl sends this in place of the URL's host; TLS still checks the URL's name.
      if (req.Host.find_first_of("\r\n") != std::string::npos) return base::New("net/http: invalid Host value");
      headers_ = curl_slist_append(headers_, ("Host: " + req.Host).c_str());
    }
    if (!has_accept) headers_ = curl_slist_append(headers_, "Accept:");
    if (!has_expect) headers_ = curl_slist_append(headers_, "Expect:");
    if (!has_type && posts) headers_ = curl_slist_append(headers_, "Content-Type:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    // gzip and deflate are offered, and the answer reaches the reader decoded; a caller that names
    // its own codings gets the body as it came. Their expansion is bounded (about a thousand to
    // one), so what one read of the network decodes to fits the buffer curl keeps while the reader
    // holds the transfer (64 MiB); brotli or zstd can expand a few bytes past it, which fails the
    // transfer.
    if (!has_encoding) {
      curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
      decodes_ = true;
    }
    return {};
  }

  // Decoded: the body is read decoded (curl offered its codings and the answer used one).
  bool Decoded() const {
    const std::string coding = base::ToLower(base::TrimSpace(resp_headers_.Get("Content-Encoding")));
    return decodes_ && !coding.empty() && coding != "identity";
  }

  void Start() {
    curl_multi_add_handle(multi_, easy_);
    added_ = true;
    wake_ = base::AfterFunc(ctx_, [m = multi_] { curl_multi_wakeup(m); });
  }

  // Step advances the transfer once: perform, then wait for activity when nothing changed.
  void Step() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect();
    if (done_ || (head_done_ && pending() > 0)) return;
    if (ctx_.Err()) return;
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    curl_multi_perform(multi_, &running);
    collect();
  }

  // WaitHead runs the exchange until the response head is complete or it ends.
  base::Error WaitHead() {
    while (!head_done_ && !done_) {
      if (auto err = ctx_.Err()) return err;
      Step();
    }
    if (head_done_) return {};
    return resultError();
  }

  base::Result<size_t> ReadBody(std::span<char> buf) {
    if (buf.empty()) return 0;
    while (pending() == 0) {
      if (done_) {
        if (auto err = resultError()) return std::unexpected(err);
        return std::unexpected(base::ErrEOF);
      }
      if (auto err = ctx_.Err()) return std::unexpected(err);
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      Step();
    }
    const size_t n = std::min(buf.size(), pending());
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    if (off_ == data_.size()) {
      data_.clear();
      off_ = 0;
    }
    return n;
  }

  int status() const { return status_; }
  const std::string& statusLine() const { return status_line_; }
  Header& headers() { return resp_headers_; }
  std::string remoteAddr() const {
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
    if (!ip || !*ip) return "";
    std::string s = ip;
    if (s.find(':') != std::string::npos) s = "[" + s + "]";
    return s + ":" + std::to_string(port);
  }
  int64_t contentLength() const {
    curl_off_t len = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    return static_cast<int64_t>(len);
  }

 private:
  size_t pending() const { return data_.size() - off_; }

  void collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
  }

  base::Error resultError() {
    if (result_ == CURLE_OK) return {};
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    const std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    std::string addr = remoteAddr();
    if (addr.empty()) addr = last_addr_;
    switch (result_) {
      case CURLE_COULDNT_CONNECT:
        if (dial_err_) return base::Error(std::make_shared<OpError>("dial " + dial_network_, dial_addr_, dial_err_, false));
        if (os_errno != 0) {
          return base::Error(std::make_shared<OpError>("dial tcp", addr, base::Errorf("connect: %w", base::Errno(static_cast<int>(os_errno))), false));
        }
        return base::Error(std::make_shared<OpError>("dial tcp", addr, base::New(detail), false));
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return base::Error(std::make_shared<OpError>("dial tcp", "", base::New(detail), false));
      case CURLE_OPERATION_TIMEDOUT:
        return base::Error(std::make_shared<OpError>("read tcp", addr, ErrDeadlineExceeded, true));
      case CURLE_PARTIAL_FILE:
        return base::ErrUnexpectedEOF;
      case CURLE_ABORTED_BY_CALLBACK:
      case CURLE_READ_ERROR:
        if (body_err_) return body_err_;
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE: {
        long verify = 0;
        curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify);
        // X509_V_ERR_CERT_HAS_EXPIRED is 10; 2, 18, 19, 20 and 21 say the issuer is not trusted.
        auto kind = TLSErrorKind::CertificateInvalid;
        if (verify == 10) kind = TLSErrorKind::CertificateExpired;
        if (verify == 2 || verify == 18 || verify == 19 || verify == 20 || verify == 21) {
          kind = TLSErrorKind::UnknownAuthority;
        }
        return core::NewTLSError(kind, "tls: failed to verify certificate: " + detail);
      }
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        if (os_errno != 0) {
          return base::Error(std::make_shared<OpError>(result_ == CURLE_SEND_ERROR ? "write tcp" : "read tcp", addr,
                                                       base::Errno(static_cast<int>(os_errno)), false));
        }
        if (result_ == CURLE_GOT_NOTHING) return base::ErrEOF;
        break;
      default:
        break;
    }
    return base::New(detail);
  }

  static curl_socket_t openSocket(void* p, curlsocktype purpose, struct curl_sockaddr* a) {
    auto* x = static_cast<Exchange*>(p);
    if (purpose == CURLSOCKTYPE_IPCXN && !x->dial_) {
      std::string ip, network;
      x->last_addr_ = sockaddrText(&a->addr, &ip, &network);
    }
    if (purpose == CURLSOCKTYPE_IPCXN && x->dial_) {
      std::string ip, network;
      const std::string address = sockaddrText(&a->addr, &ip, &network);
      x->last_addr_ = address;
      if (auto err = x->dial_(x->ctx_, network, address)) {
        if (!x->dial_err_) {
          x->dial_err_ = err;
          x->dial_addr_ = address;
          x->dial_network_ = network == "tcp6" ? "tcp6" : "tcp4";
        }
        return CURL_SOCKET_BAD;
      }
    }
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    std::string_view line(data, size * n);
    std::string_view trimmed = base::TrimRight(line, "\r\n");
    if (trimmed.starts_with("HTTP/")) {
      // A new head (after a 1xx answer) replaces the previous one.
      x->resp_headers_ = Header();
      auto parts = base::SplitN(trimmed, " ", 3);
      x->status_ = parts.size() >= 2 ? static_cast<int>(base::ParseInt(parts[1]).value_or(0)) : 0;
      x->status_line_ = parts.size() >= 2 ? parts[1] : "";
      if (parts.size() >= 3) x->status_line_ += " " + parts[2];
      return line.size();
    }
    if (trimmed.empty()) {
      if (x->status_ >= 200) x->head_done_ = true;
      return line.size();
    }
    const auto colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      x->resp_headers_.Add(trimmed.substr(0, colon), std::string(base::TrimSpace(trimmed.substr(colon + 1))));
    }
    return line.size();
  }

  static size_t onData(char* data, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    // Hold back once a good amount is waiting for the reader; the read resumes the transfer. The
    // reader drains the buffer before the transfer goes on, so it never holds much more than that:
    // a body of any size streams through a fixed quarter megabyte.
    constexpr size_t holdBack = 256u << 10;
    if (x->pending() >= holdBack) {
      x->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // A large body gets its whole buffer at once instead of doubling into it (the doubling step
    // holds both copies); a small answer grows as it comes.
    const size_t need = x->data_.size() + size * n;
    if (need > x->data_.capacity() && need > (64u << 10)) x->data_.reserve(std::max(need, holdBack + (64u << 10)));
    x->data_.append(data, size * n);
    return size * n;
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    if (!x->req_body_) return 0;
    auto got = x->req_body_->Read(std::span<char>(buf, size * n));
    if (!got) {
      if (base::Is(got.error(), base::ErrEOF)) {
        x->req_body_.reset();
        return 0;
      }
      x->body_err_ = got.error();
      return CURL_READFUNC_ABORT;
    }
    // Sent whole: the body goes now, not with the answer, which may stream for minutes. curl reads
    // no further than the length it was told, and no seek function is set, so it never reads the
    // body again.
    if (x->req_body_left_ > 0 && (x->req_body_left_ -= static_cast<int64_t>(*got)) <= 0) x->req_body_.reset();
    return *got;
  }

  std::shared_ptr<Pool> pool_;
  base::Context ctx_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  base::Subscription wake_;
  curl_slist* headers_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  DialFunc dial_;
  base::Error dial_err_;
  std::string dial_addr_, dial_network_;
  std::string last_addr_;  // the last address a connection was opened to
  std::shared_ptr<base::Reader> req_body_;
  int64_t req_body_left_ = -1;  // of the body's length still to send; -1: unknown
  base::Error body_err_;
  bool decodes_ = false;

  bool head_done_ = false;
  bool done_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  std::string status_line_;
  Header resp_headers_;
  std::string data_;
  size_t off_ = 0;
};

class CurlBody : public base::ReadCloser {
 public:
  explicit CurlBody(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!x_) return std::unexpected(base::ErrClosed);
    return x_->ReadBody(buf);
  }
  base::Error Close() override {
    x_.reset();
    return {};
  }

 private:
  std::unique_ptr<Exchange> x_;
};

class CurlTransport : public Transport {
 public:
  CurlTransport(ClientOptions opts, bool use_env_proxy, httpclient::ConnectTo connect_to = nullptr)
      : opts_(std::move(opts)), use_env_proxy_(use_env_proxy), connect_to_(std::move(connect_to)) {}

  base::Result<Response> RoundTrip(Request& req) override {
    if (auto err = req.Ctx.Err()) return std::unexpected(err);
    auto pool = sharedPool();
    if (!pool) return std::unexpected(libcurl::Open());
    auto x = std::make_unique<Exchange>(pool, req.Ctx);
    if (auto err = x->Configure(req, opts_, use_env_proxy_)) return std::unexpected(err);
    if (connect_to_) {
      if (auto addr = connect_to_(req.URL.Hostname())) x->ConnectTo(*addr);
    }
    x->Start();
    if (auto err = x->WaitHead()) return std::unexpected(err);
    Response resp;
    resp.StatusCode = x->status();
    resp.Status = x->statusLine();
    const bool decoded = x->Decoded();
    resp.Headers = std::move(x->headers());
    resp.ContentLength = x->contentLength();
    if (decoded) {
      // The announced length and coding are the encoded body's, not the one the reader gets.
      resp.Headers.Del("Content-Encoding");
      resp.Headers.Del("Content-Length");
      resp.ContentLength = -1;
    }
    resp.RemoteAddr = x->remoteAddr();
    resp.RequestMethod = req.Method;
    resp.RequestURL = req.URL;
    resp.Body = std::make_unique<CurlBody>(std::move(x));
    return resp;
  }

 private:
  // sharedPool opens libcurl and makes the pool at the first request rather than when the client
  // is built, at start: a process that makes no request never loads libcurl. Null when it cannot.
  std::shared_ptr<Pool> sharedPool() {
    std::call_once(poolOnce_, [this] {
      if (libcurl::Open()) return;
      globalInit();
      pool_ = std::make_shared<Pool>(maxIdleConns(opts_), poolIdleClose(opts_));
    });
    return pool_;
  }

  ClientOptions opts_;
  bool use_env_proxy_;
  httpclient::ConnectTo connect_to_;
  std::once_flag poolOnce_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace

TransportPtr NewPlatformTransport(const ClientOptions& opts, bool use_env_proxy) {
  ClientOptions o = opts;
  o.TransportWrapper = nullptr;
  return std::make_shared<CurlTransport>(std::move(o), use_env_proxy);
}

TransportPtr NewPlatformTransportConnectTo(const ClientOptions& opts, bool use_env_proxy, ConnectTo connect_to) {
  ClientOptions o = opts;
  o.TransportWrapper = nullptr;
  return std::make_shared<CurlTransport>(std::move(o), use_env_proxy, std::move(connect_to));
}

}  // namespace rer_over::pkg::httpclient
