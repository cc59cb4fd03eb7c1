// RepairJSON mends the JSON a model writes when it stops early or writes loosely: trailing commas
// before a closing bracket, an unclosed string, unclosed arrays and objects, a key or colon left
// without its value. What it returns is valid JSON; text it cannot mend is an error.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rer_over::ollmagent::agents {

base::Result<std::string> RepairJSON(std::string_view text);

}  // namespace rer_over::ollmagent::agents
