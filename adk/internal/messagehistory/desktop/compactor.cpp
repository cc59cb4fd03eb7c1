#include "adk/internal/messagehistory/desktop/compactor.h"

#include "adk/extagent/prompt/compact_texts.h"
#include "adk/extagent/systeminject/systeminject.h"
#include "adk/internal/messagehistory/messagehistory.h"
#include "adk/sandbox/errs/errs.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::internal::messagehistory::desktop {

namespace {

namespace ec = adk::extagent::common;
namespace v3 = rer_over::ollmagent::agui::v3;
namespace logs = rer_over::pkg::logs;
namespace prompt = adk::extagent::prompt;
using compactor_llm::Message;

v3::Value recordValue(const auto& payload) { return v3::RawJSON{base::record::Marshal(payload).value_or("{}")}; }

double ratioOf(int64_t before, int64_t after) {
  return before < 1 ? 0.0 : static_cast<double>(after) * 100.0 / static_cast<double>(before);
}

}  // namespace

int64_t ManualCompactThreshold(int64_t budget) { return 4 * (budget / 10) + (4 * (budget % 10) + 9) / 10; }

ContextCompactor::ContextCompactor(adk::extagent::extensionmanager::IdentifierPtr identifier,
                                   std::shared_ptr<ec::SharedState> state, int64_t tokenBudget,
                                   compactor_llm::TokenizerPtr tokenizer, Compactor compactor)
    : identifier_(std::move(identifier)),
      state_(std::move(state)),
      tokenBudget_(tokenBudget),
      tokenizer_(tokenizer ? std::move(tokenizer) : compactor_llm::NewTokenizer("")),
      compactor_(std::move(compactor)) {}

ContextCompactor& ContextCompactor::WithCompactSnapshot(CompactSnapshot snapshot) {
  snapshot_ = std::move(snapshot);
  return *this;
}
ContextCompactor& ContextCompactor::WithTokenizer(compactor_llm::TokenizerPtr tokenizer) {
  if (tokenizer) tokenizer_ = std::move(tokenizer);
  return *this;
}
ContextCompactor& ContextCompactor::WithGroupChat(HistoryWriter writer) {
  historyWriter_ = std::move(writer);
  isGroupChat_ = true;
  return *this;
}
ContextCompactor& ContextCompactor::WithCompactWorkflow(
    std::string workspace, PlanPathProvider provider,
    std::shared_ptr<adk::extagent::common::FileExecutor> reader) {
  workspace_ = std::move(workspace);
  planPathProvider_ = std::move(provider);
  planFileReader_ = std::move(reader);
  return *this;
}
ContextCompactor& ContextCompactor::WithTokenUsage(tokenusage::CollectorPtr usage) {
  usage_ = std::move(usage);
  return *this;
}
ContextCompactor& ContextCompactor::WithContextLimit(int64_t limit) {
  contextLimit_ = limit;
  return *this;
}
ContextCompactor& ContextCompactor::WithManualCompact(bool manual) {
  manualCompact_ = manual;
  return *this;
}
ContextCompactor& ContextCompactor::WithClock(const base::Clock& clock) {
  clock_ = &clock;
  return *this;
}

int64_t ContextCompactor::countTokens(const std::vector<Message>& messages) const {
  int64_t n = 0;
  for (const auto& m : messages) n += CountMessageTokens(*tokenizer_, m);
  return n;
}

int64_t ContextCompactor::contextTokens(const std::vector<Message>& messages) const {
  if (auto baseline = tokenusage::ContextTokens(usage_.get())) return *baseline;
  return countTokens(messages);
}

std::string ContextCompactor::parentID() const { return state_ ? state_->CurrentParentID : std::string(); }

std::vector<Message> ContextCompactor::Reduce(const base::Context& ctx, std::vector<Message> messages,
                                              compactor_agents::Channel* ch) {
  const int64_t tokens = contextTokens(messages);
  tokenusage::SetContextSnapshot(usage_.get(), tokens, contextLimit_, tokenBudget_);
  const bool skip = manualCompact_ ? tokenBudget_ <= 0 || tokens < ManualCompactThreshold(tokenBudget_)
                                   : tokens <= tokenBudget_;
  if (skip) {
    emitManualSkipped(ch, tokens);
    return messages;
  }
  auto log = logs::WithContext(ctx);
  log->Debugf("[context_compactor] context baseline %d exceeds budget %d (msgs=%d), triggering compression", tokens,
              tokenBudget_, messages.size());
  Outcome out = CompactMessages(ctx, messages, ch);
  if (!out.OK) {
    log->Warn("[context_compactor] compression failed, falling back to original messages");
    return messages;
  }
  log->Debug("[context_compactor] compression succeeded");
  return std::move(out.Messages);
}

void ContextCompactor::emitManualSkipped(compactor_agents::Channel* ch, int64_t tokens) {
  if (!manualCompact_ || !identifier_ || !ch) return;
  v3::Component c(identifier_->ID(), parentID(), std::string(CompactComponentType));
  CompressingStartPayload start{.Source = std::string(ManualCompactSource),
                                .Brief = "用户手动压缩上下文",
                                .TokenCount = tokens,
                                .TokenBudget = tokenBudget_};
  ch->Send(c.Start(snapshot_.StartPayload ? snapshot_.StartPayload(start) : recordValue(start)));
  CompressingEndPayload end{.Executed = false,
                            .Reason = "below_threshold",
                            .OriginalTokens = tokens,
                            .CompactedTokens = tokens,
                            .Source = std::string(ManualCompactSource)};
  endEvent(c, ch, end, "", "", {});
}

