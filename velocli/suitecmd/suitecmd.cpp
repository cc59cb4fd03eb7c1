#include "velocli/suitecmd/suitecmd.h"

#include "base/fs.h"

extern char** environ;

namespace velocli::suitecmd {

std::string Program(std::string_view exe_path) {
  if (exe_path.find('/') == std::string_view::npos) return "./" + std::string(exe_path);
  return std::string(exe_path);
}

std::vector<std::string> Args(std::string_view exe_path, std::vector<std::string> tail) {
  std::vector<std::string> args;
  if (exe_path.find("velooffice") != std::string_view::npos) args = {"CLI", "--cli-auth"};
  args.insert(args.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return args;
}

std::map<std::string, std::string> Environ(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = ::environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [k, v] : extra) env[k] = v;
  env.erase("ELECTRON_RUN_AS_NODE");
  return env;
}

base::Result<std::string> WorkingDir() { return base::fs::Getwd(); }

}  // namespace velocli::suitecmd
