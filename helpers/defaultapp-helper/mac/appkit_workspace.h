// The macOS workspace of defaultapp-helper: AppKit's shared workspace, bundles and uniform types.
#pragma once

#include <memory>

#include "helpers/defaultapp-helper/workspace.h"

namespace helpers::defaultapp_helper::mac {

std::unique_ptr<Workspace> NewSystemWorkspace();

}  // namespace helpers::defaultapp_helper::mac
