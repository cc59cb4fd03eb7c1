// The quillo app server. The desktop client starts it with --stdin and speaks JSON-RPC with it
// over standard input and output.
#include "quillo/cmd/quillo/run.h"
#include "quillo/internal/servercmd/servercmd.h"

// GnuTLS comes into the process only as a dependency of libcurl's LDAP and RTMP support (libcurl
// itself speaks TLS through OpenSSL), and its loading ran its whole set-up: the system priority
// file, the crypto back-ends, about 1 MiB of memory an idle server then held. The library asks a
// program that wants it set up only on an explicit gnutls_global_init (which those two call before
// they speak) to define this function; the program's link puts it in the dynamic symbol table.
extern "C" int _gnutls_global_init_skip(void) { return 1; }

int main(int argc, char** argv) {
  return quillo::cmd::quillo::Main(argc, argv, quillo::internal::servercmd::RunStdioWithBusiness);
}
