#include "adk/quillo-harness/agents/quilloperch/messages/history/render.h"

#include "adk/quillo-harness/agents/quilloperch/common/user_input.h"
#include "adk/quillo-harness/agents/quilloperch/prompt/prompt.h"

#include <map>
#include <set>

#include "adk/extagent/desktopcommon/desktopcommon.h"
#include "adk/extagent/common/permission.h"
#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/prompt/compact_texts.h"
#include "adk/extagent/systeminject/systeminject.h"
#include "adk/internal/messagehistory/compact/compact.h"
#include "adk/internal/messagehistory/desktop/compactor.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/kept.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/normalize.h"
#include "adk/quillo-harness/agents/quilloperch/messages/messages.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

namespace {

namespace logs = rer_over::pkg::logs;
namespace prompt = adk::extagent::prompt;
namespace si = adk::extagent::systeminject;
namespace qpc = adk::quillo_harness::agents::quilloperch::common;
namespace qpp = adk::quillo_harness::agents::quilloperch::prompt;

HistoryItem compilerText(std::string text) {
  return UserHistoryItem({.Kind = UserItemText, .Input = {}, .Text = std::move(text), .Renderable = {}});
}

// approvalTarget is the exchange a current answer targets. Without a card id it targets a call
// only when exactly one waits (pending or ambiguous): with more, the answer cannot tell which card
// the user saw.
struct approvalTarget {
  ToolExchange* exchange = nullptr;
  bool ambiguous = false;
};
approvalTarget currentApprovalTarget(HistoryIR& ir, std::string_view authID) {
  if (!authID.empty()) return {OpenApprovalFor(ir, authID), false};
  int waiting = 0;
  for (const auto& l : LocateExchanges(ir))
    if (l.Exchange->Approval == ApprovalPending || l.Exchange->Approval == ApprovalAmbiguous) ++waiting;
  if (waiting > 1) return {nullptr, true};
  return {OpenApprovalFor(ir, authID), false};
}

std::optional<ApprovalEffectIntent> applyApprovalAnswer(HistoryIR& ir, HistoryState* state,
                                                        const ec::BashApprovalAnswer& answer) {
  approvalTarget t = currentApprovalTarget(ir, answer.AuthID);
  if (t.ambiguous || (!answer.AuthID.empty() && !t.exchange)) {
    ir.Items.push_back(compilerText(prompt::ExecAuthMismatchResp()));
    return std::nullopt;
  }
  ToolExchange* target = t.exchange;
  switch (classifyApprovalAnswer(target ? target->Approval : ApprovalNone, answer.Granted)) {
    case AnswerRejected:
      target->ResolveApproval(ToolOutcomeRejected, OneTextContent(prompt::ExecAuthUserRejectedResp()));
      break;
    case AnswerGranted:
      target->GrantApproval();
      return ApprovalEffectIntent{.ConnectorWrite = target->ConnectorWrite,
                                  .ApprovedPaths = target->ApprovedPaths,
                                  .ToolCallID = target->Call.ID,
                                  .ToolName = target->Call.Name,
                                  .Arguments = target->Call.Arguments,
                                  .Approval = answer};
    case AnswerMismatched:
      ir.Items.push_back(compilerText(prompt::ExecAuthMismatchResp()));
      break;
    case AnswerRepeated:
      ir.Items.push_back(compilerText(prompt::BashAuthUserRepeatResp(answer.Granted)));
      if (answer.Granted && state && qpc::ResolveScope(answer.Scope) == "turn") state->GrantTurn();
      break;
  }
  return std::nullopt;
}

std::vector<ec::SystemInjectMessage> gatherTurnInjections(const base::Context& ctx, const HistoryState* state,
                                                          const CompileDeps& deps, const ec::UserInput& input) {
  std::vector<ec::SystemInjectMessage> out;
  for (const auto& m : deps.SystemInjectMessages)
    if (m.Type == ec::SystemInjectEnvContext || m.Type == ec::SystemInjectEditedCanvas ||
        m.Type == ec::SystemInjectExpertTransition)
      out.push_back(m);
  if (deps.GroupChat || !state) return out;
  auto log = logs::WithContext(ctx);
  if (!base::TrimSpace(deps.WorkDir).empty()) {
    if (auto text = ModeReminderInjection(ctx, deps.WorkDir, state->PreviousMode, deps.PlanFileReader.get(), input)) {
      auto msg = si::NewModeReminderSystemInjectMessage(*text);
      if (msg) out.push_back(std::move(*msg));
      else log->WithError(msg.error())->Warn("[history_compiler] build mode reminder injection failed");
    }
  }
  if (!state->ActiveTodos.Items.empty() && !state->TodosFromCheckpoint) {
    std::vector<ec::TodoItemPayload> items;
    for (const auto& t : state->ActiveTodos.Items) items.push_back({.ID = t.ID, .Content = t.Content, .Status = t.Status});
    std::string text = prompt::CurrentTodosContext(items, state->ActiveTodos.PlanPath);
    if (!text.empty()) {
      auto msg = si::NewCurrentTodosSystemInjectMessage(text);
      if (msg) out.push_back(std::move(*msg));
      else log->WithError(msg.error())->Warn("[history_compiler] build current todos injection failed");
    }
  }
  return out;
}

// cloudDocs looks each cloud file id of the IR's stored turns up once.
class cloudDocs {
 public:
  cloudDocs(const base::Context& ctx, const HistoryIR& ir, const CompileDeps& deps) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& item : ir.Items) {
      const auto* u = item.AsUser();
      if (!u || u->Kind != UserItemInput) continue;
      for (const auto& id : u->In().RefsFileID)
        if (seen.insert(id).second) ids.push_back(id);
    }
    if (ids.empty() || !deps.Cred) return;
    auto metas = deps.ResolveCloudDocs ? deps.ResolveCloudDocs(ctx, deps.Cred, ids)
                                       : adk::extagent::desktopcommon::ResolveCloudDocMetas(ctx, deps.Cred, ids);
    for (auto& m : metas) byID_.emplace(m.FileID, std::move(m));
  }
  std::vector<ec::CloudDocMeta> of(const std::vector<std::string>& ids) const {
    std::vector<ec::CloudDocMeta> out;
    for (const auto& id : ids)
      if (auto it = byID_.find(id); it != byID_.end()) out.push_back(it->second);
    return out;
  }

 private:
  std::map<std::string, ec::CloudDocMeta> byID_;
};

