// The parameters of a call: one JSON value from --args, --file, or the arguments after the action
// (a JSON text, "-" for standard input, "@" and a file), or piped standard input; "{}" when
// nothing is given on a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "papyra-cli/sys/system.h"

namespace papyra_cli::params {

base::Result<std::string> ResolveParams(sys::System& sys, std::string_view args, std::string_view file,
                                        const std::vector<std::string>& positional);
base::Result<std::string> ResolveJSONInput(sys::System& sys, const std::vector<std::string>& positional);
base::Result<std::string> ReadStdin(sys::System& sys);
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace papyra_cli::params
