// The SMTP side of the mail tools: the address rule, the connection (implicit TLS on 465, else
// STARTTLS when offered; AUTH by the server's list) and the submission of one message.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/connectors/mail/mcp_tools/net.h"

namespace quillo::core::connectors::mail::mcp_tools {

struct HostPort {
  std::string Host;
  int Port = 0;  // 0: none given
};
// ParseSMTPAddr splits "host:port"; a text without a port is all host.
base::Result<HostPort> ParseSMTPAddr(const std::string& addr);
// ResolveFilePath trims blanks and turns "file:///abs" into "/abs".
std::string ResolveFilePath(const std::string& p);
// SMTPRecipients are the bare addresses of to, cc and bcc (comma-separated, RFC 5322 each).
base::Result<std::vector<std::string>> SMTPRecipients(const std::string& to, const std::string& cc,
                                                      const std::string& bcc);

// SMTPMechanism is what smtpAuth picks from the server's AUTH list.
enum class SMTPMechanism { CRAMMD5, Login, Plain };
SMTPMechanism SMTPAuthMechanism(const std::string& offered);

class SMTPClient {
 public:
  // Cmd sends one line and reads the reply; a code other than want fails with the reply.
  base::Result<std::string> Cmd(const std::string& line, int want);
  // Data sends DATA, the message from write (lines dot-stuffed) and the final dot.
  base::Error Data(
      const std::function<base::Error(const std::function<base::Error(std::string_view)>&)>& write);
  void Close() { conn_->Close(); }
  bool Secure() const { return conn_->Secure(); }

 private:
  friend base::Result<std::unique_ptr<SMTPClient>> DialSMTPContext(const base::Context&, const std::string&,
                                                                   int, const std::string&,
                                                                   const std::string&,
                                                                   std::chrono::nanoseconds, int,
                                                                   const TLSContextPtr&);
  explicit SMTPClient(std::unique_ptr<Conn> c) : conn_(std::move(c)) {}
  base::Result<std::pair<int, std::string>> reply();
  base::Error ehlo();
  base::Error auth(const std::string& host, const std::string& user, const std::string& password);
  std::unique_ptr<Conn> conn_;
  std::vector<std::string> ext_;  // EHLO keywords and their parameters, one line each
};

// DialSMTPContext connects, secures where it can (TLS at once on implicitTLSPort, else STARTTLS
// when offered) and authenticates where offered. Without TLS, AUTH and MAIL are refused
// ("unencrypted connection") unless the host is local.
base::Result<std::unique_ptr<SMTPClient>> DialSMTPContext(const base::Context& ctx, const std::string& host,
                                                          int port, const std::string& user,
                                                          const std::string& password,
                                                          std::chrono::nanoseconds limit,
                                                          int implicitTLSPort = 465,
                                                          const TLSContextPtr& tls = nullptr);

// SendSMTPContext submits one message; once the server has accepted the data, it succeeds.
base::Error SendSMTPContext(
    const base::Context& ctx, const std::string& host, int port, const std::string& user,
    const std::string& password,
    const std::function<base::Error(const std::function<base::Error(std::string_view)>&)>& message,
    const std::vector<std::string>& recipients, std::chrono::nanoseconds limit, int implicitTLSPort = 465,
    const TLSContextPtr& tls = nullptr);

}  // namespace quillo::core::connectors::mail::mcp_tools
