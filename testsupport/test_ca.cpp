#include "testsupport/test_ca.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {
namespace {

// runScript runs a shell script with arguments, quietly; true when it exits 0.
bool runScript(const std::string& script, std::vector<std::string> args) {
  args.insert(args.begin(), {"/bin/sh", "-c", script, "sh"});
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (nullFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, nullFd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, nullFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, nullFd, STDERR_FILENO);
  }
  pid_t pid;
  int rc = ::posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (nullFd >= 0) ::close(nullFd);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::unique_ptr<TestCA> TestCA::Make(const std::string& dir, const std::string& commonName) {
  // EC keys keep this fast. The CA certificate is marked as one, so that strict verifiers take it.
  const std::string script = R"(set -e
cd "$1"
openssl ecparam -name prime256v1 -genkey -noout -out ca.key
openssl req -x509 -new -key ca.key -subj "/CN=$2" -days 2 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out ca.pem
)";
  if (!runScript(script, {dir, commonName})) {
    ADD_FAILURE() << "making a test CA with openssl failed";
    return nullptr;
  }
  std::unique_ptr<TestCA> ca(new TestCA());
  ca->dir_ = dir;
  ca->cert_ = dir + "/ca.pem";
  ca->key_ = dir + "/ca.key";
  return ca;
}

std::optional<Certificate> TestCA::Issue(const std::string& name, const CertificateRequest& req) const {
  std::string alt;
  for (const auto& d : req.DNSNames) alt += (alt.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : req.IPs) alt += (alt.empty() ? "" : ",") + std::string("IP:") + ip;
  std::string usage;
  if (req.Server) usage = "serverAuth";
  if (req.Client) usage += usage.empty() ? "clientAuth" : ",clientAuth";
  std::string ext;
  if (!alt.empty()) ext += "subjectAltName=" + alt + "\n";
  if (!usage.empty()) ext += "extendedKeyUsage=" + usage + "\n";
  const std::string script = R"(set -e
cd "$1"
printf '%s' "$3" > "$2.ext"
openssl ecparam -name prime256v1 -genkey -noout -out "$2.key"
openssl req -new -key "$2.key" -subj "/CN=$2" -out "$2.csr"
openssl x509 -req -in "$2.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "$2.ext" -out "$2.pem"
)";
  if (!runScript(script, {dir_, name, ext})) {
    ADD_FAILURE() << "issuing the test certificate " << name << " with openssl failed";
    return std::nullopt;
  }
  return Certificate{.CertFile = dir_ + "/" + name + ".pem", .KeyFile = dir_ + "/" + name + ".key"};
}

}  // namespace testsupport
