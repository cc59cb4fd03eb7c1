// The macOS permissions of permission-probe: EventKit, AppKit's running applications and the Apple
// Event Manager's automation check.
#pragma once

#include <memory>

#include "helpers/permission-probe/permissions.h"

namespace helpers::permission_probe::mac {

std::unique_ptr<Permissions> NewSystemPermissions();

}  // namespace helpers::permission_probe::mac