std::vector<llm::Message> resolveUserMessages(const base::Context& ctx, const UserItem& u, const CompileDeps& deps,
                                              const cloudDocs& docs) {
  switch (u.Kind) {
    case UserItemInput: {
      // A turn of a group chat reads as its chat document: the channel's messages, the trigger last.
      if (!u.In().ChannelMessages.empty() || deps.GroupChat) {
        auto chat = adk::internal::messagehistory::desktop::BuildGroupChatUserInputMessages(ctx, deps.Cred, deps.GroupChat,
                                                                                             true, u.In());
        if (!chat.empty()) return {chat.front()};
        if (!u.In().ChannelMessages.empty()) return {};
      }
      std::string text = qpp::FormatUserInputFrom(docs.of(u.In().RefsFileID), true, false, false, {}, u.In());
      if (base::TrimSpace(text).empty()) return {};
      return {llm::UserMessage(std::move(text))};
    }
    case UserItemCompactSummary: {
      llm::Message m = llm::UserMessage(u.Text);
      if (adk::internal::messagehistory::compact::IsSummaryMessage(m)) return {m};
      return {llm::UserMessage(prompt::SummaryUserMessage(u.Text))};
    }
    case UserItemText:
    case UserItemSystemInject:
      return {llm::UserMessage(u.Text)};
  }
  logs::WithContext(ctx)->Errorf("resolveUserMessages: unhandled user item kind %d", int64_t(u.Kind));
  return {llm::UserMessage(std::string(UnsupportedUserItemText))};
}

