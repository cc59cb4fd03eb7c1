// Image-generation helpers shared by the image tool and the model clients.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rer_over::ollmagent::imagegen {

// NormalizePlanKey turns the user's plan into the key that selects the plan's image model and
// quota: "pro"/"plan_pro" → "plan_pro", "max"/"plan_max" → "plan_max", blank → "" (surrounding
// white space ignored, case-sensitive); anything else fails with "unsupported image plan: %s".
base::Result<std::string> NormalizePlanKey(std::string_view plan);

}  // namespace rer_over::ollmagent::imagegen
