#include "adk/quillo-harness/agents/quilloperch/messages/messages.h"

#include "adk/quillo-harness/agents/quilloperch/prompt/prompt.h"

#include "adk/extagent/desktopcommon/desktopcommon.h"
#include "adk/extagent/extensionmanager/compaction.h"
#include "adk/extagent/prompt/compact_texts.h"
#include "adk/extagent/prompt/structured_input.h"
#include "adk/extagent/systeminject/systeminject.h"
#include "adk/internal/messagehistory/compact/compact.h"
#include "adk/internal/toolcall/toolcall.h"
#include "base/fmt.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch::messages {

namespace {

namespace logs = rer_over::pkg::logs;
namespace v3 = rer_over::ollmagent::agui::v3;
namespace em = adk::extagent::extensionmanager;
namespace prompt = adk::extagent::prompt;
namespace si = adk::extagent::systeminject;

bool isImage(const llm::ContentPtr& p) {
  return llm::ContentAs<llm::ImageContent>(p) ||
         llm::ContentAs<llm::ImageRefContent>(p) ||
         llm::ContentAs<llm::ImageDetailContent>(p);
}

// toolImages is the multimodal content of a tool message, or null.
std::shared_ptr<const llm::MultimodalContent> toolImages(const llm::Message& m) {
  if (m.Role != llm::Role::Tool) return nullptr;
  return llm::ContentAs<llm::MultimodalContent>(m.Content);
}

int64_t countImages(const llm::Message& m) {
  auto mm = toolImages(m);
  if (!mm) return 0;
  int64_t n = 0;
  for (const auto& p : mm->Parts) n += isImage(p) ? 1 : 0;
  return n;
}

// clearImages: the parts in order, the first image replaced by the cleared text, the others gone.
llm::ContentPtr clearImages(const llm::MultimodalContent& mm) {
  std::vector<llm::ContentPtr> parts;
  bool placed = false;
  for (const auto& p : mm.Parts) {
    if (!isImage(p)) {
      parts.push_back(p);
    } else if (!placed) {
      parts.push_back(llm::MakeContent<llm::TextContent>(std::string(ClearedImageText)));
      placed = true;
    }
  }
  return llm::MakeContent<llm::MultimodalContent>(std::move(parts));
}

}  // namespace

// ---- the compactor

std::shared_ptr<ContextCompactor> NewContextCompactor(em::IdentifierPtr identifier, std::shared_ptr<ec::SharedState> state,
                                                      int64_t tokenBudget, std::string_view modelName,
                                                      mhd::Compactor compactor) {
  auto base = std::make_shared<mhd::ContextCompactor>(std::move(identifier), std::move(state), tokenBudget,
                                                      llm::NewTokenizer(modelName), std::move(compactor));
  auto out = std::shared_ptr<ContextCompactor>(new ContextCompactor(base));
  ContextCompactor* self = out.get();
  base->WithCompactSnapshot({
      .Prepare = [self](const base::Context& ctx, std::string_view, std::string_view planPath,
                        const mhd::InjectionList& injects) { return self->prepare(ctx, planPath, injects); },
      .EndPayload = [self](const mhd::CompressingEndPayload& p, std::string_view mode, std::string_view planPath,
                           const std::vector<llm::Message>& compacted) {
        return self->endPayload(p, mode, planPath, compacted);
      },
      .StartPayload = [](const mhd::CompressingStartPayload& p) -> v3::Value {
        em::CompressingStartPayload shared{
            .Source = p.Source, .Brief = p.Brief, .TokenCount = p.TokenCount, .TokenBudget = p.TokenBudget};
        return v3::RawJSON{em::MarshalCompressingStart(shared).value_or("null")};
      },
      .InjectionContexts = si::CompactInjectionContexts,
      .InjectionSnapshot = si::CompactInjectionSnapshot,
  });
  return out;
}

