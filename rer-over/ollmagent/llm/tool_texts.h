// The encoded tool list of a request, kept for the process. Every session of one configuration
// offers the same declarations, run after run: their encoding is made once and shared.
//
//   auto tools = llm::EncodedTools(params.Tools);   // the elements of the "tools" array
//   if (!tools) return std::unexpected(tools.error());
//   body += '[';  body += **tools;  body += ']';
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rer-over/ollmagent/llm/message.h"

namespace rer_over::ollmagent::llm {

// EncodedTools is the tools' encodings (FunctionTool::AppendJSON), a comma between two. Lists of
// the same declarations in the same order get the one text; a list that differs in any member a
// tool's encoding writes, or in the order, gets its own.
base::Result<std::shared_ptr<const std::string>> EncodedTools(const std::vector<FunctionTool>& tools);

}  // namespace rer_over::ollmagent::llm