std::optional<v3::Component> ContextCompactor::startEvent(const base::Context& ctx, compactor_agents::Channel* ch,
                                                          CompressingStartPayload payload) {
  if (!identifier_ || !ch) {
    logs::WithContext(ctx)->Warnf("[context_compactor] skipping component_start event: identifier=%v, ch=%v",
                                  identifier_ != nullptr, ch != nullptr);
    return std::nullopt;
  }
  v3::Component c(identifier_->ID(), parentID(), std::string(CompactComponentType));
  ch->Send(c.Start(snapshot_.StartPayload ? snapshot_.StartPayload(payload) : recordValue(payload)));
  return c;
}

void ContextCompactor::endEvent(v3::Component& c, compactor_agents::Channel* ch, const CompressingEndPayload& payload,
                                std::string_view mode, std::string_view planPath, const std::vector<Message>& messages) {
  ch->Send(c.End(snapshot_.EndPayload ? snapshot_.EndPayload(payload, mode, planPath, messages) : recordValue(payload)));
}

void ContextCompactor::recordFailure(const base::Error& compactErr) {
  if (!state_) return;
  base::Error inner = compactErr ? compactErr : compact::ErrCompactFailed;
  state_->CompactErr = base::Join(state_->CompactErr,
                                  adk::sandbox::errs::Wrap(adk::sandbox::errs::Code::CompactFailed, "compact failed", inner));
}

void ContextCompactor::settleCompaction(int64_t tokens) {
  tokenusage::ResolveCompaction(usage_.get(), tokens);
  if (!state_) return;
  if (auto err = tokenusage::Err(usage_.get())) state_->CompactErr = base::Join(state_->CompactErr, err);
}

ContextCompactor::Outcome ContextCompactor::CompactMessages(const base::Context& ctx, const std::vector<Message>& messages,
                                                            compactor_agents::Channel* ch) {
  if (isGroupChat_) return GroupChatCompactMessages(ctx, messages, ch);
  auto log = logs::WithContext(ctx);
  const int64_t before = countTokens(messages);
  const std::string source = manualCompact_ ? std::string(ManualCompactSource) : std::string();
  auto component = startEvent(
      ctx, ch, {.Source = source, .Brief = prompt::CompactBrief(), .TokenCount = before, .TokenBudget = tokenBudget_});
  log->Debugf("[context_compactor] compact start: %s, msgs=%d, token_count=%d, token_budget=%d", CompactComponentType,
              messages.size(), before, tokenBudget_);

  base::Result<std::string> summary = compactor_ ? compactor_(ctx, messages) : std::unexpected(compact::ErrCompactFailed);
  if (!summary || summary->empty()) {
    if (component) {
      CompressingEndPayload end{.Executed = false,
                                .Reason = "failed",
                                .Err = prompt::CompactError(),
                                .OriginalTokens = before,
                                .CompactedTokens = before,
                                .Source = source};
      endEvent(*component, ch, end, "", "", {});
    }
    log->Warnf("[context_compactor] compact failed, msgs=%d, original_tokens=%d", messages.size(), before);
    recordFailure(summary ? base::Error() : summary.error());
    settleCompaction(before);
    return {};
  }

  // What the compacted history keeps of the hidden contexts, and in which mode it goes on.
  InjectionList injections;
  std::string environment;
  std::string mode;
  if (state_) {
    injections = snapshot_.InjectionSnapshot
                     ? snapshot_.InjectionSnapshot(state_->SystemInjectMessages, state_->EnvironmentContext)
                     : adk::extagent::systeminject::CompactInjectionSnapshot(state_->SystemInjectMessages,
                                                                             state_->EnvironmentContext);
    for (const auto& m : injections)
      if (m.Type == ec::SystemInjectEnvContext) environment = m.Context;
    if (environment.empty()) environment = state_->EnvironmentContext;
    mode = state_->CurrentMode == "plan" ? "plan" : "agent";
  }
  const std::string planPath = planPathProvider_ ? planPathProvider_(ctx) : std::string();
  if (snapshot_.Prepare) injections = snapshot_.Prepare(ctx, mode, planPath, injections);
  std::vector<std::string> contexts = snapshot_.InjectionContexts
                                          ? snapshot_.InjectionContexts(injections, environment)
                                          : adk::extagent::systeminject::CompactInjectionContexts(injections, environment);

  std::vector<Message> next =
      compact::SpliceCompactedContextWithRenderer(messages, *summary, compact::RenderSummaryUserMessage, contexts);
  if (planPathProvider_)
    next = ApplyCompactWorkflowReminder(ctx, next, workspace_, mode, planPath, planFileReader_.get());
  const int64_t after = countTokens(next);
  tokenusage::SetContextSnapshot(usage_.get(), after, contextLimit_, tokenBudget_);
  if (component) {
    CompressingEndPayload end{.Executed = true,
                              .Reason = "compacted",
                              .OriginalTokens = before,
                              .CompactedTokens = after,
                              .Summary = *summary,
                              .Source = source,
                              .EnvironmentContext = environment,
                              .SystemInjectMessages = injections};
    endEvent(*component, ch, end, mode, planPath, next);
  }
  settleCompaction(after);
  log->Infof(
      "[context_compactor] compact success: %s, msgs=%d->%d, original_tokens=%d, compacted_tokens=%d, ratio=%.1f%%",
      CompactComponentType, messages.size(), next.size(), before, after, ratioOf(before, after));
  return {std::move(next), true};
}

}  // namespace adk::internal::messagehistory::desktop
