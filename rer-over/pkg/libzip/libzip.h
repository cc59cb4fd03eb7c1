// The zip library opened on first use. The functions of it that this program calls are defined
// here, under their own names, and forward to the library, which is opened (base::SharedLibrary)
// on the first call: skill archives are read and written with zip.h as usual, but no program
// links the library, so that a start that touches no archive never maps it. A function of the
// library not defined here fails to link: add it to libzip.cpp.
#pragma once

#include "base/error.h"

namespace rer_over::pkg::libzip {

// Open opens the library once per process; later calls return the first outcome. Without it every
// forwarded function answers as on a failure (null, -1, no entries); a reader calls Open first to
// say why.
base::Error Open();

}  // namespace rer_over::pkg::libzip
