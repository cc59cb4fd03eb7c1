#include "testsupport/dovecot_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "base/fmt.h"
#include "base/fs.h"
#include "testsupport/server_process.h"

namespace testsupport {
namespace {

constexpr auto kDovecotStartBound = std::chrono::seconds(30);

std::string dovecotProgram() { return internal::FindProgram("dovecot", {"/usr/sbin", "/usr/local/sbin"}); }

// chownTree gives path and everything below it to uid:gid.
void chownTree(const std::string& path, uid_t uid, gid_t gid) {
  (void)::lchown(path.c_str(), uid, gid);
  auto entries = base::fs::ReadDir(path);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string child = base::fs::Join({path, e.name});
    if (e.IsDir()) {
      chownTree(child, uid, gid);
    } else {
      (void)::lchown(child.c_str(), uid, gid);
    }
  }
}

// The account's mail processes run as this user: the test's own, or "nobody" for a test run as
// root (dovecot never reads mail as root).
struct mailOwner {
  uid_t uid;
  gid_t gid;
  std::string name, group;
};

mailOwner currentMailOwner() {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    if (const passwd* pw = ::getpwnam("nobody")) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
  }
  std::string name = std::to_string(::geteuid()), group = std::to_string(::getegid());
  if (const passwd* pw = ::getpwuid(::geteuid())) name = pw->pw_name;
  if (const struct group* gr = ::getgrgid(::getegid())) group = gr->gr_name;
  return {uid, gid, name, group};
}

}  // namespace

bool DovecotServer::Available() {
  return !dovecotProgram().empty() && base::fs::Stat("/usr/lib/dovecot/imap").has_value() &&
         base::fs::Stat("/usr/lib/dovecot/submission").has_value();
}

std::string DovecotServer::SkipReason() {
  return "dovecot is not installed (scripts/bootstrap installs dovecot-imapd and dovecot-submissiond)";
}

std::unique_ptr<DovecotServer> DovecotServer::Start(const std::string& dir, const DovecotOptions& opts) {
  if (!Available()) return nullptr;
  std::unique_ptr<DovecotServer> s(new DovecotServer());
  s->dir_ = base::fs::Join({dir, "dovecot"});
  s->root_ = ::geteuid() == 0;
  if (base::Error err = base::fs::MkdirAll(s->dir_, 0700)) {
    ADD_FAILURE() << "dovecot test server: " << err.Text();
    return nullptr;
  }
  if (s->root_) {
    // The mail processes (as nobody) pass through the test's folder to the mail homes in it.
    for (const std::string& d : {dir, s->dir_}) {
      struct stat st {};
      if (::stat(d.c_str(), &st) == 0) (void)::chmod(d.c_str(), (st.st_mode & 07777) | 0711);
    }
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->imapPort_ = internal::FreeLoopbackPort();
    s->submissionPort_ = internal::FreeLoopbackPort();
    if (s->imapPort_ == 0 || s->submissionPort_ == 0 || s->imapPort_ == s->submissionPort_) continue;
    if (!s->writeFiles(opts)) return nullptr;
    if (s->launch() && s->waitListening()) return s;
    s->stop();
  }
  ADD_FAILURE() << "dovecot test server did not come up:\n" << s->Log();
  return nullptr;
}

bool DovecotServer::writeFiles(const DovecotOptions& opts) {
  const mailOwner owner = currentMailOwner();
  user_ = opts.User;
  const std::string mailRoot = base::fs::Join({dir_, "mail"});
  if (base::Error err = base::fs::MkdirAll(base::fs::Join({mailRoot, opts.User, "Maildir"}), 0700)) {
    ADD_FAILURE() << "dovecot test server: " << err.Text();
    return false;
  }
  if (root_) {
    (void)::chmod(mailRoot.c_str(), 0711);
    chownTree(base::fs::Join({mailRoot, opts.User}), owner.uid, owner.gid);
  }
  // Plain passwords: the file is the test's own and lives as long as the test.
  const std::string passwd = base::fs::Join({dir_, "passwd"});
  if (base::Error err = base::fs::WriteFile(passwd, opts.User + ":{PLAIN}" + opts.Password + "::::::\n", 0600)) {
    ADD_FAILURE() << "dovecot test server: " << err.Text();
    return false;
  }
  std::string conf = base::Sprintf(
      "base_dir = %s/run\n"
      "state_dir = %s/state\n"
      "instance_name = quillo-test-%d\n"
      "log_path = %s/dovecot.log\n"
      "protocols = imap submission\n"
      "listen = 127.0.0.1\n"
      "hostname = mail.test\n"
      "ssl = required\n"
      "ssl_cert = <%s\n"
      "ssl_key = <%s\n"
      "auth_mechanisms = plain login\n"
      "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%%u %s\n}\n"
      "userdb {\n  driver = static\n  args = uid=%d gid=%d home=%s/%%u\n}\n"
      "mail_location = maildir:~/Maildir\n"
      "first_valid_uid = 0\n"
      "first_valid_gid = 0\n"
      "default_internal_user = %s\n"
      "default_internal_group = %s\n"
      "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
      "  inet_listener imaps {\n    port = %d\n    ssl = yes\n  }\n}\n"
      "service submission-login {\n  inet_listener submission {\n    port = %d\n  }\n}\n"
      "submission_relay_host = 127.0.0.1\n"
      "submission_relay_port = %d\n"
      "submission_relay_trusted = yes\n",
      dir_, dir_, imapPort_, dir_, opts.Cert.CertFile, opts.Cert.KeyFile, passwd, owner.uid, owner.gid, mailRoot,
      owner.name, owner.group, imapPort_, submissionPort_, opts.RelayPort > 0 ? opts.RelayPort : 9);
  if (root_) {
    // Login processes never run as root; they are shut in the server's run folder.
    conf += "default_login_user = nobody\n";
  } else {
    // One user for everything: an ordinary user cannot change to another or shut a process in.
    conf += "default_login_user = " + owner.name + "\n";
    for (const char* svc : {"imap-login", "submission-login", "anvil"})
      conf += base::Sprintf("service %s {\n  chroot =\n}\n", svc);
  }
  if (base::Error err = base::fs::WriteFile(base::fs::Join({dir_, "dovecot.conf"}), conf, 0600)) {
    ADD_FAILURE() << "dovecot test server: " << err.Text();
    return false;
  }
  return true;
}