mhd::InjectionList ContextCompactor::prepare(const base::Context& ctx, std::string_view planPath,
                                             const mhd::InjectionList& injects) {
  todos_.clear();
  if (!todosProvider_) return injects;
  todos_ = todosProvider_().Todos;
  if (todos_.empty()) return injects;
  std::vector<ec::TodoItemPayload> items;
  for (const auto& t : todos_) items.push_back({.ID = {}, .Content = t.Content, .Status = t.Status});
  auto msg = si::NewCurrentTodosSystemInjectMessage(prompt::CurrentTodosContext(items, planPath));
  if (!msg) {
    logs::WithContext(ctx)->WithError(msg.error())->Warn("[context_compactor] build current todos injection failed");
    return injects;
  }
  mhd::InjectionList out = injects;
  out.push_back(std::move(*msg));
  return out;
}

v3::Value ContextCompactor::endPayload(const mhd::CompressingEndPayload& base, std::string_view mode,
                                       std::string_view planPath, const std::vector<llm::Message>& compacted) const {
  em::CompressingEndPayload p;
  p.Executed = base.Executed;
  p.Reason = base.Reason;
  p.KeepRecent = base.KeepRecent;
  p.FirstKeptHashID = base.FirstKeptHashID;
  p.Err = base.Err;
  p.OriginalTokens = base.OriginalTokens;
  p.CompactedTokens = base.CompactedTokens;
  p.Summary = base.Summary;
  p.Source = base.Source;
  p.EnvironmentContext = base.EnvironmentContext;
  p.SystemInjectMessages = base.SystemInjectMessages;
  if (base.Executed && !compacted.empty() && !isGroupChat_) {
    p.CurrentMode = std::string(mode);
    p.PlanPath = std::string(planPath);
    if (auto found = adk::internal::messagehistory::compact::SummaryMessageText(compacted)) {
      std::string standard = base.Summary;
      if (!std::string_view(standard).starts_with(prompt::kSummaryUserMessagePrefix))
        standard = prompt::SummaryUserMessage(standard);
      if (*found != standard) p.SummaryMessage = *found;
    }
    p.SessionTodos = todos_;
  }
  return v3::RawJSON{em::MarshalCompressingEnd(p).value_or("null")};
}

ContextCompactor& ContextCompactor::WithGroupChat(mhd::HistoryWriter writer) {
  isGroupChat_ = true;
  base_->WithGroupChat(std::move(writer));
  return *this;
}
ContextCompactor& ContextCompactor::WithCompactWorkflow(std::string workspace, mhd::PlanPathProvider provider,
                                                        std::shared_ptr<ec::FileExecutor> reader) {
  base_->WithCompactWorkflow(std::move(workspace), std::move(provider), std::move(reader));
  return *this;
}
ContextCompactor& ContextCompactor::WithCompactTodos(TodosProvider provider) {
  todosProvider_ = std::move(provider);
  return *this;
}
ContextCompactor& ContextCompactor::WithTokenUsage(adk::internal::tokenusage::CollectorPtr usage) {
  base_->WithTokenUsage(std::move(usage));
  return *this;
}
ContextCompactor& ContextCompactor::WithContextLimit(int64_t limit) {
  base_->WithContextLimit(limit);
  return *this;
}
ContextCompactor& ContextCompactor::WithManualCompact(bool manual) {
  base_->WithManualCompact(manual);
  return *this;
}
ContextCompactor& ContextCompactor::WithCompactSnapshot(mhd::CompactSnapshot snapshot) {
  base_->WithCompactSnapshot(std::move(snapshot));
  return *this;
}
ContextCompactor& ContextCompactor::WithTokenizer(llm::TokenizerPtr tokenizer) {
  base_->WithTokenizer(std::move(tokenizer));
  return *this;
}

std::vector<llm::Message> ContextCompactor::Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                                   rer_over::ollmagent::agents::Channel* ch) {
  return base_->Reduce(ctx, std::move(messages), ch);
}
mhd::ContextCompactor::Outcome ContextCompactor::CompactMessages(const base::Context& ctx,
                                                                 const std::vector<llm::Message>& messages,
                                                                 rer_over::ollmagent::agents::Channel* ch) {
  return base_->CompactMessages(ctx, messages, ch);
}
mhd::ContextCompactor::Outcome ContextCompactor::GroupChatCompactMessages(const base::Context& ctx,
                                                                          const std::vector<llm::Message>& messages,
                                                                          rer_over::ollmagent::agents::Channel* ch) {
  return base_->GroupChatCompactMessages(ctx, messages, ch);
}

