// DovecotServer starts Debian's dovecot as a private mail server of one test: IMAP with implicit
// TLS and submission with STARTTLS on free loopback ports, a certificate of the test's TestCA, one
// passwd-file user and maildir folders, all under a folder of the test's own; no system service is
// touched. The server runs as the test's user (as root, its login and mail processes run as
// "nobody", which dovecot requires), relays submitted mail to a plain SMTP server the test names
// (a FakeSMTPServer records what arrives), and is stopped by its pid when destroyed. It is also
// killed when the thread that started it ends, so start it from the test's own thread. Test code
// only.
//
//   auto dovecot = testsupport::DovecotServer::Start(dir.path(), {.Cert = *leaf, .User = "a@x.test",
//                                                                  .Password = "code-a"});
//   ASSERT_TRUE(dovecot);  // after: if (!DovecotServer::Available()) GTEST_SKIP() << SkipReason();
//   dovecot->AddMessage("INBOX", raw, {.Day = "2026-01-05"});
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/test_ca.h"

namespace testsupport {

struct DovecotOptions {
  Certificate Cert;  // the server's certificate, for 127.0.0.1
  std::string User, Password;
  // RelayPort names a plain SMTP server on 127.0.0.1 that submitted mail goes on to; 0: none.
  int RelayPort = 0;
};

// StoredMessage says how AddMessage keeps a message.
struct StoredMessage {
  std::string Day = "2026-01-05";  // the internal date, YYYY-MM-DD (midnight UTC)
  bool Seen = false;
};

class DovecotServer {
 public:
  // Available reports whether dovecot is installed (dovecot-imapd and dovecot-submissiond).
  static bool Available();
  static std::string SkipReason();
  // Start returns a running server whose files live in dir/dovecot, or null when dovecot is not
  // installed. One that is installed but does not come up fails the calling test (ADD_FAILURE)
  // with its log, and returns null.
  static std::unique_ptr<DovecotServer> Start(const std::string& dir, const DovecotOptions& opts);

  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  // IMAPAddr is "127.0.0.1:PORT" of IMAP over TLS; SubmissionAddr that of submission (STARTTLS).
  std::string IMAPAddr() const;
  std::string SubmissionAddr() const;
  // AddMessage stores raw (CR LF or LF line ends) in folder ("INBOX", or a folder it makes);
  // false, with the failure added to the test, when it cannot be written.
  bool AddMessage(const std::string& folder, const std::string& raw, const StoredMessage& how = {});
  // Flags are the maildir flag letters ("S" for \Seen, ...) of the one message of folder whose
  // text holds needle, "?" when no message or several hold it.
  std::string Flags(const std::string& folder, const std::string& needle) const;
  // Log is what dovecot logged so far.
  std::string Log() const;

 private:
  DovecotServer() = default;
  bool writeFiles(const DovecotOptions& opts);
  bool launch();
  bool waitListening();
  void stop();
  std::string maildir(const std::string& folder) const;

  std::string dir_;
  std::string user_;
  int imapPort_ = 0;
  int submissionPort_ = 0;
  pid_t pid_ = -1;
  int messages_ = 0;
  bool root_ = false;
};

}  // namespace testsupport
