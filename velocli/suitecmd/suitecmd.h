// How the office suite's executable is started: the program to run and its arguments. Every start
// for the bridge or the authorization puts "CLI" and "--cli-auth" first when the executable's path
// contains "velooffice".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velocli::suitecmd {

// ClientID is the id under which the suite knows and authorizes velocli: every bridge and every
// authorization query presents it, so that one authorization serves every command.
inline constexpr std::string_view ClientID = "com.orvane.velocli";

// Program is the path to start: a found path without "/" (a relative name from an empty entry of
// PATH) is made "./" + path, since the spawner looks bare names up on PATH.
std::string Program(std::string_view exe_path);
// Args is "CLI" "--cli-auth" (when the path contains "velooffice") followed by tail.
std::vector<std::string> Args(std::string_view exe_path, std::vector<std::string> tail);
// Environ is the environment of every start of the suite: the process's own with extra set on top,
// less ELECTRON_RUN_AS_NODE, which would make a suite built on that runtime run its first argument
// (a file of the working directory) as a script instead of itself.
std::map<std::string, std::string> Environ(const std::map<std::string, std::string>& extra);
// WorkingDir is the current directory, which the suite inherits.
base::Result<std::string> WorkingDir();

}  // namespace velocli::suitecmd