ContentPart contentPartFromLLM(const llm::ContentPtr& c) {
  if (!c) return {};
  if (auto d = llm::ContentAs<llm::ImageDetailContent>(c))
    return {.Kind = ContentPartImageDetail, .Text = d->URL, .Key = {}};
  if (auto r = llm::ContentAs<llm::ImageRefContent>(c))
    return {.Kind = ContentPartImageRef, .Text = r->URL, .Key = r->Key};
  if (auto i = llm::ContentAs<llm::ImageContent>(c)) return {.Kind = ContentPartImage, .Text = i->URL, .Key = {}};
  return {.Kind = ContentPartText, .Text = c->Text(), .Key = {}};
}

llm::ContentPtr contentToLLM(const Content& c) {
  if (c.Parts.size() == 1 && c.Parts[0].Kind == ContentPartText) return llm::MakeContent<llm::TextContent>(c.Parts[0].Text);
  std::vector<llm::ContentPtr> parts;
  parts.reserve(c.Parts.size());
  for (const auto& p : c.Parts) {
    switch (p.Kind) {
      case ContentPartImage:
      case ContentPartImageDetail:
        parts.push_back(llm::MakeContent<llm::ImageContent>(p.Text));
        break;
      case ContentPartImageRef:
        parts.push_back(llm::MakeContent<llm::ImageRefContent>(p.Text, p.Key));
        break;
      default:
        parts.push_back(llm::MakeContent<llm::TextContent>(p.Text));
        break;
    }
  }
  return llm::MakeContent<llm::MultimodalContent>(std::move(parts));
}

}  // namespace

CurrentInput PrepareCurrentInput(const base::Context& ctx, HistoryIR& ir, HistoryState* state, const CompileDeps& deps) {
  ec::UserInput input = deps.Input;
  if (input.Compact) return {};
  if (!deps.GroupChat && input.PlanReview && base::TrimSpace(input.PlanReview->PlanPath).empty() && state &&
      !base::TrimSpace(state->ActivePlanPath).empty())
    input.PlanReview->PlanPath = state->ActivePlanPath;
  if (qpc::IsPureBashApproval(input)) return {.Intent = applyApprovalAnswer(ir, state, *input.BashApproval), .Injections = {}};

  CloseApprovals(ir);
  std::vector<ec::SystemInjectMessage> injections = gatherTurnInjections(ctx, state, deps, input);
  ir.Items.push_back(UserHistoryItem({.Kind = UserItemInput,
                                      .Input = std::make_shared<const ec::UserInput>(std::move(input)),
                                      .Text = {},
                                      .Renderable = {},
                                      .Current = true}));
  if (injections.empty()) return {};
  auto bundle = si::NewTurnSystemInjectMessage(injections);
  if (!bundle) {
    logs::WithContext(ctx)->WithError(bundle.error())->Warn("[history_compiler] build turn injection bundle failed");
    return {};
  }
  ir.Items.push_back(
      UserHistoryItem({.Kind = UserItemSystemInject, .Input = {}, .Text = bundle->ModelContext(), .Renderable = {}}));
  return {.Intent = std::nullopt, .Injections = std::move(injections)};
}

namespace {

// plainRenderings keeps the rendering of each stored turn that depends on the turn alone (one
// outside a group chat, with no channel messages and no cloud documents to look up), by the turn
// decoded once for its stored text.
keptByRecord<RenderableUser>& plainRenderings() {
  static auto* kept = new keptByRecord<RenderableUser>(1 << 14);
  return *kept;
}

// A plain turn's rendering is kept for a stored turn only: the turn being sent is stored anew, and
// read back as another record.
bool plainTurn(const UserItem& u, const CompileDeps& deps) {
  return u.Kind == UserItemInput && u.Input && !u.Current && !deps.GroupChat && u.Input->ChannelMessages.empty() &&
         u.Input->RefsFileID.empty();
}

}  // namespace

