#include "quillo/core/imcompact/imcompact.h"

#include "adk/extagent/prompt/compact_texts.h"
#include "adk/internal/contextcompact/contextcompact.h"
#include "adk/internal/messagehistory/desktop/compactor.h"
#include "adk/quillo-harness/agents/quilloperch/history.h"
#include "adk/quillo-harness/agents/quilloperch/subagents.h"
#include "base/json_record.h"
#include "quillo/core/agent/model_configer.h"
#include "quillo/core/models/models.h"
#include "quillo/core/runs/history_adapt.h"
#include "quillo/core/store/store.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace quillo::core::imcompact {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;
namespace tu = adk::sandbox::tokenusage;
namespace qp = adk::quillo_harness::agents::quilloperch;
namespace mhd = adk::internal::messagehistory::desktop;
using methods::immemory::CompactHooks;
using methods::immemory::CompactOutcome;
using methods::immemory::CompactRequest;

protocol::ModelRef modelOf(const CompactRequest& req) {
  protocol::ModelRef ref;
  ref.Provider = req.Provider;
  ref.ModelName = req.ModelName;
  ref.Endpoint = req.Endpoint;
  ref.APIKey = req.APIKey;
  ref.Reasoning = req.Reasoning;
  ref.ReasoningContentMode = req.ReasoningContentMode;
  ref.APIFormat = req.APIFormat;
  return ref;
}

// usagePolicy: the context snapshot the session's history ended with when it has the limits,
// else the model's window and its compaction limit.
tu::ContextSnapshot usagePolicy(const std::vector<store::EventRecord>& records, const llm::ChatModel& model,
                                int64_t tokens) {
  if (auto stored = runs::latestTokenUsageContext(records); stored && stored->Limit > 0 && stored->CompactionLimit > 0)
    return *stored;
  const int64_t limit = model.MaxContextTokens();
  return tu::NormalizeContext({.Tokens = tokens, .Limit = limit, .CompactionLimit = tu::CompactionLimit(limit)});
}

base::Result<sessions::RunUIEvent> rawComponent(std::shared_ptr<v3::Event> ev) {
  return sessions::RunUIEventFrom(*ev);
}

}  // namespace

const base::Error ErrModelCatalogNotConfigured = base::New("model catalog is not configured");

ChatModelFunc CatalogChatModels(std::function<std::shared_ptr<models::ModelCatalog>()> catalog,
                                std::string backendBaseURL) {
  return [catalog = std::move(catalog), backendBaseURL = std::move(backendBaseURL)](
             const base::Context& ctx, const protocol::ModelRef& ref) -> base::Result<llm::ChatModelPtr> {
    auto models = catalog ? catalog() : nullptr;
    if (!models) return std::unexpected(ErrModelCatalogNotConfigured);
    auto resolved = models->Resolve(ctx, ref);
    if (!resolved) return std::unexpected(resolved.error());
    if (!resolved->Configer) return std::unexpected(base::New("model has no configuration"));
    return agent::NewLocalModelConfiger(*resolved->Configer, backendBaseURL)->GetChatModel();
  };
}

