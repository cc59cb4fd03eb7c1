// Fake mail servers for tests of mail clients: an IMAP server (implicit TLS) over a few folders of
// fixture messages and a scripted SMTP server (implicit TLS or STARTTLS, a chosen AUTH list), both
// real servers on a loopback address with a certificate of a TestCA, recording what they were
// sent. Test code only.
//
//   testsupport::FakeIMAPServer imap(*leaf, "a@x.test", "secret");
//   imap.AddFolder("INBOX", {{.UID = 7, .Subject = "Hi", .FromAddr = "b@x.test", .Raw = "..."}});
//   ASSERT_TRUE(imap.Start());
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/test_ca.h"

namespace testsupport {

// MailLineServer accepts connections on host:0 and runs serve for each on its own thread.
class MailLineServer;

struct FakeMessage {
  uint32_t UID = 0;
  std::string Date = "Mon, 05 Jan 2026 10:00:00 +0800";  // the Date header
  std::string InternalDay = "2026-01-05";                // the internal date, YYYY-MM-DD
  std::string Subject;
  std::string FromName, FromAddr;
  std::vector<std::string> To;
  std::vector<std::string> Flags;
  std::string Raw;  // the whole message (Raw empty: built from the fields with body Body)
  std::string Body;
};

class FakeIMAPServer {
 public:
  FakeIMAPServer(Certificate cert, std::string user, std::string password, std::string host = "127.0.0.1");
  ~FakeIMAPServer();
  void AddFolder(const std::string& name, std::vector<FakeMessage> messages);
  // FailSelect makes SELECT of the folder fail.
  void FailSelect(const std::string& name);
  bool Start();
  std::string Addr() const;
  // Logins counts successful LOGIN commands; Connections every accepted connection.
  int Logins() const { return logins_.load(); }
  int Connections() const;
  // Commands are the commands received (tags dropped, LOGIN's password replaced by "***").
  std::vector<std::string> Commands() const;
  std::vector<std::string> ALPNOffered() const;
  std::vector<std::string> Flags(const std::string& folder, uint32_t uid) const;

 private:
  void serve(class MailSession& s);
  struct Folder {
    std::vector<FakeMessage> messages;
    bool failSelect = false;
  };
  std::string user_, password_;
  std::unique_ptr<MailLineServer> srv_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Folder>> folders_;
  std::vector<std::string> commands_;
  std::atomic<int> logins_{0};
};

struct FakeSMTPOptions {
  bool ImplicitTLS = false;  // TLS from the first byte (port 465 in real use)
  bool OfferSTARTTLS = true;
  std::string Auth = "PLAIN LOGIN";  // the AUTH line's mechanisms; empty: no AUTH offered
  std::string User, Password;
  std::string Host = "127.0.0.1";
};

struct ReceivedMail {
  std::string From;
  std::vector<std::string> Rcpts;
  std::string Data;  // as received, dot-stuffing removed, CR LF kept
};

class FakeSMTPServer {
 public:
  FakeSMTPServer(Certificate cert, FakeSMTPOptions opts);
  ~FakeSMTPServer();
  bool Start();
  int Port() const;
  std::string Addr() const;
  int Connections() const;
  // Dialogue is every line the client sent outside DATA, in order, over all connections.
  std::vector<std::string> Dialogue() const;
  std::vector<ReceivedMail> Mails() const;
  // AuthMechanism is the mechanism of the last successful AUTH, "" when none.
  std::string AuthMechanism() const;

 private:
  void serve(class MailSession& s);
  FakeSMTPOptions opts_;
  std::unique_ptr<MailLineServer> srv_;
  mutable std::mutex mu_;
  std::vector<std::string> dialogue_;
  std::vector<ReceivedMail> mails_;
  std::string mech_;
};

}  // namespace testsupport
