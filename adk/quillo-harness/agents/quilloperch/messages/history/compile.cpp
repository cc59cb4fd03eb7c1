#include "adk/quillo-harness/agents/quilloperch/messages/history/compile.h"

#include <mutex>
#include <typeinfo>
#include <unordered_set>

#include "adk/quillo-harness/agents/quilloperch/messages/history/decode.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/emit.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/kept.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/normalize.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/passes.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/policies.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/render.h"
#include "base/shared_prefix.h"
#include "rer-over/ollmagent/llm/message_copy.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

namespace {

namespace logs = rer_over::pkg::logs;
namespace llm = rer_over::ollmagent::llm;

// A session's compiles go on from where its last one ended. The history before the session's last
// stored turn that the decoder reached with nothing open is settled: every later turn closes what
// that turn left open before it, so no record after it changes what comes before (unless it names
// a call or a card of that part again, or the settings change: then the compile starts over). The
// settled part's messages are kept, and only the records from that turn on are compiled again: a
// compile then reads and renders the last turn or two, not the whole history.

// settledFacts is what the settled part of a history tells the compile of the rest.
struct settledFacts {
  std::unordered_set<std::string> callIDs;  // of its exchanges
  std::unordered_set<std::string> cardIDs;  // of its authorisation cards
  std::string planPath;                     // of its last plan review
  std::optional<TodoSnapshot> todos;        // its last todo list
};

// keptCompile is where a session's last compile ended. Records holds the events it compiled (the
// list they were handed in, shared with the run): while it does, no other record is at their
// addresses, so a list that begins with them (by address) begins with these very records.
struct keptCompile {
  base::SharedPrefix<ec::EventList::value_type> records;
  size_t windowStart = 0;  // of records: the first after the last usable compaction
  std::optional<CompactCheckpoint> checkpoint;
  std::vector<Diagnostic> windowDiagnostics;
  bool multimodal = false;
  size_t from = 0;  // of the window: the stored turn the unsettled part begins with
  std::shared_ptr<SettledHistory> settled;  // null: nothing settled yet
  settledFacts facts;
};

// keptCompiles keeps the last compiles of the process, as keptDecodes does the decodes.
using keptCompiles = keptByPrefix<keptCompile>;

keptCompiles& compiles() {
  static auto* kept = new keptCompiles();
  return *kept;
}

// compactionIn: one of events[from..] ends a compaction (whether it is usable or not).
bool compactionIn(const ec::EventList& events, size_t from) {
  for (size_t i = from; i < events.size(); ++i) {
    if (!events[i] || typeid(*events[i]) != typeid(v3::ComponentEnd)) continue;
    if (static_cast<const v3::ComponentEnd&>(*events[i]).Type == "c_compact") return true;
  }
  return false;
}

bool snipOff(const CompileDeps& deps) {
  return !deps.CacheExpire || deps.CacheExpire->GapMinutes <= 0 || deps.CacheExpire->KeepRecent < 0;
}

// plainStoredTurn: a stored turn whose rendering depends on it alone.
bool plainStoredTurn(const UserItem& u) {
  return u.Input && u.Input->ChannelMessages.empty() && u.Input->RefsFileID.empty();
}

// reachesSettled: something of the part after the settled one names a call or a card of the
// settled part (a duplicate call, a card of the same id, an answer to an old card): it would read
// otherwise with the settled part before it.
bool reachesSettled(const DecodedTail& tail, const settledFacts& facts, const CompileDeps& deps) {
  if (deps.Input.BashApproval && facts.cardIDs.contains(deps.Input.BashApproval->AuthID)) return true;
  for (const auto& [id, record] : tail.AuthCards)
    if (facts.cardIDs.contains(id)) return true;
  for (const auto& item : tail.IR.Items) {
    if (const auto* s = item.AsAssistant()) {
      for (const auto& ex : s->Tools)
        if (facts.callIDs.contains(ex.Call.ID)) return true;
    } else if (const auto* c = item.AsControl()) {
      if (c->Kind == ControlBashApproval && c->BashApproval && facts.cardIDs.contains(c->BashApproval->AuthID))
        return true;
    }
  }
  return false;
}

// settling is what the part of the tail before its last boundary adds to the settled part, read
// off the decoded tail before the passes change it.
struct settling {
  DecodedTail::Boundary boundary;
  size_t storedTurns = 0;  // stored turns before the boundary
  settledFacts facts;      // what the part adds
};

std::optional<settling> settlingOf(const DecodedTail& tail) {
  if (!tail.Last || tail.Last->Items == 0) return std::nullopt;
  settling out{.boundary = *tail.Last, .storedTurns = 0, .facts = {}};
  for (size_t i = 0; i < out.boundary.Items; ++i) {
    const HistoryItem& item = tail.IR.Items[i];
    if (const auto* u = item.AsUser()) {
      if (u->Kind != UserItemInput) continue;
      if (!plainStoredTurn(*u)) return std::nullopt;
      ++out.storedTurns;
    } else if (const auto* s = item.AsAssistant()) {
      for (const auto& ex : s->Tools) out.facts.callIDs.insert(ex.Call.ID);
    } else if (const auto* c = item.AsControl()) {
      if (c->Kind == ControlPlanReview && !c->PlanReviewPath.empty()) out.facts.planPath = c->PlanReviewPath;
      if (c->Kind == ControlTodoSnapshot && c->TodoDecoded && !c->Todo.Items.empty()) out.facts.todos = c->Todo;
    }
  }
  for (const auto& [id, record] : tail.AuthCards)
    if (record < out.boundary.Record) out.facts.cardIDs.insert(id);
  return out;
}

// renderedTurnAt is the index in rendered of its storedTurns-th stored turn (counting from 0).
std::optional<size_t> renderedTurnAt(const HistoryIR& rendered, size_t storedTurns) {
  size_t seen = 0;
  for (size_t i = 0; i < rendered.Items.size(); ++i) {
    const auto* u = rendered.Items[i].AsUser();
    if (!u || u->Kind != UserItemInput || u->Current) continue;
    if (seen++ == storedTurns) return i;
  }
  return std::nullopt;
}

void logDiagnostics(const base::Context& ctx, const std::vector<Diagnostic>& diagnostics) {
  for (const auto& d : diagnostics) {
    logs::WithContext(ctx)
        ->WithFields({"diagnostic_code", d.Code, "diagnostic_severity", int64_t(d.Severity), "suffix_event_index",
                      d.Source.EventIndex, "component_id", d.Source.ComponentID, "component_type", d.Source.Type})
        ->Warnf("[history_compiler] %s", d.Message);
  }
}

// compileFrom compiles the window of k from k->from on, after what k settled; nullopt when the
// part after the settled one reaches into it. The part that this compile settles is added to k.
std::optional<CompiledParts> compileFrom(const base::Context& ctx, const ec::EventList& events,
                                         rer_over::ollmagent::agents::Channel* ch, const CompileDeps& deps,
                                         keptCompile& k) {
  const EventSpan window = EventSpan(events).subspan(k.windowStart);
  DecodedTail tail = DecodeHistoryTail(ctx, window, k.from);
  if (k.settled && reachesSettled(tail, k.facts, deps)) return std::nullopt;
  std::optional<settling> next = settlingOf(tail);

  // The decoded facts, tool exchanges sanitised, every diagnostic logged.
  HistoryIR ir = std::move(tail.IR);
  for (const auto& d : k.windowDiagnostics) ir.Diagnostics.push_back(d);
  SanitizeToolExchanges(ir);
  logDiagnostics(ctx, ir.Diagnostics);
  if (!ir.Diagnostics.empty()) next.reset();  // a settled part's diagnostics would not be logged again

  HistoryState state = NewHistoryState(deps.State.get(), k.checkpoint ? &*k.checkpoint : nullptr);
  if (k.settled) {
    if (!k.facts.planPath.empty()) state.ActivePlanPath = k.facts.planPath;
    if (k.facts.todos) {
      state.ActiveTodos = *k.facts.todos;
      state.TodosFromCheckpoint = false;
    }
  }
  NormalizeControlItems(ir);
  DerivePlanAndTodoState(&ir, &state);
  if (!k.settled) ir.Items = PrependBaseline(std::move(ir.Items), k.checkpoint ? &*k.checkpoint : nullptr);
  const base::Time now = deps.Now ? deps.Now->Now() : base::RealClock().Now();
  auto snip = ApplyCacheExpireSnip(ir, deps.CacheExpire, now, CompactToolOutcome);
  AdaptUnsupportedMultimodal(ir, deps.SupportMultimodal, ClearedNotice);
  std::erase_if(ir.Items, [](const HistoryItem& it) { return it.Kind == HistoryItemControl; });
  CompleteMissingToolOutcomes(ir, MissingOutcomeText);
  CurrentInput current = PrepareCurrentInput(ctx, ir, &state, deps);
  PrepareRenderableUsers(ctx, ir, deps);
  auto [prepared, effects] = PrepareRenderableHistory(ctx, std::move(ir), current.Intent, current.Injections, deps);
  const std::optional<approvalBindingSlot> slot = prepared.ApprovalSlot;
  CompiledParts out;
  out.Messages = Execute(ctx, ch, &state, snip, deps, std::move(prepared), effects, &out.Rendered);
  out.State = std::move(state);

  // What this compile settles: the part before the last stored turn reached with nothing open.
  std::optional<size_t> at;
  if (next && snipOff(deps) && !deps.GroupChat) at = renderedTurnAt(out.Rendered, next->storedTurns);
  if (at && slot && slot->item < *at) at.reset();
  if (at) {
    const size_t messages = RenderedMessageCount(out.Rendered, *at);
    // Handed out settled parts never change: one still held elsewhere is extended as a copy.
    if (!k.settled) k.settled = std::make_shared<SettledHistory>();
    else if (k.settled.use_count() > 1) k.settled = std::make_shared<SettledHistory>(*k.settled);
    SettledHistory& s = *k.settled;
    s.Messages.Add(std::span(out.Messages).first(messages));
    out.Messages.erase(out.Messages.begin(), out.Messages.begin() + std::ptrdiff_t(messages));
    // The items they were rendered from are not kept: nothing renders the settled part again.
    out.Rendered.Items.erase(out.Rendered.Items.begin(), out.Rendered.Items.begin() + std::ptrdiff_t(*at));
    k.facts.callIDs.merge(next->facts.callIDs);
    k.facts.cardIDs.merge(next->facts.cardIDs);
    if (!next->facts.planPath.empty()) k.facts.planPath = std::move(next->facts.planPath);
    if (next->facts.todos) k.facts.todos = std::move(next->facts.todos);
    // The records now settled are read no more until the compile starts over.
    ForgetRecordFacts(window.subspan(k.from, next->boundary.Record - k.from));
    k.from = next->boundary.Record;
  }
  out.Settled = k.settled;
  return out;
}

// freshCompile is where a compile of events starts that goes on from nothing.
std::unique_ptr<keptCompile> freshCompile(const ec::EventList& events, const CompileDeps& deps) {
  ReplayWindow w = SelectReplayWindow(events);
  auto k = std::make_unique<keptCompile>();
  k->windowStart = events.size() - w.Window.size();
  k->checkpoint = std::move(w.Checkpoint);
  k->windowDiagnostics = std::move(w.Diagnostics);
  k->multimodal = deps.SupportMultimodal;
  return k;
}

}  // namespace

