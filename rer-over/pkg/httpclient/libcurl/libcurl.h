// libcurl opened on first use. The functions of libcurl that this program calls are defined here,
// under their own names, and forward to the library, which is opened (dlopen) on the first call:
// the HTTP client and the others use curl/curl.h as usual, but no program links libcurl, so that a
// process that never makes a request never maps it and the fifty shared libraries it loads (two
// TLS stacks, Kerberos, LDAP, SSH, ...), whose loading and start-up cost a program start most of
// its time and memory. A libcurl function not defined here fails to link: add it to libcurl.cpp.
#pragma once

#include "base/error.h"

namespace rer_over::pkg::httpclient::libcurl {

// Open opens libcurl once per process; later calls return the first outcome. Without it every
// forwarded function fails as libcurl does when it cannot start (CURLE_FAILED_INIT, a null
// handle, -1 for a date).
base::Error Open();

}  // namespace rer_over::pkg::httpclient::libcurl
