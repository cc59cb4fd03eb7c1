// SetupLogging is the harness's one-time log set-up: the environment's logging configuration with
// the base name "quillo-harness", the given directory and level (upper-cased) when given. The
// process's logger is set up once: when it already is, the call changes nothing. Its file's day
// switch task ends with lifetime (the process's).
#pragma once

#include <string_view>

#include "base/context.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch {

void SetupLogging(const base::Context& lifetime, std::string_view dir, std::string_view level);

namespace internal {
// harnessLogConfig is the configuration SetupLogging installs.
rer_over::pkg::logs::Config harnessLogConfig(std::string_view dir, std::string_view level);
}  // namespace internal

}  // namespace adk::quillo_harness::agents::quilloperch