namespace {
// compileHistoryParts compiles events, the list shared is (null: a list of no one else's).
CompiledParts compileHistoryParts(const base::Context& ctx, const ec::EventList& events,
                                  const std::shared_ptr<const ec::EventList>& shared,
                                  rer_over::ollmagent::agents::Channel* ch, const CompileDeps& deps) {
  // Settings that change what the settled part reads as (or that it cannot hold) start over.
  const bool settles = snipOff(deps) && !deps.GroupChat;
  std::unique_ptr<keptCompile> k = compiles().Take(events);
  if (k && (!settles || k->multimodal != deps.SupportMultimodal || compactionIn(events, k->records.size()))) k.reset();
  std::optional<CompiledParts> out;
  if (k) out = compileFrom(ctx, events, ch, deps, *k);
  if (!out) {
    k = freshCompile(events, deps);
    out = compileFrom(ctx, events, ch, deps, *k);
  }
  // A window with diagnostics of its own never settles: nothing is kept of it.
  if (settles && k->windowDiagnostics.empty() && !events.empty()) {
    // The records kept are the events themselves: the shared list, else a list of them.
    k->records = base::SharedPrefix<ec::EventList::value_type>(
        shared ? shared : std::make_shared<const ec::EventList>(events));
    compiles().Keep(std::move(k));
  }
  return std::move(*out);
}
}  // namespace

