// EtcdServer starts a real etcd on free loopback ports (client and peer) with a temporary data
// directory, waits until it answers, and stops it and removes the directory when destroyed. The
// server is also killed when the thread that started it ends (so a crashed test leaves no server
// behind): start it from the test's own thread. Test code only.
//
//   auto etcd = testsupport::EtcdServer::Start();
//   if (!etcd) GTEST_SKIP() << testsupport::EtcdServer::SkipReason();
//   etcd->Put("/config/llm", "a = 1");
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// EtcdTLSFiles are PEM files for a server that speaks TLS and requires client certificates: a CA,
// the server's certificate (for IP 127.0.0.1) and key, and a client certificate and key, all
// signed by that CA.
struct EtcdTLSFiles {
  std::string CA, ServerCert, ServerKey, ClientCert, ClientKey;
  // Make writes a fresh set into dir with the openssl program; false (with the failure added to
  // the test) when that fails.
  static bool Make(const std::string& dir, EtcdTLSFiles* out);
};

class EtcdServer {
 public:
  // Available reports whether the etcd and etcdctl programs are installed.
  static bool Available();
  // SkipReason is the message a test skips with when they are not.
  static std::string SkipReason();
  // Start returns a running server, or null when etcd is not installed. A server that is installed
  // but does not come up fails the calling test (ADD_FAILURE) and returns null.
  static std::unique_ptr<EtcdServer> Start();
  // StartTLS is Start for a server that serves https only and requires a client certificate
  // signed by tls.CA. Health is read from a plain-http metrics port; etcdctl uses the client files.
  static std::unique_ptr<EtcdServer> StartTLS(const EtcdTLSFiles& tls);

  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // Endpoint is the client URL ("http://127.0.0.1:PORT", or https with TLS).
  const std::string& Endpoint() const { return endpoint_; }
  // Dir is the temporary directory (data and logs) removed on destruction.
  const std::string& Dir() const { return dir_; }

  // Put and Delete change one key through etcdctl; false (with the failure added to the test)
  // when etcdctl fails.
  bool Put(const std::string& key, const std::string& value) const;
  bool Delete(const std::string& key) const;
  // Etcdctl runs etcdctl against this server with the given arguments and returns its standard
  // output, or "" with ok=false when it fails.
  std::string Etcdctl(const std::vector<std::string>& args, bool* ok = nullptr) const;

 private:
  EtcdServer() = default;
  static std::unique_ptr<EtcdServer> start(const EtcdTLSFiles* tls);
  bool launch();
  bool waitHealthy();
  void stop();

  std::string dir_;
  std::string endpoint_;
  int clientPort_ = 0;
  int peerPort_ = 0;
  int healthPort_ = 0;
  bool tls_ = false;
  EtcdTLSFiles files_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
