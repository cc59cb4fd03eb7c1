// The JSON form of a tool's parameter schema on its own, for the provider protocols that carry the
// schema outside the model layer's tool record.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "rer-over/ollmagent/llm/message.h"

namespace rer_over::ollmagent::llm {

// MarshalFunctionParameters writes {"type","properties","required"}: absent properties and an
// absent required list are null, an empty type is replaced by emptyType.
base::Result<std::string> MarshalFunctionParameters(const FunctionParameters& p,
                                                    std::string_view emptyType = {});

}  // namespace rer_over::ollmagent::llm
