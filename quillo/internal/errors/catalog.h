// The start-up tables of the error catalog, shared inside the package.
#pragma once

#include <string>
#include <vector>

#include "quillo/internal/errors/errors.h"

namespace quillo::internal::errors {

// catalogEntries lists every entry in catalog order.
const std::vector<ServerErrorDefinition>& catalogEntries();

// noChargeResults lists the entries for which a failed turn is not billed.
const std::vector<std::string>& noChargeResults();

}  // namespace quillo::internal::errors
