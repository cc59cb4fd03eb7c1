#include "quillo/core/connectors/mail/mcp_tools/smtp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/core/connectors/mail/mcp_tools/mime.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace quillo::core::connectors::mail::mcp_tools {

namespace {

bool localHost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

const base::Error& errUnencrypted() {
  static const base::Error err = base::New("unencrypted connection");
  return err;
}

std::string hexHMACMD5(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return rer_over::pkg::encrypt::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}


}  // namespace

base::Result<HostPort> ParseSMTPAddr(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return HostPort{.Host = addr, .Port = 0};
  auto port = base::ParseUint(hp->second, 16);
  if (!port) return std::unexpected(base::Errorf("invalid port in SMTP addr %q: %w", addr, port.error()));
  return HostPort{.Host = hp->first, .Port = static_cast<int>(*port)};
}

std::string ResolveFilePath(const std::string& p) {
  std::string s(base::TrimSpace(p));
  if (s.starts_with("file:///")) return s.substr(7);
  return s;
}

base::Result<std::vector<std::string>> SMTPRecipients(const std::string& to, const std::string& cc,
                                                      const std::string& bcc) {
  auto mime = Mime();
  if (!mime) return std::unexpected(mime.error());
  std::vector<std::string> out;
  for (const std::string* list : {&to, &cc, &bcc}) {
    for (const auto& raw : base::Split(*list, ",")) {
      std::string piece(base::TrimSpace(raw));
      if (piece.empty()) continue;
      const std::string addr = (*mime)->MailboxAddress(piece);
      if (addr.empty() || addr.find('@') == std::string::npos ||
          addr.find_first_of(" \r\n<>") != std::string::npos) {
        return std::unexpected(
            base::Errorf("invalid recipient %q: %w", piece, base::New("mail: no valid address")));
      }
      out.push_back(addr);
    }
  }
  if (out.empty()) return std::unexpected(base::New("at least one recipient is required"));
  return out;
}

SMTPMechanism SMTPAuthMechanism(const std::string& offered) {
  if (base::Contains(offered, "CRAM-MD5")) return SMTPMechanism::CRAMMD5;
  if (base::Contains(offered, "LOGIN") && !base::Contains(offered, "PLAIN")) return SMTPMechanism::Login;
  return SMTPMechanism::Plain;
}

base::Result<std::pair<int, std::string>> SMTPClient::reply() {
  int code = 0;
  std::string text;
  for (;;) {
    auto line = conn_->ReadLine(1 << 20);
    if (!line) return std::unexpected(line.error());
    if (line->size() < 3) return std::unexpected(base::Errorf("short response: %s", *line));
    auto c = base::ParseInt(line->substr(0, 3));
    if (!c) return std::unexpected(base::Errorf("invalid response code: %s", *line));
    if (code != 0 && *c != code) return std::unexpected(base::Errorf("mismatched response code: %s", *line));
    code = static_cast<int>(*c);
    if (!text.empty()) text += "\n";
    if (line->size() > 4) text += line->substr(4);
    if (line->size() == 3 || (*line)[3] == ' ') return std::pair{code, text};
    if ((*line)[3] != '-') return std::unexpected(base::Errorf("invalid response: %s", *line));
  }
}

base::Result<std::string> SMTPClient::Cmd(const std::string& line, int want) {
  if (base::Error err = conn_->Write(line + "\r\n")) return std::unexpected(err);
  auto r = reply();
  if (!r) return std::unexpected(r.error());
  if (r->first != want) return std::unexpected(base::Errorf("%d %s", r->first, r->second));
  return r->second;
}

base::Error SMTPClient::ehlo() {
  auto r = Cmd("EHLO localhost", 250);
  if (!r) return r.error();
  ext_ = base::Split(*r, "\n");
  if (!ext_.empty()) ext_.erase(ext_.begin());  // the server's greeting line
  return {};
}

namespace {
std::optional<std::string> extension(const std::vector<std::string>& ext, std::string_view name) {
  for (const auto& e : ext) {
    auto words = base::SplitN(e, " ", 2);
    if (!words.empty() && base::EqualFold(words[0], name)) return words.size() > 1 ? words[1] : std::string();
  }
  return std::nullopt;
}
}  // namespace

