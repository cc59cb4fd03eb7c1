#include "testsupport/etcd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "testsupport/server_process.h"
#include "testsupport/test_ca.h"

extern char** environ;

namespace testsupport {
namespace {

constexpr auto kStartBound = std::chrono::seconds(30);

// healthy asks the client port for /health over a plain socket.
bool healthy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
      std::string got;
      char buf[1024];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
      ok = got.find("\"health\":\"true\"") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

std::vector<char*> argv(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

}  // namespace

bool EtcdServer::Available() { return !internal::FindProgram("etcd").empty() && !internal::FindProgram("etcdctl").empty(); }

std::string EtcdServer::SkipReason() {
  return "etcd is not installed (the etcd and etcdctl programs are needed)";
}

std::unique_ptr<EtcdServer> EtcdServer::Start() { return start(nullptr); }

std::unique_ptr<EtcdServer> EtcdServer::StartTLS(const EtcdTLSFiles& tls) { return start(&tls); }

std::unique_ptr<EtcdServer> EtcdServer::start(const EtcdTLSFiles* tls) {
  if (!Available()) return nullptr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<EtcdServer> s(new EtcdServer());
    if (tls) {
      s->tls_ = true;
      s->files_ = *tls;
    }
    auto dir = base::fs::MakeTempDir("etcd-test-");
    if (!dir) {
      ADD_FAILURE() << "etcd test server: temporary directory: " << dir.error().Text();
      return nullptr;
    }
    s->dir_ = *dir;
    if (s->launch() && s->waitHealthy()) return s;
  }
  ADD_FAILURE() << "etcd test server did not come up";
  return nullptr;
}

bool EtcdServer::launch() {
  clientPort_ = internal::FreeLoopbackPort();
  peerPort_ = internal::FreeLoopbackPort();
  if (clientPort_ == 0 || peerPort_ == 0 || clientPort_ == peerPort_) return false;
  healthPort_ = clientPort_;
  if (tls_) {
    healthPort_ = internal::FreeLoopbackPort();
    if (healthPort_ == 0 || healthPort_ == clientPort_ || healthPort_ == peerPort_) return false;
  }
  endpoint_ = (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(clientPort_);
  std::string peer = "http://127.0.0.1:" + std::to_string(peerPort_);
  std::vector<std::string> args = {internal::FindProgram("etcd"),
                                   "--name=test",
                                   "--data-dir=" + dir_ + "/data",
                                   "--listen-client-urls=" + endpoint_,
                                   "--advertise-client-urls=" + endpoint_,
                                   "--listen-peer-urls=" + peer,
                                   "--initial-advertise-peer-urls=" + peer,
                                   "--initial-cluster=test=" + peer,
                                   "--initial-cluster-state=new",
                                   "--logger=zap",
                                   "--log-outputs=" + dir_ + "/etcd.log"};
  if (tls_) {
    args.push_back("--cert-file=" + files_.ServerCert);
    args.push_back("--key-file=" + files_.ServerKey);
    args.push_back("--trusted-ca-file=" + files_.CA);
    args.push_back("--client-cert-auth");
    args.push_back("--listen-metrics-urls=http://127.0.0.1:" + std::to_string(healthPort_));
  }
  pid_ = internal::SpawnServer(args, dir_ + "/etcd.out");
  return pid_ > 0;
}

bool EtcdServer::waitHealthy() {
  const auto until = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < until) {
    if (internal::Reaped(pid_)) {  // exited: most likely a port was taken
      pid_ = -1;
      return false;
    }
    if (healthy(healthPort_)) return true;
    // Polling a child process that has no way to signal readiness; bounded by kStartBound.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void EtcdServer::stop() {
  if (pid_ > 0) {
    internal::StopServer(pid_);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    (void)base::fs::RemoveAll(dir_);
    dir_.clear();
  }
}

EtcdServer::~EtcdServer() { stop(); }

std::string EtcdServer::Etcdctl(const std::vector<std::string>& args, bool* ok) const {
  if (ok) *ok = false;
  std::vector<std::string> full = {internal::FindProgram("etcdctl"), "--endpoints=" + endpoint_};
  if (tls_) {
    full.push_back("--cacert=" + files_.CA);
    full.push_back("--cert=" + files_.ClientCert);
    full.push_back("--key=" + files_.ClientKey);
  }
  full.insert(full.end(), args.begin(), args.end());
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ETCDCTL_", 8) != 0) env.emplace_back(*e);
  env.emplace_back("ETCDCTL_API=3");
  auto av = argv(full);
  auto ev = argv(env);
  pid_t pid;
  int rc = ::posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  if (rc != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  bool good = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (ok) *ok = good;
  return good ? out : std::string();
}

bool EtcdTLSFiles::Make(const std::string& dir, EtcdTLSFiles* out) {
  // The server certificate names the loopback address the tests dial.
  auto ca = TestCA::Make(dir, "etcd-test-ca");
  if (!ca) return false;
  auto server = ca->Issue("server", {.IPs = {"127.0.0.1"}, .Server = true, .Client = true});
  auto client = ca->Issue("client", {.Server = false, .Client = true});
  if (!server || !client) return false;
  *out = {.CA = ca->CertFile(),
          .ServerCert = server->CertFile,
          .ServerKey = server->KeyFile,
          .ClientCert = client->CertFile,
          .ClientKey = client->KeyFile};
  return true;
}

bool EtcdServer::Put(const std::string& key, const std::string& value) const {
  bool ok = false;
  // "--" keeps a value that starts with "-" from being read as a flag.
  Etcdctl({"put", "--", key, value}, &ok);
  if (!ok) ADD_FAILURE() << "etcdctl put " << key << " failed";
  return ok;
}

bool EtcdServer::Delete(const std::string& key) const {
  bool ok = false;
  Etcdctl({"del", "--", key}, &ok);
  if (!ok) ADD_FAILURE() << "etcdctl del " << key << " failed";
  return ok;
}

}  // namespace testsupport
