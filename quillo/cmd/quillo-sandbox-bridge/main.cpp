// quillo-sandbox-bridge: the first program of a sandbox with a network namespace of its own. It
// carries the sandbox's loopback connections at the proxy's port to the server's proxy socket and
// runs the command as its child, ending as the command does (adk/sandbox/netproxy).
//   quillo-sandbox-bridge [<port> <socket>]... -- <command> [<argument>...]
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/netproxy/netproxy.h"

namespace {

constexpr std::string_view kUsage =
    "usage: quillo-sandbox-bridge [<port> <socket>]... -- <command> [<argument>...]\n"
    "\n"
    "The first program of a sandbox with a network namespace of its own, which quillo starts: it\n"
    "carries connections to 127.0.0.1:<port> to the proxy socket <socket>, runs the command and ends\n"
    "with its status (127 when the command cannot run or a port cannot be listened on).\n";

void say(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// wellFormed: pairs of a port (1 to 65535) and a socket, then "--" and a command.
bool wellFormed(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i + 1 < args.size() && args[i] != "--"; i += 2) {
    const std::string& port = args[i];
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long n = std::strtol(port.c_str(), nullptr, 10);
    if (n < 1 || n > 65535) return false;
  }
  return i + 1 < args.size() && args[i] == "--";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    say(STDOUT_FILENO, kUsage);
    return 0;
  }
  if (!wellFormed(args)) {
    say(STDERR_FILENO, kUsage);
    return 2;
  }
  return adk::sandbox::netproxy::RunBridge(args);
}