base::Error SMTPClient::auth(const std::string& host, const std::string& user, const std::string& password) {
  using rer_over::pkg::encrypt::StdDecode;
  using rer_over::pkg::encrypt::StdEncode;
  auto offered = extension(ext_, "AUTH");
  if (!offered) return {};
  // The credential never goes out in clear to a server that is not this machine.
  if (!conn_->Secure() && !localHost(host)) return errUnencrypted();
  switch (SMTPAuthMechanism(*offered)) {
    case SMTPMechanism::CRAMMD5: {
      auto challenge = Cmd("AUTH CRAM-MD5", 334);
      if (!challenge) return challenge.error();
      auto decoded = StdDecode(*challenge);
      if (!decoded) return decoded.error();
      auto done = Cmd(StdEncode(user + " " + hexHMACMD5(password, *decoded)), 235);
      return done ? base::Error{} : done.error();
    }
    case SMTPMechanism::Login: {
      if (!conn_->Secure()) {
        bool listed = false;
        for (const auto& m : base::Fields(*offered)) listed = listed || m == "LOGIN";
        if (!listed)
          return base::New("SMTP LOGIN authentication requires TLS or an advertised LOGIN mechanism");
      }
      auto step = Cmd("AUTH LOGIN", 334);
      for (int round = 0; step && round < 4; ++round) {
        auto challenge = StdDecode(*step);
        if (!challenge) return challenge.error();
        std::string q(base::TrimSpace(*challenge));
        std::string answer;
        if (base::EqualFold(q, "Username:")) {
          answer = user;
        } else if (base::EqualFold(q, "Password:")) {
          answer = password;
        } else {
          return base::Errorf("unexpected SMTP LOGIN challenge: %s", q);
        }
        if (base::Error err = conn_->Write(StdEncode(answer) + "\r\n")) return err;
        auto r = reply();
        if (!r) return r.error();
        if (r->first == 235) return {};
        if (r->first != 334) return base::Errorf("%d %s", r->first, r->second);
        step = r->second;
      }
      return step ? base::New("SMTP LOGIN: too many challenges") : step.error();
    }
    case SMTPMechanism::Plain: {
      std::string blob = std::string(1, '\0') + user + std::string(1, '\0') + password;
      auto done = Cmd("AUTH PLAIN " + StdEncode(blob), 235);
      return done ? base::Error{} : done.error();
    }
  }
  return {};
}

base::Error SMTPClient::Data(
    const std::function<base::Error(const std::function<base::Error(std::string_view)>&)>& write) {
  if (auto r = Cmd("DATA", 354); !r) return r.error();
  // Lines are dot-stuffed as they pass; the message's own line ends are CR LF.
  bool lineStart = true;
  std::string out;
  auto sink = [&](std::string_view chunk) -> base::Error {
    out.clear();
    for (char c : chunk) {
      if (lineStart && c == '.') out += '.';
      out += c;
      lineStart = c == '\n';
    }
    return conn_->Write(out);
  };
  if (base::Error err = write(sink)) return err;
  if (base::Error err = conn_->Write(lineStart ? ".\r\n" : "\r\n.\r\n")) return err;
  auto r = reply();
  if (!r) return r.error();
  if (r->first != 250) return base::Errorf("%d %s", r->first, r->second);
  return {};
}

base::Result<std::unique_ptr<SMTPClient>> DialSMTPContext(const base::Context& ctx, const std::string& host,
                                                          int port, const std::string& user,
                                                          const std::string& password,
                                                          std::chrono::nanoseconds limit,
                                                          int implicitTLSPort, const TLSContextPtr& tls) {
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  auto conn = Conn::Dial(ctx, host, port, limit);
  if (!conn) return std::unexpected(conn.error());
  if (limit > std::chrono::nanoseconds::zero())
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + limit);
  std::unique_ptr<SMTPClient> c(new SMTPClient(std::move(*conn)));
  auto fail = [&](base::Error err) {
    base::Error out = c->conn_->Failure(err);
    c->Close();
    return std::unexpected(out);
  };
  if (port == implicitTLSPort) {
    if (base::Error err = c->conn_->StartTLS({.ServerName = host, .Context = tls})) return fail(err);
  }
  auto greet = c->reply();
  if (!greet) return fail(greet.error());
  if (greet->first != 220) return fail(base::Errorf("%d %s", greet->first, greet->second));
  if (base::Error err = c->ehlo()) return fail(err);
  if (port != implicitTLSPort && extension(c->ext_, "STARTTLS")) {
    if (auto r = c->Cmd("STARTTLS", 220); !r) return fail(r.error());
    if (base::Error err = c->conn_->StartTLS({.ServerName = host, .Context = tls})) return fail(err);
    if (base::Error err = c->ehlo()) return fail(err);
  }
  if (!user.empty()) {
    if (base::Error err = c->auth(host, user, password)) return fail(err);
  }
  return c;
}

base::Error SendSMTPContext(
    const base::Context& ctx, const std::string& host, int port, const std::string& user,
    const std::string& password,
    const std::function<base::Error(const std::function<base::Error(std::string_view)>&)>& message,
    const std::vector<std::string>& recipients, std::chrono::nanoseconds limit, int implicitTLSPort,
    const TLSContextPtr& tls) {
  auto c = DialSMTPContext(ctx, host, port, user, password, limit, implicitTLSPort, tls);
  if (!c) return c.error();
  auto step = [&]() -> base::Error {
    if (!(*c)->Secure() && !localHost(host)) return errUnencrypted();
    if (auto r = (*c)->Cmd("MAIL FROM:<" + user + ">", 250); !r) return r.error();
    for (const auto& rcpt : recipients) {
      if (auto r = (*c)->Cmd("RCPT TO:<" + rcpt + ">", 250); !r) {
        // 251 (forwarded) is an acceptance too.
        if (!r.error().Text().starts_with("251 ")) return r.error();
      }
    }
    return (*c)->Data(message);
  };
  base::Error err = step();
  (*c)->Close();
  if (err) {
    if (base::Error ctxErr = ctx.Err()) return ctxErr;
    return err;
  }
  // The server took the message: a context that ended afterwards does not undo it.
  return {};
}

}  // namespace quillo::core::connectors::mail::mcp_tools
