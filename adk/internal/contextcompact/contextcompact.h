// CompactIMContext compacts the stored history of an IM channel's session into one summary,
// outside any running agent: a compaction agent without tools writes it, and the compaction
// model's usage is published through a collector against the target session's context policy.
//
//   auto got = contextcompact::CompactIMContext(ctx, model, messages, model->Name(), params, &cfg);
//   // got->Summary, got->OriginalTokens, got->CompactedTokens
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/internal/messagehistory/compact/compact.h"
#include "adk/sandbox/tokenusage/tokenusage.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/parameters.h"

namespace adk::internal::contextcompact {

namespace llm = rer_over::ollmagent::llm;
namespace compact = adk::internal::messagehistory::compact;

struct IMContextResult {
  std::string Summary;
  int64_t OriginalTokens = 0;   // the messages handed in
  int64_t CompactedTokens = 0;  // the history once the summary replaces them
};

struct imCompactOptions {
  std::string brief;  // the compaction agent's system prompt
  std::function<compact::CompactFunc(compact::AgentFactory)> factory;
};
using Option = std::function<void(imCompactOptions&)>;

// WithCompactionPrompt: another system prompt, compaction prompt and empty-summary error.
Option WithCompactionPrompt(std::string brief, compact::PromptRenderer prompt, base::Error emptySummaryErr);

// EstimateContextTokens: the messages' tokens by the model name's tokenizer.
int64_t EstimateContextTokens(std::string_view modelName, const std::vector<llm::Message>& messages);

// CompactIMContext needs a model and a usage configuration whose initial snapshot has a positive
// limit and compaction limit.
base::Result<IMContextResult> CompactIMContext(const base::Context& ctx, llm::ChatModelPtr model,
                                               const std::vector<llm::Message>& messages, std::string_view modelName,
                                               const llm::Parameters& params,
                                               const adk::sandbox::tokenusage::Config* usage,
                                               const std::vector<Option>& opts = {});

}  // namespace adk::internal::contextcompact
