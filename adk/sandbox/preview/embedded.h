// The renderer module's Python source, carried inside the library (the python/ folder).
#pragma once

#include <string_view>

#include "base/embed.h"

namespace adk::sandbox::preview::internal {

const base::embed::Tree& PythonSources();
// RendererSource is the text of the renderer module.
std::string_view RendererSource();

}  // namespace adk::sandbox::preview::internal
