// RepairJSON mends the syntax of the JSON a model writes loosely: trailing commas before a closing
// bracket, raw control characters inside a string, a backslash that starts no escape. It never
// completes a value the text ends inside (an unterminated string, object or array): what was cut
// off is not known, and a call made from a guess is another call (`rm -rf ~/proj/build` cut to
// `rm -rf ~/proj`). What it returns is valid JSON; text it cannot mend is an error.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rer_over::ollmagent::agents {

base::Result<std::string> RepairJSON(std::string_view text);

}  // namespace rer_over::ollmagent::agents
