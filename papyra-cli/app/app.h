// The entry of papyra-cli: the global options taken from anywhere on the line, the commands, and
// service-action calls with their token choice, retries, diagnosis, trace and printed result.
#pragma once

#include <string>
#include <vector>

#include "papyra-cli/catalog/catalog.h"
#include "papyra-cli/client/options.h"
#include "papyra-cli/sys/system.h"

namespace papyra_cli::app {

struct Extracted {
  std::vector<std::string> Rest;
  client::Options Opts;
};

// ExtractGlobalOpts removes every global option (with its value) from args, wherever it stands.
Extracted ExtractGlobalOpts(const sys::System& sys, const std::vector<std::string>& args);

// Main runs one command line (without the program's path) over a catalog and returns the exit
// status; without a catalog, the program's own.
int Main(sys::System& sys, catalog::Catalog& services, const std::vector<std::string>& args);
int Main(sys::System& sys, const std::vector<std::string>& args);

}  // namespace papyra_cli::app
