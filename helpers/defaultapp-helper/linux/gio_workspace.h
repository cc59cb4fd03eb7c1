// The Linux workspace of defaultapp-helper: GIO over the XDG desktop entries and the user's
// mimeapps.list. A desktop id ("viewer.desktop") stands for a bundle id, the desktop entry's file for
// the application's path, a MIME type for the content type; icons are drawn with Qt (icons.h).
#pragma once

#include <memory>

#include "helpers/defaultapp-helper/workspace.h"

namespace helpers::defaultapp_helper::linux {

std::unique_ptr<Workspace> NewSystemWorkspace();

}  // namespace helpers::defaultapp_helper::linux