CompiledParts CompileHistoryParts(const base::Context& ctx, const ec::EventList& events,
                                  rer_over::ollmagent::agents::Channel* ch, const CompileDeps& deps) {
  return compileHistoryParts(ctx, events, nullptr, ch, deps);
}

CompiledParts CompileHistoryParts(const base::Context& ctx,
                                  const std::shared_ptr<const ec::EventList>& events,
                                  rer_over::ollmagent::agents::Channel* ch, const CompileDeps& deps) {
  static const ec::EventList none;
  return compileHistoryParts(ctx, events ? *events : none, events, ch, deps);
}

Compiled compileHistory(const base::Context& ctx, const ec::EventList& events, rer_over::ollmagent::agents::Channel* ch,
                        const CompileDeps& deps) {
  CompiledParts parts = CompileHistoryParts(ctx, events, ch, deps);
  Compiled out{.Messages = {}, .State = std::move(parts.State), .Rendered = {}};
  if (!parts.Settled) {
    out.Messages = std::move(parts.Messages);
    out.Rendered = std::move(parts.Rendered);
    return out;
  }
  out.Messages.reserve(parts.Settled->Messages.size() + parts.Messages.size());
  parts.Settled->Messages.AppendTo(out.Messages);
  for (auto& m : parts.Messages) out.Messages.push_back(std::move(m));
  out.Rendered = std::move(parts.Rendered);
  return out;
}