bool DovecotServer::launch() {
  // -F keeps the master in the foreground: its pid is the child's, and SIGTERM ends its processes.
  pid_ = internal::SpawnServer({dovecotProgram(), "-F", "-c", base::fs::Join({dir_, "dovecot.conf"})},
                               base::fs::Join({dir_, "dovecot.out"}));
  return pid_ > 0;
}

bool DovecotServer::waitListening() {
  const auto until = std::chrono::steady_clock::now() + kDovecotStartBound;
  while (std::chrono::steady_clock::now() < until) {
    if (internal::Reaped(pid_)) {  // exited: most likely a port was taken
      pid_ = -1;
      return false;
    }
    if (internal::CanConnect(imapPort_) && internal::CanConnect(submissionPort_)) return true;
    // A server that tells nobody it listens; bounded by kDovecotStartBound.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void DovecotServer::stop() {
  if (pid_ > 0) internal::StopServer(pid_);
  pid_ = -1;
}

DovecotServer::~DovecotServer() {
  stop();
  if (!dir_.empty()) (void)base::fs::RemoveAll(dir_);
}

std::string DovecotServer::IMAPAddr() const { return "127.0.0.1:" + std::to_string(imapPort_); }
std::string DovecotServer::SubmissionAddr() const { return "127.0.0.1:" + std::to_string(submissionPort_); }

std::string DovecotServer::Log() const {
  return base::fs::ReadFile(base::fs::Join({dir_, "dovecot.out"})).value_or("") +
         base::fs::ReadFile(base::fs::Join({dir_, "dovecot.log"})).value_or("");
}

std::string DovecotServer::maildir(const std::string& folder) const {
  std::string root = base::fs::Join({dir_, "mail", user_, "Maildir"});
  return folder == "INBOX" ? root : base::fs::Join({root, "." + folder});
}

bool DovecotServer::AddMessage(const std::string& folder, const std::string& raw, const StoredMessage& how) {
  const std::string md = maildir(folder);
  for (const char* sub : {"cur", "new", "tmp"}) {
    if (base::Error err = base::fs::MkdirAll(base::fs::Join({md, sub}), 0700)) {
      ADD_FAILURE() << "dovecot test server: " << err.Text();
      return false;
    }
  }
  std::tm tm{};
  if (!::strptime(how.Day.c_str(), "%Y-%m-%d", &tm)) {
    ADD_FAILURE() << "dovecot test server: day " << how.Day << " is not YYYY-MM-DD";
    return false;
  }
  const time_t when = ::timegm(&tm);
  const std::string name = base::Sprintf("%d.M%dP%d.quillo:2,%s", static_cast<int64_t>(when), ++messages_,
                                         static_cast<int>(::getpid()), how.Seen ? "S" : "");
  const std::string path = base::fs::Join({md, "cur", name});
  if (base::Error err = base::fs::WriteFile(path, raw, 0600)) {
    ADD_FAILURE() << "dovecot test server: " << err.Text();
    return false;
  }
  timespec times[2] = {{when, 0}, {when, 0}};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
  if (root_) {
    const mailOwner owner = currentMailOwner();
    chownTree(base::fs::Join({dir_, "mail", user_}), owner.uid, owner.gid);
  }
  return true;
}

std::string DovecotServer::Flags(const std::string& folder, const std::string& needle) const {
  std::string found = "?";
  int matches = 0;
  const std::string md = maildir(folder);
  for (const char* sub : {"cur", "new"}) {
    auto entries = base::fs::ReadDir(base::fs::Join({md, sub}));
    if (!entries) continue;
    for (const auto& e : *entries) {
      auto text = base::fs::ReadFile(base::fs::Join({md, sub, e.name}));
      if (!text || text->find(needle) == std::string::npos) continue;
      ++matches;
      const size_t info = e.name.find(":2,");
      found = info == std::string::npos ? "" : e.name.substr(info + 3);
    }
  }
  return matches == 1 ? found : "?";
}

}  // namespace testsupport
