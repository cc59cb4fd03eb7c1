#include "testsupport/mail_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string b64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> unb64(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string imapString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string envAddress(const std::string& name, const std::string& addr) {
  auto at = addr.find('@');
  std::string mbox = addr.substr(0, at), host = at == std::string::npos ? "" : addr.substr(at + 1);
  return "(" + (name.empty() ? std::string("NIL") : imapString(name)) + " NIL " + imapString(mbox) + " " +
         imapString(host) + ")";
}

}  // namespace

// MailSession is one accepted connection.
class MailSession {
 public:
  MailSession(int fd, SSL_CTX* ctx) : fd_(fd), ctx_(ctx) {}
  ~MailSession() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  bool StartTLS() {
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    buf_.clear();
    if (SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      return false;
    }
    return true;
  }
  bool Secure() const { return ssl_ != nullptr; }
  std::optional<std::string> ReadLine() {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> ReadN(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  bool Write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      int n = ssl_ ? SSL_write(ssl_, s.data() + off, static_cast<int>(s.size() - off))
                   : static_cast<int>(::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  int fd() const { return fd_; }

 private:
  bool fill() {
    char chunk[16384];
    int n =
        ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

class MailLineServer {
 public:
  MailLineServer(const Certificate& cert, std::string host, bool implicitTLS,
                 std::function<void(MailSession&)> serve)
      : host_(std::move(host)), implicit_(implicitTLS), serve_(std::move(serve)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.CertFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, cert.KeyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void* arg) {
          auto* self = static_cast<MailLineServer*>(arg);
          std::string offered;
          for (unsigned i = 0; i < inlen;) {
            unsigned len = in[i];
            if (!offered.empty()) offered += ',';
            offered.append(reinterpret_cast<const char*>(in + i + 1), len);
            i += len + 1;
          }
          {
            std::lock_guard lock(self->mu_);
            self->alpn_.push_back(offered);
          }
          (void)out;
          (void)outlen;
          return SSL_TLSEXT_ERR_NOACK;
        },
        this);
  }
  ~MailLineServer() {
    stop_ = true;
    if (accept_.joinable()) accept_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    if (lfd_ >= 0) ::close(lfd_);
    SSL_CTX_free(ctx_);
  }
  bool Start() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 16) != 0) return false;
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
    return true;
  }
  int Port() const { return port_; }
  int Connections() const { return accepted_.load(); }
  std::vector<std::string> ALPN() const {
    std::lock_guard lock(mu_);
    return alpn_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      conns_.emplace_back([this, fd] {
        MailSession s(fd, ctx_);
        if (!implicit_ || s.StartTLS()) serve_(s);
        std::lock_guard lock(mu_);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
      });
    }
  }
  std::string host_;
  bool implicit_;
  std::function<void(MailSession&)> serve_;
  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> open_;
  std::vector<std::string> alpn_;
};

// ---- IMAP ----

namespace {

// imapArgs splits a command's arguments: quoted strings unquoted, literals already inlined as
// {N}\r\n<bytes>, parenthesised groups kept whole.
std::vector<std::string> imapArgs(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    if (s[i] == '"') {
      std::string v;
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
        v += s[i];
      }
      ++i;
      out.push_back(v);
    } else if (s[i] == '{') {
      size_t close = s.find('}', i);
      size_t n = std::stoul(s.substr(i + 1, close - i - 1));
      size_t start = close + 3;
      out.push_back(s.substr(start, n));
      i = start + n;
    } else if (s[i] == '(') {
      int depth = 0;
      size_t start = i;
      for (; i < s.size(); ++i) {
        if (s[i] == '(') ++depth;
        if (s[i] == ')' && --depth == 0) break;
      }
      out.push_back(s.substr(start, ++i - start));
    } else {
      size_t start = i;
      while (i < s.size() && s[i] != ' ') ++i;
      out.push_back(s.substr(start, i - start));
    }
  }
  return out;
}

