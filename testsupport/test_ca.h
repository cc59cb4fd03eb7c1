// TestCA is a throwaway certificate authority for tests that speak TLS: made with the openssl
// program in a folder of the test's own, it issues certificates for chosen DNS names and IP
// addresses, each with its own key. A client trusts the servers a test starts by taking CertFile()
// as its CA bundle (for a program: SSL_CERT_FILE, or the option that names a CA file). Test code only.
//
//   testsupport::TempDir dir;
//   auto ca = testsupport::TestCA::Make(dir.path());
//   auto leaf = ca->Issue("server", {.DNSNames = {"localhost"}, .IPs = {"127.0.0.1"}});
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Certificate is one issued certificate: PEM files of the certificate and of its private key.
struct Certificate {
  std::string CertFile, KeyFile;
};

// Usage says what a certificate is for: a server's side, a client's, or both.
struct CertificateRequest {
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPs;
  bool Server = true;
  bool Client = false;
};

class TestCA {
 public:
  // Make writes a new CA (key and self-signed certificate, named commonName) into dir; null, with
  // the failure added to the test, when openssl fails.
  static std::unique_ptr<TestCA> Make(const std::string& dir,
                                      const std::string& commonName = "quillo-test-ca");

  // CertFile is the CA's certificate (PEM): the bundle a client trusts.
  const std::string& CertFile() const { return cert_; }

  // Issue makes a key and a certificate named name (its common name and the files' stem) for the
  // requested names, signed by this CA and valid for two days; none, with the failure added to the
  // test, when openssl fails.
  std::optional<Certificate> Issue(const std::string& name, const CertificateRequest& req) const;

 private:
  TestCA() = default;
  std::string dir_, cert_, key_;
};

}  // namespace testsupport
