#include "testsupport/test_ca.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testsupport/https_server.h"
#include "testsupport/temp_dir.h"

namespace testsupport {
namespace {

struct TLSAnswer {
  bool verified = false;
  std::string reply;
};

// tlsGet speaks HTTPS to 127.0.0.1:port by hand, trusting only caFile and checking the certificate
// against the expected name (an IP address or a DNS name).
TLSAnswer tlsGet(int port, const std::string& caFile, const std::string& name, const std::string& request) {
  TLSAnswer out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr), 1);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  SSL* ssl = nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ssl = SSL_new(ctx);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    in_addr probe{};
    if (inet_pton(AF_INET, name.c_str(), &probe) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    }
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK) {
      out.verified = true;
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.reply.append(buf, static_cast<size_t>(n));
    }
  }
  if (ssl) SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return out;
}

TEST(TestCA, IssuesCertificatesAClientTrustsForTheirNamesOnly) {
  TempDir dir;
  auto ca = TestCA::Make(dir.path());
  ASSERT_NE(ca, nullptr);
  auto leaf = ca->Issue("server", {.DNSNames = {"localhost"}, .IPs = {"127.0.0.1"}});
  ASSERT_TRUE(leaf.has_value());
  HTTPSServer srv(*leaf);
  srv.Handle("POST", "/echo/.*", [](const HTTPRequest& r, HTTPResponse& w) {
    w.Status = 201;
    w.Headers.emplace_back("X-Seen", r.Header("x-token"));
    w.Body = r.Method + " " + r.Path + "?" + r.Query + " " + r.Body;
    w.ContentType = "text/plain";
  });
  ASSERT_TRUE(srv.Start());
  const std::string request =
      "POST /echo/a?b=1 HTTP/1.1\r\nHost: x\r\nX-Token: t1\r\nContent-Length: 2\r\nConnection: "
      "close\r\n\r\nhi";
  for (const std::string name : {"127.0.0.1", "localhost"}) {
    auto got = tlsGet(srv.Port(), ca->CertFile(), name, request);
    EXPECT_TRUE(got.verified) << name;
    EXPECT_TRUE(got.reply.starts_with("HTTP/1.1 201")) << got.reply;
    EXPECT_NE(got.reply.find("X-Seen: t1"), std::string::npos) << got.reply;
    EXPECT_TRUE(got.reply.ends_with("POST /echo/a?b=1 hi")) << got.reply;
  }
  EXPECT_FALSE(tlsGet(srv.Port(), ca->CertFile(), "other.example", request).verified) << "a name not issued";
  // Another CA's clients do not trust it.
  TempDir other;
  auto stranger = TestCA::Make(other.path(), "stranger");
  ASSERT_NE(stranger, nullptr);
  EXPECT_FALSE(tlsGet(srv.Port(), stranger->CertFile(), "127.0.0.1", request).verified);
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("X-TOKEN"), "t1");
  EXPECT_EQ(seen[0].Body, "hi");
  srv.Stop();
}

TEST(HTTPSServer, AnswersUnhandledPathsWith404AndRecordsThem) {
  TempDir dir;
  auto ca = TestCA::Make(dir.path());
  ASSERT_NE(ca, nullptr);
  auto leaf = ca->Issue("srv", {.IPs = {"127.0.0.1"}});
  ASSERT_TRUE(leaf.has_value());
  HTTPSServer srv(*leaf);
  ASSERT_TRUE(srv.Start());
  auto got = tlsGet(srv.Port(), ca->CertFile(), "127.0.0.1",
                    "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.reply.starts_with("HTTP/1.1 404")) << got.reply;
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].Path, "/nowhere");
}

}  // namespace
}  // namespace testsupport