void SettledMessages::Add(std::span<llm::Message> messages) {
  kept_.reserve(kept_.size() + messages.size());
  for (llm::Message& m : messages) {
    if (llm::IsBare(m)) {
      kept_.push_back(kept{.role = m.Role, .content = std::move(m.Content), .whole = nullptr});
    } else {
      kept_.push_back(kept{.role = m.Role, .content = nullptr, .whole = std::make_shared<const llm::Message>(std::move(m))});
    }
  }
}

void SettledMessages::AppendTo(std::vector<llm::Message>& out) const {
  out.reserve(out.size() + kept_.size());
  for (const kept& k : kept_) appendOne(out, k);
}

void SettledMessages::appendOne(std::vector<llm::Message>& out, const kept& k) {
  if (k.whole) {
    llm::AppendCopies(out, std::span(k.whole.get(), 1));
    return;
  }
  llm::Message& m = out.emplace_back();
  m.Role = k.role;
  m.Content = k.content;
}

std::vector<llm::Message> SettledMessages::List() const {
  std::vector<llm::Message> out;
  AppendTo(out);
  return out;
}

void WarmHistory(const base::Context& ctx, const ec::EventList& events) {
  // Only the records after those the session's last compile read are new to it.
  const size_t known = compiles().Known(events);
  WarmRecordFacts(ctx, EventSpan(events).subspan(known));
}

void ForgetHistory(const ec::EventList& events) {
  compiles().Forget(events);
  ForgetKnownHistoryIR(events);
}

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