// ---- dynamic inputs

base::Result<std::vector<llm::Message>> DynamicInputAppender::AppendDynamicInputs(const base::Context& ctx,
                                                                                  std::vector<llm::Message> history,
                                                                                  const std::vector<std::string>& inputs) {
  std::vector<llm::Message> out = std::move(history);
  for (const auto& raw : inputs) {
    ec::UserInput in;
    if (auto err = in.DecodeJSON(raw)) return std::unexpected(base::Errorf("decode dynamic input: %w", err));
    auto docs = adk::extagent::desktopcommon::ResolveCloudDocMetas(ctx, cred_, in.RefsFileID);
    out.push_back(llm::UserMessage(adk::quillo_harness::agents::quilloperch::prompt::FormatUserInputFrom(docs, true, isIM_, deliverFilesAsCloudDoc_, in.ZuvaDuruRefs, in)));
  }
  return out;
}

// ---- reducers

std::vector<llm::Message> EmptyIDReducer::Reduce(const base::Context&, std::vector<llm::Message> messages,
                                                 rer_over::ollmagent::agents::Channel*) {
  auto owned = std::make_shared<std::vector<llm::Message>>(std::move(messages));
  auto filtered = adk::internal::toolcall::FilterEmptyIDs(owned);
  if (filtered != owned) return *filtered;
  filtered.reset();
  return std::move(*owned);  // a clean list comes back as it is, and only this holds it
}

std::vector<llm::Message> MultimodalImageLimitReducer::Reduce(const base::Context&,
                                                              std::vector<llm::Message> messages,
                                                              rer_over::ollmagent::agents::Channel*) {
  std::vector<llm::Message> out = std::move(messages);
  int64_t total = 0;
  for (const auto& m : out) total += countImages(m);
  if (total > MaxHistoryImages) {
    int64_t kept = 0;
    for (size_t i = out.size(); i-- > 0;) {
      const int64_t n = countImages(out[i]);
      if (n == 0) continue;
      if (kept + n <= KeptHistoryImages) {
        kept += n;
        continue;
      }
      out[i].Content = clearImages(*toolImages(out[i]));
    }
  }
  if (state_) {
    int64_t left = 0;
    for (const auto& m : out) left += countImages(m);
    state_->MultimodalHistoryImageCount.store(left);
  }
  return out;
}

std::vector<llm::Message> ClearUnsupportedMultimodalToolResults(std::vector<llm::Message> messages, bool supportsImages) {
  if (supportsImages) return messages;
  for (auto& m : messages)
    if (auto mm = toolImages(m)) m.Content = clearImages(*mm);
  return messages;
}

std::vector<llm::Message> UnsupportedMultimodalToolResultReducer::Reduce(const base::Context&,
                                                                         std::vector<llm::Message> messages,
                                                                         rer_over::ollmagent::agents::Channel*) {
  return ClearUnsupportedMultimodalToolResults(std::move(messages), false);
}

std::shared_ptr<mh::MessageReducer> NewCacheExpireSnipReducer(const std::optional<mhd::CacheExpireSnipConfig>& cfg) {
  if (!cfg) return mhd::NewCacheExpireSnipReducer(std::nullopt);
  mhd::CacheExpireSnipConfig copy = *cfg;
  copy.PreserveSpeechToTextFileReminder = true;
  return mhd::NewCacheExpireSnipReducer(std::move(copy));
}

std::optional<std::string> ModeReminderInjection(const base::Context& ctx, std::string_view workspace,
                                                 std::string_view previousMode, ec::FileExecutor* reader,
                                                 const ec::UserInput& in) {
  ec::UserInput only;
  only.CurrentMode = in.CurrentMode;
  only.PlanReview = in.PlanReview;
  only.ModeTransition = in.ModeTransition;
  return mhd::ModeReminderInjection(ctx, workspace, previousMode, reader, only);
}

}  // namespace adk::quillo_harness::agents::quilloperch::messages
