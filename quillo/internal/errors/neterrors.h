// The network, TLS and I/O error values that the error classification recognises in a chain. They
// are the outbound HTTP client's own (rer-over/pkg/httpclient/core/neterrors.h), so what the client
// returns gets the matching network entry of the catalog; operating-system failures stay
// base::Errno values.
#pragma once

#include "rer-over/pkg/httpclient/core/neterrors.h"

namespace quillo::internal::errors {

using rer_over::pkg::httpclient::core::DNSError;
using rer_over::pkg::httpclient::core::ErrDeadlineExceeded;
using rer_over::pkg::httpclient::core::ErrNetClosed;
using rer_over::pkg::httpclient::core::NewDNSError;
using rer_over::pkg::httpclient::core::NewTLSError;
using rer_over::pkg::httpclient::core::NewURLError;
using rer_over::pkg::httpclient::core::TLSError;
using rer_over::pkg::httpclient::core::TLSErrorKind;
using rer_over::pkg::httpclient::core::URLError;

}  // namespace quillo::internal::errors