std::string dayOf(const std::string& imapDate) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  auto d1 = imapDate.find('-'), d2 = imapDate.rfind('-');
  int day = std::stoi(imapDate.substr(0, d1));
  std::string mon = lower(imapDate.substr(d1 + 1, d2 - d1 - 1));
  int m = 0;
  for (int k = 0; k < 12; ++k) {
    if (mon == kMonths[k]) m = k + 1;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s-%02d-%02d", imapDate.substr(d2 + 1).c_str(), m, day);
  return buf;
}

std::string rawOf(const FakeMessage& m) {
  if (!m.Raw.empty()) return m.Raw;
  std::string to;
  for (const auto& t : m.To) to += (to.empty() ? "" : ", ") + t;
  return "From: " + (m.FromName.empty() ? m.FromAddr : m.FromName + " <" + m.FromAddr + ">") +
         "\r\nTo: " + to + "\r\nSubject: " + m.Subject + "\r\nDate: " + m.Date +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + m.Body + "\r\n";
}

bool contains(const std::string& hay, const std::string& needle) {
  return lower(hay).find(lower(needle)) != std::string::npos;
}

bool matches(const FakeMessage& m, const std::vector<std::string>& crit) {
  const std::string raw = rawOf(m);
  const std::string body = raw.substr(std::min(raw.size(), raw.find("\r\n\r\n") + 4));
  for (size_t i = 0; i < crit.size(); ++i) {
    std::string key = lower(crit[i]);
    auto next = [&] { return i + 1 < crit.size() ? crit[++i] : std::string(); };
    if (key == "all") continue;
    if (key == "charset") {
      next();
    } else if (key == "since") {
      if (m.InternalDay < dayOf(next())) return false;
    } else if (key == "before") {
      if (m.InternalDay >= dayOf(next())) return false;
    } else if (key == "unseen") {
      if (std::find(m.Flags.begin(), m.Flags.end(), "\\Seen") != m.Flags.end()) return false;
    } else if (key == "subject") {
      if (!contains(m.Subject, next())) return false;
    } else if (key == "from") {
      if (!contains(m.FromName + " " + m.FromAddr, next())) return false;
    } else if (key == "body") {
      if (!contains(body, next())) return false;
    } else if (key == "text") {
      if (!contains(raw, next())) return false;
    }
  }
  return true;
}

bool inSet(const std::string& set, uint32_t uid) {
  std::stringstream ss(set);
  for (std::string part; std::getline(ss, part, ',');) {
    auto colon = part.find(':');
    auto num = [](const std::string& s) {
      return s == "*" ? UINT32_MAX : static_cast<uint32_t>(std::stoul(s));
    };
    if (colon == std::string::npos) {
      if (num(part) == uid) return true;
    } else {
      uint32_t a = num(part.substr(0, colon)), b = num(part.substr(colon + 1));
      if (uid >= std::min(a, b) && uid <= std::max(a, b)) return true;
    }
  }
  return false;
}

}  // namespace

FakeIMAPServer::FakeIMAPServer(Certificate cert, std::string user, std::string password, std::string host)
    : user_(std::move(user)), password_(std::move(password)) {
  srv_ = std::make_unique<MailLineServer>(cert, std::move(host), true, [this](MailSession& s) { serve(s); });
}
FakeIMAPServer::~FakeIMAPServer() { srv_.reset(); }

