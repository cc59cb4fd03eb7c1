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
  auto system = platform::NewSystemPermissions();
  const probe::Outcome outcome = probe::RunProgram(args, *system, base::RealClock());
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  return std::fflush(stdout) == 0 ? outcome.exitCode : 1;
}
