// Error kinds of the network, TLS and I/O layers that the error classification recognises in a
// chain. The outbound HTTP client reports its failures with these so that the client gets the
// matching network entry of the catalog; operating-system failures stay base::Errno values.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quillo::internal::errors {

// ErrNetClosed: "use of closed network connection".
extern const base::Error ErrNetClosed;
// ErrDeadlineExceeded: "i/o timeout", a read or write past its deadline (a time-out NetError).
extern const base::Error ErrDeadlineExceeded;

// DNSError is a failed name lookup.
class DNSError : public base::NetError {
 public:
  DNSError(std::string err, std::string name, std::string server = {}, bool is_timeout = false)
      : Err(std::move(err)), Name(std::move(name)), Server(std::move(server)), IsTimeout(is_timeout) {}
  std::string Err, Name, Server;
  bool IsTimeout = false;

  // Text is "lookup %s on %s: %s", or "lookup %s: %s" without a server.
  std::string Text() const override;
  bool Timeout() const override { return IsTimeout; }
  std::string TypeName() const override { return "errors::DNSError"; }
};

// URLError is the HTTP client's record of a failed request: "%s %q: %s" (operation, URL, cause).
class URLError : public base::NetError {
 public:
  URLError(std::string op, std::string url, base::Error err)
      : Op(std::move(op)), URL(std::move(url)), Err(std::move(err)) {}
  std::string Op, URL;
  base::Error Err;

  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  // Timeout is the cause's, when the cause is a network error.
  bool Timeout() const override;
  std::string TypeName() const override { return "errors::URLError"; }
};

enum class TLSErrorKind {
  CertificateVerification,  // the peer's certificate chain failed verification
  RecordHeader,             // the peer did not speak TLS
  UnknownAuthority,         // signed by an authority that is not trusted
  HostnameMismatch,         // the certificate is not valid for the host
  CertificateInvalid,       // expired, not yet valid, or unusable
};

// TLSError is a failed TLS handshake or certificate check.
class TLSError : public base::ErrorValue {
 public:
  TLSError(TLSErrorKind kind, std::string text, base::Error err = {})
      : Kind(kind), Message(std::move(text)), Err(std::move(err)) {}
  TLSErrorKind Kind;
  std::string Message;
  base::Error Err;

  std::string Text() const override { return Message; }
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "errors::TLSError"; }
};

base::Error NewDNSError(std::string err, std::string name, std::string server = {}, bool is_timeout = false);
base::Error NewURLError(std::string op, std::string url, base::Error err);
base::Error NewTLSError(TLSErrorKind kind, std::string text, base::Error err = {});

}  // namespace quillo::internal::errors