void PrepareRenderableUsers(const base::Context& ctx, HistoryIR& ir, const CompileDeps& deps) {
  const cloudDocs docs(ctx, ir, deps);
  for (auto& item : ir.Items) {
    UserItem* u = item.AsUser();
    if (!u) continue;
    const bool plain = plainTurn(*u, deps);
    if (plain) {
      if (auto kept = plainRenderings().Find(u->Input)) {
        u->Renderable = std::move(kept);
        continue;
      }
    }
    auto r = std::make_shared<RenderableUser>();
    if (u->Kind == UserItemText || u->Kind == UserItemSystemInject) {
      r->Messages.push_back(OneTextContent(u->Text));  // what its one user message reads back as
    } else {
      for (const auto& m : resolveUserMessages(ctx, *u, deps, docs)) r->Messages.push_back(contentFromLLM(m.Content));
    }
    r->Sent.reserve(r->Messages.size());
    for (const auto& c : r->Messages) r->Sent.push_back(contentToLLM(c));
    if (plain) plainRenderings().Keep(u->Input, r);
    u->Renderable = std::move(r);
  }
}

Content contentFromLLM(const llm::ContentPtr& c) {
  Content out;
  if (!c) return out;
  if (auto mm = llm::ContentAs<llm::MultimodalContent>(c)) {
    for (const auto& p : mm->Parts) out.Parts.push_back(contentPartFromLLM(p));
    return out;
  }
  out.Parts.push_back(contentPartFromLLM(c));
  return out;
}

namespace {

// renderCopy copies, deeply, what rendering needs of one item.
HistoryItem renderCopy(const HistoryItem& item) {
  HistoryItem copy{.Kind = item.Kind, .User = {}, .Assistant = {}, .Control = {}};
  if (const auto* u = item.AsUser()) {
    auto nu = std::make_shared<UserItem>();
    nu->Kind = u->Kind;
    nu->Text = u->Text;
    nu->Renderable = u->Renderable;  // never changed once made
    copy.User = std::move(nu);
  } else if (const auto* s = item.AsAssistant()) {
    auto ns = std::make_shared<AssistantStep>();
    ns->Content = s->Content;
    ns->Reasoning = s->Reasoning;
    ns->EncryptedReasoning = s->EncryptedReasoning;
    ns->Tools.reserve(s->Tools.size());
    for (const auto& ex : s->Tools) {
      ToolExchange t;
      t.Source = ex.Source;
      t.Call = ex.Call;
      t.AuthCardID = ex.AuthCardID;
      t.Outcome = ex.Outcome;
      t.Approval = ex.Approval;
      ns->Tools.push_back(std::move(t));
    }
    copy.Assistant = std::move(ns);
  }
  return copy;
}

// ownedForRender: the item's parts belong to it alone, so that it may serve as its own rendering
// copy (later stages change the exchanges of that copy).
bool ownedForRender(const HistoryItem& item) {
  if (item.AsUser()) return item.User.use_count() == 1;  // its rendering is shared: it never changes
  // A step without exchanges is never changed: it may be shared.
  if (item.AsAssistant()) return item.Assistant->Tools.empty() || item.Assistant.use_count() == 1;
  return true;
}

// takeRenderHistory is cloneRenderHistory of an IR that is not used again.
HistoryIR takeRenderHistory(HistoryIR&& ir) {
  HistoryIR out;
  out.Items.reserve(ir.Items.size());
  for (auto& item : ir.Items) {
    if (!ownedForRender(item)) {
      out.Items.push_back(renderCopy(item));
      continue;
    }
    HistoryItem taken{.Kind = item.Kind, .User = {}, .Assistant = {}, .Control = {}};
    if (item.AsUser()) taken.User = std::move(item.User);
    else if (item.AsAssistant()) taken.Assistant = std::move(item.Assistant);
    out.Items.push_back(std::move(taken));
  }
  ir.Items.clear();
  return out;
}

std::pair<PreparedHistory, PreparedEffects> prepareRenderable(const base::Context& ctx, HistoryIR rendering,
                                                              const std::optional<ApprovalEffectIntent>& intent,
                                                              const std::vector<ec::SystemInjectMessage>& injections,
                                                              const CompileDeps& deps);

}  // namespace

