// The test peers that run on node: scripts of ours and packages in tests/node (the MCP SDK, the
// OTLP decoder), installed by scripts/bootstrap's npm ci. Test code only.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// SourcePath is a file of the source tree (rel from its root).
std::string SourcePath(std::string_view rel);
// NodePackagesAvailable reports whether node and the packages of tests/node are installed;
// NodeSkipReason is what a test skips with when they are not.
bool NodePackagesAvailable();
std::string NodeSkipReason();

}  // namespace testsupport
