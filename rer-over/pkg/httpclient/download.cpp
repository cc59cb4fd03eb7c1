#include <openssl/evp.h>

#include <atomic>
#include <mutex>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/masking/masking.h"

namespace rer_over::pkg::httpclient {

std::string EscapeResponseBody(base::Reader& body, size_t n) {
  std::string buf(n, '\0');
  auto got = body.Read(std::span<char>(buf.data(), buf.size()));
  buf.resize(got ? *got : 0);
  return base::ReplaceAll(base::ReplaceAll(buf, "\r\n", "\\n"), "\n", "\\n");
}

namespace {

// checker computes the digest of what was written and compares it with the expected one.
class checker {
 public:
  static base::Result<checker> Make(const DownloadOptions& o) {
    const std::string type = base::ToLower(o.DigestType);
    const EVP_MD* md = nullptr;
    if (type == "md5") md = EVP_md5();
    if (type == "sha1") md = EVP_sha1();
    if (type == "sha256") md = EVP_sha256();
    if (!md && !o.Digest.empty()) {
      // An expected checksum that cannot be checked must not pass as checked.
      return std::unexpected(
          NewError("download digest type unsupported", base::Sprintf("digest type: %q", o.DigestType)));
    }
    return checker(md, o.Digest, o.DigestResultFormat == "base64");
  }
  checker(checker&& o) noexcept : ctx_(o.ctx_), expect_(std::move(o.expect_)), base64_(o.base64_) { o.ctx_ = nullptr; }
  ~checker() {
    if (ctx_) EVP_MD_CTX_free(ctx_);
  }
  void Write(std::string_view data) {
    if (ctx_) EVP_DigestUpdate(ctx_, data.data(), data.size());
  }
  base::Error Check() {
    if (!ctx_) return {};
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, sum, &len);
    std::string actual;
    if (base64_) {
      std::string out(4 * ((len + 2) / 3) + 1, '\0');
      const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), sum, static_cast<int>(len));
      out.resize(static_cast<size_t>(n));
      actual = out;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      for (unsigned i = 0; i < len; ++i) {
        actual += kHex[sum[i] >> 4];
        actual += kHex[sum[i] & 0xf];
      }
    }
    if (actual == expect_) return {};
    return base::Errorf("checksum format: %s, expect: %s, actual: %s", base64_ ? "base64" : "hex", expect_, actual);
  }

 private:
  checker(const EVP_MD* md, std::string expect, bool base64) : expect_(std::move(expect)), base64_(base64) {
    if (md) {
      ctx_ = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx_, md, nullptr);
    }
  }
  EVP_MD_CTX* ctx_ = nullptr;
  std::string expect_;
  bool base64_ = false;
};

base::Error handleRawError(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, base::Canceled)) return NewError("download request canceled", err.Text());
  if (base::Is(err, base::DeadlineExceeded)) return NewError("download request timeout", err.Text());
  if (base::Is(err, base::ErrUnexpectedEOF) || err.Text() == "unexpected EOF") {
    return NewError("download size mismatch", "unexpected EOF");
  }
  if (auto* t = base::As<TLSError>(err)) {
    switch (t->Kind) {
      case TLSErrorKind::CertificateExpired:
        return NewError("x509 certificate expired", err.Text());
      case TLSErrorKind::UnknownAuthority:
        return NewError("x509 certificate unknown error", err.Text());
      case TLSErrorKind::CertificateInvalid:
      case TLSErrorKind::CertificateVerification:
      case TLSErrorKind::HostnameMismatch:
        return NewError("x509 certificate invalid", err.Text());
      case TLSErrorKind::RecordHeader:
        break;  // not a certificate failure
    }
  }
  return NewError("unknown", err.Text(), 0, err);
}

HTTPClientPtr defaultDownloadClient() {
  static const HTTPClientPtr c = NewClient();
  return c;
}

// Watchdog ends the download's context with its cause when it is not re-armed in time. Its state
// is shared with the timer callback, which may still be running when the watchdog goes away.
class Watchdog {
 public:
  Watchdog(const base::Clock& clock, std::function<void(base::Error)> cancel, base::Error cause)
      : clock_(clock), s_(std::make_shared<State>()) {
    s_->cancel = std::move(cancel);
    s_->cause = std::move(cause);
  }
  ~Watchdog() { Stop(); }
  void Arm(Duration d) {
    std::lock_guard g(s_->mu);
    s_->timer.Stop();
    s_->stopped = false;
    const uint64_t gen = ++s_->gen;
    s_->timer = clock_.AfterFunc(d, [s = s_, gen] {
      {
        std::lock_guard g2(s->mu);
        if (gen != s->gen || s->stopped) return;
        s->fired = true;
      }
      s->cancel(s->cause);
    });
  }
  void Stop() {
    std::lock_guard g(s_->mu);
    s_->stopped = true;
    s_->timer.Stop();
  }
  bool Fired() {
    std::lock_guard g(s_->mu);
    return s_->fired;
  }

