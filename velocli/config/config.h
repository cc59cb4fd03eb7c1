// velocli's server entry in the MCP configuration files of AI agents (Claude's desktop app, Cursor
// and Cline): where each agent keeps its file, the entry itself, and the install, uninstall and
// export-config operations of the command line. The entry is always "velocli" under the top-level
// "mcpServers" object; every other key of a file stays as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "velocli/error/error.h"

namespace velocli::config {

// McpServerEntry is the entry: the running program (its absolute path; "velocli" when it cannot be
// told), no arguments, no environment.
struct McpServerEntry {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

McpServerEntry velocli_entry();

// config_path is the agent's file under the home folder (USERPROFILE, else HOME); the name is
// looked up lower-cased: claude (or claude-desktop), cursor, cline.
error::Result<std::string> config_path(std::string_view agent);

// export_config is {"mcpServers": {"velocli": entry}}, indented by two spaces, entry keys in the
// order command, args, env.
error::Result<std::string> export_config();

// install_config sets the entry in the agent's file (made with its folders when missing) and says
// so on err (null: standard error). A file that is not JSON, or whose top level or mcpServers is
// not an object, is left as it is and refused. The file is replaced whole through a temporary file
// beside it, keeping its mode, so a failed write loses nothing.
error::Result<void> install_config(std::string_view agent, base::Writer* err = nullptr);
// uninstall_config removes the entry; a missing file is reported and is no failure.
error::Result<void> uninstall_config(std::string_view agent, base::Writer* err = nullptr);

}  // namespace velocli::config
