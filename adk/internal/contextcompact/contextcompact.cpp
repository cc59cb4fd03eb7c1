#include "adk/internal/contextcompact/contextcompact.h"

#include "adk/extagent/prompt/compact_texts.h"
#include "adk/internal/messagehistory/messagehistory.h"
#include "adk/internal/tokenusage/collector.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::internal::contextcompact {

namespace agents = rer_over::ollmagent::agents;
namespace iu = adk::internal::tokenusage;

Option WithCompactionPrompt(std::string brief, compact::PromptRenderer prompt, base::Error emptySummaryErr) {
  return [brief = std::move(brief), prompt = std::move(prompt), emptySummaryErr](imCompactOptions& o) {
    o.brief = brief;
    o.factory = [prompt, emptySummaryErr](compact::AgentFactory f) {
      return compact::NewCompactFuncWithPrompt(std::move(f), prompt, emptySummaryErr);
    };
  };
}

int64_t EstimateContextTokens(std::string_view modelName, const std::vector<llm::Message>& messages) {
  auto tok = llm::NewTokenizer(modelName);
  int64_t n = 0;
  for (const auto& m : messages) n += messagehistory::CountMessageTokens(*tok, m);
  return n;
}

base::Result<IMContextResult> CompactIMContext(const base::Context& ctx, llm::ChatModelPtr model,
                                               const std::vector<llm::Message>& messages, std::string_view modelName,
                                               const llm::Parameters& params,
                                               const adk::sandbox::tokenusage::Config* usage,
                                               const std::vector<Option>& opts) {
  if (!model) return std::unexpected(base::New("IM compact model is required"));
  if (!usage || !usage->InitialContext || usage->InitialContext->Limit <= 0 ||
      usage->InitialContext->CompactionLimit <= 0)
    return std::unexpected(base::New("IM compact usage requires the target session context policy"));
  const auto& initial = *usage->InitialContext;
  const int64_t before = EstimateContextTokens(modelName, messages);
  auto collector = iu::NewCollector(*usage);
  collector->SetContextSnapshot(before, initial.Limit, initial.CompactionLimit);
  llm::ChatModelPtr wrapped = iu::WrapModel(collector, model, adk::sandbox::tokenusage::RequestKindCompact);

  imCompactOptions o{.brief = adk::extagent::prompt::CompactBrief(), .factory = compact::NewIMCompactFunc};
  for (const auto& opt : opts)
    if (opt) opt(o);
  compact::AgentFactory factory = [brief = o.brief, wrapped, params](const std::vector<llm::Message>& ms,
                                                                     std::shared_ptr<agents::Callback> cb) {
    auto a = agents::NewFunctionCallAgent();
    a->WithSystemMessage(brief).WithModel(wrapped).WithParameters(params).WithMessages(ms).WithOffloader(nullptr);
    a->WithCallback(std::move(cb)).WithGenerateTimes(3);
    return std::shared_ptr<agents::Agent>(a);
  };
  auto summary = o.factory(std::move(factory))(ctx, messages);
  if (!summary) {
    base::Error err = summary.error();
    if (base::Is(err, compact::ErrCompactSummaryEmpty)) err = base::Errorf("IM compact produced an empty summary: %w", err);
    collector->ResolveCompaction(before);
    return std::unexpected(base::Join(err, collector->Err()));
  }
  if (base::TrimSpace(*summary).empty()) {
    collector->ResolveCompaction(before);
    return std::unexpected(base::Join(base::New("IM compact produced an empty summary"), collector->Err()));
  }
  const int64_t after = EstimateContextTokens(modelName, compact::SpliceIMCompactedContext(messages, *summary));
  collector->ResolveCompaction(after);
  if (auto err = collector->Err()) return std::unexpected(err);
  return IMContextResult{.Summary = std::move(*summary), .OriginalTokens = before, .CompactedTokens = after};
}

}  // namespace adk::internal::contextcompact