 private:
  struct State {
    std::mutex mu;
    base::Timer timer;
    uint64_t gen = 0;
    bool stopped = false;
    bool fired = false;
    std::function<void(base::Error)> cancel;
    base::Error cause;
  };
  const base::Clock& clock_;
  std::shared_ptr<State> s_;
};

const base::Error kSilence = base::New("download: no progress within the read time-out");

}  // namespace

base::Result<Header> Download(Request req, base::Writer& w, const DownloadOptions& o) {
  const base::Context parent = req.Ctx;
  auto log = logs::WithContext(parent);
  auto [ctx, cancel] = base::WithCancelCause(parent);
  struct CancelOnExit {
    std::function<void(base::Error)> fn;
    ~CancelOnExit() { fn(base::Canceled); }
  } cancelOnExit{cancel};
  req.Ctx = ctx;
  // The file's own bytes: the announced length is then the file's, which the size limit and the
  // expected size are checked against.
  if (!req.Headers.Has("Accept-Encoding")) req.Headers.Set("Accept-Encoding", "identity");

  auto check = checker::Make(o);
  if (!check) {
    log->Errorf("download failed. error: %v", check.error().Text());
    return std::unexpected(check.error());
  }
  const base::Clock& clock = o.Clock ? *o.Clock : base::RealClock();
  HTTPClientPtr client = o.Client ? o.Client : defaultDownloadClient();
  const std::string url = req.URL.String();

  // Sending: the time-out bounds the wait for the response head.
  Watchdog dog(clock, cancel, kSilence);
  dog.Arm(o.ReadTimeout);
  auto resp = client->Do(std::move(req));
  dog.Stop();
  if (!resp) {
    if (dog.Fired()) {
      log->Error("download request failed. request timeout");
      return std::unexpected(NewError("download request timeout",
                                      base::Sprintf("timeout: %v", base::FormatDuration(o.ReadTimeout))));
    }
    if (auto perr = parent.Err()) {
      log->Errorf("download request failed. error: %s", perr.Text());
      return std::unexpected(handleRawError(perr));
    }
    log->Errorf("download request failed. error: %s", resp.error().Text());
    return std::unexpected(handleRawError(resp.error()));
  }

  if (resp->StatusCode != 200) {
    const std::string snippet = EscapeResponseBody(*resp->Body, 300);
    log->Errorf("download failed. url: %s, status code: %d, header: %v, data: %s", masking::MaskHost(url),
                resp->StatusCode, resp->Headers.String(), snippet);
    return std::unexpected(NewError("download response bad status",
                                    base::Sprintf("status code: %d", resp->StatusCode), resp->StatusCode));
  }

  int64_t expected = resp->ContentLength >= 1 ? resp->ContentLength : o.Size;
  if (o.LimitSize > 0 && o.LimitSize < expected) {
    auto err = base::Errorf("download file size lager than limit. size: %d, content-length: %d, limit: %d",
                            o.Size, expected, o.LimitSize);
    log->Error(err.Text());
    return std::unexpected(err);
  }

  // Reading: the time-out bounds each silence between chunks, not the whole body.
  Watchdog readDog(clock, cancel, kSilence);
  std::string buf(32768, '\0');
  int64_t total = 0;
  base::Error failure;
  for (;;) {
    readDog.Arm(o.ReadTimeout);
    auto n = resp->Body->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      if (readDog.Fired()) {
        readDog.Stop();
        const double secs = std::chrono::duration<double>(o.ReadTimeout).count();
        log->Errorf("download read timeout. timeout: %v", base::FormatDuration(o.ReadTimeout));
        return std::unexpected(NewError("download read timeout", base::Sprintf("timeout:%.1f", secs)));
      }
      if (auto perr = parent.Err()) {
        log->Errorf("download failed. error: %v", perr.Text());
        return std::unexpected(handleRawError(perr));
      }
      failure = handleRawError(n.error());
      break;
    }
    if (*n == 0) continue;
    if (o.LimitSize > 0 && total + static_cast<int64_t>(*n) > o.LimitSize) {
      failure = NewError("download size exceed limit",
                         base::Sprintf("read: %d, limit: %d", total + static_cast<int64_t>(*n), o.LimitSize));
      break;
    }
    if (auto err = w.Write(std::string_view(buf.data(), *n))) {
      failure = handleRawError(err);
      break;
    }
    check->Write(std::string_view(buf.data(), *n));
    total += static_cast<int64_t>(*n);
    if (expected > 0 && total == expected) break;
  }
  readDog.Stop();
  if (failure) {
    log->Errorf("download failed. error: %v", failure.Text());
    return std::unexpected(failure);
  }
  if (auto err = check->Check()) {
    log->Errorf("download checksum fail. error: %s", err.Text());
    return std::unexpected(NewError("download checksum mismatch", err.Text()));
  }
  return std::move(resp->Headers);
}

}  // namespace rer_over::pkg::httpclient