HistoryIR cloneRenderHistory(const HistoryIR& ir) {
  HistoryIR out;
  out.Items.reserve(ir.Items.size());
  for (const auto& item : ir.Items) out.Items.push_back(renderCopy(item));
  return out;
}

std::pair<PreparedHistory, PreparedEffects> PrepareRenderableHistory(const base::Context& ctx, const HistoryIR& ir,
                                                                     const std::optional<ApprovalEffectIntent>& intent,
                                                                     const std::vector<ec::SystemInjectMessage>& injections,
                                                                     const CompileDeps& deps) {
  return prepareRenderable(ctx, cloneRenderHistory(ir), intent, injections, deps);
}

std::pair<PreparedHistory, PreparedEffects> PrepareRenderableHistory(const base::Context& ctx, HistoryIR&& ir,
                                                                     const std::optional<ApprovalEffectIntent>& intent,
                                                                     const std::vector<ec::SystemInjectMessage>& injections,
                                                                     const CompileDeps& deps) {
  return prepareRenderable(ctx, takeRenderHistory(std::move(ir)), intent, injections, deps);
}

namespace {

std::pair<PreparedHistory, PreparedEffects> prepareRenderable(const base::Context& ctx, HistoryIR rendering,
                                                              const std::optional<ApprovalEffectIntent>& intent,
                                                              const std::vector<ec::SystemInjectMessage>& injections,
                                                              const CompileDeps& deps) {
  PreparedHistory h{.History = std::move(rendering), .ApprovalSlot = std::nullopt};
  PreparedEffects e;
  if (intent) {
    base::Error err;
    if (intent->ToolName != "bash" && intent->ToolName != "file" && intent->ToolName != "connector_exec") {
      err = base::New(base::Sprintf("history IR approval target %q does not support authorization", intent->ToolCallID));
    } else {
      bool found = false;
      for (size_t i = 0; i < h.History.Items.size() && !found; ++i) {
        const auto* step = h.History.Items[i].AsAssistant();
        if (!step) continue;
        for (size_t j = 0; j < step->Tools.size(); ++j) {
          const ToolExchange& ex = step->Tools[j];
          if (ex.Call.ID != intent->ToolCallID) continue;
          found = true;
          if (ex.Call.Name == intent->ToolName && ex.Approval == ApprovalGranted &&
              ex.Outcome.State == ToolOutcomeAwaitingApproval)
            h.ApprovalSlot = approvalBindingSlot{.item = i, .tool = j};
          else
            err = base::New(base::Sprintf("history IR approval target %q is not granted", intent->ToolCallID));
          break;
        }
      }
      if (!found) err = base::New(base::Sprintf("history IR approval target %q is missing", intent->ToolCallID));
    }
    if (err) {
      logs::WithContext(ctx)->Warnf("[history_compiler] drop approval effect: %v", err.Text());
      CloseUnresolvedApprovals(h.History, OneTextContent(prompt::BashAuthUserGrantedNoResultResp()));
    } else {
      e.ApprovalEffect = preparedApprovalEffect{.intent = *intent};
    }
  }
  e.TurnInjections = injections;
  e.RunPlanReviewTodos = deps.Input.PlanReview && deps.Input.PlanReview->Action == "build" &&
                         deps.Input.NormalizedCurrentMode() == ec::AgentModeAgent;
  e.RunPptxTemplate = deps.Input.PptxTemplate.has_value();
  return {std::move(h), std::move(e)};
}

// bindSlot puts the approved call's outcome in its slot of out.
HistoryIR bindSlot(HistoryIR out, const std::optional<approvalBindingSlot>& ApprovalSlot,
                   const std::optional<boundApprovalResult>& result) {
  if (!ApprovalSlot || !result) return out;
  if (ApprovalSlot->item >= out.Items.size()) return out;
  AssistantStep* step = out.Items[ApprovalSlot->item].AsAssistant();
  if (!step || ApprovalSlot->tool >= step->Tools.size()) return out;
  ToolExchange& ex = step->Tools[ApprovalSlot->tool];
  ex.Outcome = {.State = result->outcome.state, .Content = result->outcome.content};
  ex.Approval = ApprovalClosed;
  return out;
}

}  // namespace

