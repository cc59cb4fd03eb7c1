// defaultapp-helper: the desktop side starts it to list the applications that open a file and to
// read or set the default application of filename extensions; it prints one JSON array.
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "helpers/defaultapp-helper/defaultapp.h"
#include "helpers/defaultapp-helper/workspace.h"

int main(int argc, char** argv) {
  namespace app = helpers::defaultapp_helper;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto workspace = app::NewSystemWorkspace();
  const app::Outcome outcome = app::RunProgram(args, *workspace, base::RealClock());
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  return std::fflush(stdout) == 0 ? outcome.exitCode : 1;
}
