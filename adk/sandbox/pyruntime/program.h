// The worker program that runs inside every persistent Python worker, with its compatibility
// module (the helper modules skill scripts import). Both are Python texts carried inside the
// library. The host renders the program for a bootstrap folder, sends it Base64-encoded as the first
// line of the worker's standard input and starts the interpreter with pythonWorkerArgs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace adk::sandbox::pyruntime {

// The placeholders of the program template; each occurs exactly once.
inline constexpr std::string_view CompatSourcePlaceholder = "__QUILLO_APP_SERVER_COMPAT_SOURCE__";
inline constexpr std::string_view BootstrapWorkdirPlaceholder = "__QUILLO_APP_SERVER_BOOTSTRAP_WORKDIR__";

std::string_view pythonWorkerProgramTemplate();
std::string_view pythonCompatibilitySource();

// renderedPythonBootstrap fills the template with the compatibility source and the bootstrap
// folder, both as string literals; "python bootstrap compatibility placeholder mismatch" when a
// placeholder does not occur exactly once.
base::Result<std::string> renderedPythonBootstrap(std::string_view workdir);
base::Result<std::string> renderPythonBootstrap(std::string_view programTemplate, std::string_view compatSource,
                                                std::string_view workdir);

// pythonBootstrapLine is the standard Base64 form (with padding) of a rendered program.
std::string pythonBootstrapLine(std::string_view program);

// pythonWorkerLoader reads the first line of standard input, decodes it as Base64 (a character
// outside the alphabet fails) and UTF-8, and runs the text in the main module.
std::string_view pythonWorkerLoader();

// pythonWorkerArgs are the interpreter's arguments for a worker whose policy module is in purelib:
// pythonControlledPolicyArgs around the loader.
std::vector<std::string> pythonWorkerArgs(std::string_view purelib, std::string_view mode);

}  // namespace adk::sandbox::pyruntime
