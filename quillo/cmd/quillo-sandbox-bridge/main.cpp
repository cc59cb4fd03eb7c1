// quillo-sandbox-bridge: the first program of a sandbox with a network namespace of its own. It
// carries the sandbox's loopback connections at the proxy's port to the server's proxy socket and
// runs the command as its child, ending as the command does (adk/sandbox/netproxy).
//   quillo-sandbox-bridge [<port> <socket>]... -- <command> [<argument>...]
#include <string>
#include <vector>

#include "adk/sandbox/netproxy/netproxy.h"

int main(int argc, char** argv) {
  return adk::sandbox::netproxy::RunBridge(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
