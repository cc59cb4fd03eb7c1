// The Python texts carried inside the library (the python/ folder of this package).
#pragma once

#include <string_view>

#include "base/embed.h"

namespace adk::sandbox::pyruntime::internal {

const base::embed::Tree& PythonSources();

// EmbeddedFile is the text of one carried file; a name the library lacks is a build fault.
std::string_view EmbeddedFile(std::string_view name);

}  // namespace adk::sandbox::pyruntime::internal
