// The quillo app server. The desktop client starts it with --stdin and speaks JSON-RPC with it
// over standard input and output.
#include "quillo/cmd/quillo/run.h"
#include "quillo/internal/servercmd/servercmd.h"

int main(int argc, char** argv) {
  return quillo::cmd::quillo::Main(argc, argv, quillo::internal::servercmd::RunStdioWithBusiness);
}
