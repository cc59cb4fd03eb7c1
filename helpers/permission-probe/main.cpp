// permission-probe: the desktop side starts it to report, request or verify the calendar,
// reminders or Notes automation permission; it prints one JSON object with the state.
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "helpers/permission-probe/probe.h"
// The platform's permissions; the build links the one layer named here.
#if defined(__APPLE__)
#include "helpers/permission-probe/mac/system_permissions.h"
namespace platform = helpers::permission_probe::mac;
#else
#include "helpers/permission-probe/linux/file_permissions.h"
namespace platform = helpers::permission_probe::linux;
#endif

int main(int argc, char** argv) {
  namespace probe = helpers::permission_probe;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Asked for help, it tells its command line (a wrong one tells it on standard error with status 64).
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    const std::string usage =
        std::string(probe::kUsage) +
        "\n\npermission ids: apple_calendar, apple_reminders, apple_notes"
        "\n  status   the permission's state\n  request  asks the user for it when undecided"
        "\n  verify   (apple_notes only) starts Notes if needed and checks the state\n";
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  auto system = platform::NewSystemPermissions();
  const probe::Outcome outcome = probe::RunProgram(args, *system, base::RealClock());
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  return std::fflush(stdout) == 0 ? outcome.exitCode : 1;
}