methods::immemory::CompactFunc NewIMHistoryCompactor(Options opts) {
  auto o = std::make_shared<const Options>(std::move(opts));
  return [o](const base::Context& ctx, const CompactRequest& req, const CompactHooks&,
             std::shared_ptr<store::ConversationStore> st) -> base::Result<CompactOutcome> {
    if (!st) return std::unexpected(base::New("conversation store is unavailable"));
    auto records = st->ReadContinuation(ctx, req.SessionID);
    if (!records) return std::unexpected(records.error());
    auto events = runs::adaptHistoryRecords(req.SessionID, *records);
    if (!events) return std::unexpected(events.error());
    // The same history compiler as a run's, without dependencies, and without a channel: nobody
    // watches a compaction.
    qp::HistoryCompileReducer compiler(*events, qp::CompileDeps{});
    const std::vector<llm::Message> messages = compiler.ReduceWith(ctx, {}, nullptr);

    CompactOutcome out;
    out.OriginalTokens = adk::internal::contextcompact::EstimateContextTokens(req.ModelName, messages);
    if (out.OriginalTokens <= req.Threshold) return out;

    if (!o->ChatModel) return std::unexpected(ErrModelCatalogNotConfigured);
    auto model = o->ChatModel(ctx, modelOf(req));
    if (!model && base::Is(model.error(), ErrModelCatalogNotConfigured)) return std::unexpected(model.error());
    if (!model) return std::unexpected(base::Errorf("resolve compact chat model: %w", model.error()));
    if (!*model) return std::unexpected(base::Errorf("resolve compact chat model: %w", base::New("no chat model")));

    tu::Config usage;
    usage.InitialContext = usagePolicy(*records, **model, out.OriginalTokens);
    auto reports = std::make_shared<std::vector<std::string>>();
    usage.Accept = [reports](const tu::UsageEvent& ev) -> base::Error {
      auto body = ev.MarshalJSON();
      if (!body) return body.error();
      reports->push_back(std::move(*body));
      return {};
    };
    auto result = qp::CompactIMContext(ctx, *model, messages, req.ModelName, llm::Parameters{}, &usage);
    out.TokenUsageReports = *reports;
    if (!result) return std::unexpected(base::Errorf("summarize IM history: %w", result.error()));

    // The compaction is the session's own group: a compaction component and the group's end.
    const std::string groupID = o->NewID ? o->NewID() : std::string();
    const std::string componentID = o->NewID ? o->NewID() : std::string();
    auto startPayload = base::record::Marshal(mhd::CompressingStartPayload{
        .Brief = adk::extagent::prompt::CompactBrief(), .TokenCount = out.OriginalTokens, .TokenBudget = req.Threshold});
    auto endPayload = base::record::Marshal(mhd::CompressingEndPayload{.Executed = true,
                                                                       .Reason = "compacted",
                                                                       .OriginalTokens = out.OriginalTokens,
                                                                       .CompactedTokens = result->CompactedTokens,
                                                                       .Summary = result->Summary});
    if (!startPayload) return std::unexpected(base::Errorf("store IM compaction: %w", startPayload.error()));
    if (!endPayload) return std::unexpected(base::Errorf("store IM compaction: %w", endPayload.error()));
    auto start = std::make_shared<v3::ComponentStart>();
    start->Type = "c_compact";
    start->ID = componentID;
    start->ParentID = groupID;
    start->GroupID = groupID;
    start->Payload = v3::RawJSON{*startPayload};
    auto end = std::make_shared<v3::ComponentEnd>();
    end->Type = "c_compact";
    end->ID = componentID;
    end->ParentID = groupID;
    end->GroupID = groupID;
    end->FullContent = v3::RawJSON{*endPayload};
    auto runEnd = std::make_shared<v3::RunEnd>();
    runEnd->ID = groupID;
    runEnd->GroupID = groupID;
    std::vector<sessions::RunUIEvent> group;
    for (const auto& ev : std::vector<std::shared_ptr<v3::Event>>{start, end}) {
      auto converted = rawComponent(ev);
      if (!converted) return std::unexpected(base::Errorf("store IM compaction: %w", converted.error()));
      group.push_back(std::move(*converted));
    }
    auto terminal = rawComponent(runEnd);
    if (!terminal) return std::unexpected(base::Errorf("store IM compaction: %w", terminal.error()));
    if (!o->Persist) return std::unexpected(base::Errorf("store IM compaction: %w", base::New("no recorder")));
    if (auto err = o->Persist(ctx, req.SessionID, groupID, std::move(group), *terminal))
      return std::unexpected(base::Errorf("store IM compaction: %w", err));

    out.Executed = true;
    out.CompactedTokens = result->CompactedTokens;
    out.GroupID = groupID;
    return out;
  };
}

}  // namespace quillo::core::imcompact
