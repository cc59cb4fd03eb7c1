// The call trace: with a trace file, every tool call (successful or not) appends one JSON line
// with the tool, the arguments, the reply (cut after 8,192 bytes), its code, the time taken and
// the error. Tracing never changes a command's outcome: each failure is one line on standard error.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "papyra-cli/sys/system.h"

namespace papyra_cli::client {

void AppendTrace(const sys::System& sys, const std::string& path, std::string_view tool,
                 std::string_view args, base::Duration elapsed, std::string_view reply,
                 const base::Error& err);

}  // namespace papyra_cli::client
