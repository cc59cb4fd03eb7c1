// The signature package's error value.
#pragma once

#include "base/error.h"

namespace qvo::internal::signature {

// ErrNotSupportAlgorithm: "not support algorithm".
extern const base::Error ErrNotSupportAlgorithm;

}  // namespace qvo::internal::signature