void FakeIMAPServer::AddFolder(const std::string& name, std::vector<FakeMessage> messages) {
  std::lock_guard lock(mu_);
  folders_.push_back({name, Folder{std::move(messages)}});
}
void FakeIMAPServer::FailSelect(const std::string& name) {
  std::lock_guard lock(mu_);
  for (auto& [n, f] : folders_) {
    if (n == name) f.failSelect = true;
  }
}
bool FakeIMAPServer::Start() { return srv_->Start(); }
std::string FakeIMAPServer::Addr() const { return "127.0.0.1:" + std::to_string(srv_->Port()); }
int FakeIMAPServer::Connections() const { return srv_->Connections(); }
std::vector<std::string> FakeIMAPServer::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}
std::vector<std::string> FakeIMAPServer::ALPNOffered() const { return srv_->ALPN(); }
std::vector<std::string> FakeIMAPServer::Flags(const std::string& folder, uint32_t uid) const {
  std::lock_guard lock(mu_);
  for (const auto& [n, f] : folders_) {
    if (n != folder) continue;
    for (const auto& m : f.messages) {
      if (m.UID == uid) return m.Flags;
    }
  }
  return {};
}

void FakeIMAPServer::serve(MailSession& s) {
  s.Write("* OK [CAPABILITY IMAP4rev1 ID LITERAL+] fake ready\r\n");
  std::string selected;
  bool authed = false;
  for (;;) {
    auto line = s.ReadLine();
    if (!line) return;
    // Literals: {N} at the end asks for a continuation.
    while (!line->empty() && line->back() == '}') {
      size_t open = line->rfind('{');
      size_t n = std::stoul(line->substr(open + 1));
      s.Write("+ go ahead\r\n");
      auto lit = s.ReadN(n);
      auto rest = s.ReadLine();
      if (!lit || !rest) return;
      *line += "\r\n" + *lit + *rest;
    }
    auto sp = line->find(' ');
    const std::string tag = line->substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line->substr(sp + 1);
    std::string cmd = rest.substr(0, rest.find(' '));
    std::string upper = cmd;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string argText = rest.size() > cmd.size() ? rest.substr(cmd.size() + 1) : "";
    if (upper == "UID") {
      std::string sub = argText.substr(0, argText.find(' '));
      std::transform(sub.begin(), sub.end(), sub.begin(), ::toupper);
      upper = "UID " + sub;
      argText = argText.size() > sub.size() ? argText.substr(sub.size() + 1) : "";
    }
    auto args = imapArgs(argText);
    {
      std::lock_guard lock(mu_);
      commands_.push_back(upper == "LOGIN" && !args.empty() ? "LOGIN " + args[0] + " ***"
                                                            : upper + " " + argText);
    }
    auto ok = [&](const std::string& text) { s.Write(tag + " OK " + text + "\r\n"); };
    if (upper == "LOGIN") {
      if (args.size() == 2 && args[0] == user_ && args[1] == password_) {
        authed = true;
        ++logins_;
        ok("LOGIN completed");
      } else {
        s.Write(tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
      }
    } else if (upper == "LOGOUT") {
      s.Write("* BYE logging out\r\n");
      ok("LOGOUT completed");
      return;
    } else if (!authed) {
      s.Write(tag + " BAD not authenticated\r\n");
    } else if (upper == "ID") {
      s.Write("* ID NIL\r\n");
      ok("ID completed");
    } else if (upper == "LIST") {
      std::lock_guard lock(mu_);
      for (const auto& [n, f] : folders_) s.Write("* LIST (\\HasNoChildren) \"/\" " + imapString(n) + "\r\n");
      ok("LIST completed");
    } else if (upper == "SELECT") {
      std::lock_guard lock(mu_);
      auto it = std::find_if(folders_.begin(), folders_.end(),
                             [&](auto& p) { return !args.empty() && p.first == args[0]; });
      if (it == folders_.end() || it->second.failSelect) {
        s.Write(tag + " NO [NONEXISTENT] Mailbox doesn't exist\r\n");
      } else {
        selected = it->first;
        s.Write("* " + std::to_string(it->second.messages.size()) + " EXISTS\r\n");
        ok("[READ-WRITE] SELECT completed");
      }
    } else if (upper == "UID SEARCH" || upper == "UID FETCH" || upper == "UID STORE") {
      std::lock_guard lock(mu_);
      auto it = std::find_if(folders_.begin(), folders_.end(), [&](auto& p) { return p.first == selected; });
      if (it == folders_.end()) {
        s.Write(tag + " BAD no folder selected\r\n");
        continue;
      }
      auto& msgs = it->second.messages;
      if (upper == "UID SEARCH") {
        std::string found;
        for (const auto& m : msgs) {
          if (matches(m, args)) found += " " + std::to_string(m.UID);
        }
        s.Write("* SEARCH" + found + "\r\n");
        ok("SEARCH completed");
      } else if (upper == "UID FETCH") {
        const bool body = args.size() > 1 && args[1].find("BODY.PEEK[]") != std::string::npos;
        for (size_t k = 0; k < msgs.size(); ++k) {
          const auto& m = msgs[k];
          if (args.empty() || !inSet(args[0], m.UID)) continue;
          std::string flags;
          for (const auto& f : m.Flags) flags += (flags.empty() ? "" : " ") + f;
          std::string to = "NIL";
          if (!m.To.empty()) {
            to = "(";
            for (const auto& t : m.To) to += envAddress("", t);
            to += ")";
          }
          std::string env = "(" + imapString(m.Date) + " " + imapString(m.Subject) + " (" +
                            envAddress(m.FromName, m.FromAddr) + ") NIL NIL " + to + " NIL NIL NIL NIL)";
          std::string out = "* " + std::to_string(k + 1) + " FETCH (UID " + std::to_string(m.UID) +
                            " FLAGS (" + flags + ") ENVELOPE " + env;
          if (body) {
            std::string raw = rawOf(m);
            out += " BODY[] {" + std::to_string(raw.size()) + "}\r\n" + raw;
          }
          s.Write(out + ")\r\n");
        }
        ok("FETCH completed");
      } else {
        for (auto& m : msgs) {
          if (!args.empty() && inSet(args[0], m.UID) && argText.find("\\Seen") != std::string::npos &&
              std::find(m.Flags.begin(), m.Flags.end(), "\\Seen") == m.Flags.end()) {
            m.Flags.push_back("\\Seen");
          }
        }
        ok("STORE completed");
      }
    } else {
      s.Write(tag + " BAD unknown command\r\n");
    }
  }
}

// ---- SMTP ----

FakeSMTPServer::FakeSMTPServer(Certificate cert, FakeSMTPOptions opts) : opts_(std::move(opts)) {
  srv_ = std::make_unique<MailLineServer>(cert, opts_.Host, opts_.ImplicitTLS,
                                          [this](MailSession& s) { serve(s); });
}
FakeSMTPServer::~FakeSMTPServer() { srv_.reset(); }
bool FakeSMTPServer::Start() { return srv_->Start(); }
int FakeSMTPServer::Port() const { return srv_->Port(); }
std::string FakeSMTPServer::Addr() const { return opts_.Host + ":" + std::to_string(srv_->Port()); }
int FakeSMTPServer::Connections() const { return srv_->Connections(); }
std::vector<std::string> FakeSMTPServer::Dialogue() const {
  std::lock_guard lock(mu_);
  return dialogue_;
}
std::vector<ReceivedMail> FakeSMTPServer::Mails() const {
  std::lock_guard lock(mu_);
  return mails_;
}
std::string FakeSMTPServer::AuthMechanism() const {
  std::lock_guard lock(mu_);
  return mech_;
}

void FakeSMTPServer::serve(MailSession& s) {
  s.Write("220 fake ESMTP ready\r\n");
  ReceivedMail mail;
  auto read = [&]() -> std::optional<std::string> {
    auto line = s.ReadLine();
    if (line) {
      std::lock_guard lock(mu_);
      dialogue_.push_back(*line);
    }
    return line;
  };
  auto authed = [&](const std::string& mech, bool ok) {
    if (ok) {
      std::lock_guard lock(mu_);
      mech_ = mech;
    }
    s.Write(ok ? "235 2.7.0 Authentication successful\r\n" : "535 5.7.8 Authentication failed\r\n");
  };
  for (;;) {
    auto line = read();
    if (!line) return;
    std::string verb = line->substr(0, line->find(' '));
    std::transform(verb.begin(), verb.end(), verb.begin(), ::toupper);
    std::string arg = line->size() > verb.size() ? line->substr(verb.size() + 1) : "";
    if (verb == "EHLO" || verb == "HELO") {
      std::string out = "250-fake greets you\r\n";
      if (!s.Secure() && opts_.OfferSTARTTLS && !opts_.ImplicitTLS) out += "250-STARTTLS\r\n";
      if (!opts_.Auth.empty()) out += "250-AUTH " + opts_.Auth + "\r\n";
      out += "250 8BITMIME\r\n";
      s.Write(out);
    } else if (verb == "STARTTLS") {
      s.Write("220 2.0.0 ready to start TLS\r\n");
      if (!s.StartTLS()) return;
    } else if (verb == "AUTH") {
      std::string mech = arg.substr(0, arg.find(' '));
      std::string initial = arg.size() > mech.size() ? arg.substr(mech.size() + 1) : "";
      if (mech == "PLAIN") {
        if (initial.empty()) {
          s.Write("334 \r\n");
          auto l = read();
          if (!l) return;
          initial = *l;
        }
        auto blob = unb64(initial);
        authed("PLAIN",
               blob && *blob == std::string(1, '\0') + opts_.User + std::string(1, '\0') + opts_.Password);
      } else if (mech == "LOGIN") {
        s.Write("334 " + b64("Username:") + "\r\n");
        auto u = read();
        if (!u) return;
        s.Write("334 " + b64("Password:") + "\r\n");
        auto p = read();
        if (!p) return;
        authed("LOGIN", unb64(*u) == opts_.User && unb64(*p) == opts_.Password);
      } else if (mech == "CRAM-MD5") {
        const std::string challenge = "<1896.697170952@fake.test>";
        s.Write("334 " + b64(challenge) + "\r\n");
        auto r = read();
        if (!r) return;
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        HMAC(EVP_md5(), opts_.Password.data(), static_cast<int>(opts_.Password.size()),
             reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &n);
        std::string hex;
        for (unsigned i = 0; i < n; ++i) {
          char b[3];
          std::snprintf(b, sizeof b, "%02x", mac[i]);
          hex += b;
        }
        authed("CRAM-MD5", unb64(*r) == opts_.User + " " + hex);
      } else {
        s.Write("504 5.5.4 mechanism not supported\r\n");
      }
    } else if (verb == "MAIL") {
      mail = {};
      auto lt = arg.find('<'), gt = arg.find('>');
      mail.From = arg.substr(lt + 1, gt - lt - 1);
      s.Write("250 2.1.0 ok\r\n");
    } else if (verb == "RCPT") {
      auto lt = arg.find('<'), gt = arg.find('>');
      mail.Rcpts.push_back(arg.substr(lt + 1, gt - lt - 1));
      s.Write("250 2.1.5 ok\r\n");
    } else if (verb == "DATA") {
      s.Write("354 end with <CRLF>.<CRLF>\r\n");
      for (;;) {
        auto l = s.ReadLine();
        if (!l) return;
        if (*l == ".") break;
        mail.Data += (l->starts_with("..") ? l->substr(1) : *l) + "\r\n";
      }
      {
        std::lock_guard lock(mu_);
        mails_.push_back(mail);
      }
      s.Write("250 2.0.0 queued\r\n");
    } else if (verb == "QUIT") {
      s.Write("221 2.0.0 bye\r\n");
      return;
    } else if (verb == "RSET" || verb == "NOOP") {
      s.Write("250 ok\r\n");
    } else {
      s.Write("502 5.5.2 command not recognized\r\n");
    }
  }
}

}  // namespace testsupport
