// defaultapp-helper: the desktop side starts it to list the applications that open a file and to
// read or set the default application of filename extensions; it prints one JSON array.
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "helpers/defaultapp-helper/defaultapp.h"
// The platform's workspace; the build links the one layer named here.
#if defined(__APPLE__)
#include "helpers/defaultapp-helper/mac/appkit_workspace.h"
namespace platform = helpers::defaultapp_helper::mac;
#else
#include "helpers/defaultapp-helper/linux/gio_workspace.h"
namespace platform = helpers::defaultapp_helper::linux;
#endif

int main(int argc, char** argv) {
  namespace app = helpers::defaultapp_helper;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Asked for help, it tells both forms of its command line (a wrong one tells its form on
  // standard error and ends with status 1); a file the desktop side names is an absolute path.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    const std::string usage = std::string(app::kFileUsage) + "\n" + std::string(app::kDefaultHandlersUsage) + "\n";
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  auto workspace = platform::NewSystemWorkspace();
  const app::Outcome outcome = app::RunProgram(args, *workspace, base::RealClock());
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  return std::fflush(stdout) == 0 ? outcome.exitCode : 1;
}
