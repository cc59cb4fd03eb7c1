// The error values of the network, TLS and I/O layers, as the HTTP client returns them and as the
// error classification (quillo/internal/errors) recognises them in a chain. Operating-system
// failures stay base::Errno values, wrapped by an OpError that says what was being done.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace rer_over::pkg::httpclient::core {

// ErrNetClosed: "use of closed network connection".
extern const base::Error ErrNetClosed;
// ErrDeadlineExceeded: "i/o timeout", a read or write past its deadline (a time-out NetError).
extern const base::Error ErrDeadlineExceeded;

// URLError is a failed client call: Op (the method, capitalised as Go's client prints it), the URL
// and the cause: "%s %q: %s". A NetError whose Timeout is the cause's.
class URLError : public base::NetError {
 public:
  URLError(std::string op, std::string url, base::Error err)
      : Op(std::move(op)), URL(std::move(url)), Err(std::move(err)) {}
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  bool Timeout() const override;
  std::string TypeName() const override { return "httpclient::URLError"; }
  std::string Op, URL;
  base::Error Err;
};

// OpError is a transport failure ("dial tcp 127.0.0.1:1: connect: connection refused").
class OpError : public base::NetError {
 public:
  OpError(std::string op, std::string addr, base::Error err, bool timeout)
      : Op(std::move(op)), Addr(std::move(addr)), Err(std::move(err)), timeout_(timeout) {}
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  bool Timeout() const override { return timeout_; }
  std::string TypeName() const override { return "httpclient::OpError"; }
  std::string Op, Addr;
  base::Error Err;

 private:
  bool timeout_;
};

// AddrError is a refused destination address: "address 127.0.0.1: private IP".
class AddrError : public base::NetError {
 public:
  AddrError(std::string err, std::string addr) : Err(std::move(err)), Addr(std::move(addr)) {}
  std::string Text() const override { return "address " + Addr + ": " + Err; }
  bool Timeout() const override { return false; }
  std::string TypeName() const override { return "httpclient::AddrError"; }
  std::string Err, Addr;
};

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
  std::string TypeName() const override { return "httpclient::DNSError"; }
};

enum class TLSErrorKind {
  CertificateVerification,  // the peer's certificate chain failed verification
  RecordHeader,             // the peer did not speak TLS
  UnknownAuthority,         // signed by an authority that is not trusted
  HostnameMismatch,         // the certificate is not valid for the host
  CertificateInvalid,       // not yet valid, or unusable
  CertificateExpired,       // past its validity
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
  std::string TypeName() const override { return "httpclient::TLSError"; }
};

base::Error NewURLError(std::string op, std::string url, base::Error err);
base::Error NewOpError(std::string op, std::string addr, base::Error err, bool timeout = false);
base::Error NewDNSError(std::string err, std::string name, std::string server = {}, bool is_timeout = false);
base::Error NewTLSError(TLSErrorKind kind, std::string text, base::Error err = {});

}  // namespace rer_over::pkg::httpclient::core