HistoryIR PreparedHistory::bind(const std::optional<boundApprovalResult>& result) const& {
  return bindSlot(cloneRenderHistory(History), ApprovalSlot, result);
}

HistoryIR PreparedHistory::bind(const std::optional<boundApprovalResult>& result) && {
  return bindSlot(std::move(History), ApprovalSlot, result);
}

namespace {

// plainSteps keeps the model content of each assistant step without calls, by the step: the
// decoder never changes such a step once made and the compiles of a session share it, so its
// content is made once and the messages of every turn carry the same content (which the request
// body writer keeps its encoding by).
keptByRecord<llm::MessageContent>& plainSteps() {
  static auto* kept = new keptByRecord<llm::MessageContent>(1 << 16);
  return *kept;
}

llm::ContentPtr stepContent(const std::shared_ptr<AssistantStep>& step) {
  if (!step->Tools.empty()) return contentToLLM(step->Content);
  if (auto kept = plainSteps().Find(step)) return kept;
  llm::ContentPtr c = contentToLLM(step->Content);
  plainSteps().Keep(step, c);
  return c;
}

}  // namespace

size_t RenderedMessageCount(const HistoryIR& ir, size_t items) {
  size_t n = 0;
  for (size_t i = 0; i < items && i < ir.Items.size(); ++i) {
    const HistoryItem& item = ir.Items[i];
    if (const auto* u = item.AsUser()) n += u->Renderable ? u->Renderable->Messages.size() : 0;
    else if (const auto* s = item.AsAssistant()) n += 1 + s->Tools.size();
  }
  return n;
}

std::vector<llm::Message> RenderHistoryIR(const HistoryIR& ir) {
  std::vector<llm::Message> out;
  out.reserve(ir.Items.size() * 2);
  for (const auto& item : ir.Items) {
    if (const auto* u = item.AsUser()) {
      if (!u->Renderable) continue;
      const RenderableUser& r = *u->Renderable;
      for (size_t i = 0; i < r.Messages.size(); ++i) {
        llm::Message m;
        m.Role = llm::Role::User;
        m.Content = i < r.Sent.size() ? r.Sent[i] : contentToLLM(r.Messages[i]);
        out.push_back(std::move(m));
      }
    } else if (const auto* s = item.AsAssistant()) {
      llm::Message a;
      a.Role = llm::Role::Assistant;
      a.Content = stepContent(item.Assistant);
      a.ReasoningContent = s->Reasoning;
      a.EncryptedContent = s->EncryptedReasoning;
      for (size_t j = 0; j < s->Tools.size(); ++j) {
        const ToolCall& call = s->Tools[j].Call;
        llm::ToolCall tc;
        tc.Type = "function";
        tc.ID = call.ID;
        tc.Index = int(call.IndexKnown ? call.Index : int64_t(j));
        tc.Function.Name = call.Name;
        tc.Function.Arguments = call.Arguments;
        a.ToolCalls.push_back(std::move(tc));
      }
      out.push_back(std::move(a));
      for (const auto& ex : s->Tools) {
        llm::Message t;
        t.Role = llm::Role::Tool;
        t.Name = ex.Call.Name;
        t.ToolCallID = ex.Call.ID;
        t.Content = contentToLLM(ex.Outcome.Content);
        out.push_back(std::move(t));
      }
    }
  }
  return out;
}

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
