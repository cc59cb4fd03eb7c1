// The mail connector's read of one 40 MB message (a short text body and a 29 MB attachment,
// base64 in the message) from an IMAP server on 127.0.0.1 speaking TLS: the growth of the
// process's resident high-water mark during the read, over the message's size (the aim: under 3).
// The server is a scripted one of this program; its certificate is made with the openssl program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/fs.h"
#include "bench/rss_scope.h"
#include "quillo/core/connectors/logger.h"
#include "quillo/core/connectors/mail/mail.h"

namespace {

namespace conn = quillo::core::connectors;

using benchrss::rssScope;

std::string bigMessage() {
  std::string b64;
  const size_t lines = (29u << 20) / 57;
  b64.reserve(lines * 78);
  for (size_t i = 0; i < lines; ++i) b64 += std::string(76, static_cast<char>('A' + i % 26)) + "\r\n";
  return "From: Ann <ann@x.test>\r\nTo: a@x.test\r\nSubject: big\r\nDate: Mon, 05 Jan 2026 10:00:00 +0000\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
         "--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nthe figures are attached\r\n"
         "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         b64 + "--B--\r\n";
}

// imapServer answers one read per connection: greeting, LOGIN, ID, SELECT, UID FETCH of the
// message, UID STORE and LOGOUT.
class imapServer {
 public:
  imapServer(const std::string& cert, const std::string& key, std::string message) : message_(std::move(message)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd_, 4);
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~imapServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) session(ssl);
      SSL_free(ssl);
      ::close(c);
    }
  }
  static void write(SSL* ssl, std::string_view s) {
    while (!s.empty()) {
      int n = SSL_write(ssl, s.data(), static_cast<int>(std::min<size_t>(s.size(), 1 << 20)));
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void session(SSL* ssl) {
    write(ssl, "* OK ready\r\n");
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t nl;
      while ((nl = buf.find("\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 2);
      const std::string tag = line.substr(0, line.find(' '));
      const std::string rest = line.substr(tag.size() + 1);
      if (rest.starts_with("ID")) {
        write(ssl, "* ID NIL\r\n" + tag + " OK ID done\r\n");
      } else if (rest.starts_with("SELECT")) {
        write(ssl, "* 1 EXISTS\r\n" + tag + " OK [READ-WRITE] selected\r\n");
      } else if (rest.starts_with("UID FETCH")) {
        write(ssl, "* 1 FETCH (UID 1 FLAGS () ENVELOPE (\"Mon, 05 Jan 2026 10:00:00 +0000\" \"big\" "
                   "((\"Ann\" NIL \"ann\" \"x.test\")) NIL NIL ((NIL NIL \"a\" \"x.test\")) NIL NIL NIL NIL) "
                   "BODY[] {" +
                       std::to_string(message_.size()) + "}\r\n");
        write(ssl, message_);
        write(ssl, ")\r\n" + tag + " OK fetched\r\n");
      } else if (rest.starts_with("LOGOUT")) {
        write(ssl, "* BYE\r\n" + tag + " OK bye\r\n");
        return;
      } else {
        write(ssl, tag + " OK done\r\n");
      }
    }
  }

  std::string message_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void BM_MailReadOf40MB(benchmark::State& state) {
  auto dir = base::fs::MakeTempDir("quillo-mail-bench-");
  if (!dir) {
    state.SkipWithError("temp dir");
    return;
  }
  const std::string cert = *dir + "/cert.pem", key = *dir + "/key.pem";
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                          "' -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("openssl could not make a certificate");
    return;
  }
  // Before the first thread of the benchmark: the client reads its roots when its connector is made.
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  ::setenv("TMPDIR", dir->c_str(), 1);
  int64_t messageBytes = 0;
  {
    std::string message = bigMessage();
    messageBytes = static_cast<int64_t>(message.size());
    imapServer server(cert, key, std::move(message));
    auto logger = conn::NopLogger();
    const nlohmann::json config = {{"accounts",
                                    {{{"account", "a@x.test"},
                                      {"auth_code", "c"},
                                      {"smtp_addr", "127.0.0.1:1"},
                                      {"imap_addr", "127.0.0.1:" + std::to_string(server.Port())}}}}};
    auto c = quillo::core::connectors::mail::NewMailConnector("m1", config, logger);
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    int64_t growth = 0;
    for (auto _ : state) {
      rssScope rss;
      auto r = (*c)->CallTool(base::Context::Background(), "read",
                              {{"account", "a@x.test"}, {"uid", 1}, {"folder", "INBOX"}, {"mark_seen", false}});
      growth = std::max(growth, rss.GrowthBytes());
      if (!r || r->IsError) {
        state.SkipWithError(r ? r->Content.at(0).Text.c_str() : r.error().Text().c_str());
        break;
      }
      benchmark::DoNotOptimize(r);
    }
    state.counters["message_mb"] = static_cast<double>(messageBytes) / (1 << 20);
    state.counters["peak_rss_growth_mb"] = static_cast<double>(growth) / (1 << 20);
    state.counters["peak_over_message"] = static_cast<double>(growth) / static_cast<double>(messageBytes);
  }
  (void)base::fs::RemoveAll(*dir);
}
BENCHMARK(BM_MailReadOf40MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
