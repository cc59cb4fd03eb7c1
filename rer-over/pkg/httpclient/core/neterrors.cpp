#include "rer-over/pkg/httpclient/core/neterrors.h"

#include <memory>

#include "base/fmt.h"

namespace rer_over::pkg::httpclient::core {

namespace {

// The I/O deadline error is a time-out, so a caller that only asks Timeout() sees it as one.
class deadlineExceededError : public base::NetError {
 public:
  std::string Text() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
  std::string TypeName() const override { return "httpclient::DeadlineExceededError"; }
};

}  // namespace

const base::Error ErrNetClosed = base::New("use of closed network connection");
const base::Error ErrDeadlineExceeded(std::make_shared<const deadlineExceededError>());

std::string URLError::Text() const { return base::Sprintf("%s %q: %s", Op, URL, Err.Text()); }

std::vector<base::Error> URLError::Unwrap() const {
  if (!Err) return {};
  return {Err};
}

bool URLError::Timeout() const {
  auto* n = base::As<base::NetError>(Err);
  return n && n->Timeout();
}

std::string OpError::Text() const {
  std::string s = Op;
  if (!Addr.empty()) s += " " + Addr;
  return s + ": " + Err.Text();
}

std::string DNSError::Text() const {
  if (Server.empty()) return base::Sprintf("lookup %s: %s", Name, Err);
  return base::Sprintf("lookup %s on %s: %s", Name, Server, Err);
}

std::vector<base::Error> TLSError::Unwrap() const {
  if (!Err) return {};
  return {Err};
}

base::Error NewURLError(std::string op, std::string url, base::Error err) {
  return base::Error(std::make_shared<const URLError>(std::move(op), std::move(url), std::move(err)));
}

base::Error NewOpError(std::string op, std::string addr, base::Error err, bool timeout) {
  return base::Error(
      std::make_shared<const OpError>(std::move(op), std::move(addr), std::move(err), timeout));
}

base::Error NewDNSError(std::string err, std::string name, std::string server, bool is_timeout) {
  return base::Error(
      std::make_shared<const DNSError>(std::move(err), std::move(name), std::move(server), is_timeout));
}

base::Error NewTLSError(TLSErrorKind kind, std::string text, base::Error err) {
  return base::Error(std::make_shared<const TLSError>(kind, std::move(text), std::move(err)));
}

}  // namespace rer_over::pkg::httpclient::core
