// The service commands built on the doctor and the access grants: doctor, grant-file-access and
// grant-dir-access. Each prints its success envelope itself (nothing when quiet) and returns its
// failure for the program's entry to print.
#pragma once

#include <string>

#include "base/context.h"
#include "velocli/doctor/report.h"
#include "velocli/error/error.h"

namespace velocli::commands {

// run_doctor collects the report; it passes when every check but "auth" is ok and prints the
// report, else fails with Message: failure_copy's texts and the report as the details.
error::Result<void> run_doctor(const base::Context& ctx, bool quiet, const doctor::ReportOptions& opts = {});

// run_grant_file_access and run_grant_dir_access have the suite grant access to path and print
// {"granted":true,"kind":"file"|"directory","path":path}.
error::Result<void> run_grant_file_access(const base::Context& ctx, const std::string& path, bool quiet);
error::Result<void> run_grant_dir_access(const base::Context& ctx, const std::string& path, bool quiet);

}  // namespace velocli::commands
