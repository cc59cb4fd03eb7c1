// The "context_compact" agent: it compacts another session's stored history into a summary when
// its token count is over the request's threshold, and streams nothing.
#include "adk/extagent/prompt/compact_texts.h"
#include "adk/quillo-harness/agents/quilloperch/common/user_input.h"
#include "adk/quillo-harness/agents/quilloperch/subagents.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/llm/catalog/catalog.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace {

namespace ec = extagent::common;
namespace logs = rer_over::pkg::logs;

constexpr std::string_view kFallbackCompactModel = "deepseek-v4-flash";
constexpr int64_t kDefaultCompactThreshold = 100000;

struct contextCompactRequest {
  std::string TargetSessionID;
  int64_t Threshold = 0;
  static constexpr std::string_view kRecordName = "contextCompactInput";
  static constexpr std::string_view kRecordPackage = "quilloperch";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("target_session_id", s.TargetSessionID);
    v("threshold", s.Threshold, base::record::OmitEmpty);
  }
};

class contextCompactAgentImpl final : public agents::Agent {
 public:
  contextCompactAgentImpl(base::Context ctx, internal::contextCompactInput in, llm::ChatModelPtr model,
                          llm::Parameters params, ContextCompactRunParams run, std::string modelName)
      : ctx_(std::move(ctx)),
        compactInput_(std::move(in)),
        model_(std::move(model)),
        modelParams_(std::move(params)),
        compactParams_(std::move(run)),
        modelName_(std::move(modelName)) {}

  // Run works under the context of the build; the channel gets nothing.
  base::Error Run(agents::Channel&) override {
    auto log = logs::WithContext(ctx_);
    auto& session = *compactParams_.CompactSession;
    const std::string& target = compactInput_.TargetSessionID;
    auto loaded = session.LoadMessages(ctx_, target);
    if (!loaded) {
      log->Error(base::Sprintf("[context_compact] load target messages failed: %v", loaded.error()));
      return loaded.error();
    }
    const int64_t threshold = compactInput_.Threshold;
    log->Info(base::Sprintf("[context_compact] target_session=%s current_tokens=%d threshold=%d", target,
                            loaded->Tokens, threshold));
    if (loaded->Tokens <= threshold) {
      log->Info(base::Sprintf("[context_compact] skip: tokens %d <= threshold %d", loaded->Tokens, threshold));
      return {};
    }
    auto usage = session.TokenUsageConfig(ctx_);
    if (!usage) return usage.error();
    auto result = CompactIMContext(ctx_, model_, loaded->Messages, modelName_, modelParams_, &*usage);
    if (!result) return base::Errorf("context_compact: compact LLM call failed: %w", result.error());
    if (auto err = session.WriteResult(ctx_, target,
                                       {.Summary = result->Summary,
                                        .OriginalTokens = loaded->Tokens,
                                        .CompactedTokens = result->CompactedTokens}))
      return base::Errorf("context_compact: write result failed: %w", err);
    log->Info(base::Sprintf("[context_compact] done: session=%s orig=%d compacted=%d", target, loaded->Tokens,
                            result->CompactedTokens));
    return {};
  }

 private:
  base::Context ctx_;
  internal::contextCompactInput compactInput_;
  llm::ChatModelPtr model_;
  llm::Parameters modelParams_;
  ContextCompactRunParams compactParams_;
  std::string modelName_;
};

}  // namespace

base::Result<adk::internal::contextcompact::IMContextResult> CompactIMContext(
    const base::Context& ctx, llm::ChatModelPtr model, const std::vector<llm::Message>& messages,
    std::string_view modelName, const llm::Parameters& params, const adk::sandbox::tokenusage::Config* usage) {
  namespace cc = adk::internal::contextcompact;
  return cc::CompactIMContext(
      ctx, std::move(model), messages, modelName, params, usage,
      {cc::WithCompactionPrompt(extagent::prompt::CompactBrief(), extagent::prompt::IMCompactPrompt, {})});
}

namespace internal {

base::Result<contextCompactInput> parseContextCompactInput(std::string_view text) {
  auto got = base::record::Decode<contextCompactRequest>(text);
  if (!got) return std::unexpected(base::Errorf("context_compact: invalid input JSON: %w", got.error()));
  if (got->TargetSessionID.empty()) return std::unexpected(base::New("context_compact: target_session_id is required"));
  return contextCompactInput{.TargetSessionID = got->TargetSessionID,
                             .Threshold = got->Threshold <= 0 ? kDefaultCompactThreshold : got->Threshold};
}

base::Result<AgentPtr> newContextCompactAgent(const base::Context& ctx, std::shared_ptr<ec::ExecutionContextManager> mgr,
                                              const PerchAgentParams&, const std::string& payload,
                                              const std::optional<ContextCompactRunParams>& run,
                                              const PerchAgentDeps& deps) {
  if (!run || !run->CompactSession) return std::unexpected(base::New("context_compact: CompactSession not configured"));
  const ec::UserInput input = common::GetUserInputEvent(ctx, payload);
  auto request = parseContextCompactInput(input.Text);
  if (!request) return std::unexpected(request.error());
  // 3: the compaction model, or the built-in fallback.
  llm::ModelConfig config;
  std::string plan;
  auto model = mgr->Manager().GetModelConfig(ctx, "QuilloPerch", "IMContextCompact");
  if (model && !model->Config.Name().empty()) {
    config = model->Config;
    plan = model->Tier;
  } else {
    logs::WithContext(ctx)->Warn(base::Sprintf("context_compact: GetModelConfig failed (err=%v), fallback to %s",
                                               model ? base::Error() : model.error(), kFallbackCompactModel));
    auto fallback = rer_over::ollmagent::llm::catalog::GetModelConfig(kFallbackCompactModel);
    if (!fallback) return std::unexpected(base::Errorf("context_compact: model not found: %s", kFallbackCompactModel));
    config = *fallback;
  }
  llm::ChatModelPtr chat = subAgentChatModel(deps, std::nullopt, config);
  if (!chat) return std::unexpected(base::New("harness: no chat model for the run"));
  // 5, 6
  llm::Parameters p;
  static_cast<llm::GatewayParameters&>(p) = mgr->Manager().GetGatewayParams(ctx, "general", "", "");
  p.Agent = "context_compact";
  p.Plan = plan;
  p.MaxTokens = 16384;
  p.Thinking = "disabled";
  return AgentPtr(std::make_shared<contextCompactAgentImpl>(ctx, std::move(*request), std::move(chat), std::move(p),
                                                            *run, config.Name()));
}

}  // namespace internal

}  // namespace adk::quillo_harness::agents::quilloperch
