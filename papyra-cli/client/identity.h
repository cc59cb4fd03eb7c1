// What every request of papyra-cli says about where it comes from: the client id (a random id kept
// per user), the install source, the calling agent or editor, the run and chat ids, the branch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "papyra-cli/sys/system.h"

namespace papyra_cli::client {

// ClientIDPath is the client-id file of the data folder, "" without a home.
std::string ClientIDPath(const sys::System& sys);
// LoadOrCreateClientID reads a valid id (16 lower-case hex digits) from the client-id file, or
// makes a new one and stores it (a failure to store is ignored); without a home it is not stored.
std::string LoadOrCreateClientID(const sys::System& sys);
// GenerateClientID is 8 random bytes in hex, "0000000000000000" when the random source fails.
std::string GenerateClientID(const sys::System& sys);

// ReadInstallSource is the trimmed ".source" file beside the running executable (links
// resolved), "" on any failure.
std::string ReadInstallSource(const sys::System& sys);
// DetectClientSource names the calling agent or editor from the environment and the working
// folder; "unknown" when nothing tells.
std::string DetectClientSource(const sys::System& sys);
// ExtractDotDirHint is the first dot-folder of path that names a tool (not .git, .config, ...),
// without its dot; "" for none.
std::string ExtractDotDirHint(std::string_view path);
// RunID is 16 hex digits of SHA-256("<ppid>|<cwd>").
std::string RunID(int64_t ppid, std::string_view cwd);
// ChatID is 16 hex digits of SHA-256(cwd) inside an agent workspace folder, else "".
std::string ChatID(std::string_view cwd);
// WebdeskBranch is PAPYRA_WEBDESK_BRANCH, else WEBDESK_BRANCH, trimmed.
std::string WebdeskBranch(const sys::System& sys);

}  // namespace papyra_cli::client
